"""One spill from start to files: what `marlume run` does, as a function.

``run(map="naples", *, steps=200, seed=7, every=5, out=".", format="nc",
sources=None, wind=None, settings=None, gif=True, verbose=False,
progress=True, georef=None, start=None, stretches=None) -> SpillRun``

The output set (the data file, then the picture and the animation) is
written into a staging folder and moved into place at the end, so an
interrupted or failed run leaves none of it; the netCDF data file grows on
disk frame by frame while the run steps, and the animation keeps only the
frames it shows, so memory stays bounded by one frame plus the animation's.

Example:
    >>> import tempfile
    >>> from marlume_tools import run
    >>> done = run("bay", steps=20, every=10, out=tempfile.mkdtemp(), gif=False, progress=False)
    >>> [path.name for path in done.files]
    ['spill.nc', 'spill.png']
    >>> done.recording.frames[-1].step
    20
"""

from __future__ import annotations

import contextlib
import dataclasses
import math
import os
import tempfile
import warnings
from dataclasses import dataclass, field
from datetime import datetime
from pathlib import Path
from typing import TYPE_CHECKING, Any, Iterator, Mapping, Optional, Sequence, Union

import numpy as np
import numpy.typing as npt

from marlume_tools import maps
from marlume_tools.aliases import MapSource, PathLike
from marlume_tools.checks import is_int
from marlume_tools.geo import Georef
from marlume_tools.record import Frame, Recording, frame_count
from marlume_tools.scenario import Scenario
from marlume_tools.units import Physics, PhysicalPlan, plan_physical

if TYPE_CHECKING:
    from marlume_tools.forcing import Stretch
    from marlume_tools.geo import Georef


# A longer animation only grows the file; the data file keeps every frame.
GIF_FRAMES = 150


class StepWarning(UserWarning):
    """A run whose steps can carry a particle further than one cell."""


class SpillError(ValueError):
    """A spill that cannot be run as asked; the message says why in one line."""


@dataclass
class SpillRun:
    """What `run` did: the scenario it used, the recording and the files it wrote."""

    scenario: Scenario
    recording: Recording
    files: list[Path]
    label: str
    console: dict[str, int] = field(default_factory=dict)
    physical: Optional[PhysicalPlan] = None
    """For a run in physical units: the plan it was made from (dt, start, stretches, georeference)."""
    positions: Optional[npt.NDArray[np.float64]] = None
    """The particle positions at the end (2 x N, row 0 x, row 1 y, in cells)."""
    georef: Optional[Georef] = None
    warnings: list[str] = field(default_factory=list)


def output_folder(path: PathLike) -> Path:
    """The output folder, created if needed and checked to be writable.

    Example:
        >>> import tempfile, os
        >>> output_folder(os.path.join(tempfile.mkdtemp(), "a", "b")).is_dir()
        True
    """
    folder = Path(path)
    with _folder_errors(path):
        folder.mkdir(parents=True, exist_ok=True)
        with tempfile.TemporaryFile(dir=folder):
            pass
    return folder


@contextlib.contextmanager
def _folder_errors(path: PathLike) -> Iterator[None]:
    """An OSError in the block as the one-line `SpillError` about the output folder `path`."""
    try:
        yield
    except OSError as error:
        raise SpillError(f"cannot write to the output folder {os.fspath(path)!r} "
                         f"({error.strerror or error})") from None


def plan(map: MapSource = "naples", *, seed: int = 7, sources: Optional[Sequence[tuple[int, int]]] = None,
         wind: Optional[tuple[float, float]] = None, settings: Optional[Mapping[str, Any]] = None,
         ) -> tuple[npt.NDArray[np.int32], Scenario, dict[str, Any], str]:
    """The map, the scenario, the `reset` arguments and a label of a run.

    A sample map brings its own settings, sources and wind; `settings`,
    `sources` and `wind` given here win over them. The scenario's seed is
    `seed` unless `settings` names a `random_seed`.

    Example:
        >>> cells, scenario, reset_arguments, label = plan("naples", settings={"dt": 2.0})
        >>> scenario.dt, scenario.number_of_sources, reset_arguments["_seed"], label
        (2.0, 2, 7, 'Bay of Naples')
    """
    seed, sources, wind = checked_run_arguments(seed, sources, wind)
    sample = maps.samples().get(map) if isinstance(map, str) and not os.path.exists(map) else None
    cells = maps.load_map(map)
    base = Scenario(random_seed=seed).replace(**(sample.settings if sample else {}))
    chosen_sources = list(sources) if sources else (sample.sources if sample else None)
    chosen_wind = wind if wind is not None else (sample.wind if sample else None)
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
    label = sample.description if sample else (os.fspath(map) if isinstance(map, (str, os.PathLike)) else "map")
    return cells, scenario, reset_arguments, label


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


def writable_folder(path: PathLike) -> Path:
    """The folder, checked to be writable (or creatable) without creating it.

    An existing folder must take a file; a missing one is looked at through
    the nearest folder above it that exists. The error names `path` as given.

    Example:
        >>> import tempfile, os
        >>> writable_folder(os.path.join(tempfile.mkdtemp(), "not", "yet")).exists()
        False
    """
    folder = Path(path)
    probe = folder
    while not probe.exists() and probe != probe.parent:
        if probe.is_symlink():
            break
        probe = probe.parent
    with _folder_errors(path):
        if probe.exists() and not probe.is_dir():
            raise NotADirectoryError(20, "Not a directory")
        with tempfile.TemporaryFile(dir=probe):
            pass
    return folder


def gif_frames(frames: Sequence[Frame], most: int = GIF_FRAMES) -> list[Frame]:
    """At most `most` frames, evenly spread, the first and the last included.

    Example:
        >>> from marlume_tools.record import Frame
        >>> kept = gif_frames([Frame(k, np.zeros((1, 1)), np.zeros((1, 1), np.int32), 0) for k in range(10)], 4)
        >>> [f.step for f in kept]
        [0, 3, 6, 9]
    """
    if len(frames) <= most:
        return list(frames)
    picks = np.unique(np.round(np.linspace(0, len(frames) - 1, most)).astype(int))
    return [frames[int(k)] for k in picks]


def gif_steps(steps: int, every: int, most: int = GIF_FRAMES) -> list[int]:
    """The steps the animation shows, chosen before the run as `gif_frames` would pick them.

    Worked out from the number of kept frames alone, so a run of any length
    costs `most` numbers here.

    Example:
        >>> gif_steps(90, 10, 4)
        [0, 30, 60, 90]
    """
    kept = frame_count(steps, every)
    picks = np.arange(kept) if kept <= most else np.unique(np.round(np.linspace(0, kept - 1, most)).astype(np.int64))
    return [min(int(k) * every, steps) for k in picks]


def _output_names(format: str, gif: bool) -> list[str]:
    """The files of a run's output set, in the order they are written: the data first."""
    return [f"spill.{format}", "spill.png"] + (["spill.gif"] if gif else [])


def _check_way_clear(folder: Path, names: Sequence[str]) -> None:
    """Refuse before running when something that is not a file sits where an output goes."""
    for name in names:
        path = folder / name
        if path.exists() and not path.is_file():
            raise SpillError(f"cannot write {os.fspath(path)!r}: a folder or other non-file is in the way")


def run(map: MapSource = "naples", *, steps: int = 200, seed: int = 7, every: int = 5,
        out: PathLike = ".", format: str = "nc",
        sources: Optional[Sequence[tuple[int, int]]] = None, wind: Optional[tuple[float, float]] = None,
        settings: Optional[Mapping[str, Any]] = None, gif: bool = True, verbose: bool = False,
        progress: bool = True, currents: Optional[PathLike] = None,
        winds: Optional[PathLike] = None, physics: Optional[Physics] = None,
        georef: Optional[Georef] = None, start: Optional[datetime] = None,
        stretches: Optional[Sequence[Stretch]] = None) -> SpillRun:
    """Run a spill and write spill.png, spill.gif and spill.nc (or spill.npz) into `out`.

    `map` is a sample name (see `maps.samples()`), a map file, an image mask,
    a .npy file or an array (1 = water). `sources` are (x, y) cells, `wind`
    is (along x, along y) and `settings` holds constructor settings by their
    `Scenario` names (`dt`, `kw`, ...); a sample map fills in what is not
    given. `seed` seeds the episode; a frame is kept every `every` steps for
    the data file, and at most 150 of them, evenly spread, for the
    animation. The core's console lines are counted
    (and shown with `verbose`); `progress` draws a bar on standard error.
    `georef` places the map on the Earth (a sample made from a box brings
    its own), `start` is the run's start time and `stretches` the currents
    and wind that change during the run (see `record.record`); with a
    georeference the step `dt` is taken in seconds. The output set is
    written into a staging folder and moved into place at the end, the data
    file first; bad input raises `SpillError` or `map_checks.MapError` (both
    ValueError) before anything is written.

    On a map in metres with its georeference (a .nc map file, or a sample
    made that way), `physics` (`units.Physics`) or a `currents`/`winds`
    netCDF file make the run one in physical units: seconds, m/s, m^2/s and
    release points in lon/lat (see `units`); its steps then come from the
    duration, and a sample's sources become release points when none are
    given. A step that can carry a particle more than one cell is warned of
    (`StepWarning`).

    Example:
        >>> import tempfile
        >>> done = run("bay", steps=5, out=tempfile.mkdtemp(), format="npz", progress=False,
        ...            settings={"gamma": 0.3}, sources=[(38, 45)])
        >>> done.scenario.gamma, [p.name for p in done.files]
        (0.3, ['spill.npz', 'spill.png', 'spill.gif'])
    """
    from marlume_tools.io import georef_of_axes
    from marlume_tools.plot import use_file_backend

    from marlume_tools.scenario import INT32_MAX, checked_int

    use_file_backend()
    if is_int(steps) and steps < 0:
        raise SpillError(f"the number of steps must not be negative, got {steps}")
    if is_int(every) and every < 1:
        raise SpillError(f"the frame interval must be at least 1, got {every}")
    steps = checked_int("the number of steps", steps, 0, INT32_MAX)
    every = checked_int("the frame interval", every, 1, INT32_MAX)
    if format not in ("nc", "npz"):
        raise SpillError(f"the data format must be nc or npz, got {format!r}")
    physical: Optional[PhysicalPlan] = None
    if georef is None and isinstance(map, (str, os.PathLike)):
        georef = maps.georef_of(map)
    if physics is not None or currents is not None or winds is not None:
        if stretches is not None:
            raise SpillError("a run in physical units makes its stretches from the forcing: give currents and "
                             "winds, not stretches")
        cells, physical, label = _plan_physical(map, georef, physics, currents, winds, seed, sources, wind,
                                                settings)
        scenario, reset_arguments, stretches, steps = (physical.scenario, physical.reset_arguments,
                                                       physical.stretches, physical.steps)
        if start is None and physical.start is not None:
            start = datetime.fromisoformat(str(np.datetime_as_string(physical.start, unit="s")))
        for line in physical.warnings:
            warnings.warn(line, StepWarning, stacklevel=2)
    else:
        cells, scenario, reset_arguments, label = plan(map, seed=seed, sources=sources, wind=wind, settings=settings)
    sample = maps.samples().get(map) if isinstance(map, str) and not os.path.exists(map) else None
    centres = sample.cell_centres() if georef is None and sample is not None else None
    if centres is not None:
        georef = georef_of_axes(*centres, *cells.shape)
    folder = output_folder(out)
    names = _output_names(format, gif)
    _check_way_clear(folder, names)
    recording, console, positions = _record_and_write(folder, names, cells, scenario, reset_arguments, label,
                                                      steps=steps, every=every, seed=seed, verbose=verbose,
                                                      progress=progress, georef=georef, start=start,
                                                      stretches=stretches)
    files = [folder / name for name in names]
    return SpillRun(scenario=scenario, recording=recording, files=files, label=label, console=console,
                    physical=physical, positions=positions, georef=georef,
                    warnings=list(physical.warnings) if physical else [])


def _record_and_write(folder: Path, names: Sequence[str], cells: npt.NDArray[np.int32], scenario: Scenario,
                      reset_arguments: dict[str, Any], label: str, *, steps: int, every: int, seed: int,
                      verbose: bool, progress: bool, georef: Optional[Georef], start: Optional[datetime],
                      stretches: Optional[Sequence[Stretch]]) -> tuple[Recording, dict[str, int], npt.NDArray[np.float64]]:
    """Run the spill and write its output set `names` (data file first) into `folder`, all or nothing.

    The set is made in a staging folder and moved into place at the end; the
    data file takes the frames while the run steps and the animation keeps
    only the frames it shows, so memory stays bounded for any run length.
    """
    from marlume_tools.io import NpzFile, SpillFile, staged_folder
    from marlume_tools.plot import GifFrames, animate, both, frame_title, write_recording_png
    from marlume_tools.record import capture_console, record

    dt = float(scenario.dt) if georef is not None else None
    failure: Optional[str] = None
    positions = np.zeros((2, 0), dtype=np.float64)
    with contextlib.ExitStack() as stack:
        staging = stack.enter_context(staged_folder(folder, prefix=".spill-"))
        data_path = staging.file(names[0])
        data: Union[SpillFile, NpzFile]
        if names[0].endswith(".nc"):
            data = SpillFile(data_path, cells.shape, dt=float(scenario.dt), start=start, georef=georef, base_map=cells)
        else:
            data = NpzFile(data_path, cells.shape, frame_count(steps, every), dt=float(scenario.dt))
        stack.enter_context(data)
        animation = GifFrames(gif_steps(steps, every)) if "spill.gif" in names else None
        with capture_console(verbose=verbose) as console:
            try:
                sim = scenario.build(cells)
                sim.reset(**reset_arguments)
            except (RuntimeError, MemoryError, TypeError) as error:
                failure = str(error)
            else:
                recording = record(sim, steps, every=every, scenario=scenario, progress=progress, console=console,
                                   base_map=cells, seed=seed, stretches=stretches, sink=both(data, animation))
                positions = np.array(sim.contamination_position, dtype=np.float64)
        if failure is not None:
            raise SpillError(f"the simulator refused the scenario: {failure}")
        data.finish(recording)
        data.close()
        last = recording.frames[-1]
        title = frame_title(last.step, last.particles, label=label, dt=dt, start=start)
        write_recording_png(recording, staging.file("spill.png"), title=title, georef=georef, dt=dt, start=start)
        if animation is not None:
            animate(animation.frames, staging.file("spill.gif"), cells, sources=recording.source_points,
                    georef=georef, dt=dt, start=start, label=label)
    return recording, {kind: int(n) for kind, n in console.counts.items()}, positions


def _plan_physical(map: MapSource, georef: Optional[Georef], physics: Optional[Physics],
                   currents: Optional[PathLike], winds: Optional[PathLike],
                   seed: int, sources: Optional[Sequence[tuple[int, int]]], wind: Optional[tuple[float, float]],
                   settings: Optional[Mapping[str, Any]]) -> tuple[npt.NDArray[np.int32], PhysicalPlan, str]:
    """The map, the physical plan and the label of a run in physical units."""
    from marlume_tools.geo import lonlat_of

    if georef is None:
        raise SpillError("currents, winds and physical units need a map in metres with its georeference: make it "
                         "with 'marlume map --bbox S W N E --cell 500m --out map.nc'")
    if wind is not None:
        raise SpillError("on a run in physical units give the wind in m/s (--wind-ms or --wind-from), not in cells")
    sample = maps.samples().get(map) if isinstance(map, str) and not os.path.exists(map) else None
    cells = maps.load_map(map)
    chosen = physics if physics is not None else Physics(releases=())
    picked = list(sources) if sources else (sample.sources if sample and not chosen.releases else None)
    if picked:
        lon, lat = lonlat_of(georef, np.array([x + 0.5 for x, _ in picked]), np.array([y + 0.5 for _, y in picked]))
        chosen = dataclasses.replace(chosen, releases=chosen.releases + tuple(
            (float(a), float(b)) for a, b in zip(np.atleast_1d(lon), np.atleast_1d(lat))))
    chosen = dataclasses.replace(chosen, currents=os.fspath(currents) if currents is not None else chosen.currents,
                                 winds=os.fspath(winds) if winds is not None else chosen.winds)
    physical = plan_physical(cells, georef, chosen, seed=seed, settings=dict(settings or {}))
    label = sample.description if sample else os.fspath(map) if isinstance(map, (str, os.PathLike)) else "map"
    return cells, physical, label


def physical_ensemble(map: MapSource, physics: Physics, *, runs: Optional[int] = None, seed: int = 0,
                      seeds: Optional[Sequence[int]] = None, wind_sigma: float = 0.0, current_sigma: float = 0.0,
                      sources: Optional[Sequence[tuple[int, int]]] = None,
                      settings: Optional[Mapping[str, Any]] = None, **options: Any) -> tuple[Any, PhysicalPlan]:
    """An ensemble of a spill in physical units: every run on the same forcing, perturbed per run.

    Run i draws its wind and current offsets (standard deviations
    `wind_sigma`, `current_sigma` m/s) from its own seed, see
    `forcing.PerturbedForcing`; `options` go to `ensemble.ensemble`
    (workers, scheduler, quantile, ...). Returns the result and the plan
    (dt, start, steps and georeference of the runs).

    Example:
        >>> from marlume_tools.units import Physics
        >>> result, plan = physical_ensemble("trieste", Physics(releases=((13.6, 45.6),), duration=3600.0),
        ...                                  runs=2, current_sigma=0.1, workers=1)
        >>> result.runs, plan.steps
        (2, 6)
    """
    from marlume_tools.ensemble import EnsembleError, ensemble
    from marlume_tools.forcing import PerturbedForcing

    georef = maps.georef_of(map) if isinstance(map, (str, os.PathLike)) else None
    for name, sigma in (("wind", wind_sigma), ("current", current_sigma)):
        if not (math.isfinite(sigma) and sigma >= 0):
            raise SpillError(f"the {name} perturbation must be a non-negative number of m/s, got {sigma}")
    cells, physical, _ = _plan_physical(map, georef, physics, None, None, seed, sources, None, settings)
    for line in physical.warnings:
        warnings.warn(line, StepWarning, stacklevel=2)
    if seeds is None:
        if runs is None or runs < 1:
            raise EnsembleError("give runs (at least 1) or seeds")
        seeds = list(range(seed, seed + runs))
    forcing = PerturbedForcing(physical.forcing, tuple(int(s) for s in seeds), wind_sigma=float(wind_sigma),
                               current_sigma=float(current_sigma))
    result = ensemble(physical.scenario, cells, seeds=list(seeds), steps=physical.steps,
                      sources=physical.reset_arguments["_source_points_pos"],
                      particles=physical.reset_arguments["_contamination_position"], stretches=forcing, **options)
    return result, physical
