"""Many seeds of one scenario -> per-cell fields, on threads or a Dask cluster.

Every run is a fresh simulator (a simulator's fuel lasts its lifetime, so a
reused one would not repeat a run made alone), reset from its seed and
stepped N times. A run gives two integer maps, its first-arrival steps and
its final counts; the ensemble only adds them up in integers, so the result
is the same bit for bit whatever the number of workers, the order in which
runs finish, or whether they ran on threads or on a cluster.

The runs are made by the compiled batch layer (`marlume_tools._batch`): all
steps of all runs in C++ on a thread pool, the interpreter lock let go once
per batch of runs, each simulator's console lines counted by kind instead of
printed (`verbose=True` prints them, a whole line at a time).

The pieces, one job each: `ensemble_plan` checks the arguments and makes the
run plan; `ensemble_runners` runs the plan on threads or on Dask;
`ensemble_reduce` adds the runs up and makes the result; `ensemble_files`
and `ensemble_pictures` write it.

Example:
    >>> import numpy as np
    >>> from marlume_tools import SpillPlan, Threads, ensemble
    >>> from marlume_tools.scenario import Scenario
    >>> plan = SpillPlan(np.ones((30, 30), np.int32), Scenario(source_fuel=200), steps=20)
    >>> result = ensemble(plan, runs=8, runner=Threads(4))
    >>> result.contact_probability.shape
    (30, 30)
"""

from __future__ import annotations

import contextlib
import os
import warnings
from dataclasses import dataclass
from typing import Any, Callable, Iterable

import numpy as np
import numpy.typing as npt

from marlume_tools.aliases import MapSource
from marlume_tools.checks import counted
from marlume_tools.concentration import contact_count_of
from marlume_tools.stretches import Stretch
from marlume_tools.plan import SpillPlan
from marlume_tools.progress import RunsBar
from marlume_tools.provenance import study_record
from marlume_tools.runners import Dask, Runner, Threads, default_runner
from marlume_tools.scenario import Scenario

from marlume_tools.ensemble_checkpoint import Checkpoint, plan_identity
from marlume_tools.ensemble_plan import EnsembleError, RunPlan, StretchPlan, plan_runs
from marlume_tools.ensemble_reduce import EnsembleResult, Reducer, result_of
from marlume_tools.ensemble_runners import run_on_dask, run_on_threads
from marlume_tools.machine import usable_cores
from marlume_tools.runners import DASK_CONNECT_TIMEOUT


def ensemble(
    plan: SpillPlan | Scenario,
    *legacy: Any,
    runs: int | None = None,
    seeds: Iterable[int] | None = None,
    seed: int = 0,
    runner: Runner | None = None,
    quantile: float = 0.9,
    keep_arrivals: bool = False,
    progress: bool = False,
    on_done: Callable[[int], None] | None = None,
    stretches: StretchPlan | None = None,
    wind_sigma: float = 0.0,
    current_sigma: float = 0.0,
    verbose: bool = False,
    checkpoint: str | os.PathLike[str] | None = None,
    resume: bool = False,
    **legacy_options: Any,
) -> EnsembleResult:
    """Runs `runs` seeds (seed, seed + 1, ...) or the given `seeds` of a spill
    plan for its steps each and reduces them to per-cell fields.

    `plan` is a `plan.SpillPlan` (`plan.cell_plan`, `plan.physical_plan`, or
    one written out); each run takes its fixed sources, wind and particles
    from the plan's reset arguments, and draws the rest from its seed.
    `runner` says where the runs are made: `runners.Threads(n)` (the
    default, on the usable cores) or `runners.Dask(scheduler=... | local=n |
    client=...)`, each task a batch of runs on all the threads of its
    worker's share of the cores. The result is the same for any runner.

    `keep_arrivals` also keeps every run's first-arrival map (memory grows
    with the runs); otherwise memory is bounded by the runs in flight and the
    arrival histogram (cells x (steps + 2) counts). On a physical plan, run
    i's wind and current get constant offsets of standard deviations
    `wind_sigma` and `current_sigma` m/s drawn from its own seed
    (`forcing.PerturbedForcing`). `stretches(i)` gives run i's forcing as
    `Stretch`es instead of the plan's (start step ascending; one at step 0
    sets the fields of the first reset, so the plan has no fixed wind then).
    `on_done(n)` is called after each batch of finished runs with the number
    done so far. The core's console lines are counted by kind into
    `settings["console_lines"]`; `verbose` prints them too.

    `checkpoint` is a file that the study's partial reduction is written to
    as its runs complete (`ensemble_checkpoint`): a study that stops early
    (interrupted, a run failed, the cluster lost) leaves the runs it made
    there, and `resume=True` continues it from that file, with the bits of a
    study never interrupted. Without `resume` an existing checkpoint is
    refused (it would be lost); a checkpoint of another plan or other seeds
    is refused in one line. The checkpoint of a finished study covers every
    run and stays until removed (`marlume ensemble` removes it once its
    outputs are in place).

    The older form, ``ensemble(scenario, map_source, runs, steps, workers=...,
    scheduler=..., dask_local=..., connect_timeout=..., sources=..., wind=...,
    particles=..., ...)``, still works for one release and warns
    (`DeprecationWarning`).

    Example:
        >>> from marlume_tools.plan import SpillPlan
        >>> from marlume_tools.runners import Threads
        >>> plan = SpillPlan(np.ones((20, 20), np.int32), Scenario(), steps=5)
        >>> ensemble(plan, seeds=[3, 5], runner=Threads(2)).seeds.tolist()
        [3, 5]
    """
    if isinstance(plan, Scenario):
        warnings.warn("ensemble(scenario, map, runs, steps, ...) is deprecated: use ensemble(plan, runs=..., "
                      "runner=Threads(n) | Dask(...)) with a plan from marlume_tools.plan", DeprecationWarning,
                      stacklevel=2)
        if len(legacy) > 3:
            raise TypeError("ensemble(scenario, map_source, runs, steps) takes at most 4 positional arguments")
        positional: dict[str, Any] = dict(zip(("map_source", "runs", "steps"), legacy))
        if "runs" in positional and runs is not None:
            raise TypeError("ensemble() got the run count twice")
        chosen_runs = positional.pop("runs", runs)
        return _legacy_ensemble(plan, runs=chosen_runs, seeds=seeds, seed=seed, quantile=quantile,
                                keep_arrivals=keep_arrivals, progress=progress, on_done=on_done, stretches=stretches,
                                verbose=verbose, **positional, **legacy_options)
    if legacy or legacy_options:
        raise TypeError("ensemble(plan, ...) takes runs, seeds, seed, runner, quantile, keep_arrivals, progress, "
                        f"on_done, stretches, wind_sigma, current_sigma, verbose, checkpoint and resume, not "
                        f"{', '.join(sorted(legacy_options)) or 'more positional arguments'}")
    if not isinstance(plan, SpillPlan):
        raise EnsembleError(f"an ensemble runs a SpillPlan (see marlume_tools.plan), not {type(plan).__name__}")
    from marlume_tools.plan import check_sigmas

    check_sigmas(wind_sigma, current_sigma)
    given = plan.reset_arguments
    if plan.physical is not None:
        if seeds is None:
            if runs is None or runs < 1:
                raise EnsembleError("give runs (at least 1) or seeds")
            seeds = list(range(seed, seed + runs))
            runs = None
        seeds = list(seeds)
        if stretches is None:
            from marlume_tools.forcing import PerturbedForcing

            stretches = PerturbedForcing(plan.physical.forcing, tuple(int(s) for s in seeds),
                                         wind_sigma=float(wind_sigma), current_sigma=float(current_sigma))
        sources, wind, particles = given["_source_points_pos"], None, given["_contamination_position"]
    else:
        if wind_sigma or current_sigma:
            raise EnsembleError("wind_sigma and current_sigma perturb a run in physical units: give a physical plan")
        if stretches is None and plan.stretches is not None:
            fixed = list(plan.stretches)
            stretches = _SameStretches(fixed)
        sources, wind, particles = (given.get("_source_points_pos"), given.get("_wind_speed"),
                                    given.get("_contamination_position"))
    if resume and checkpoint is None:
        raise EnsembleError("resume=True continues the study in a checkpoint: give its checkpoint= path")
    checkpointing = None
    if checkpoint is not None:
        if not resume and os.path.exists(checkpoint):
            raise EnsembleError(f"{os.fspath(checkpoint)} holds a checkpoint of an unfinished study: resume it "
                                f"(--resume, resume=True) or remove it")
        # The seeds are the study's, not the plan's: any run count stands in for them here.
        identity = plan_identity(study_record(plan, runs=1, seed=seed, wind_sigma=wind_sigma,
                                              current_sigma=current_sigma, quantile=quantile,
                                              keep_arrivals=keep_arrivals))
        checkpointing = _Checkpointing(checkpoint, resume, identity)
    chosen = runner if runner is not None else default_runner()
    result = _run_ensemble(plan.scenario, plan.cells, runs, plan.steps, seed=seed, seeds=seeds, runner=chosen,
                           quantile=quantile, keep_arrivals=keep_arrivals, sources=sources, wind=wind,
                           progress=progress, on_done=on_done, stretches=stretches, particles=particles,
                           verbose=verbose, contact_count=contact_count_of(plan),
                           checkpoint=checkpointing)
    listed = None if seeds is None else [int(s) for s in result.seeds]
    record = study_record(plan, runs=runs, seed=seed, seeds=listed, wind_sigma=wind_sigma,
                          current_sigma=current_sigma, quantile=quantile, keep_arrivals=keep_arrivals)
    return result.placed(plan, record)


@dataclass(frozen=True)
class _Checkpointing:
    """Where a study keeps its checkpoint, whether it resumes from it, and its plan's identity."""

    path: str | os.PathLike[str]
    resume: bool
    identity: str

    def start(self, plan: RunPlan, reducer: Reducer) -> Checkpoint:
        """The study's checkpoint, its runs so far in the reducer when it resumes."""
        if self.resume:
            return Checkpoint.resumed(self.path, self.identity, plan.seeds, reducer)
        return Checkpoint(self.path, self.identity, plan.seeds)


@dataclass(frozen=True)
class _SameStretches:
    """Every run's forcing: the plan's one list of stretches (picklable, for Dask workers)."""

    stretches: list[Stretch]

    def __call__(self, index: int) -> list[Stretch]:
        return self.stretches


def runner_of(workers: int | None = None, scheduler: str | None = None, dask_local: int | None = None,
              connect_timeout: float | None = None) -> Runner:
    """The runner that the older keywords (and the command's options) describe.

    Example:
        >>> runner_of(workers=3), runner_of(dask_local=2).local
        (Threads(workers=3), 2)

    With neither, the runner Dask's configuration names (`runners.default_runner`).
    """
    if scheduler is not None and dask_local is not None:
        raise EnsembleError("give either a Dask scheduler address or --dask-local, not both")
    timeout = DASK_CONNECT_TIMEOUT if connect_timeout is None else connect_timeout
    if scheduler is not None or dask_local is not None:
        return Dask(scheduler=scheduler, local=dask_local, connect_timeout=timeout)
    return Threads(workers) if workers is not None else default_runner(timeout)


def _legacy_ensemble(
    scenario: Scenario,
    map_source: MapSource,
    runs: int | None = None,
    steps: int = 100,
    *,
    workers: int | None = None,
    scheduler: str | None = None,
    dask_local: int | None = None,
    connect_timeout: float = DASK_CONNECT_TIMEOUT,
    sources: npt.ArrayLike | None = None,
    wind: npt.ArrayLike | None = None,
    particles: npt.ArrayLike | None = None,
    **options: Any,
) -> EnsembleResult:
    """The older form of `ensemble`: a scenario, a map and the runner's keywords."""
    runner = runner_of(workers, scheduler, dask_local, connect_timeout)
    return _run_ensemble(scenario, map_source, runs, steps, runner=runner, sources=sources, wind=wind,
                         particles=particles, **options)


def _run_ensemble(
    scenario: Scenario,
    map_source: MapSource,
    runs: int | None,
    steps: int,
    *,
    runner: Runner,
    seed: int = 0,
    seeds: Iterable[int] | None = None,
    quantile: float = 0.9,
    keep_arrivals: bool = False,
    sources: npt.ArrayLike | None = None,
    wind: npt.ArrayLike | None = None,
    progress: bool = False,
    on_done: Callable[[int], None] | None = None,
    stretches: StretchPlan | None = None,
    particles: npt.ArrayLike | None = None,
    verbose: bool = False,
    contact_count: int = 1,
    checkpoint: _Checkpointing | None = None,
) -> EnsembleResult:
    """The ensemble of a checked run plan on `runner`."""
    on_dask = isinstance(runner, Dask)
    if on_dask:
        assert isinstance(runner, Dask)
        named = [name for name, value in (("scheduler", runner.scheduler), ("local", runner.local),
                                          ("client", runner.client)) if value is not None]
        if len(named) != 1:
            raise EnsembleError("Dask(...) takes one of scheduler, local or client, not "
                                + (" and ".join(named) if named else "none"))
    plan = plan_runs(scenario, map_source, runs, steps, seed=seed, seeds=seeds, quantile=quantile,
                     keep_arrivals=keep_arrivals, sources=sources, wind=wind, particles=particles,
                     stretches=stretches, verbose=verbose, contact_count=contact_count)
    reducer = Reducer(plan.shape, plan.steps, len(plan.seeds), keep_arrivals)
    mark = checkpoint.start(plan, reducer) if checkpoint is not None else None
    with RunsBar(progress, len(plan.seeds)) as advance:
        def finished(count: int) -> None:
            advance(count)
            if on_done is not None:
                on_done(reducer.done)

        if reducer.done:
            advance(reducer.done)
        try:
            if mark is not None and not mark.todo():
                pass  # every run is in the checkpoint already
            elif isinstance(runner, Dask):
                run_on_dask(plan, reducer, finished, runner.scheduler, runner.local, runner.connect_timeout,
                            client=runner.client, checkpoint=mark)
            else:
                threads = counted("workers", runner.workers if runner.workers is not None else usable_cores(), 1,
                                  EnsembleError)
                whole = stretches is None and not progress and on_done is None and mark is None
                run_on_threads(plan, reducer, finished, threads, len(plan.seeds) if whole else 16 * threads,
                               checkpoint=mark)
        except BaseException:
            if mark is not None:
                # The runs made so far stay for a resume (a whole batch at a time: none is half in the reducer);
                # a checkpoint that cannot be written leaves the study's own error to say what went wrong.
                with contextlib.suppress(Exception):
                    mark.write(reducer)
            raise
        if mark is not None:
            mark.write(reducer)  # whole now: a resume of it makes no run; the caller removes it once saved
    return result_of(plan, reducer)


def rerun(record: dict[str, Any], runner: Runner | None = None) -> EnsembleResult:
    """The ensemble a study record describes, made again (on `runner`; the result does not depend on it).

    Example:
        >>> from marlume_tools.plan import cell_plan
        >>> first = ensemble(cell_plan("bay", steps=4), runs=2)
        >>> again = rerun(first.provenance)
        >>> bool((again.contact_count == first.contact_count).all())
        True
    """
    from marlume_tools.provenance import plan_of

    study = record.get("ensemble")
    if study is None:
        raise ValueError("the record is of a single run, not of an ensemble")
    return ensemble(plan_of(record), runs=None if study["seeds"] is not None else int(study["runs"]),
                    seeds=study["seeds"], seed=int(study["first_seed"]), runner=runner,
                    wind_sigma=float(study["wind_sigma"]), current_sigma=float(study["current_sigma"]),
                    quantile=float(study["quantile"]), keep_arrivals=bool(study["keep_arrivals"]))
