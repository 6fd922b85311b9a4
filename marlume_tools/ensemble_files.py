"""The files of an ensemble: ``ensemble.npz``, ``ensemble.nc`` (CF netCDF) and the pictures, as one set.

`save_ensemble` writes the set into a staging folder and moves it into place
at the end, the data files before the pictures (`ensemble_pictures`), so a
failure leaves no partial output behind. The netCDF layout shares its cell
coordinates, georeference and global attributes with ``spill.nc`` (`io`).

Example:
    >>> import numpy as np, tempfile
    >>> from marlume_tools.ensemble import ensemble
    >>> from marlume_tools.plan import SpillPlan
    >>> from marlume_tools.scenario import Scenario
    >>> result = ensemble(SpillPlan(np.ones((10, 12), np.int32), Scenario(source_fuel=50), steps=3), runs=2)
    >>> [p.rsplit("/", 1)[-1] for p in save_ensemble(result, tempfile.mkdtemp(), ("npz", "nc"))]
    ['ensemble.npz', 'ensemble.nc']
"""

from __future__ import annotations

import json
import os
from pathlib import Path
from typing import TYPE_CHECKING, Any, Optional, Sequence

import numpy as np
import numpy.typing as npt

from marlume_tools.aliases import PathLike
from marlume_tools.ensemble_plan import EnsembleError
from marlume_tools.concentration import concentration_of
from marlume_tools.provenance import as_attributes
from marlume_tools.shoreline import coastal_cells, write_shoreline_csv
from marlume_tools.io import _cell_coordinates, _global_attributes, _h5netcdf, _place, _variable, time_units
from marlume_tools.staging import staged_folder

if TYPE_CHECKING:
    from marlume_tools.ensemble_reduce import EnsembleResult
    from marlume_tools.geo import Georef

FORMATS = ("npz", "nc", "csv", "png")


def save_ensemble(result: EnsembleResult, out_dir: PathLike, formats: Sequence[str] = FORMATS, *,
                  georef: Optional[Georef] = None, extent: Any = "auto") -> list[str]:
    """Write ensemble.npz, ensemble.nc, shoreline.csv and one PNG map per field into `out_dir`, as one set.

    `georef` places the map (default: the result's own, from its plan); `extent` is what the pictures
    show (`plot.view_of`: "auto", "full" or south, west, north, east).

    Everything is written in a staging folder beside `out_dir` and moved into
    place at the end (`staging.staged_folder`), the data files before the
    pictures, so a failure leaves no partial output behind.

    Example: see the module docstring.
    """
    unknown = set(formats) - set(FORMATS)
    if unknown:
        raise EnsembleError(f"unknown output formats {sorted(unknown)}; known: {', '.join(FORMATS)}")
    folder = os.fspath(out_dir)
    georef = georef if georef is not None else result.georef
    with staged_folder(folder, prefix=".ensemble-") as staging:
        if "npz" in formats:
            write_ensemble_npz(result, staging.file("ensemble.npz"))
        if "nc" in formats:
            write_ensemble_netcdf(result, staging.file("ensemble.nc"), georef=georef)
        if "csv" in formats:
            write_shoreline_csv(result, staging.file("shoreline.csv"), georef)
        if "png" in formats:
            from marlume_tools.ensemble_pictures import write_ensemble_pngs

            write_ensemble_pngs(result, staging, georef=georef, extent=extent)
    return [os.path.join(folder, name) for name in staging.names]


def write_ensemble_npz(result: EnsembleResult, path: PathLike) -> Path:
    """Every field of an ensemble and its settings (as JSON) in one npz.

    Example:
        >>> import numpy as np, tempfile, os
        >>> from marlume_tools.ensemble import ensemble
        >>> from marlume_tools.plan import SpillPlan
        >>> from marlume_tools.scenario import Scenario
        >>> result = ensemble(SpillPlan(np.ones((10, 12), np.int32), Scenario(source_fuel=50), steps=3), runs=2)
        >>> sorted(np.load(write_ensemble_npz(result, os.path.join(tempfile.mkdtemp(), "e.npz"))))[:2]
        ['contact_count', 'contact_probability']
    """
    arrays: dict[str, Any] = dict(result.fields(), settings=json.dumps(result.settings))
    if result.provenance:
        arrays["provenance"] = json.dumps(result.provenance)
    target = Path(path)
    with open(target, "wb") as stream:
        np.savez_compressed(stream, **arrays)
    return target


def _ensemble_variables(result: EnsembleResult) -> dict[str, tuple[tuple[str, ...], Any, dict[str, Any]]]:
    """The ensemble's arrays, CF-described, by saved name."""
    never = result.never
    runs = f"of {result.runs} runs of {result.steps} steps"
    arrival = {"units": "1", "valid_min": np.int32(never),
               "comment": f"{never}: no particle reached the cell (or too few runs did, for a quantile)"}
    q = round(100 * result.quantile)
    table: dict[str, tuple[tuple[str, ...], Any, dict[str, Any]]] = {
        "seeds": (("run",), _int32(result.seeds, "seeds"), {"long_name": "seed of each run", "units": "1"}),
        "water": (("x", "y"), np.asarray(result.water).astype(np.int8), {
            "standard_name": "sea_binary_mask", "long_name": "sea mask of the map (1 water, 0 land)",
            "units": "1", "flag_values": np.array([0, 1], np.int8), "flag_meanings": "land water"}),
        "contact_count": (("x", "y"), _int32(result.contact_count, "contact_count"), {
            "long_name": f"number of runs in which a particle reached the cell ({runs})", "units": "1"}),
        "contact_probability": (("x", "y"), np.asarray(result.contact_probability, np.float64), {
            "long_name": f"probability that a particle reaches the cell ({runs})", "units": "1"}),
        "mean_density": (("x", "y"), np.asarray(result.mean_density, np.float64), {
            "long_name": f"mean normalised density at the end ({runs})", "units": "1"}),
        "max_density": (("x", "y"), np.asarray(result.max_density, np.float64), {
            "long_name": f"maximum normalised density at the end ({runs})", "units": "1"}),
        "first_arrival_median": (("x", "y"), _int32(result.first_arrival_median, "first_arrival_median"), {
            "long_name": f"median first-arrival step ({runs})", **arrival}),
        "first_arrival_quantile": (("x", "y"), _int32(result.first_arrival_quantile, "first_arrival_quantile"), {
            "long_name": f"first-arrival step reached by {q} % of the runs ({runs})", **arrival}),
    }
    if result.threshold is not None:
        reach = f"probability that the surface concentration reaches {result.threshold:g} kg m-2 ({runs})"
        table["contact_probability"][2]["long_name"] = reach
        table["contact_count"][2]["long_name"] = (f"number of runs in which the surface concentration reached "
                                                  f"{result.threshold:g} kg m-2 ({runs})")
    for name, kind in (("mean_concentration", "mean"), ("max_concentration", "maximum")):
        values = concentration_of(result, kind)
        if values is not None:
            table[name] = (("x", "y"), values, {
                "long_name": f"{kind} surface concentration of the spill at the end ({runs})", "units": "kg m-2"})
    if result.first_arrivals is not None:
        table["first_arrivals"] = (("run", "x", "y"), _int32(result.first_arrivals, "first_arrivals"), {
            "long_name": "first-arrival step of each run", **arrival})
    return table


def _int32(values: npt.ArrayLike, name: str) -> npt.NDArray[np.int32]:
    array = np.asarray(values)
    if array.size and (array.min() < np.iinfo(np.int32).min or array.max() > np.iinfo(np.int32).max):
        raise ValueError(f"{name} holds values beyond 32-bit integers")
    return array.astype(np.int32)


def write_ensemble_netcdf(result: EnsembleResult, path: PathLike, *, georef: Optional[Georef] = None) -> Path:
    """The ensemble's fields as CF netCDF: cell coordinates, lat/lon where known, units on every variable.

    Example:
        >>> import numpy as np, tempfile, os
        >>> from marlume_tools.ensemble import ensemble
        >>> from marlume_tools.plan import SpillPlan
        >>> from marlume_tools.scenario import Scenario
        >>> result = ensemble(SpillPlan(np.ones((10, 12), np.int32), Scenario(source_fuel=50), steps=3), runs=2)
        >>> write_ensemble_netcdf(result, os.path.join(tempfile.mkdtemp(), "e.nc")).name
        'e.nc'
    """
    width, height = np.asarray(result.water).shape
    georef = georef if georef is not None else result.georef
    target = Path(path)
    with _h5netcdf().File(os.fspath(target), "w") as nc:
        nc.dimensions.update({"x": width, "y": height, "run": int(result.seeds.size)})
        _cell_coordinates(nc, width, height)
        cell = _place(nc, georef)
        # The start is a scalar coordinate of every field.
        cell["coordinates"] = (cell.get("coordinates", "") + " time").strip()
        for name, (dims, data, attrs) in _ensemble_variables(result).items():
            extra = cell if dims[-2:] == ("x", "y") else {}
            _variable(nc, name, dims, data, {**attrs, **extra},
                      **({"compression": "gzip", "compression_opts": 4} if len(dims) == 3 else {}))
        _arrival_times(nc, result, cell)
        _shoreline(nc, result, cell)
        nc.attrs.update(_global_attributes(ensemble_attributes(result), "marlume ensemble"))
    return target


def _arrival_times(nc: Any, result: EnsembleResult, cell: dict[str, str]) -> None:
    """The start as a scalar time coordinate, and the first arrivals as CF times (seconds since the start)."""
    units = time_units(result.start)
    _variable(nc, "time", (), np.float64(0.0), {
        "standard_name": "time", "long_name": "start of the runs", "units": units, "calendar": "standard",
        "axis": "T"})
    dt = result.step_seconds()
    q = round(100 * result.quantile)
    for name, steps, what in (("first_arrival_median_time", result.first_arrival_median, "median time"),
                              ("first_arrival_quantile_time", result.first_arrival_quantile,
                               f"time reached by {q} % of the runs")):
        values = np.where(np.asarray(steps) == result.never, -1.0, np.asarray(steps, np.float64) * dt)
        _variable(nc, name, ("x", "y"), values, {
            "long_name": f"first arrival, {what} ({result.runs} runs)", "units": units, "calendar": "standard",
            "_FillValue": np.float64(-1.0), "comment": "missing: not reached (or by too few runs, for a quantile)",
            **cell}, dtype=np.float64)


def _shoreline(nc: Any, result: EnsembleResult, cell: dict[str, str]) -> None:
    """The coastal cells, and on them the probability of contact and the median first arrival as a CF time."""
    coast = coastal_cells(np.asarray(result.water).astype(np.int32))
    _variable(nc, "shoreline", ("x", "y"), coast.astype(np.int8), {
        "long_name": "coastal water cell (a water cell with land among its eight neighbours)", "units": "1",
        "flag_values": np.array([0, 1], np.int8), "flag_meanings": "off_the_coast coastal", **cell})
    probability = np.where(coast, np.asarray(result.contact_probability, np.float64), -1.0)
    _variable(nc, "shoreline_contact_probability", ("x", "y"), probability, {
        "long_name": f"probability that a particle reaches the coastal cell ({result.runs} runs)", "units": "1",
        "_FillValue": np.float64(-1.0), "comment": "missing: not a coastal cell", **cell}, dtype=np.float64)
    steps = result.shoreline_arrival if result.shoreline_arrival is not None else np.full(coast.shape, result.never)
    dt = result.step_seconds()
    values = np.where(np.asarray(steps) == result.never, -1.0, np.asarray(steps, np.float64) * dt)
    _variable(nc, "shoreline_first_arrival", ("x", "y"), values, {
        "long_name": "median first arrival at the coastal cell over the runs that reached it",
        "units": time_units(result.start), "calendar": "standard", "_FillValue": np.float64(-1.0),
        "comment": "missing: not a coastal cell, or no run reached it", **cell}, dtype=np.float64)


def coast_and_sea(result: EnsembleResult) -> tuple[float, float]:
    """The mean number of particles per run at the end in coastal cells and elsewhere on the water.

    Example:
        >>> import numpy as np
        >>> from marlume_tools.ensemble import ensemble
        >>> from marlume_tools.plan import cell_plan
        >>> at_coast, at_sea = coast_and_sea(ensemble(cell_plan("bay", steps=30), runs=2))
        >>> at_coast >= 0 and at_sea > 0
        True
    """
    coast = coastal_cells(np.asarray(result.water).astype(np.int32))
    particles = np.asarray(result.mean_density, np.float64) * float(result.scenario.max_contamination_value)
    return float(particles[coast].sum()), float(particles[~coast].sum())


def ensemble_attributes(result: EnsembleResult) -> dict[str, Any]:
    """The global attributes of ``ensemble.nc``: every setting, the time span and the study's record.

    The record is there whole as JSON (`provenance`, see `provenance.study_record`) and its
    main items as plain attributes (map and forcing files with their SHA-256, version, command).

    Example:
        >>> import numpy as np
        >>> from marlume_tools.ensemble import ensemble
        >>> from marlume_tools.plan import cell_plan
        >>> attributes = ensemble_attributes(ensemble(cell_plan("bay", steps=2), runs=1))
        >>> attributes["map"], len(attributes["map_sha256"]), attributes["time_coverage_duration"]
        ('bay', 64, 'PT2S')
    """
    settings = result.settings
    attributes: dict[str, Any] = {f"scenario_{k}": v for k, v in settings["scenario"].items()}
    attributes.update({k: v for k, v in settings.items() if k != "scenario"})
    if result.loading is not None:
        attributes.update(mass_kg=result.loading.mass, particle_mass_kg=result.loading.particle_mass,
                          cell_area_m2=result.loading.cell_area)
    if result.threshold is not None:
        attributes["threshold_kg_m2"] = result.threshold
    at_coast, at_sea = coast_and_sea(result)
    attributes.update(mean_particles_at_the_coast=at_coast, mean_particles_at_sea=at_sea)
    start, end = result.time_span()
    attributes.update(time_coverage_start=start.strftime("%Y-%m-%dT%H:%M:%SZ"),
                      time_coverage_end=end.strftime("%Y-%m-%dT%H:%M:%SZ"),
                      time_coverage_duration=f"PT{(end - start).total_seconds():g}S", step_seconds=result.step_seconds())
    if result.provenance:
        attributes.update(as_attributes(result.provenance))
    attributes["settings"] = json.dumps(settings)
    return attributes
