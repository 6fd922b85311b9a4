"""Physical units -> the simulator's settings, for maps made in metres (`marlume map --bbox ... --cell 500m`).

On such a map the module's time unit is the second and its length unit the
cell. This module is the one place where the world's units become the
module's:

==========================  ==================================================
given                       the module gets
==========================  ==================================================
``--dt`` seconds            ``dt`` (the same number: the time unit is 1 s)
``--duration`` (24h, 90min) steps = ceil(duration / dt)
current, wind in m/s        cells per second along x (north to south) and y
(east, north)               (west to east): each cell's ground-to-cell
                            Jacobian (`geo.ground_to_cells`), about
                            (-north, east) / cell size
wind SPEED,FROM (degrees)   east = -speed sin(from), north = -speed cos(from)
``--windage`` (0.03),       folded field = windage * wind + current factor *
``--current-factor`` (1)    current; ``kw`` = 0, ``kc`` = 1 (`forcing.ForcingPlan`)
``--diffusivity`` K m^2/s   ``gamma`` = sqrt(1.5 K dt) / cell: the offset
                            uniform in [-2 gamma, 2 gamma) has variance
                            4 gamma^2 / 3 = 2 K dt / cell^2 cells^2 per axis
``--release LON,LAT``       one source per release (the cell whose corner is
                            nearest), ``number_of_sources``
``--particles N``           N particles in all; instantaneous release: all at
                            the release points at reset, ``source_fuel`` 0
``--rate 500/h``            ``flow`` = rate / releases * dt per source and step;
                            ``source_fuel`` = N - releases (reset puts one
                            particle on each release point)
==========================  ==================================================

Example:
    >>> parse_duration("1h30min"), parse_rate("500/h") * 3600, round(gamma_for(1.0, 600.0, 500.0), 4)
    (5400.0, 500.0, 0.06)
"""

from __future__ import annotations

import math
import re
from dataclasses import dataclass, field
from datetime import datetime, timezone
from typing import Any, Optional, Sequence, Union

import numpy as np
import numpy.typing as npt

from marlume_tools.cf_reader import PLAUSIBLE, ForcingField, ForcingSource, open_forcing
from marlume_tools.forcing import ForcingPlan, plan_forcing
from marlume_tools.geo import Georef, lonlat_of, positions_of
from marlume_tools.checks import INT32_MAX
from marlume_tools.scenario import Scenario
from marlume_tools.aliases import FloatArray


_UNIT_SECONDS = {"s": 1.0, "sec": 1.0, "second": 1.0, "seconds": 1.0, "min": 60.0, "m": 60.0, "minute": 60.0,
                 "minutes": 60.0, "h": 3600.0, "hr": 3600.0, "hour": 3600.0, "hours": 3600.0, "d": 86400.0,
                 "day": 86400.0, "days": 86400.0}


class UnitsError(ValueError):
    """A physical setting that cannot be used; the message says why in one line."""


def parse_duration(text: Union[str, float]) -> float:
    """Seconds from ``48h``, ``90min``, ``1h30min``, ``2d``, ``600s`` or a plain number of seconds.

    Example:
        >>> parse_duration("48h"), parse_duration("90min"), parse_duration(600)
        (172800.0, 5400.0, 600.0)
    """
    if isinstance(text, (int, float)):
        seconds = float(text)
    else:
        parts = re.findall(r"([0-9]*\.?[0-9]+)\s*([a-zA-Z]*)", text.strip())
        rebuilt = "".join(f"{a}{b}" for a, b in parts)
        if not parts or rebuilt != re.sub(r"\s+", "", text.strip()):
            raise UnitsError(f"cannot read the duration {text!r}: give e.g. 48h, 90min, 1h30min, 600s")
        seconds = 0.0
        for number, unit in parts:
            if unit.lower() not in _UNIT_SECONDS and unit:
                raise UnitsError(f"unknown time unit {unit!r} in {text!r}: use s, min, h or d")
            seconds += float(number) * _UNIT_SECONDS.get(unit.lower(), 1.0)
    if not (math.isfinite(seconds) and seconds >= 0):
        raise UnitsError(f"a duration must be a finite, non-negative time, got {text!r}")
    return seconds


def parse_rate(text: Union[str, float]) -> float:
    """Particles per second from ``500/h``, ``20/min``, ``2000/10min`` or a plain number per second.

    Example:
        >>> parse_rate("2000/10min")
        3.3333333333333335
    """
    if isinstance(text, (int, float)):
        rate = float(text)
    else:
        count, _, per = text.strip().partition("/")
        try:
            number = float(count)
        except ValueError:
            raise UnitsError(f"cannot read the rate {text!r}: give particles per time, e.g. 500/h") from None
        per = per.strip()
        if per and per[0].isalpha():
            per = "1" + per
        seconds = parse_duration(per) if per else 1.0
        if seconds <= 0:
            raise UnitsError(f"a release rate needs a positive time after '/', got {text!r}")
        rate = number / seconds
    if not (math.isfinite(rate) and rate > 0):
        raise UnitsError(f"a release rate must be positive, got {text!r}")
    return rate


def parse_start(text: str) -> np.datetime64:
    """A start time from ISO 8601 (``2026-01-05T00:00``, ``2026-01-05T00:00Z``, with an offset), in UTC.

    Example:
        >>> parse_start("2026-01-05T01:00+01:00")
        np.datetime64('2026-01-05T00:00:00')
    """
    try:
        when = datetime.fromisoformat(text.strip().replace("Z", "+00:00"))
    except ValueError:
        raise UnitsError(f"cannot read the start time {text!r}: give ISO 8601, e.g. 2026-01-05T00:00") from None
    if when.tzinfo is not None:
        when = when.astimezone(timezone.utc).replace(tzinfo=None)
    return np.datetime64(when, "s")


def wind_from(speed: float, direction: float) -> tuple[float, float]:
    """(east, north) m/s of a wind of `speed` m/s blowing FROM `direction` degrees (0 north, 90 east).

    Example:
        >>> [round(v, 6) for v in wind_from(10.0, 270.0)]     # a westerly blows towards the east
        [10.0, 0.0]
    """
    radians = math.radians(direction)
    return -speed * math.sin(radians) + 0.0, -speed * math.cos(radians) + 0.0


def gamma_for(diffusivity: float, dt: float, cell_m: float) -> float:
    """The random walk's `gamma` that gives a horizontal diffusivity K (m^2/s).

    One step's offset per axis is uniform in [-2 gamma, 2 gamma), of variance
    4 gamma^2 / 3 cells^2; a diffusion of K spreads a cloud by 2 K dt m^2 per
    step, that is 2 K dt / cell^2 cells^2, hence gamma = sqrt(1.5 K dt) / cell.

    Example:
        >>> g = gamma_for(2.0, 300.0, 250.0); round(4 * g * g / 3 - 2 * 2.0 * 300.0 / 250.0 ** 2, 15)
        0.0
    """
    if not (diffusivity >= 0 and math.isfinite(diffusivity)):
        raise UnitsError(f"the diffusivity must be a non-negative number of m^2/s, got {diffusivity}")
    return math.sqrt(1.5 * diffusivity * dt) / cell_m


def largest_step(max_speed: float, dt: float, gamma: float) -> float:
    """The largest move of a particle along one axis in one step, in cells: drift plus 2 gamma.

    Example:
        >>> largest_step(0.001, 600.0, 0.06)
        0.72
    """
    return max_speed * dt + 2.0 * gamma


def dt_within_one_cell(max_speed: float, diffusivity: float, cell_m: float) -> float:
    """The longest `dt` (seconds) whose largest step is one cell: a s^2 + b s = 1 with s = sqrt(dt).

    Example:
        >>> dt = dt_within_one_cell(0.001, 1.0, 500.0)
        >>> round(largest_step(0.001, dt, gamma_for(1.0, dt, 500.0)), 9)
        1.0
    """
    a = float(max_speed)
    b = 2.0 * math.sqrt(1.5 * diffusivity) / cell_m
    if a <= 0 and b <= 0:
        return math.inf
    s = 1.0 / b if a <= 0 else (-b + math.sqrt(b * b + 4.0 * a)) / (2.0 * a)
    return s * s


@dataclass(frozen=True)
class Physics:
    """A spill in physical units on a georeferenced map (see the module's table).

    `dt` is seconds or "auto"; `duration` seconds (or None with `steps`);
    `start` a UTC time (default: the forcing's first common time);
    `releases` (lon, lat) points; `rate` particles per second in all (None:
    all at once); `current`/`wind` uniform (east, north) m/s, used when no
    file is given; `currents`/`winds` forcing files (``FILE.nc`` or
    ``FILE.nc:east=U,north=V``); `forcing_every` the stretch length in
    seconds (default: the files' step). `backward` runs from `start` back in
    time (the drift reversed, the same diffusion: where did an observed slick
    come from?); `release_area` is a GeoJSON file of a Polygon or
    MultiPolygon in lon/lat whose water cells release the particles, instead
    of `releases` points.
    """

    releases: tuple[tuple[float, float], ...]
    dt: Union[float, str] = 600.0
    duration: Optional[float] = 86400.0
    steps: Optional[int] = None
    start: Optional[np.datetime64] = None
    particles: int = 1000
    rate: Optional[float] = None
    windage: float = 0.03
    current_factor: float = 1.0
    diffusivity: float = 1.0
    current: tuple[float, float] = (0.0, 0.0)
    wind: tuple[float, float] = (0.0, 0.0)
    currents: Optional[str] = None
    winds: Optional[str] = None
    forcing_every: Optional[float] = None
    max_per_cell: Optional[int] = None
    backward: bool = False
    release_area: Optional[str] = None


@dataclass
class PhysicalPlan:
    """A physical spill turned into the module's terms: what to build, reset and step.

    `reset_arguments` include the first stretch's fields; `stretches` hold
    every stretch (the first one at step 0); `largest_step` is the figure of
    `largest_step` for this run, `safe_dt` the `dt` that keeps it at one cell.
    """

    scenario: Scenario
    reset_arguments: dict[str, Any]
    stretches: Sequence[Any]
    forcing: ForcingPlan
    steps: int
    dt: float
    start: Optional[np.datetime64]
    georef: Georef
    releases: FloatArray
    largest_step: float
    safe_dt: float
    warnings: list[str] = field(default_factory=list)
    physics: Optional[Physics] = None
    """The settings as given (forcing files with their variable names, releases, ...), for provenance."""

    @property
    def later_stretches(self) -> Any:
        """The stretches after the first (made as the run reaches them): the first one's fields are in
        `reset_arguments`, given once."""
        return self.stretches[1:]


def release_positions(georef: Georef, cells: npt.ArrayLike, releases: Sequence[tuple[float, float]]) -> FloatArray:
    """The map positions (2 x releases, row 0 x, row 1 y) of (lon, lat) release points, checked.

    A release outside the map or on a cell that is not water is refused.

    Example:
        >>> from marlume_tools.geo import projected_grid
        >>> g = projected_grid(59.4, 10.4, 59.95, 10.85, 2000.0)
        >>> release_positions(g, np.ones(g.shape, np.int32), [(10.6, 59.7)]).shape
        (2, 1)
    """
    grid = np.asarray(cells)
    width, height = grid.shape
    found = []
    for lon, lat in releases:
        x, y = positions_of(georef, lon, lat)
        px, py = float(x), float(y)
        if not (0.0 <= px < width and 0.0 <= py < height):
            raise UnitsError(f"the release {lon:g},{lat:g} lies outside the map (at x {px:.1f}, y {py:.1f} "
                             f"of {width} x {height} cells)")
        if grid[int(px), int(py)] != 1:
            raise UnitsError(f"the release {lon:g},{lat:g} is on land (cell {int(px)}, {int(py)})")
        found.append((px, py))
    return np.array(found, dtype=np.float64).T.reshape(2, len(found))


def source_cells(cells: npt.ArrayLike, positions: FloatArray) -> npt.NDArray[np.int32]:
    """The source cell of each release: emission starts at a cell's corner (x, y), so the nearest corner.

    The core puts a new particle at the source's integer coordinates plus the
    random offset; the corner nearest the release point keeps it within half
    a cell per axis. That cell must be water; otherwise the release's own cell.

    Example:
        >>> source_cells(np.ones((5, 5), np.int32), np.array([[2.7], [1.2]])).tolist()
        [[3], [1]]
    """
    grid = np.asarray(cells)
    chosen = []
    for px, py in positions.T:
        sx, sy = int(math.floor(px + 0.5)), int(math.floor(py + 0.5))
        if not (sx < grid.shape[0] and sy < grid.shape[1] and grid[sx, sy] == 1):
            sx, sy = int(px), int(py)
        chosen.append((sx, sy))
    return np.array(chosen, dtype=np.int32).T.reshape(2, len(chosen))


def plan_physical(cells: npt.ArrayLike, georef: Optional[Georef], physics: Physics, *, seed: int = 7,
                  settings: Optional[dict[str, Any]] = None) -> PhysicalPlan:
    """Turn a physical spill into a scenario, `reset` arguments and stretches.

    `settings` (Scenario names) given explicitly win over the converted ones
    (`max_contamination_value` in particular; `kw`/`kc`/`gamma`/`flow`/
    `source_fuel`/`number_of_sources` are refused, their physical options
    say the same in units). The stages: the settings checked
    (`check_physics`), the forcing files read, `dt` and the step count
    chosen once (`choose_steps`), the releases placed (`place_releases`),
    and the plan assembled.

    Example:
        >>> from marlume_tools.geo import projected_grid
        >>> g = projected_grid(59.4, 10.4, 59.95, 10.85, 2000.0)
        >>> p = plan_physical(np.ones(g.shape, np.int32), g, Physics(releases=((10.6, 59.7),), current=(0.1, 0.0),
        ...                   duration=3600.0))
        >>> p.steps, p.scenario.kw, p.scenario.kc, p.reset_arguments["_contamination_position"].shape
        (6, 0.0, 1.0, (2, 1000))
    """
    given = check_physics(georef, physics, settings)
    assert georef is not None and georef.cell_m is not None
    grid = np.asarray(cells)
    if physics.release_area is not None:
        from marlume_tools.areas import area_cells

        area = area_cells(georef, grid, physics.release_area)
        positions = area.astype(np.float64) + 0.5
    else:
        area = None
        positions = release_positions(georef, grid, physics.releases)
    currents, winds, notes = read_files(georef, physics)
    timing = choose_steps(georef, grid == 1, physics, currents, winds)
    placed = place_releases(grid, positions, physics, timing.dt, area=area)
    plan = _assemble(georef, physics, given, seed, positions, placed, timing, currents, winds, grid == 1)
    plan.warnings[:0] = notes
    return plan


def read_files(georef: Georef, physics: Physics) -> tuple[Optional[ForcingField], Optional[ForcingField], list[str]]:
    """The run's currents and winds files read over the map's window and the run's times, and their warnings.

    Example:
        >>> from marlume_tools.geo import projected_grid
        >>> read_files(projected_grid(59.4, 10.4, 59.95, 10.85, 2000.0), Physics(releases=()))
        (None, None, [])
    """
    sources: list[Optional[ForcingSource]] = [
        open_forcing(physics.currents, "currents") if physics.currents else None,
        open_forcing(physics.winds, "winds") if physics.winds else None]
    start = physics.start
    if start is None:
        firsts = [s.times[0] for s in sources if s is not None and s.times is not None]
        start = max(firsts) if firsts else None
    last = None
    span = physics.duration if physics.duration is not None else (
        None if physics.steps is None or isinstance(physics.dt, str) else physics.steps * float(physics.dt))
    first = start
    if start is not None and span is not None and math.isfinite(span) and 0 <= span < 1e13:
        reach = np.timedelta64(int(math.ceil(span)) + 1, "s")
        first, last = (start - reach, start) if physics.backward else (start, start + reach)
    loaded = [None if s is None else s.load(georef.lat, georef.lon, first if last is not None else None, last)
              for s in sources]
    notes = [line for s in sources if s is not None for line in s.warnings]
    return loaded[0], loaded[1], notes


def check_physics(georef: Optional[Georef], physics: Physics, settings: Optional[dict[str, Any]]) -> dict[str, Any]:
    """The explicit module settings of a physical run, once the run's settings are checked.

    Example:
        >>> from marlume_tools.geo import projected_grid
        >>> check_physics(projected_grid(59.4, 10.4, 59.95, 10.85, 2000.0), Physics(releases=((10.6, 59.7),)),
        ...               {"max_contamination_value": 5})
        {'max_contamination_value': 5}
    """
    if georef is None or not georef.projected or georef.cell_m is None:
        raise UnitsError("physical units need a map in metres with its georeference: make it with "
                         "'marlume map --bbox S W N E --cell 500m --out map.nc'")
    given = dict(settings or {})
    refused = sorted(set(given) & {"kw", "kc", "gamma", "flow", "source_fuel", "number_of_sources"})
    if refused:
        raise UnitsError(f"on a run in physical units give --windage, --current-factor, --diffusivity, --rate, "
                         f"--particles and --release instead of {', '.join('--' + r.replace('_', '-') for r in refused)}")
    if physics.currents is not None and physics.current != (0.0, 0.0):
        raise UnitsError("give either a currents file or a uniform current, not both")
    if physics.winds is not None and physics.wind != (0.0, 0.0):
        raise UnitsError("give either a winds file or a uniform wind, not both")
    if physics.releases and physics.release_area is not None:
        raise UnitsError("give release points (--release) or a release area (--release-area), not both")
    if not physics.releases and physics.release_area is None:
        raise UnitsError("give at least one release point (--release LON,LAT) or a release area (--release-area)")
    if physics.backward and physics.start is None and (physics.currents or physics.winds):
        raise UnitsError("a backward run on forcing files needs --start: the time the slick was seen, "
                         "from which the run goes back")
    if physics.particles < len(physics.releases):
        raise UnitsError(f"{physics.particles} particles cannot be shared by {len(physics.releases)} releases")
    for name in ("windage", "current_factor"):
        if not math.isfinite(getattr(physics, name)):
            raise UnitsError(f"the {name.replace('_', ' ')} must be a finite number")
    if not (math.isfinite(physics.diffusivity) and physics.diffusivity >= 0):
        raise UnitsError(f"--diffusivity must be a non-negative number of m^2/s, got {physics.diffusivity:g}")
    if physics.particles > INT32_MAX:
        raise UnitsError(f"--particles {physics.particles} is more than the {INT32_MAX} a run can hold")
    if physics.rate is not None and not (math.isfinite(physics.rate) and physics.rate > 0):
        raise UnitsError(f"a release rate must be a positive number of particles per second, got {physics.rate:g}")
    if physics.duration is not None and not (math.isfinite(physics.duration) and physics.duration >= 0):
        raise UnitsError(f"--duration must be a finite, non-negative time, got {physics.duration:g} s")
    for name, most in (("current", PLAUSIBLE["currents"]), ("wind", PLAUSIBLE["winds"])):
        east, north = getattr(physics, name)
        if not math.hypot(east, north) <= most:
            raise UnitsError(f"a uniform {name} of {east:g},{north:g} m/s is more than {name}s reach ({most:g} m/s): "
                             "are these cm/s?")
    if physics.start is not None and physics.duration is not None:
        end = physics.start.astype("datetime64[s]").astype(np.int64) + math.ceil(physics.duration)
        if end > _LAST_SECOND:
            raise UnitsError(f"a run from {str(physics.start)[:16]} for {physics.duration:g} s would end after "
                             "9999-12-31: give an earlier --start or a shorter --duration")
    return given


MOST_DRIFT = 100.0
"""The fastest drift (m/s) a run takes; beyond it a factor is surely mistyped."""
_LAST_SECOND = int(np.datetime64("9999-12-31T23:59:59", "s").astype(np.int64))


@dataclass(frozen=True)
class Timing:
    """A run's `dt`, its steps, its forcing planned on them, the largest drift speed and the `dt` within one cell."""

    dt: float
    steps: int
    forcing: ForcingPlan
    speed: float
    safe_dt: float


def choose_steps(georef: Georef, water: npt.NDArray[np.bool_], physics: Physics, currents: Optional[ForcingField],
                 winds: Optional[ForcingField]) -> Timing:
    """The run's `dt` and steps, and its forcing planned on them; `dt` "auto" is the longest within one cell.

    With "auto", a first look at the forcing (planned with a rough `dt`)
    bounds the drift speed; `dt` is then chosen once: the longest within one
    cell that divides the forcing's interval, when that interval divides the
    duration, else the longest within one cell that divides the duration (the
    stretches then start at the step nearest their time). Either way the run
    lasts exactly the duration asked.

    Example:
        >>> from marlume_tools.geo import projected_grid
        >>> g = projected_grid(59.4, 10.4, 59.95, 10.85, 2000.0)
        >>> t = choose_steps(g, np.ones(g.shape, bool), Physics(releases=((10.6, 59.7),), duration=3600.0), None, None)
        >>> t.dt, t.steps
        (600.0, 6)
    """
    assert georef.cell_m is not None
    duration = physics.duration
    auto = isinstance(physics.dt, str)
    if auto and physics.dt != "auto":
        raise UnitsError(f"--dt is seconds or 'auto', got {physics.dt!r}")
    if auto and duration is None:
        raise UnitsError("--dt auto needs a --duration")
    dt = 600.0 if auto else float(physics.dt)
    if not (math.isfinite(dt) and dt > 0):
        raise UnitsError(f"--dt must be a positive number of seconds, got {physics.dt}")
    every = physics.forcing_every
    if every is not None and not (math.isfinite(every) and every > 0):
        raise UnitsError(f"--forcing-every must be a positive time (e.g. 1h), got {every:g} s")

    cell_m = georef.cell_m

    def planned(dt: float) -> tuple[int, ForcingPlan, float]:
        steps = _step_count(duration, physics.steps, dt)
        forcing = plan_forcing(georef, steps, dt, start=physics.start, currents=currents, winds=winds,
                               current=physics.current, wind=physics.wind, windage=physics.windage,
                               current_factor=physics.current_factor, every=every, water=water,
                               backward=physics.backward)
        speed = forcing.max_speed(water)
        if not speed * cell_m <= MOST_DRIFT:
            raise UnitsError(f"the drift reaches {speed * cell_m:.3g} m/s (windage x wind + current factor x "
                             f"current), more than {MOST_DRIFT:g} m/s: check --windage and --current-factor")
        return steps, forcing, speed

    steps, forcing, speed = planned(dt)
    safe = dt_within_one_cell(speed, physics.diffusivity, georef.cell_m)
    if auto:
        assert duration is not None
        dt = _auto_dt(safe, duration, every if every is not None else _files_step(currents, winds))
        steps, forcing, speed = planned(dt)
        safe = dt_within_one_cell(speed, physics.diffusivity, georef.cell_m)
    return Timing(dt=dt, steps=steps, forcing=forcing, speed=speed, safe_dt=safe)


def _step_count(duration: Optional[float], steps: Optional[int], dt: float) -> int:
    """The steps of a run of `duration` seconds (or `steps` as given), refused beyond what a run can make."""
    if duration is None:
        if steps is None or steps < 0:
            raise UnitsError("give a duration or a number of steps")
        count = float(steps)
    else:
        count = math.ceil(duration / dt - 1e-9) if math.isfinite(duration / dt) else math.inf
    if not count <= INT32_MAX:
        asked = duration if duration is not None else count * dt
        raise UnitsError(f"a run of {asked:g} s in steps of {dt:g} s "
                         f"makes more than the {INT32_MAX} steps a run can make: give a longer --dt")
    return int(count)


def _auto_dt(safe: float, duration: float, interval: Optional[float]) -> float:
    """The longest dt within `safe` that divides the forcing's interval (when it divides the duration) or the
    duration itself, so that the run lasts exactly `duration`.

    Example:
        >>> round(_auto_dt(490.0, 9000.0, 3600.0), 3), _auto_dt(490.0, 7200.0, 3600.0)
        (473.684, 450.0)
    """
    if not safe > 0:
        raise UnitsError("the drift is too fast for any step to stay within one cell: check the speeds")
    if duration <= 0:
        return interval if interval is not None and interval <= safe else (600.0 if safe >= 600.0 else safe)
    if interval is not None and interval > 0:
        parts = duration / interval
        if abs(parts - round(parts)) < 1e-9 * max(1.0, parts):
            return interval / max(1, math.ceil(interval / safe - 1e-9))
    return duration / max(1, math.ceil(duration / safe - 1e-9))


@dataclass(frozen=True)
class Releases:
    """Where a run's particles start: the source cells, the particles at reset, the flow and the fuel."""

    sources: npt.NDArray[np.int32]
    particles: FloatArray
    flow: float
    fuel: int


def place_releases(grid: npt.NDArray[Any], positions: FloatArray, physics: Physics, dt: float,
                   area: Optional[npt.NDArray[np.int32]] = None) -> Releases:
    """The sources, the particles at reset, the flow per source and step and the fuel of a run's releases.

    Example:
        >>> r = place_releases(np.ones((5, 5), np.int32), np.array([[2.5], [2.5]]),
        ...                    Physics(releases=((0.0, 0.0),), particles=100, rate=1.0), 60.0)
        >>> r.particles.shape, r.flow, r.fuel
        ((2, 1), 60.0, 99)
    """
    if area is not None:
        return _area_releases(area, physics, dt)
    sources = source_cells(grid, positions)
    n_sources = positions.shape[1]
    if physics.rate is None:
        shares = [physics.particles // n_sources + (1 if i < physics.particles % n_sources else 0)
                  for i in range(n_sources)]
        return Releases(sources, np.repeat(positions, shares, axis=1), 0.0, 0)
    flow = physics.rate / n_sources * dt
    if flow > physics.particles:
        raise UnitsError(f"a rate of {physics.rate:g} particles/s releases all {physics.particles} particles within one "
                         f"step of {dt:g} s: give a lower --rate, or none to release them all at once")
    return Releases(sources, positions.copy(), flow, physics.particles - n_sources)


def _area_releases(area: npt.NDArray[np.int32], physics: Physics, dt: float) -> Releases:
    """Releases over an area's cells: all at once, spread evenly over the cells (each cell's share on a
    low-discrepancy pattern inside it); at a rate, one source per cell."""
    from marlume_tools.areas import spread_over

    cells = area.shape[1]
    if physics.rate is None:
        return Releases(area, spread_over(area, physics.particles), 0.0, 0)
    if physics.particles < cells:
        raise UnitsError(f"{physics.particles} particles cannot be shared by the release area's {cells} cells: "
                         "give at least one particle per cell")
    flow = physics.rate / cells * dt
    if flow > physics.particles:
        raise UnitsError(f"a rate of {physics.rate:g} particles/s releases all {physics.particles} particles within "
                         f"one step of {dt:g} s: give a lower --rate, or none to release them all at once")
    return Releases(area, area.astype(np.float64) + 0.5, flow, physics.particles - cells)


def _assemble(georef: Georef, physics: Physics, given: dict[str, Any], seed: int, positions: FloatArray,
              placed: Releases, timing: Timing, currents: Optional[ForcingField],
              winds: Optional[ForcingField], water: npt.NDArray[np.bool_]) -> PhysicalPlan:
    assert georef.cell_m is not None
    dt, speed, safe = timing.dt, timing.speed, timing.safe_dt
    gamma = gamma_for(physics.diffusivity, dt, georef.cell_m)
    step = largest_step(speed, dt, gamma)
    warnings = []
    # Open water has nothing to jump over: the warning is for maps with land.
    if step > 1.0 + 1e-12 and not water.all():
        warnings.append(f"a step can move a particle {step:.2f} cells (drift {speed * dt:.2f} + random walk "
                        f"{2 * gamma:.2f}), so it may jump over land narrower than that; --dt {_shown_dt(safe)} "
                        "or less keeps it within one cell (--dt auto picks it)")
    n_sources = positions.shape[1]
    cap = physics.max_per_cell if physics.max_per_cell is not None else physics.particles + n_sources
    scenario = Scenario(dt=dt, kw=0.0, kc=1.0, gamma=gamma, flow=placed.flow, number_of_sources=n_sources,
                        max_contamination_value=int(cap), source_fuel=int(placed.fuel), random_seed=seed)
    try:
        scenario = scenario.replace(**given).check()
    except ValueError as error:
        raise UnitsError(f"the run's settings cannot be built: {error}") from None
    stretches = timing.forcing.stretches()
    reset_arguments: dict[str, Any] = {"_seed": seed, "_source_points_pos": placed.sources,
                                       "_contamination_position": np.asfortranarray(placed.particles),
                                       **stretches[0].reset_arguments()}
    start = physics.start
    if start is None:
        firsts = [f.times[0] for f in (currents, winds) if f is not None and f.times is not None]
        start = max(firsts) if firsts else None
    return PhysicalPlan(scenario=scenario, reset_arguments=reset_arguments, stretches=stretches,
                        forcing=timing.forcing, steps=timing.steps, dt=dt, start=start, georef=georef,
                        releases=positions, largest_step=step, safe_dt=safe, warnings=warnings, physics=physics)


def _shown_dt(safe: float) -> str:
    return f"{math.floor(safe):g}" if safe >= 10 else f"{safe:.3g}"


def _files_step(*fields: Optional[ForcingField]) -> Optional[float]:
    steps = [s for s in (f.step_seconds for f in fields if f is not None) if s is not None]
    return min(steps) if steps else None


def plume_centroid(georef: Georef, positions: npt.ArrayLike) -> tuple[float, float]:
    """(lon, lat) of the mean particle position (2 x N, row 0 x, row 1 y), averaged in the map's metres.

    Example:
        >>> from marlume_tools.geo import projected_grid
        >>> g = projected_grid(59.4, 10.4, 59.95, 10.85, 2000.0)
        >>> lon, lat = plume_centroid(g, np.array([[3.5, 3.5], [7.0, 8.0]]))
        >>> bool(abs(lat - g.lat[3, 7]) < 0.01)
        True
    """
    p = np.asarray(positions, np.float64)
    lon, lat = lonlat_of(georef, float(p[0].mean()), float(p[1].mean()))
    return float(lon), float(lat)
