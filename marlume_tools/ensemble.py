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
    >>> from marlume_tools import ensemble
    >>> from marlume_tools.scenario import Scenario
    >>> result = ensemble(Scenario(source_fuel=200), np.ones((30, 30), np.int32), runs=8, steps=20)
    >>> result.contact_probability.shape
    (30, 30)
"""

from __future__ import annotations

from typing import Callable, Iterable

import numpy as np
import numpy.typing as npt

from marlume_tools.aliases import MapSource
from marlume_tools.checks import counted
from marlume_tools.progress import RunsBar
from marlume_tools.scenario import Scenario

# The pieces' public names are re-exported: callers have always found them here.
from marlume_tools.checks import INT32_MAX as INT32_MAX
from marlume_tools.checks import INT32_MIN as INT32_MIN
from marlume_tools.ensemble_plan import EnsembleError as EnsembleError
from marlume_tools.ensemble_plan import RunPlan as RunPlan
from marlume_tools.ensemble_plan import StretchPlan as StretchPlan
from marlume_tools.ensemble_plan import check_memory as check_memory
from marlume_tools.ensemble_plan import memory_needed as memory_needed
from marlume_tools.ensemble_plan import plan_runs as plan_runs
from marlume_tools.ensemble_reduce import NEVER as NEVER
from marlume_tools.ensemble_reduce import EnsembleResult as EnsembleResult
from marlume_tools.ensemble_reduce import Reducer as Reducer
from marlume_tools.ensemble_reduce import result_of as result_of
from marlume_tools.ensemble_reduce import storage_order as storage_order
from marlume_tools.ensemble_runners import DASK_CONNECT_TIMEOUT as DASK_CONNECT_TIMEOUT
from marlume_tools.ensemble_runners import run_batch as run_batch
from marlume_tools.ensemble_runners import run_on_dask as run_on_dask
from marlume_tools.ensemble_runners import run_on_threads as run_on_threads
from marlume_tools.ensemble_runners import run_once as run_once
from marlume_tools.machine import usable_cores as usable_cores

_Reducer = Reducer  # the name the benchmarks and tests use


def ensemble(
    scenario: Scenario,
    map_source: MapSource,
    runs: int | None = None,
    steps: int = 100,
    *,
    seed: int = 0,
    seeds: Iterable[int] | None = None,
    workers: int | None = None,
    scheduler: str | None = None,
    dask_local: int | None = None,
    quantile: float = 0.9,
    connect_timeout: float = DASK_CONNECT_TIMEOUT,
    keep_arrivals: bool = False,
    sources: npt.ArrayLike | None = None,
    wind: npt.ArrayLike | None = None,
    progress: bool = False,
    on_done: Callable[[int], None] | None = None,
    stretches: StretchPlan | None = None,
    particles: npt.ArrayLike | None = None,
    verbose: bool = False,
) -> EnsembleResult:
    """Runs `runs` seeds (seed, seed + 1, ...) or the given `seeds` of one
    scenario for `steps` steps each and reduces them to per-cell fields.

    Threads by default (`workers`, default: the usable cores); a Dask cluster with
    `scheduler` (an address such as "tcp://host:8786") or `dask_local` (a
    LocalCluster of that many worker processes, each task a batch of runs on
    all the threads of its worker's share of the cores); a scheduler that does not
    answer within `connect_timeout` seconds is an `EnsembleError`. `keep_arrivals` also keeps
    every run's first-arrival map (memory grows with the runs); otherwise
    memory is bounded by the runs in flight and the arrival histogram
    (cells x (steps + 2) counts). `sources` (2 x number_of_sources cells,
    row 0 x, row 1 y) and `wind` (along x, along y) fix those for every run
    instead of drawing them from each run's seed; `particles` (2 x N positions) are the
    particles every run starts with (default: one on each source). `stretches(i)` gives run i's
    forcing as `Stretch`es (start step ascending; one at step 0 sets the fields of
    the first reset, so `wind` is then not given; `forcing.PerturbedForcing` builds them); each
    later one continues the run as `forcing.StretchSchedule` does. `on_done(n)` is called after
    each batch of finished runs with the number done so far. The core's console lines are
    counted by kind into `settings["console_lines"]`; `verbose` prints them too.

    Example:
        >>> r = ensemble(Scenario(), np.ones((20, 20), np.int32), seeds=[3, 5], steps=5)
        >>> r.seeds.tolist()
        [3, 5]
    """
    plan = plan_runs(scenario, map_source, runs, steps, seed=seed, seeds=seeds, quantile=quantile,
                     keep_arrivals=keep_arrivals, sources=sources, wind=wind, particles=particles,
                     stretches=stretches, verbose=verbose, scheduler=scheduler, dask_local=dask_local)
    reducer = Reducer(plan.shape, plan.steps, len(plan.seeds), keep_arrivals)
    with RunsBar(progress, len(plan.seeds)) as advance:
        def finished(count: int) -> None:
            advance(count)
            if on_done is not None:
                on_done(reducer.done)

        if scheduler is not None or dask_local is not None:
            run_on_dask(plan, reducer, finished, scheduler, dask_local, connect_timeout)
        else:
            threads = counted("workers", workers if workers is not None else usable_cores(), 1, EnsembleError)
            whole = stretches is None and not progress and on_done is None
            run_on_threads(plan, reducer, finished, threads, len(plan.seeds) if whole else 16 * threads)
    return result_of(plan, reducer)
