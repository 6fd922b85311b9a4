"""Checkpoints of a study: its partial reduction written to one small file as
batches complete, so that an interrupted study continues where it stopped
(`ensemble(..., checkpoint=PATH, resume=True)`, `marlume ensemble --resume`).

A checkpoint holds the integer sums per cell (contact counts, count sums and
maxima, the arrival histogram, the console lines), the runs they cover (as
ranges of run indices), every covered run's arrival map when the study keeps
them, and two digests: the plan's identity (`plan_identity`, a SHA-256 over
the study record without its seeds and command line) and the study's (the
plan's and the seeds). The sums are exact integers, so a study resumed from
a checkpoint gives the bits of one never interrupted. The file is rewritten
whole, atomically (a temporary file in the same folder, fsync, rename),
once the first batch is in, then at most every `CHECKPOINT_SECONDS`, and
when the study stops early.

Example:
    >>> from marlume_tools.plan import cell_plan
    >>> from marlume_tools.provenance import study_record
    >>> len(plan_identity(study_record(cell_plan("bay", steps=5), runs=2, seed=0)))
    64
"""

from __future__ import annotations

import hashlib
import json
import math
import os
import tempfile
import time
import zipfile
from pathlib import Path
from typing import Any, Optional, Sequence

import numpy as np

from marlume_tools.aliases import PathLike
from marlume_tools.ensemble_plan import EnsembleError
from marlume_tools.ensemble_reduce import Reducer

CHECKPOINT_NAME = ".marlume-study.ckpt"
"""The checkpoint's name in the output folder of `marlume ensemble`."""

CHECKPOINT_SECONDS = 5.0
"""The least time between two writes of a checkpoint (a write that takes long spaces them more)."""

FORMAT = "marlume checkpoint 1"

class CheckpointError(EnsembleError):
    """A checkpoint that cannot be resumed here (missing, unreadable, of another study): the message says why."""


Ranges = list[tuple[int, int]]
"""Runs as (first run index, count) ranges."""

# What two studies of one plan may differ in: their seeds and how they were asked for.
_STUDY_ONLY = ("runs", "seeds", "first_seed", "seed_rule")


def plan_identity(record: dict[str, Any]) -> str:
    """The SHA-256 of what makes a study's runs the runs they are: its record (`provenance.study_record`)
    without the seeds, the command line, the single-run seed and the files' paths (their SHA-256 stay).

    Two studies with the same identity run the same plan, so their runs of
    different seeds add up to one study.

    Example:
        >>> from marlume_tools.plan import cell_plan
        >>> from marlume_tools.provenance import study_record
        >>> a = study_record(cell_plan("bay", steps=5), runs=2, seed=0)
        >>> b = study_record(cell_plan("bay", steps=5), seeds=[7, 9])
        >>> c = study_record(cell_plan("bay", steps=6), runs=2, seed=0)
        >>> plan_identity(a) == plan_identity(b), plan_identity(a) == plan_identity(c)
        (True, False)
    """
    kept = {k: v for k, v in record.items() if k not in ("command_line", "seed")}
    entry = dict(record.get("map") or {})
    kept["map"] = {k: entry.get(k) for k in ("sample", "sha256", "cells_sha256", "shape")}
    kept["scenario"] = {k: v for k, v in (record.get("scenario") or {}).items() if k != "random_seed"}
    kept["forcing_files"] = {role: e.get("sha256") for role, e in (record.get("forcing_files") or {}).items()}
    if record.get("physics") is not None:
        physics = dict(record["physics"])
        for role in ("currents", "winds"):
            if physics.get(role):
                # The file is known by its SHA-256; the variable names read from it stay part of the plan.
                physics[role] = _variable_names(str(physics[role]))
        kept["physics"] = physics
    if record.get("ensemble") is not None:
        kept["ensemble"] = {k: v for k, v in record["ensemble"].items() if k not in _STUDY_ONLY}
    return hashlib.sha256(json.dumps(kept, sort_keys=True).encode()).hexdigest()


def _variable_names(option: str) -> Optional[list[str]]:
    """The variable names a forcing option gives with its file (``FILE.nc:east=U,north=V``), else None."""
    from marlume_tools.cf_reader import parse_spec

    names = parse_spec(option)[1]
    return None if names is None else list(names)


def study_identity(plan: str, seeds: Sequence[int]) -> str:
    """The SHA-256 of a plan's identity and the seeds of its runs, in order.

    Example:
        >>> study_identity("a", [1, 2]) == study_identity("a", [2, 1])
        False
    """
    digest = hashlib.sha256(plan.encode())
    digest.update(np.asarray(seeds, "<i8").tobytes())
    return digest.hexdigest()


def add_range(ranges: Ranges, first: int, count: int) -> Ranges:
    """The ranges with runs first .. first + count - 1 added, sorted and joined where they touch.

    Example:
        >>> add_range([(0, 4), (8, 2)], 4, 4)
        [(0, 10)]
    """
    joined: Ranges = []
    for start, size in sorted([*ranges, (first, count)]):
        if joined and start <= joined[-1][0] + joined[-1][1]:
            last_start, last_size = joined[-1]
            joined[-1] = (last_start, max(last_size, start + size - last_start))
        else:
            joined.append((start, size))
    return joined


def missing_ranges(ranges: Ranges, runs: int) -> Ranges:
    """The runs of 0 .. runs - 1 that `ranges` (sorted, joined) leave out.

    Example:
        >>> missing_ranges([(2, 3)], 8)
        [(0, 2), (5, 3)]
    """
    missing: Ranges = []
    at = 0
    for start, size in ranges:
        if start > at:
            missing.append((at, start - at))
        at = max(at, start + size)
    if at < runs:
        missing.append((at, runs - at))
    return missing


def run_indices(ranges: Ranges) -> np.ndarray:
    """Every run index of the ranges, in order.

    Example:
        >>> run_indices([(0, 2), (5, 1)]).tolist()
        [0, 1, 5]
    """
    if not ranges:
        return np.zeros(0, np.int64)
    return np.concatenate([np.arange(start, start + size, dtype=np.int64) for start, size in ranges])


class Checkpoint:
    """Where a study's partial reduction is kept, and which of its runs the reducer holds.

    `added(reducer, first, count)` notes runs added into the reducer and
    writes the checkpoint when one is due; `write(reducer)` writes it now.
    Nothing is written before a run is in the reducer, so a study refused
    at its start leaves no file.

    Example:
        >>> import tempfile
        >>> path = os.path.join(tempfile.mkdtemp(), "study", CHECKPOINT_NAME)
        >>> reducer = Reducer((3, 2), steps=1, runs=4, keep_arrivals=False)
        >>> mark = Checkpoint(path, "plan", [0, 1, 2, 3])
        >>> reducer.done = 2; mark.added(reducer, 0, 2); mark.write(reducer)
        >>> fresh = Reducer((3, 2), steps=1, runs=4, keep_arrivals=False)
        >>> Checkpoint.resumed(path, "plan", [0, 1, 2, 3], fresh).todo(), fresh.done
        ([(2, 2)], 2)
    """

    def __init__(self, path: Optional[PathLike], plan: str, seeds: Sequence[int], every: Optional[float] = None,
                 ranges: Optional[Ranges] = None) -> None:
        self.path = None if path is None else Path(path)
        self.plan = plan
        self.runs = len(seeds)
        self.study = study_identity(plan, seeds)
        self.every = CHECKPOINT_SECONDS if every is None else every
        self.ranges: Ranges = list(ranges or [])
        self.written: Ranges = []
        # The first batch is written at once: a study stopped early then keeps it whatever the spacing.
        self.last = -math.inf
        self.spacing = self.every

    @property
    def covered(self) -> int:
        """The number of runs the reducer holds."""
        return sum(size for _, size in self.ranges)

    def todo(self) -> Ranges:
        """The runs still to make."""
        return missing_ranges(self.ranges, self.runs)

    def due(self) -> bool:
        """Whether a write is due now."""
        return self.path is not None and time.monotonic() - self.last >= self.spacing

    def added(self, reducer: Reducer, first: int, count: int) -> None:
        """Runs first .. first + count - 1 are in the reducer now; written out when a write is due."""
        self.ranges = add_range(self.ranges, first, count)
        if self.due():
            self.write(reducer)

    def write(self, reducer: Reducer) -> None:
        """The reducer's sums and the runs they cover, into the checkpoint file at once (atomically)."""
        if self.path is None or not self.ranges or self.ranges == self.written:
            return
        started = time.monotonic()
        arrays: dict[str, Any] = {
            "format": FORMAT, "plan": self.plan, "study": self.study, "runs": self.runs,
            "ranges": np.asarray(self.ranges, np.int64).reshape(-1, 2), "shape": np.asarray(reducer.shape),
            "steps": reducer.steps, "contact": reducer.contact, "count_sum": reducer.count_sum,
            "count_max": reducer.count_max, "hist": reducer.arrival_hist, "lines": reducer.lines,
        }
        if reducer.arrivals_flat is not None:
            arrays["arrivals"] = reducer.arrivals_flat[run_indices(self.ranges)]
        write_atomically(self.path, arrays)
        self.written = list(self.ranges)
        self.last = time.monotonic()
        # A write that takes long is made rarer: at most a tenth of the study goes into checkpoints.
        self.spacing = max(self.every, 10 * (self.last - started))

    @classmethod
    def resumed(cls, path: PathLike, plan: str, seeds: Sequence[int], reducer: Reducer,
                every: Optional[float] = None) -> Checkpoint:
        """The checkpoint at `path` of this study, its sums put into the (empty) reducer; one line if it is
        of another study or cannot be read.

        Example: see the class docstring.
        """
        where = Path(path)
        try:
            with np.load(where, allow_pickle=False) as saved:
                data = {name: saved[name] for name in saved.files}
        except FileNotFoundError:
            raise CheckpointError(f"nothing to resume: no checkpoint at {where}") from None
        except (OSError, ValueError, EOFError) as error:
            raise CheckpointError(f"the checkpoint {where} cannot be read ({error})") from None
        if str(data.get("format")) != FORMAT:
            raise CheckpointError(f"{where} is not a marlume checkpoint")
        if str(data["plan"]) != plan:
            raise CheckpointError(f"the checkpoint {where} is of another plan (plan {str(data['plan'])[:12]}, "
                                f"this study's {plan[:12]}): it cannot be resumed here")
        if str(data["study"]) != study_identity(plan, seeds):
            raise CheckpointError(f"the checkpoint {where} is of the same plan with other seeds ({int(data['runs'])} "
                                f"runs): give the study's own --runs/--seeds/--seed to resume it")
        ranges = [(int(a), int(b)) for a, b in data["ranges"]]
        reducer.contact += data["contact"]
        reducer.count_sum += data["count_sum"]
        np.maximum(reducer.count_max, data["count_max"], out=reducer.count_max)
        reducer.arrival_hist += data["hist"]
        reducer.lines += data["lines"]
        if reducer.arrivals_flat is not None:
            reducer.arrivals_flat[run_indices(ranges)] = data["arrivals"]
        mark = cls(where, plan, seeds, every, ranges)
        mark.written = list(ranges)
        mark.last = time.monotonic()
        reducer.done = mark.covered
        return mark


def write_atomically(path: Path, arrays: dict[str, Any]) -> None:
    """Arrays as a compressed npz at `path`: a temporary file in the same folder, synced, renamed onto it.

    Example:
        >>> import tempfile
        >>> target = Path(tempfile.mkdtemp()) / "a" / "b.ckpt"
        >>> write_atomically(target, {"x": np.arange(3)})
        >>> np.load(target)["x"].tolist(), os.listdir(target.parent)
        ([0, 1, 2], ['b.ckpt'])
    """
    path.parent.mkdir(parents=True, exist_ok=True)
    handle, name = tempfile.mkstemp(prefix=f"{path.name}.", suffix=".part", dir=path.parent)
    try:
        with os.fdopen(handle, "wb") as stream:
            # An npz, deflated at level 1: mostly zeros, three times as fast as np.savez_compressed, a fifth larger.
            with zipfile.ZipFile(stream, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as archive:
                for key, value in arrays.items():
                    with archive.open(f"{key}.npy", "w", force_zip64=True) as entry:
                        np.lib.format.write_array(entry, np.asanyarray(value), allow_pickle=False)
            stream.flush()
            os.fsync(stream.fileno())
        os.chmod(name, 0o644)
        os.replace(name, path)
    except BaseException:
        Path(name).unlink(missing_ok=True)
        raise
    folder = os.open(path.parent, os.O_RDONLY)
    try:
        os.fsync(folder)  # the rename itself survives a crash
    finally:
        os.close(folder)


def checkpoint_runs(path: PathLike) -> tuple[int, int]:
    """The runs a checkpoint file covers and the runs of its study.

    Example:
        >>> import tempfile
        >>> target = Path(tempfile.mkdtemp()) / "c"
        >>> write_atomically(target, {"ranges": np.array([[0, 3]]), "runs": 10})
        >>> checkpoint_runs(target)
        (3, 10)
    """
    with np.load(path, allow_pickle=False) as saved:
        return int(np.asarray(saved["ranges"]).reshape(-1, 2)[:, 1].sum()), int(saved["runs"])
