"""What a study was, written into every output so that a file alone lets a colleague re-run it.

`study_record(plan, ...)` is a JSON-ready dict: the map (its file, or the
sample's, with a SHA-256), the settings as the user gave them (the
scenario; for a run in physical units the `units.Physics` fields: windage,
current factor, diffusivity, dt, duration, start, releases in lon/lat,
rate, particles), the forcing files with a SHA-256 of each, the fixed
sources and wind, the seeds or the seed rule, the sigmas of an ensemble,
the package version and the command line. `plan_of(record)` makes the
plan again from such a record (checking that every file still has its
SHA-256), and `ensemble.rerun(record)` the ensemble.

Example:
    >>> from marlume_tools.plan import cell_plan
    >>> record = study_record(cell_plan("bay", steps=5), runs=2, seed=0)
    >>> record["map"]["sample"], record["steps"], len(record["map"]["sha256"])
    ('bay', 5, 64)
"""

from __future__ import annotations

import dataclasses
import hashlib
import json
import os
import shlex
import sys
from typing import TYPE_CHECKING, Any, Optional, Sequence

import numpy as np

from marlume_tools.aliases import PathLike

if TYPE_CHECKING:
    from marlume_tools.plan import SpillPlan

FORMAT = "marlume study 1"
"""The record's own format name, so that a later layout can still read this one."""

_COMMAND: list[Optional[str]] = [None]


def set_command_line(argv: Sequence[str]) -> None:
    """Name the command that is running (the `marlume` command calls this with its arguments).

    Example:
        >>> set_command_line(["marlume", "ensemble", "--runs", "2"]); command_line()
        'marlume ensemble --runs 2'
        >>> set_command_line([])
    """
    _COMMAND[0] = " ".join(shlex.quote(a) for a in argv) if argv else None


def command_line() -> str:
    """The command line of this process: the one `set_command_line` named, else the interpreter's.

    Example:
        >>> isinstance(command_line(), str)
        True
    """
    return _COMMAND[0] or " ".join(shlex.quote(a) for a in [os.path.basename(sys.executable), *sys.argv])


def sha256_of(path: PathLike) -> str:
    """The SHA-256 of a file's bytes, in hex.

    Example:
        >>> import tempfile
        >>> path = os.path.join(tempfile.mkdtemp(), "a"); _ = open(path, "w").write("a")
        >>> sha256_of(path)[:12]
        'ca978112ca1b'
    """
    digest = hashlib.sha256()
    with open(path, "rb") as stream:
        for block in iter(lambda: stream.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def _file_entry(path: PathLike) -> dict[str, Any]:
    from marlume_tools.cf_reader import parse_spec

    # A forcing file may carry its variable names (FILE.nc:east=U,north=V): the file is the part before them.
    name = parse_spec(path)[0]
    return {"name": os.path.basename(name), "path": os.path.abspath(name), "sha256": sha256_of(name)}


def _map_entry(plan: SpillPlan) -> dict[str, Any]:
    """Where the map came from: a sample (and its file), a file, or a matrix (its cells' SHA-256)."""
    from marlume_tools import maps

    source = plan.map_source
    if source is not None:
        known = maps.samples()
        if source in known and not os.path.exists(source):
            return {"sample": source, **_file_entry(known[source].georef_path or known[source].path)}
        if os.path.isfile(source):
            return {"sample": None, **_file_entry(source)}
    cells = np.ascontiguousarray(plan.cells, dtype=np.int32)
    return {"sample": None, "name": None, "path": None, "sha256": None,
            "cells_sha256": hashlib.sha256(cells.tobytes()).hexdigest(), "shape": list(cells.shape)}


def _plain(value: Any) -> Any:
    """A value as JSON takes it: arrays as lists, times as ISO text."""
    if isinstance(value, np.ndarray):
        return value.tolist()
    if isinstance(value, np.datetime64):
        return str(np.datetime_as_string(value, unit="s"))
    if isinstance(value, np.generic):
        return value.item()
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    return value


def study_record(plan: SpillPlan, *, runs: Optional[int] = None, seed: Optional[int] = None,
                 seeds: Optional[Sequence[int]] = None, wind_sigma: float = 0.0, current_sigma: float = 0.0,
                 quantile: Optional[float] = None, keep_arrivals: bool = False) -> dict[str, Any]:
    """The study's record (see the module docstring); for a single run leave `runs` and `seeds` out.

    Example: see the module docstring.
    """
    import marlume

    record: dict[str, Any] = {
        "format": FORMAT, "kind": "physical" if plan.physics is not None else "cells",
        "map": _map_entry(plan), "steps": int(plan.steps),
        "scenario": {f.name: _plain(getattr(plan.scenario, f.name)) for f in dataclasses.fields(plan.scenario)},
        "start": plan.start.isoformat() if plan.start is not None else None,
        "seed": int(plan.seed), "package_version": marlume.__version__, "command_line": command_line(),
    }
    if plan.physics is not None:
        record["physics"] = {f.name: _plain(getattr(plan.physics, f.name)) for f in dataclasses.fields(plan.physics)}
        record["mass_kg"], record["threshold_kg_m2"] = plan.mass, plan.threshold
        record["forcing_files"] = {role: _file_entry(path) for role, path in
                                   (("currents", plan.physics.currents), ("winds", plan.physics.winds)) if path}
    else:
        fixed = plan.reset_arguments
        record["sources"] = _plain(fixed["_source_points_pos"]) if "_source_points_pos" in fixed else None
        record["wind"] = _plain(fixed["_wind_speed"]) if "_wind_speed" in fixed else None
        record["forcing_files"] = {}
    if runs is not None or seeds is not None:
        record["ensemble"] = {
            "runs": int(runs) if runs is not None else len(list(seeds or ())),
            "seeds": [int(s) for s in seeds] if seeds is not None else None,
            "first_seed": int(seed) if seed is not None else 0,
            "seed_rule": "the listed seeds" if seeds is not None else "run k has seed first_seed + k",
            "wind_sigma": float(wind_sigma), "current_sigma": float(current_sigma),
            "quantile": float(quantile) if quantile is not None else 0.9, "keep_arrivals": bool(keep_arrivals),
        }
    return record


def as_attributes(record: dict[str, Any]) -> dict[str, Any]:
    """A study record as netCDF attributes: whole as JSON, and its files, version and command one by one.

    Example:
        >>> from marlume_tools.plan import cell_plan
        >>> sorted(as_attributes(study_record(cell_plan("bay", steps=2))))[:3]
        ['command_line', 'map', 'map_file']
    """
    entry = record["map"]
    attributes: dict[str, Any] = {
        "provenance": json.dumps(record), "package_version": record["package_version"],
        "command_line": record["command_line"],
        "map": entry.get("sample") or entry.get("name") or "matrix",
        "map_file": entry.get("path") or "", "map_sha256": entry.get("sha256") or entry.get("cells_sha256") or "",
    }
    for role, file_entry in record.get("forcing_files", {}).items():
        attributes[f"forcing_{role}"] = file_entry["path"]
        attributes[f"forcing_{role}_sha256"] = file_entry["sha256"]
    for name in ("mass_kg", "threshold_kg_m2"):
        if record.get(name) is not None:
            attributes[name] = record[name]
    for name, value in (record.get("physics") or {}).items():
        if name not in ("currents", "winds") and value is not None:
            attributes[f"physics_{name}"] = json.dumps(value) if isinstance(value, (list, tuple)) else value
    for name, value in (record.get("ensemble") or {}).items():
        if value is not None:
            attributes[f"ensemble_{name}"] = json.dumps(value) if isinstance(value, (list, tuple)) else value
    return attributes


def record_of(attributes: dict[str, Any]) -> dict[str, Any]:
    """The study record in a file's attributes (``ensemble.nc``, ``spill.nc``; an ``ensemble.npz`` as a dict).

    Example:
        >>> record_of({"provenance": '{"format": "marlume study 1"}'})["format"]
        'marlume study 1'
    """
    text = attributes.get("provenance")
    if not text:
        raise ValueError("the file holds no study record (it was written before marlume recorded its studies)")
    record: dict[str, Any] = json.loads(str(text))
    if record.get("format") != FORMAT:
        raise ValueError(f"unknown study record format {record.get('format')!r}")
    return record


def _checked_file(entry: dict[str, Any], what: str) -> str:
    path = str(entry["path"])
    if not os.path.isfile(path):
        raise ValueError(f"the {what} {entry['name']!r} is not at {path!r} any more")
    if sha256_of(path) != entry["sha256"]:
        raise ValueError(f"the {what} {path!r} has changed since the study (its SHA-256 differs)")
    return path


def plan_of(record: dict[str, Any]) -> SpillPlan:
    """The plan a study record describes, its files checked against their SHA-256.

    Example:
        >>> from marlume_tools.plan import cell_plan
        >>> plan_of(study_record(cell_plan("bay", steps=5))).steps
        5
    """
    from marlume_tools.plan import cell_plan, physical_plan
    from marlume_tools.units import Physics

    entry = record["map"]
    if entry.get("path") is None:
        raise ValueError("the study ran on a matrix given from Python: its map is not in any file")
    source = entry["sample"] if entry.get("sample") else _checked_file(entry, "map file")
    if entry.get("sample"):
        _checked_file(entry, "sample map")
    scenario = dict(record["scenario"])
    if record["kind"] == "physical":
        given = dict(record["physics"])
        for role, file_entry in record.get("forcing_files", {}).items():
            given[role] = _checked_file(file_entry, f"{role} file")
        given["releases"] = tuple(tuple(point) for point in given["releases"])
        given["current"], given["wind"] = tuple(given["current"]), tuple(given["wind"])
        if given.get("start") is not None:
            given["start"] = np.datetime64(given["start"], "s")
        kept = {k: scenario[k] for k in ("random_seed", "triangular", "max_contamination_value")}
        return physical_plan(source, Physics(**given), seed=int(record["seed"]), settings=kept,
                             mass=record.get("mass_kg"), threshold=record.get("threshold_kg_m2"))
    sources = record.get("sources")
    wind = record.get("wind")
    return cell_plan(source, steps=int(record["steps"]), seed=int(record["seed"]),
                     sources=[(int(x), int(y)) for x, y in zip(*sources)] if sources else None,
                     wind=(float(wind[0]), float(wind[1])) if wind else None, settings=scenario)
