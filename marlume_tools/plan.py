"""What a spill is, as one object: `SpillPlan`, made by `cell_plan` (a run in
the module's own units) or `physical_plan` (seconds, m/s and lon/lat on a
map in metres), and what a run writes, `Outputs`.

`spill.run(plan, out=..., outputs=Outputs(...))` runs a plan once and writes
its files; `ensemble.ensemble(plan, runs=..., runner=...)` runs many seeds of
it. A plan is checked when it is made, so a plan that exists can be run.

New settings belong in a field with a default (a plan, or `Outputs`), so
that every caller keeps working; a field says in its docstring what it is.

Example:
    >>> from marlume_tools.plan import cell_plan
    >>> plan = cell_plan("naples", steps=20, settings={"dt": 2.0})
    >>> plan.steps, plan.scenario.dt, plan.label, sorted(plan.reset_arguments)
    (20, 2.0, 'Bay of Naples', ['_seed', '_source_points_pos', '_wind_speed'])
"""

from __future__ import annotations

import dataclasses
import math
import os
from dataclasses import dataclass, field
from datetime import datetime
from typing import TYPE_CHECKING, Any, Mapping, Optional, Sequence, Union

import numpy as np
import numpy.typing as npt

from marlume_tools import maps
from marlume_tools.aliases import MapSource, PathLike
from marlume_tools.checks import is_int
from marlume_tools.geo import Georef
from marlume_tools.scenario import Scenario

if TYPE_CHECKING:
    from marlume_tools.stretches import Stretch
    from marlume_tools.units import Physics, PhysicalPlan


class SpillError(ValueError):
    """A spill that cannot be run as asked; the message says why in one line."""


@dataclass
class SpillPlan:
    """One spill, ready to run: the map, the scenario, what `reset` is given, how long it runs.

    Made by `cell_plan` or `physical_plan`; one can also be written out
    directly, e.g. ``SpillPlan(cells, Scenario(source_fuel=2000), steps=100)``.

    Example:
        >>> plan = SpillPlan(np.ones((20, 20), np.int32), Scenario(), steps=5)
        >>> plan.label, plan.reset_arguments, plan.physical is None
        ('map', {}, True)
    """

    cells: npt.NDArray[np.int32]
    """The map (element [x, y]; 1 = water)."""
    scenario: Scenario
    """The simulator's settings, checked."""
    steps: int = 200
    """Steps of a run (on a physical plan, worked out from the duration)."""
    reset_arguments: dict[str, Any] = field(default_factory=dict)
    """What `reset` is given: `_seed`, and fixed `_source_points_pos`, `_wind_speed`, `_contamination_position`
    and the first stretch's fields where the plan fixes them."""
    label: str = "map"
    """What the map is called in titles and summaries."""
    seed: int = 7
    """The seed of a single run (an ensemble takes its own seeds)."""
    georef: Optional[Georef] = None
    """Where the map lies on the Earth, if known."""
    start: Optional[datetime] = None
    """The run's start time (UTC), if known."""
    stretches: Optional[Sequence[Stretch]] = None
    """The currents and wind that change during the run (start steps ascending), see `record.record`."""
    physics: Optional[Physics] = None
    """A physical plan's settings (`units.Physics`): as given, with the releases that `sources` or a
    sample added and the forcing files named; None on a cell plan."""
    physical: Optional[PhysicalPlan] = None
    """A physical plan's conversion (dt, forcing, largest step, ...); None on a cell plan."""
    warnings: list[str] = field(default_factory=list)
    """Lines worth a warning before the run (e.g. a step longer than a cell)."""
    mass: Optional[float] = None
    """The spill's mass in kg, shared by the particles released (a physical plan): densities become kg/m²."""
    threshold: Optional[float] = None
    """A surface concentration in kg/m² (with `mass`): a cell counts as reached once it exceeds it."""
    map_source: Optional[str] = None
    """The map as it was named (a sample name or a file path; None for a matrix), for the outputs' record."""


@dataclass
class Outputs:
    """What `spill.run` writes and shows.

    Example:
        >>> Outputs(every=10, gif=False).format
        'nc'
    """

    every: Union[int, str] = 5
    """Keep a frame every `every` steps for the data file (and at most 150 of them for the animation); a
    duration such as "1h" or "30min" is that many seconds of run time, rounded to whole steps of dt."""
    format: str = "nc"
    """The data file: "nc" (netCDF) or "npz"."""
    gif: bool = True
    """Write the animation spill.gif."""
    verbose: bool = False
    """Print the core's console lines (they are always counted)."""
    progress: bool = True
    """Draw a progress bar on standard error."""
    extent: Any = "auto"
    """What the pictures show: "auto" (the plume's area with a margin, a few km at least), "full" (the whole
    map) or (south, west, north, east) in degrees (see `plot.view_of`)."""
    clouds: Union[str, int] = "every"
    """Which kept frames keep their particle cloud in spill.nc: "every", "none", or N (every N-th kept frame
    and the last); see `clouds.CloudChoice`."""


def _sample_of(map: MapSource) -> Optional[maps.Sample]:
    return maps.samples().get(map) if isinstance(map, str) and not os.path.exists(map) else None


def _label_of(map: MapSource, sample: Optional[maps.Sample]) -> str:
    if sample is not None:
        return sample.description
    return os.fspath(map) if isinstance(map, (str, os.PathLike)) else "map"


def _checked_loading(mass: Optional[float], threshold: Optional[float]) -> dict[str, Optional[float]]:
    for name, value in (("mass", mass), ("threshold", threshold)):
        if value is not None and not (math.isfinite(value) and value > 0):
            raise SpillError(f"the {name} must be a positive number, got {value}")
    if threshold is not None and mass is None:
        raise SpillError("a concentration threshold needs the spill's mass (--mass, or --volume and --density)")
    return {"mass": None if mass is None else float(mass), "threshold": None if threshold is None else float(threshold)}


def _name_of(map: MapSource) -> Optional[str]:
    return os.fspath(map) if isinstance(map, (str, os.PathLike)) else None


def _georef_for_outputs(map: MapSource, georef: Optional[Georef], cells: npt.NDArray[np.int32]) -> Optional[Georef]:
    """The map's georeference: as given, the map file's, or a sample's cell centres (for the pictures' axes)."""
    from marlume_tools.io import georef_of_axes

    if georef is None and isinstance(map, (str, os.PathLike)):
        georef = maps.georef_of(map)
    sample = _sample_of(map)
    centres = sample.cell_centres() if georef is None and sample is not None else None
    if centres is not None:
        georef = georef_of_axes(*centres, *cells.shape)
    return georef


def _cells_and_georef(map: MapSource, georef: Optional[Georef]) -> tuple[npt.NDArray[np.int32], Optional[Georef]]:
    """The map's cells and georeference, a map file read once for both."""
    from marlume_tools import geo
    from marlume_tools.map_checks import from_array

    if isinstance(map, (str, os.PathLike)) and _sample_of(map) is None:
        name = os.fspath(map)
        if os.path.splitext(name)[1].lower() in geo.MAP_FILE_SUFFIXES and os.path.isfile(name):
            found, file_georef = geo.read_map_file(name)
            return from_array(found, what=f"the map {name!r}"), georef if georef is not None else file_georef
    cells = maps.load_map(map)
    if georef is None and isinstance(map, (str, os.PathLike)):
        georef = maps.georef_of(map)
    return cells, georef


def checked_steps(steps: Any) -> int:
    """The number of steps of a run, a 32-bit count, refused in one line otherwise.

    Example:
        >>> checked_steps(12)
        12
    """
    from marlume_tools.checks import INT32_MAX
    from marlume_tools.scenario import checked_int
    if is_int(steps) and steps < 0:
        raise SpillError(f"the number of steps must not be negative, got {steps}")
    return checked_int("the number of steps", steps, 0, INT32_MAX)


def cell_plan(map: MapSource = "naples", *, steps: int = 200, seed: int = 7,
              sources: Optional[Sequence[tuple[int, int]]] = None, wind: Optional[tuple[float, float]] = None,
              settings: Optional[Mapping[str, Any]] = None, georef: Optional[Georef] = None,
              start: Optional[datetime] = None, stretches: Optional[Sequence[Stretch]] = None) -> SpillPlan:
    """The plan of a run in the module's own units (steps, cells per step).

    `map` is a sample name (see `maps.samples()`), a map file, an image mask,
    a .npy file or an array (1 = water). A sample brings its own settings,
    sources and wind; `settings` (by their `Scenario` names), `sources`
    ((x, y) cells) and `wind` ((along x, along y)) given here win over them.
    The scenario's seed is `seed` unless `settings` names a `random_seed`.
    `georef` places the map on the Earth (default: the map file's, or a
    sample's), `start` is the run's start time and `stretches` the currents
    and wind that change during the run. Bad input raises `SpillError`
    or `maps.MapError` (both ValueError).

    Example:
        >>> plan = cell_plan("naples", settings={"dt": 2.0})
        >>> plan.scenario.dt, plan.scenario.number_of_sources, plan.reset_arguments["_seed"], plan.label
        (2.0, 2, 7, 'Bay of Naples')
    """
    steps = checked_steps(steps)
    seed, chosen, pair = checked_run_arguments(seed, sources, wind)
    sample = _sample_of(map)
    cells, georef = _cells_and_georef(map, georef)
    base = Scenario(random_seed=seed).replace(**(sample.settings if sample else {}))
    chosen_sources = list(chosen) if chosen else (sample.sources if sample else None)
    chosen_wind = pair if pair is not None else (sample.wind if sample else None)
    if chosen_sources:
        base = base.replace(number_of_sources=len(chosen_sources))
    given = dict(settings or {})
    unknown = sorted(set(given) - {f.name for f in dataclasses.fields(Scenario)})
    if unknown:
        raise SpillError(f"unknown settings: {', '.join(unknown)}")
    scenario = base.replace(**given).check()
    if chosen_sources and scenario.number_of_sources != len(chosen_sources):
        raise SpillError(f"{len(chosen_sources)} source cells given but number_of_sources is "
                         f"{scenario.number_of_sources}")
    reset_arguments: dict[str, Any] = {"_seed": seed}
    if chosen_sources:
        reset_arguments["_source_points_pos"] = np.array(chosen_sources, dtype=np.int32).T
    if chosen_wind is not None:
        reset_arguments["_wind_speed"] = np.array(chosen_wind, dtype=np.float64)
    return SpillPlan(cells=cells, scenario=scenario, steps=steps, reset_arguments=reset_arguments,
                     label=_label_of(map, sample), seed=seed, georef=_georef_for_outputs(map, georef, cells),
                     start=start, stretches=list(stretches) if stretches is not None else None,
                     map_source=_name_of(map))


def physical_plan(map: MapSource, physics: Optional[Physics] = None, *, seed: int = 7,
                  sources: Optional[Sequence[tuple[int, int]]] = None, settings: Optional[Mapping[str, Any]] = None,
                  currents: Optional[PathLike] = None, winds: Optional[PathLike] = None,
                  georef: Optional[Georef] = None, start: Optional[datetime] = None,
                  mass: Optional[float] = None, threshold: Optional[float] = None) -> SpillPlan:
    """The plan of a run in physical units on a map in metres with its georeference.

    `physics` (`units.Physics`) says dt in seconds, the duration, the
    releases in lon/lat, speeds in m/s, the diffusivity, and the forcing
    files; `currents`/`winds` name those files too. `sources` ((x, y) cells)
    become release points, and a sample's sources do when no release is
    given. `settings` (Scenario names) win over the converted ones where
    `units.plan_physical` allows it. The steps come from the duration; the
    plan's `physical` holds the conversion and its `warnings` a step longer
    than a cell. `mass` (kg) is shared by the particles, so densities read
    in kg/m² (see `concentration`); `threshold` (kg/m², with a mass) makes
    a cell reached once its concentration reaches it.

    Example:
        >>> from marlume_tools.units import Physics
        >>> plan = physical_plan("trieste", Physics(releases=((13.6, 45.6),), duration=3600.0))
        >>> plan.steps, plan.scenario.dt, plan.physical is not None
        (6, 600.0, True)
    """
    from marlume_tools.geo import lonlat_of
    from marlume_tools.units import Physics, plan_physical

    # The map is read first (once for its cells and georeference): a mistyped name is "no map file", not a map
    # without georeference.
    cells, georef = _cells_and_georef(map, georef)
    if georef is None:
        raise SpillError("currents, winds and physical units need a map in metres with its georeference: make it "
                         "with 'marlume map --bbox S W N E --cell 500m --out map.nc'")
    if georef.projected:
        from marlume_tools import geo

        geo.check_georeference(os.fspath(map) if isinstance(map, (str, os.PathLike)) else "the map", georef)
    sample = _sample_of(map)
    chosen = physics if physics is not None else Physics(releases=())
    picked = list(sources) if sources else (
        sample.sources if sample and not chosen.releases and chosen.release_area is None else None)
    if picked:
        lon, lat = lonlat_of(georef, np.array([x + 0.5 for x, _ in picked]), np.array([y + 0.5 for _, y in picked]))
        chosen = dataclasses.replace(chosen, releases=chosen.releases + tuple(
            (float(a), float(b)) for a, b in zip(np.atleast_1d(lon), np.atleast_1d(lat))))
    chosen = dataclasses.replace(chosen, currents=os.fspath(currents) if currents is not None else chosen.currents,
                                 winds=os.fspath(winds) if winds is not None else chosen.winds)
    physical = plan_physical(cells, georef, chosen, seed=seed, settings=dict(settings or {}))
    if start is None and physical.start is not None:
        start = datetime.fromisoformat(str(np.datetime_as_string(physical.start, unit="s")))
    return SpillPlan(cells=cells, scenario=physical.scenario, steps=physical.steps,
                     reset_arguments=physical.reset_arguments, label=_label_of(map, sample), seed=seed,
                     georef=_georef_for_outputs(map, georef, cells), start=start,
                     stretches=physical.later_stretches,
                     physics=chosen, physical=physical, warnings=list(physical.warnings), map_source=_name_of(map),
                     **_checked_loading(mass, threshold))


def checked_run_arguments(seed: Any, sources: Optional[Sequence[tuple[int, int]]], wind: Any,
                          ) -> tuple[int, Optional[list[tuple[int, int]]], Optional[tuple[float, float]]]:
    """The seed, the source cells and the wind of a run, refused in one line when
    the module could not take them (a 32-bit seed and cells, a finite wind).

    Example:
        >>> checked_run_arguments(7, [(1, 2)], (0.5, -0.25))
        (7, [(1, 2)], (0.5, -0.25))
    """
    from marlume_tools.scenario import checked_float, checked_int

    seed = checked_int("the seed", seed)
    cells = None
    if sources is not None:
        cells = []
        for cell in sources:
            if len(cell) != 2:
                raise SpillError(f"a source is a cell (x, y), not {cell!r}")
            cells.append((checked_int("a source's x", cell[0]), checked_int("a source's y", cell[1])))
    pair = None
    if wind is not None:
        if len(wind) != 2:
            raise SpillError(f"the wind is a pair (along x, along y), not {wind!r}")
        pair = (checked_float("the wind along x", wind[0]), checked_float("the wind along y", wind[1]))
    return seed, cells, pair


def check_sigmas(wind_sigma: float, current_sigma: float) -> None:
    """Refuses a wind or current perturbation that is not a non-negative number of m/s.

    Example:
        >>> check_sigmas(0.5, 0.0)
    """
    for name, sigma in (("wind", wind_sigma), ("current", current_sigma)):
        if not (math.isfinite(sigma) and sigma >= 0):
            raise SpillError(f"the {name} perturbation must be a non-negative number of m/s, got {sigma}")
