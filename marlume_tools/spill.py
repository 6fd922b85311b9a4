"""One spill from start to files: what `marlume run` does, as a function.

``run(plan, out=".", outputs=Outputs()) -> SpillRun``, with the plan made by
`plan.cell_plan` or `plan.physical_plan` and `plan.Outputs` saying what is
written and shown.

The output set (the data file, then the picture and the animation) is
written into a staging folder and moved into place at the end, so an
interrupted or failed run leaves none of it; the netCDF data file grows on
disk frame by frame while the run steps, and the animation keeps only the
frames it shows, so memory stays bounded by one frame plus the animation's.

Example:
    >>> import tempfile
    >>> from marlume_tools import Outputs, cell_plan, run
    >>> done = run(cell_plan("bay", steps=20), out=tempfile.mkdtemp(), outputs=Outputs(every=10, gif=False,
    ...            progress=False))
    >>> [path.name for path in done.files]
    ['spill.nc', 'spill.png']
    >>> done.recording.frames[-1].step
    20
"""

from __future__ import annotations

import contextlib
import dataclasses
import os
import tempfile
import warnings
from dataclasses import dataclass, field
from datetime import datetime
from pathlib import Path
from typing import TYPE_CHECKING, Any, Iterator, Mapping, Optional, Sequence, Union

import numpy as np
import numpy.typing as npt

from marlume_tools import maps, stopping
from marlume_tools.aliases import MapSource, PathLike
from marlume_tools.checks import is_int
from marlume_tools.geo import Georef
from marlume_tools.record import Frame, Recording, frame_count
from marlume_tools.scenario import Scenario
from marlume_tools.plan import Outputs, SpillError, SpillPlan, check_sigmas, checked_run_arguments
from marlume_tools.units import Physics, PhysicalPlan

if TYPE_CHECKING:
    from marlume_tools.concentration import Loading
    from marlume_tools.stretches import Stretch
    from marlume_tools.geo import Georef


# A longer animation only grows the file; the data file keeps every frame.
GIF_FRAMES = 150


class StepWarning(UserWarning):
    """A run whose steps can carry a particle further than one cell."""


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
    """Deprecated: use `plan.cell_plan`, whose `SpillPlan` holds these four and more.

    The map, the scenario, the `reset` arguments and a label of a run.

    Example:
        >>> import warnings
        >>> with warnings.catch_warnings():
        ...     warnings.simplefilter("ignore", DeprecationWarning)
        ...     cells, scenario, reset_arguments, label = plan("naples", settings={"dt": 2.0})
        >>> scenario.dt, label
        (2.0, 'Bay of Naples')
    """
    from marlume_tools.plan import cell_plan

    warnings.warn("spill.plan(...) is deprecated: use marlume_tools.plan.cell_plan(...), which returns a SpillPlan",
                  DeprecationWarning, stacklevel=2)
    made = cell_plan(map, steps=0, seed=seed, sources=sources, wind=wind, settings=settings)
    return made.cells, made.scenario, made.reset_arguments, made.label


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


def _missing_folders(folder: Path) -> list[Path]:
    """The folders of `folder`'s path that do not exist yet, the deepest first."""
    missing = []
    probe = folder.absolute()
    while not probe.exists() and probe != probe.parent:
        missing.append(probe)
        probe = probe.parent
    return missing


def _check_way_clear(folder: Path, names: Sequence[str]) -> None:
    """Refuse before running when something that is not a file sits where an output goes."""
    for name in names:
        path = folder / name
        if path.exists() and not path.is_file():
            raise SpillError(f"cannot write {os.fspath(path)!r}: a folder or other non-file is in the way")


def run(plan: Union[SpillPlan, MapSource] = "naples", *legacy: Any, out: PathLike = ".",
        outputs: Optional[Outputs] = None, **legacy_options: Any) -> SpillRun:
    """Run a spill plan and write spill.<format>, spill.png and spill.gif into `out`.

    `plan` is a `plan.SpillPlan` (from `plan.cell_plan` or
    `plan.physical_plan`); `outputs` (`plan.Outputs`) says what is written
    and shown: a frame every `every` steps for the data file (and at most
    150 of them, evenly spread, for the animation), the data `format` (nc or
    npz), the animation (`gif`), the core's console lines (`verbose`; they
    are always counted) and a progress bar on standard error (`progress`).
    The output set is written into a staging folder and moved into place at
    the end, the data file first; bad input raises `SpillError` or
    `map_checks.MapError` (both ValueError) before anything is written. A plan's
    warnings (a step that can carry a particle more than one cell) are
    warned of as `StepWarning`.

    The older form, ``run(map, steps=..., seed=..., every=..., format=...,
    sources=..., wind=..., settings=..., gif=..., verbose=..., progress=...,
    currents=..., winds=..., physics=..., georef=..., start=...,
    stretches=...)``, still works for one release and warns
    (`DeprecationWarning`).

    Example:
        >>> import tempfile
        >>> from marlume_tools.plan import Outputs, cell_plan
        >>> done = run(cell_plan("bay", steps=5, settings={"gamma": 0.3}, sources=[(38, 45)]),
        ...            out=tempfile.mkdtemp(), outputs=Outputs(format="npz", progress=False))
        >>> done.scenario.gamma, [p.name for p in done.files]
        (0.3, ['spill.npz', 'spill.png', 'spill.gif'])
    """
    if not isinstance(plan, SpillPlan):
        warnings.warn("run(map, steps=..., ...) is deprecated: use run(plan.cell_plan(map, ...) or "
                      "plan.physical_plan(map, physics, ...), out=..., outputs=plan.Outputs(...))",
                      DeprecationWarning, stacklevel=2)
        plan, outputs = _legacy_plan(plan, *legacy, outputs=outputs, **legacy_options)
        for line in plan.warnings:
            warnings.warn(line, StepWarning, stacklevel=2)
    else:
        if legacy or legacy_options:
            raise TypeError("run(plan, out=..., outputs=...) takes no other arguments: "
                            f"{', '.join(sorted(legacy_options)) or 'a positional argument'} given")
        for line in plan.warnings:
            warnings.warn(line, StepWarning, stacklevel=2)
    return _run_plan(plan, out, outputs if outputs is not None else Outputs())


def _legacy_plan(map: MapSource, *, outputs: Optional[Outputs] = None, steps: int = 200, seed: int = 7,
                 every: int = 5, format: str = "nc", sources: Optional[Sequence[tuple[int, int]]] = None,
                 wind: Optional[tuple[float, float]] = None, settings: Optional[Mapping[str, Any]] = None,
                 gif: bool = True, verbose: bool = False, progress: bool = True,
                 currents: Optional[PathLike] = None, winds: Optional[PathLike] = None,
                 physics: Optional[Physics] = None, georef: Optional[Georef] = None,
                 start: Optional[datetime] = None, stretches: Optional[Sequence[Stretch]] = None,
                 ) -> tuple[SpillPlan, Outputs]:
    """The plan and the outputs that the older keyword form of `run` described."""
    from marlume_tools.plan import cell_plan, checked_steps, physical_plan

    chosen = outputs if outputs is not None else Outputs(every=every, format=format, gif=gif, verbose=verbose,
                                                         progress=progress)
    checked_steps(steps)
    _checked_outputs(chosen)
    if physics is not None or currents is not None or winds is not None:
        if stretches is not None:
            raise SpillError("a run in physical units makes its stretches from the forcing: give currents and "
                             "winds, not stretches")
        if wind is not None:
            raise SpillError("on a run in physical units give the wind in m/s (--wind-ms or --wind-from), not in "
                             "cells")
        return physical_plan(map, physics, seed=seed, sources=sources, settings=settings, currents=currents,
                             winds=winds, georef=georef, start=start), chosen
    return cell_plan(map, steps=steps, seed=seed, sources=sources, wind=wind, settings=settings, georef=georef,
                     start=start, stretches=stretches), chosen


def _checked_outputs(outputs: Outputs, dt: Optional[float] = None) -> Outputs:
    """The outputs of a run, refused in one line when they make no output set; a frame interval given as
    a duration becomes steps of `dt` seconds (without `dt` it is only checked)."""
    from marlume_tools.clouds import CloudChoice
    from marlume_tools.record import frame_interval
    from marlume_tools.checks import INT32_MAX
    from marlume_tools.scenario import checked_int

    if is_int(outputs.every) and outputs.every < 1:
        raise SpillError(f"the frame interval must be at least 1, got {outputs.every}")
    every: Union[int, str] = outputs.every
    try:
        steps = frame_interval(outputs.every, dt if dt is not None else 1.0) if isinstance(every, str) else every
        if dt is not None or not isinstance(every, str):
            every = checked_int("the frame interval", steps, 1, INT32_MAX)
        CloudChoice.parse(outputs.clouds)
    except ValueError as error:
        raise SpillError(str(error)) from None
    if outputs.format not in ("nc", "npz"):
        raise SpillError(f"the data format must be nc or npz, got {outputs.format!r}")
    return dataclasses.replace(outputs, every=every)


def _run_plan(plan: SpillPlan, out: PathLike, outputs: Outputs) -> SpillRun:
    """Run `plan` once and write its output set into `out`."""
    from marlume_tools.plot import use_file_backend
    from marlume_tools.concentration import loading_of
    from marlume_tools.provenance import as_attributes, study_record

    use_file_backend()
    outputs = _checked_outputs(outputs, dt=float(plan.scenario.dt))
    from marlume_tools.plot import view_of

    view_of(outputs.extent, np.zeros(plan.cells.shape, bool), plan.georef)   # a bad extent is refused before the run
    made = _missing_folders(Path(out))
    try:
        folder = output_folder(out)
        names = _output_names(outputs.format, outputs.gif)
        _check_way_clear(folder, names)
        recording, console, positions = _record_and_write(folder, names, plan.cells, plan.scenario,
                                                          plan.reset_arguments, plan.label, steps=plan.steps,
                                                          every=int(outputs.every), clouds=outputs.clouds,
                                                          seed=plan.seed,
                                                          verbose=outputs.verbose, progress=outputs.progress,
                                                          georef=plan.georef, start=plan.start,
                                                          stretches=plan.stretches,
                                                          attributes=as_attributes(study_record(plan)),
                                                          loading=loading_of(plan), extent=outputs.extent)
    except BaseException:
        # A run that fails or is interrupted leaves no folder it made (empty ones only).
        for path in made:
            with contextlib.suppress(OSError):
                path.rmdir()
        raise
    files = [folder / name for name in names]
    return SpillRun(scenario=plan.scenario, recording=recording, files=files, label=plan.label, console=console,
                    physical=plan.physical, positions=positions, georef=plan.georef, warnings=list(plan.warnings))


def _record_and_write(folder: Path, names: Sequence[str], cells: npt.NDArray[np.int32], scenario: Scenario,
                      reset_arguments: dict[str, Any], label: str, *, steps: int, every: int,
                      clouds: Union[str, int] = "every", seed: int,
                      verbose: bool, progress: bool, georef: Optional[Georef], start: Optional[datetime],
                      stretches: Optional[Sequence[Stretch]], attributes: Optional[dict[str, Any]] = None,
                      loading: Optional[Loading] = None, extent: Any = "auto",
                      ) -> tuple[Recording, dict[str, int], npt.NDArray[np.float64]]:
    """Run the spill and write its output set `names` (data file first) into `folder`, all or nothing.

    The set is made in a staging folder and moved into place at the end; the
    data file takes the frames while the run steps and the animation keeps
    only the frames it shows, so memory stays bounded for any run length.
    """
    from marlume_tools.clouds import CloudChoice
    from marlume_tools.io import NpzFile, SpillFile
    from marlume_tools.staging import staged_folder
    from marlume_tools.plot import GifFrames, PlumeTrack, animate, both, frame_title, view_of, write_recording_png
    from marlume_tools.console import capture_console
    from marlume_tools.record import record
    from marlume_tools.shoreline import at_the_coast

    dt = float(scenario.dt) if georef is not None else None
    failure: Optional[str] = None
    positions = np.zeros((2, 0), dtype=np.float64)
    with contextlib.ExitStack() as stack:
        staging = stack.enter_context(staged_folder(folder, prefix=".spill-"))
        data_path = staging.file(names[0])
        data: Union[SpillFile, NpzFile]
        if names[0].endswith(".nc"):
            chosen = CloudChoice.parse(clouds)
            data = SpillFile(data_path, cells.shape, dt=float(scenario.dt), start=start, georef=georef, base_map=cells,
                             clouds=CloudChoice(chosen.nth, every=every, steps=steps))
        else:
            data = NpzFile(data_path, cells.shape, frame_count(steps, every), dt=float(scenario.dt))
        stack.enter_context(data)
        data.add_attributes(dict(attributes or {}))
        animation = GifFrames(gif_steps(steps, every)) if "spill.gif" in names else None
        track = PlumeTrack(cells.shape)
        with capture_console(verbose=verbose) as console:
            try:
                sim = scenario.build(cells)
                sim.reset(**reset_arguments)
            except (RuntimeError, MemoryError, TypeError) as error:
                failure = str(error)
            else:
                recording = record(sim, steps, every=every, scenario=scenario, progress=progress, console=console,
                                   base_map=cells, seed=seed, stretches=stretches, sink=both(data, animation, track))
                positions = np.array(sim.contamination_position, dtype=np.float64)
        if failure is not None:
            raise SpillError(f"the simulator refused the scenario: {failure}")
        at_coast, at_sea = at_the_coast(recording.frames[-1].counts, cells)
        data.add_attributes({"particles_at_the_coast": at_coast, "particles_at_sea": at_sea})
        kg_per_m2 = None
        if loading is not None:
            kg_per_m2 = loading.per_particle() * float(scenario.max_contamination_value)
            data.add_attributes({"mass_kg": loading.mass, "particle_mass_kg": loading.particle_mass,
                                 "cell_area_m2": loading.cell_area})
            data.add_field("surface_concentration", loading.kg_per_m2(recording.frames[-1].counts), {
                "long_name": "surface concentration of the spill at the end (particles x their mass / cell area)",
                "units": "kg m-2"})
        data.finish(recording)
        data.close()
        stopping.check()
        last = recording.frames[-1]
        title = frame_title(last.step, last.particles, label=label, dt=dt, start=start)
        view = view_of(extent, track.reached, georef)
        write_recording_png(recording, staging.file("spill.png"), title=title, georef=georef, dt=dt, start=start,
                            kg_per_m2=kg_per_m2, view=view, track=track)
        stopping.check()
        if animation is not None:
            animate(animation.frames, staging.file("spill.gif"), cells, sources=recording.source_points,
                    georef=georef, dt=dt, start=start, label=label, kg_per_m2=kg_per_m2, view=view, track=track)
        stopping.check()  # the last chance before the set is moved into place
    return recording, {kind: int(n) for kind, n in console.counts.items()}, positions


def physical_ensemble(map: MapSource, physics: Physics, *, runs: Optional[int] = None, seed: int = 0,
                      seeds: Optional[Sequence[int]] = None, wind_sigma: float = 0.0, current_sigma: float = 0.0,
                      sources: Optional[Sequence[tuple[int, int]]] = None,
                      settings: Optional[Mapping[str, Any]] = None, **options: Any) -> tuple[Any, PhysicalPlan]:
    """Deprecated: use ``ensemble(plan.physical_plan(map, physics, seed=seed), runs=..., wind_sigma=...,
    current_sigma=..., runner=...)``; its result's plan is the `SpillPlan` you made.

    An ensemble of a spill in physical units; `options` are the older
    keywords of `ensemble.ensemble` (workers, scheduler, dask_local,
    connect_timeout, quantile, ...). Returns the result and the physical
    plan (dt, start, steps and georeference of the runs).

    Example:
        >>> import warnings
        >>> from marlume_tools.units import Physics
        >>> with warnings.catch_warnings():
        ...     warnings.simplefilter("ignore", DeprecationWarning)
        ...     result, plan = physical_ensemble("trieste", Physics(releases=((13.6, 45.6),), duration=3600.0),
        ...                                      runs=2, current_sigma=0.1, workers=1)
        >>> result.runs, plan.steps
        (2, 6)
    """
    from marlume_tools.ensemble import ensemble, runner_of
    from marlume_tools.plan import physical_plan

    warnings.warn("spill.physical_ensemble(...) is deprecated: use ensemble(plan.physical_plan(map, physics), "
                  "runs=..., runner=...)", DeprecationWarning, stacklevel=2)
    runner = runner_of(options.pop("workers", None), options.pop("scheduler", None), options.pop("dask_local", None),
                       options.pop("connect_timeout", None))
    check_sigmas(wind_sigma, current_sigma)
    made = physical_plan(map, physics, seed=seed, sources=sources, settings=settings)
    for line in made.warnings:
        warnings.warn(line, StepWarning, stacklevel=2)
    result = ensemble(made, runs=runs, seed=seed, seeds=seeds, wind_sigma=wind_sigma, current_sigma=current_sigma,
                      runner=runner, **options)
    assert made.physical is not None
    return result, made.physical
