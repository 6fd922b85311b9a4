"""The runners of an ensemble: the batch layer on this machine's threads, or
batches of runs as tasks on a Dask cluster; and `run_once`, one run driven
from Python, the reference the batch layer is tested against.

Every runner adds its runs into a `Reducer` and calls `finished(n)` after
each batch of n runs; the reduction is exact, so the runner never changes
the result.

Example:
    >>> import numpy as np
    >>> from marlume_tools.ensemble_plan import plan_runs
    >>> from marlume_tools.ensemble_reduce import Reducer
    >>> from marlume_tools.ensemble_runners import run_on_threads
    >>> from marlume_tools.scenario import Scenario
    >>> plan = plan_runs(Scenario(source_fuel=50), np.ones((10, 10), np.int32), runs=4, steps=3)
    >>> reducer = Reducer(plan.shape, plan.steps, len(plan.seeds), keep_arrivals=False)
    >>> run_on_threads(plan, reducer, lambda n: None, workers=2, chunk=4)
    >>> reducer.done
    4
"""

from __future__ import annotations

import math
from typing import Any, Callable, Mapping, Sequence

import numpy as np

from marlume_tools.checks import INT32_MAX, counted
from marlume_tools.console import LINE_KINDS
from marlume_tools.ensemble_plan import EnsembleError, RunPlan, probe
from marlume_tools.ensemble_reduce import NEVER, Reducer
from marlume_tools.stretches import Stretch, StretchSchedule
from marlume_tools.machine import usable_cores
from marlume_tools.scenario import Scenario
from marlume_tools.water import MapPayload

from marlume_tools.runners import DASK_CONNECT_TIMEOUT

_NOT_YET = INT32_MAX


def run_once(
    scenario: Scenario,
    payload: MapPayload,
    seed: int,
    steps: int,
    reset_arguments: Mapping[str, Any] | None = None,
    stretches: Sequence[Stretch] | None = None,
) -> tuple[np.ndarray, np.ndarray]:
    """One run on a fresh simulator, driven from Python: its first-arrival map
    and its final counts (what a run of the batch layer gives, step for step).

    Example:
        >>> from marlume_tools.water import payload_of
        >>> arrival, counts = run_once(Scenario(), payload_of(np.ones((9, 9))), 1, 3)
        >>> int(arrival.min()) >= NEVER
        True
    """
    sim = payload.build(**scenario.replace(random_seed=seed).constructor_kwargs())
    plan = list(stretches or ())
    first = dict(plan.pop(0).reset_arguments()) if plan and plan[0].start_step == 0 else {}
    sim.reset(**{**(reset_arguments or {}), **first})
    schedule = StretchSchedule(plan)
    arrivals = _ArrivalTracker(sim.density)
    arrivals.record(0)
    for step in range(1, steps + 1):
        schedule.before_step(sim, step - 1)
        sim.step()
        arrivals.record(step)
    return arrivals.result(), np.array(sim.density, dtype=np.int32)


class _ArrivalTracker:
    """First step at which each cell holds particles, checked after every step.

    A numpy call releases and retakes the interpreter lock, which costs many
    threads far more than the call itself; so each step's counts are only
    copied aside (a memoryview copy, which keeps the lock), and a block of
    steps is reduced with a few whole-block numpy calls (an argmax along the
    steps would walk the cells one by one and cost ten times more). `counts`
    is the simulator's `density` view, whose storage stays put once the
    episode has started."""

    BLOCK = 16
    # Step k of a block weighs BLOCK - k, so the largest weight held marks the first step held.
    _WEIGHTS = np.arange(BLOCK, 0, -1, dtype=np.uint8)[:, None]

    def __init__(self, counts: np.ndarray) -> None:
        self.shape = counts.shape
        cells = counts.size
        self.source = counts.T.data.cast("B")  # counts.T is C-ordered: cell order of the storage
        self.snapshots = np.empty((self.BLOCK, cells), dtype=np.int32)
        self.slots = [row.data.cast("B") for row in self.snapshots]
        self.arrival = np.full(cells, _NOT_YET, dtype=np.int32)
        self._held = np.empty((self.BLOCK, cells), dtype=np.bool_)
        self._scores = np.empty((self.BLOCK, cells), dtype=np.uint8)
        self._best = np.empty(cells, dtype=np.uint8)
        self._reached = np.empty(cells, dtype=np.bool_)
        self._steps = np.empty(cells, dtype=np.int32)
        self.first_step = 0
        self.filled = 0

    def record(self, step: int) -> None:
        """Copy the counts after step `step` aside (steps come in order)."""
        if self.filled == self.BLOCK:
            self._reduce()
        if self.filled == 0:
            self.first_step = step
        self.slots[self.filled][:] = self.source
        self.filled += 1

    def _reduce(self) -> None:
        filled = self.filled
        if filled == 0:
            return
        held, scores = self._held[:filled], self._scores[:filled]
        np.greater(self.snapshots[:filled], 0, out=held)
        np.multiply(held, self._WEIGHTS[:filled], out=scores)
        np.maximum.reduce(scores, axis=0, out=self._best)
        np.greater(self._best, 0, out=self._reached)
        np.subtract(self.first_step + self.BLOCK, self._best, out=self._steps, dtype=np.int32)
        # Blocks come in step order: a cell reached before keeps its earlier step.
        np.minimum(self.arrival, self._steps, out=self.arrival, where=self._reached)
        self.filled = 0

    def result(self) -> np.ndarray:
        """The first-arrival map in map orientation, `NEVER` where no particle came."""
        self._reduce()
        arrival = np.where(self.arrival == _NOT_YET, NEVER, self.arrival).astype(np.int32)
        return arrival.reshape(self.shape[::-1]).T


def run_batch(
    scenario: Scenario,
    payload: MapPayload,
    seeds: Sequence[int],
    steps: int,
    reset_arguments: Mapping[str, Any] | None = None,
    stretches: Sequence[Sequence[Stretch]] | None = None,
    threads: int | None = None,
    verbose: bool = False,
    contact_count: int = 1,
) -> dict[str, np.ndarray]:
    """A batch of runs on the batch layer, reduced to small integer arrays
    (what a Dask task returns): every run's first-arrival map, the final
    counts summed and at most, and the console lines by kind.

    Example:
        >>> from marlume_tools.water import payload_of
        >>> part = run_batch(Scenario(), payload_of(np.ones((9, 9))), [1, 2], 3)
        >>> part["arrivals"].shape
        (2, 9, 9)
    """
    given = dict(reset_arguments or {})
    model = probe(scenario, payload, given)
    shape = int(model.density.shape[0]), int(model.density.shape[1])
    part = Reducer(shape, steps, len(seeds), keep_arrivals=True)
    _run_batch_layer(model, threads or usable_cores(), given, list(seeds), steps, part, stretches, verbose, with_hist=False,
                     contact_count=contact_count)
    arrivals = part.arrivals
    assert arrivals is not None
    return {"arrivals": arrivals, "count_sum": part.map_order(part.count_sum), "count_max": part.map_order(part.count_max),
            "lines": part.lines}


def _run_batch_layer(
    model: Any,
    threads: int,
    given: Mapping[str, Any],
    seeds: list[int],
    steps: int,
    reducer: Reducer,
    stretches: Sequence[Sequence[Stretch]] | None,
    verbose: bool,
    with_hist: bool = True,
    first: int = 0,
    contact_count: int = 1,
) -> None:
    """Runs `seeds` (runs first, first + 1, ... of the reducer) in C++ and adds them into the reducer."""
    from marlume_tools import _batch

    plan = [[(s.start_step, s.v, s.u, s.wind) for s in run] for run in stretches] if stretches is not None else []
    sources = np.asarray(given.get("_source_points_pos", np.zeros((0, 0), np.int32)), np.int32)
    wind = np.asarray(given.get("_wind_speed", np.zeros(0)), np.float64)
    particles = np.asarray(given.get("_contamination_position", np.zeros((0, 0))), np.float64)
    arrivals = reducer.arrivals_flat[first : first + len(seeds)] if reducer.arrivals_flat is not None else None
    try:
        _batch.run_ensemble(
            model, np.asarray(seeds, np.int32), steps, sources, wind, particles, plan, [text for text, _ in LINE_KINDS],
            verbose, threads, reducer.contact, reducer.count_sum, reducer.count_max,
            reducer.arrival_hist if with_hist else None, arrivals, reducer.lines, fault_at=_FAULT_AT,
            contact_count=contact_count,
        )
    except ValueError as error:
        raise EnsembleError(f"the simulator refuses this ensemble: {error}") from None
    except RuntimeError as error:
        raise EnsembleError(f"a run failed: {error}") from None
    reducer.done += len(seeds)


_FAULT_AT = (-1, -1)
"""Tests only: (run, step) at which the batch layer makes that run run out of memory."""


def run_on_threads(plan: RunPlan, reducer: Reducer, finished: Callable[[int], None], workers: int, chunk: int) -> None:
    """The plan's runs on the batch layer, `workers` threads, `chunk` runs per call.

    Runs go to the batch layer a chunk at a time (all at once unless progress
    is shown or forcing is built per run), so memory stays bounded by a
    chunk's forcing.

    Example:
        >>> import numpy as np
        >>> from marlume_tools.ensemble_plan import plan_runs
        >>> plan = plan_runs(Scenario(), np.ones((8, 8), np.int32), runs=3, steps=2)
        >>> reducer = Reducer(plan.shape, plan.steps, 3, keep_arrivals=False)
        >>> run_on_threads(plan, reducer, print, workers=1, chunk=2)
        2
        1
    """
    seeds = plan.seeds
    for first in range(0, len(seeds), max(1, chunk)):
        part = seeds[first : first + chunk]
        stretches = plan.stretches_of(first, len(part))
        _run_batch_layer(plan.model, workers, plan.given, part, plan.steps, reducer, stretches, plan.verbose, first=first,
                         contact_count=plan.contact_count)
        finished(len(part))


def run_on_dask(
    plan: RunPlan,
    reducer: Reducer,
    finished: Callable[[int], None],
    scheduler: str | None,
    local_workers: int | None,
    connect_timeout: float = DASK_CONNECT_TIMEOUT,
    client: Any = None,
) -> None:
    """The plan's runs as Dask tasks, on the cluster at `scheduler`, on a
    LocalCluster of `local_workers` processes made and closed here, or
    through `client` (a `distributed.Client`, or a cluster to make one on).

    Each task is a batch of runs on the batch layer, on its worker's share of
    its machine's cores; a few batches per task slot keep the slots busy to
    the end, and a batch whose worker died runs again elsewhere.

    Example:
        >>> run_on_dask(plan, reducer, print, "tcp://10.0.0.5:8786", None)  # doctest: +SKIP
    """
    scenario, payload, given, seeds, steps = plan.scenario, plan.payload, plan.given, plan.seeds, plan.steps
    verbose = plan.verbose
    try:
        import distributed
    except ImportError as error:
        raise EnsembleError('Dask ensembles need the dask extra: pip install "marlume[dask]"') from error
    with _dask_client(distributed, scheduler, local_workers, connect_timeout, client) as client:
        try:
            client.wait_for_workers(1, timeout=connect_timeout)
        except (TimeoutError, OSError):
            raise EnsembleError(f"the Dask scheduler has no workers after {connect_timeout:g} s") from None
        workers = client.scheduler_info()["workers"]
        slots = max(1, sum(client.nthreads().values()))
        per_host: dict[str, int] = {}
        for info in workers.values():
            per_host[str(info.get("host"))] = per_host.get(str(info.get("host")), 0) + int(info.get("nthreads", 1))
        # A few batches per task slot, so that the slots stay busy to the end.
        size = max(1, math.ceil(len(seeds) / (3 * slots)))
        batches = iter(range(0, len(seeds), size))
        shared = client.scatter(payload, broadcast=True, hash=False)

        def submit(start: int, payload_arg: Any) -> Any:
            part = seeds[start : start + size]
            runs = plan.stretches_of(start, len(part))
            future = client.submit(_dask_task, scenario, payload_arg, part, steps, given, runs, per_host, verbose,
                                   plan.contact_count, pure=False)
            starts[future.key] = start
            return future

        def submit_next() -> Any:
            for start in batches:
                return submit(start, shared)
            return None

        starts: dict[Any, int] = {}
        first = [f for f in (submit_next() for _ in range(2 * slots)) if f is not None]
        queue = distributed.as_completed(first)  # type: ignore[no-untyped-call]
        for future in queue:
            start = starts.pop(future.key)
            try:
                part = future.result()
            except distributed.client.FutureCancelledError:
                # The scheduler gave up the batch with the scattered map (its
                # worker died before the map was copied on): again, with the map.
                queue.add(submit(start, payload))  # type: ignore[no-untyped-call]
                continue
            future.release()
            _add_partial(reducer, start, part)
            following = submit_next()
            if following is not None:
                queue.add(following)  # type: ignore[no-untyped-call]
            finished(part["arrivals"].shape[0])


def _dask_task(
    scenario: Scenario,
    payload: MapPayload,
    seeds: Sequence[int],
    steps: int,
    given: Mapping[str, Any],
    stretches: Sequence[Sequence[Stretch]] | None,
    per_host: Mapping[str, int],
    verbose: bool,
    contact_count: int = 1,
) -> dict[str, np.ndarray]:
    """One batch on a worker, on its share of its machine's cores: the cores
    over the task slots of all workers on that machine."""
    import distributed

    host = str(distributed.get_worker().address).split("://")[-1].rsplit(":", 1)[0]
    threads = max(1, usable_cores() // max(1, per_host.get(host, 1)))
    return run_batch(scenario, payload, seeds, steps, given, stretches, threads, verbose, contact_count)


def _add_partial(reducer: Reducer, start: int, part: dict[str, np.ndarray]) -> None:
    """A Dask batch's arrays, runs start, start + 1, ..., into the reducer."""
    for offset, arrival in enumerate(part["arrivals"]):
        reducer.add_arrival(start + offset, arrival)
    reducer.add_counts(part["count_sum"], part["count_max"])
    if "lines" in part:
        reducer.lines += part["lines"]


class _dask_client:
    """A client on the given scheduler, or on a LocalCluster made and closed here."""

    def __init__(self, distributed: Any, scheduler: str | None, local_workers: int | None, timeout: float,
                 given: Any = None) -> None:
        self.distributed = distributed
        self.given = given
        self.timeout = timeout
        self.scheduler = scheduler
        self.local_workers = local_workers
        self.cluster: Any = None
        self.client: Any = None

    def __enter__(self) -> Any:
        if self.given is not None:
            if isinstance(self.given, self.distributed.Client):
                return self.given
            if not hasattr(self.given, "scheduler_address"):
                raise EnsembleError(f"Dask(client=...) takes a distributed.Client or a cluster, not "
                                    f"{type(self.given).__name__}")
            # A cluster given by the caller stays theirs: only the client made on it is closed here.
            self.client = self.distributed.Client(self.given, timeout=self.timeout)
            return self.client
        if self.scheduler is not None:
            try:
                self.client = self.distributed.Client(self.scheduler, timeout=self.timeout)
            except Exception as error:
                raise EnsembleError(
                    f"cannot reach the Dask scheduler at {self.scheduler} within {self.timeout:g} s: {error}"
                ) from None
            return self.client
        workers = counted("dask_local", self.local_workers, 1, EnsembleError)
        self.cluster = self.distributed.LocalCluster(
            n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=":0"
        )
        self.client = self.distributed.Client(self.cluster)
        return self.client

    def __exit__(self, *exc: object) -> None:
        if self.client is not None:
            self.client.close()
        if self.cluster is not None:
            self.cluster.close()
