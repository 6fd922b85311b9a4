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

import contextlib
import logging
import math
import time
from typing import Any, Callable, Iterator, Mapping, Sequence

import numpy as np

from marlume_tools.checks import INT32_MAX, counted
from marlume_tools.console import LINE_KINDS
from marlume_tools.ensemble_plan import EnsembleError, RunPlan, probe, stretch_plan
from marlume_tools.ensemble_checkpoint import Checkpoint
from marlume_tools.ensemble_reduce import NEVER, Partial, Reducer, add_partial, merge_partials, partial_of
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
    """A batch of runs on the batch layer, reduced to small integer arrays:
    every run's first-arrival map, the final counts summed and at most, and
    the console lines by kind.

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


def shared_forcing(stretches: Any, given: Mapping[str, Any]) -> Any:
    """The forcing that every run shares, as the batch layer takes it, when the
    plan's stretches are a `forcing.PerturbedForcing` on float64 fields; else None.

    Each run then adds its own offsets in the batch layer, so no run holds a
    copy of the forcing (the fold is the same arithmetic, so the same bits).

    Example:
        >>> shared_forcing(None, {}) is None
        True
    """
    from marlume_tools.forcing import PerturbedForcing

    if not isinstance(stretches, PerturbedForcing):
        return None
    forcing = stretches.plan
    # Every stretch's fields, made once and shared by all runs (a lazy plan is sampled here, once).
    fields = tuple(_every_stretch(f) for f in (forcing.current_east, forcing.current_north, forcing.wind_east,
                                               forcing.wind_north))
    if any(np.asarray(f).dtype != np.float64 for f in fields + tuple(forcing.to_cells)):
        return None  # another dtype folds with other roundings: per-run stretches keep today's bits
    starts = [int(t) for t in forcing.start_steps]
    if any(t < 0 for t in starts) or starts != sorted(starts):
        raise EnsembleError(f"run 0: stretch start steps must be integers >= 0 in ascending order, not {starts}")
    if starts and starts[0] == 0 and "_wind_speed" in given:
        raise EnsembleError("give the wind either as `wind` or in a stretch at step 0, not both")
    cells = np.asarray(forcing.to_cells[0]).shape
    stacked = tuple(np.ascontiguousarray(np.broadcast_to(f, (len(starts), *cells)), np.float64) for f in fields)
    to_cells = tuple(np.ascontiguousarray(np.broadcast_to(f, cells), np.float64) for f in forcing.to_cells)
    return (starts, *stacked, *to_cells, float(forcing.windage), float(forcing.current_factor))


def _every_stretch(series: Any) -> np.ndarray:
    """A forcing component over all stretches as one array (stretches, width, height)."""
    if isinstance(series, np.ndarray):
        return series
    return np.stack([np.asarray(series[k]) for k in range(len(series))]) if len(series) else np.zeros((0, 0, 0))


def run_offsets(stretches: Any, first: int, count: int) -> np.ndarray:
    """Runs first .. first + count - 1's forcing offsets (wind east, north, current east, north), m/s.

    Example:
        >>> run_offsets(None, 0, 2).shape
        (2, 4)
    """
    offsets = np.zeros((count, 4), np.float64)
    if stretches is not None:
        for k in range(count):
            wind, current = stretches.offsets(first + k)
            offsets[k] = (wind[0], wind[1], current[0], current[1])
    return offsets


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
    shared: Any = None,
    arrivals_into: np.ndarray | None = None,
) -> None:
    """Runs `seeds` (runs first, first + 1, ... of the reducer) in C++ and adds them into the reducer.

    `shared` is (the batch layer's shared forcing, these runs' offsets), instead of `stretches`."""
    from marlume_tools import _batch
    from marlume_tools.stopping import call_stoppably

    plan = [[(s.start_step, s.v, s.u, s.wind) for s in run] for run in stretches] if stretches is not None else []
    sources = np.asarray(given.get("_source_points_pos", np.zeros((0, 0), np.int32)), np.int32)
    wind = np.asarray(given.get("_wind_speed", np.zeros(0)), np.float64)
    particles = np.asarray(given.get("_contamination_position", np.zeros((0, 0))), np.float64)
    arrivals = reducer.arrivals_flat[first : first + len(seeds)] if reducer.arrivals_flat is not None else arrivals_into
    forcing = None if shared is None else (*shared[0], np.ascontiguousarray(shared[1], np.float64))
    try:
        call_stoppably(lambda: _batch.run_ensemble(
            model, np.asarray(seeds, np.int32), steps, sources, wind, particles, plan, [text for text, _ in LINE_KINDS],
            verbose, threads, reducer.contact, reducer.count_sum, reducer.count_max,
            reducer.arrival_hist if with_hist else None, arrivals, reducer.lines, fault_at=_FAULT_AT,
            contact_count=contact_count,
            shared=forcing,
        ))
    except ValueError as error:
        raise EnsembleError(f"the simulator refuses this ensemble: {error}") from None
    except RuntimeError as error:
        raise EnsembleError(f"a run failed: {error}") from None
    reducer.done += len(seeds)


CHUNK_SECONDS = 1.0
"""About the longest a chunk of a checkpointed study on threads runs, so that a stop loses little."""

_FAULT_AT = (-1, -1)
"""Tests only: (run, step) at which the batch layer makes that run run out of memory."""


def run_on_threads(plan: RunPlan, reducer: Reducer, finished: Callable[[int], None], workers: int, chunk: int,
                   checkpoint: Checkpoint | None = None) -> None:
    """The plan's runs on the batch layer, `workers` threads, `chunk` runs per call.

    Runs go to the batch layer a chunk at a time (all at once unless progress
    is shown or forcing is built per run), so memory stays bounded by a
    chunk's forcing; a forcing that every run shares is held once. With a
    `checkpoint`, only the runs it does not cover are made, each chunk into
    a partial reduction of its own that joins the reducer once the chunk is
    whole, so the checkpoint written from the reducer never holds part of one.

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
    shared = shared_forcing(plan.stretches, plan.given)
    if checkpoint is not None:
        size_now = max(1, chunk)
        for start, size in checkpoint.todo():
            first = start
            while first < start + size:
                count = min(size_now, start + size - first)
                began = time.monotonic()
                reduced = run_chunk(plan, first, count, workers, shared)
                if plan.keep_arrivals:
                    _add_rows(reducer, first, reduced)
                else:
                    add_partial(reducer, reduced)
                checkpoint.added(reducer, first, count)
                finished(count)
                first += count
                # Short chunks grow (a call has its cost), up to about CHUNK_SECONDS of runs each.
                if time.monotonic() - began < CHUNK_SECONDS / 2 and count == size_now:
                    size_now *= 2
        return
    for first in range(0, len(seeds), max(1, chunk)):
        part = seeds[first : first + chunk]
        if shared is not None:
            runs = (shared, run_offsets(plan.stretches, first, len(part)))
            _run_batch_layer(plan.model, workers, plan.given, part, plan.steps, reducer, None, plan.verbose,
                             first=first, shared=runs, contact_count=plan.contact_count)
        else:
            stretches = plan.stretches_of(first, len(part))
            _run_batch_layer(plan.model, workers, plan.given, part, plan.steps, reducer, stretches, plan.verbose,
                             first=first, contact_count=plan.contact_count)
        finished(len(part))


def run_chunk(plan: RunPlan, first: int, count: int, threads: int, shared: Any = None) -> Partial:
    """Runs first .. first + count - 1 of the plan on the batch layer, as a partial reduction of their own
    (their arrivals as rows while that is smaller than a histogram, or when the plan keeps them).

    `shared` is the plan's `shared_forcing`, if any.

    Example:
        >>> import numpy as np
        >>> from marlume_tools.ensemble_plan import plan_runs
        >>> plan = plan_runs(Scenario(), np.ones((8, 8), np.int32), runs=3, steps=2)
        >>> part = run_chunk(plan, 1, 2, threads=1)
        >>> part["runs"], part["rows"].shape
        (2, (2, 64))
    """
    seeds = plan.seeds[first : first + count]
    rows = plan.keep_arrivals or count <= plan.steps + 1
    part = Reducer(plan.shape, plan.steps if not rows else 0, count, keep_arrivals=False)
    arrivals = np.empty((count, plan.shape[0] * plan.shape[1]), np.int32) if rows else None
    if shared is not None:
        _run_batch_layer(plan.model, threads, plan.given, seeds, plan.steps, part, None, plan.verbose,
                         with_hist=not rows, shared=(shared, run_offsets(plan.stretches, first, count)),
                         arrivals_into=arrivals, contact_count=plan.contact_count)
    else:
        _run_batch_layer(plan.model, threads, plan.given, seeds, plan.steps, part, plan.stretches_of(first, count),
                         plan.verbose, with_hist=not rows, arrivals_into=arrivals, contact_count=plan.contact_count)
    from marlume_tools import _batch

    if _batch.stop_requested():
        raise EnsembleError("the batch layer was asked to stop: this batch is not whole")
    return partial_of(part, arrivals)


def run_on_dask(
    plan: RunPlan,
    reducer: Reducer,
    finished: Callable[[int], None],
    scheduler: str | None,
    local_workers: int | None,
    connect_timeout: float = DASK_CONNECT_TIMEOUT,
    client: Any = None,
    checkpoint: Checkpoint | None = None,
) -> None:
    """The plan's runs as Dask tasks, on the cluster at `scheduler`, on a
    LocalCluster of `local_workers` processes made and closed here, or
    through `client` (a `distributed.Client`, or a cluster to make one on).

    The map, the reset arguments and the forcing go to every worker once;
    a task is a batch of runs (its seeds and its first run's index) on the
    batch layer, on its worker's share of its machine's cores, and gives a
    partial reduction of its batch, which stays on the workers: partial
    reductions are merged there, two by two as they complete, and only the
    last one comes to the client. So the scheduler carries a few hundred
    bytes per task whatever the map, and a worker holds the partial
    reductions in flight, never one map per run. Batches are sized as the
    study goes, from the task slots present then, so workers that join
    later take their share; a batch whose worker died runs again elsewhere
    (Dask recomputes a lost partial from its batches). With `keep_arrivals`
    every run's map must reach the client, and each batch's rows do.
    With a `checkpoint`, only the runs it does not cover are made, and the
    partial reductions reach the client at least as often as it is written.

    Example:
        >>> run_on_dask(plan, reducer, print, "tcp://10.0.0.5:8786", None)  # doctest: +SKIP
    """
    try:
        import distributed
    except ImportError as error:
        raise EnsembleError('Dask ensembles need the dask extra: pip install "marlume[dask]"') from error
    from marlume_tools import stopping

    # A signal is taken between the client's calls, never inside one (Dask's own code does not end well then).
    with stopping.deferred(), _dask_client(distributed, scheduler, local_workers, connect_timeout, client) as client:
        try:
            client.wait_for_workers(1, timeout=connect_timeout)
        except (TimeoutError, OSError):
            raise EnsembleError(f"the Dask scheduler has no workers after {connect_timeout:g} s") from None
        check_worker_versions(client)
        try:
            with _quiet_client_log():
                _DaskStudy(distributed, client, plan, reducer, finished, checkpoint).run()
        except (OSError, TimeoutError, distributed.client.FutureCancelledError) as error:
            raise StudyError(f"lost the Dask scheduler ({type(error).__name__}: {error})") from None
        except Exception as error:
            if type(error).__name__ in ("ClosedClientError", "CommClosedError"):
                raise StudyError(f"lost the Dask scheduler ({type(error).__name__})") from None
            raise


@contextlib.contextmanager
def _quiet_client_log() -> Iterator[None]:
    """The client's own log of a lost scheduler kept back: the study says it in one line."""
    log = logging.getLogger("distributed.client")
    level = log.level
    log.setLevel(logging.CRITICAL)
    try:
        yield
    finally:
        log.setLevel(level)


class StudyError(RuntimeError):
    """A study that the cluster could not finish (a lost scheduler): the message says why in one line."""


LOST_AFTER = 30.0
"""Seconds without a scheduler (the client reconnecting in vain) before a study gives up."""


def check_worker_versions(client: Any) -> None:
    """Refuses, in one line, a cluster with a worker that lacks marlume or has another version of it.

    Example:
        >>> check_worker_versions(client)  # doctest: +SKIP
    """
    def installed() -> str:  # pickled by value: a worker without marlume can still run it
        try:
            from importlib.metadata import version

            return str(version("marlume"))
        except Exception as error:  # noqa: BLE001 - whatever the worker lacks, it is told in the line
            return f"no marlume ({type(error).__name__})"

    mine = installed()
    try:
        theirs = client.run(installed, on_error="return")
    except (OSError, TimeoutError) as error:
        raise StudyError(f"cannot ask the Dask workers for their marlume version: {error}") from None
    for address, found in sorted(theirs.items()):
        if isinstance(found, BaseException):
            found = f"no marlume ({type(found).__name__}: {found})"
        if found != mine:
            raise EnsembleError(f"the Dask worker {address} has {found if 'no ' in str(found) else 'marlume ' + str(found)}"
                                f", this client marlume {mine}: install the same marlume on every worker")


MIN_BATCH = 8
"""The fewest runs a Dask task takes while that many are left."""


class _DaskStudy:
    """One ensemble on a Dask client: batches submitted as slots free, partial reductions merged on the workers."""

    def __init__(self, distributed: Any, client: Any, plan: RunPlan, reducer: Reducer,
                 finished: Callable[[int], None], checkpoint: Checkpoint | None = None) -> None:
        self.distributed, self.client, self.plan, self.reducer, self.finished = (
            distributed, client, plan, reducer, finished)
        self.checkpoint = checkpoint
        self.todo = checkpoint.todo() if checkpoint is not None else [(0, len(plan.seeds))]
        self.left = sum(size for _, size in self.todo)
        self.kinds: dict[Any, tuple[str, list[tuple[int, int]]]] = {}  # key -> (batch or merge, its batches)
        self.slots = 1
        self.per_host: dict[str, int] = {}
        self.look_at_workers()
        shared = (plan.scenario, plan.payload, plan.given, plan.stretches)
        self.direct = True
        try:
            self.shared = client.scatter([shared], broadcast=True, hash=False, direct=True)[0]
        except OSError:
            # The client cannot reach the workers: everything goes through the scheduler, so
            # partial reductions are merged on the workers and only the last one comes here.
            self.direct = False
            self.shared = client.scatter([shared], broadcast=True, hash=False, direct=False)[0]
        self.inline = shared

    def look_at_workers(self) -> None:
        """The task slots of the cluster now, in all and by machine."""
        workers = self.client.scheduler_info()["workers"]
        self.slots = max(1, sum(int(info.get("nthreads", 1)) for info in workers.values()))
        per_host: dict[str, int] = {}
        for info in workers.values():
            per_host[str(info.get("host"))] = per_host.get(str(info.get("host")), 0) + int(info.get("nthreads", 1))
        self.per_host = per_host

    def batch_size(self) -> int:
        """Runs in the next batch: a few batches per task slot of what is left, so that the slots stay
        busy to the end, and not fewer than `MIN_BATCH`, whose overhead would outweigh its runs."""
        left = self.left
        return max(1, min(self.todo[0][1], max(MIN_BATCH, math.ceil(left / (3 * self.slots)))))

    def submit_batch(self, first: int, count: int, shared: Any) -> Any:
        seeds = self.plan.seeds[first : first + count]
        rows = self.plan.keep_arrivals or count <= self.plan.steps + 1
        future = self.client.submit(_dask_task, shared, seeds, first, self.plan.steps, self.per_host,
                                    self.plan.verbose, rows, self.plan.contact_count, pure=False)
        self.kinds[future.key] = ("batch", [(first, count)])
        return future

    def submit_next(self) -> Any:
        if not self.todo:
            return None
        count = self.batch_size()
        start, size = self.todo[0]
        future = self.submit_batch(start, count, self.shared)
        self.todo[0] = (start + count, size - count)
        if self.todo[0][1] == 0:
            self.todo.pop(0)
        self.left -= count
        return future

    def completed(self, queue: Any) -> Iterator[Any]:
        """The futures of `queue` as they complete; a scheduler lost (gone, or restarted without
        our tasks) for `LOST_AFTER` seconds is a `StudyError`."""
        import time

        from marlume_tools import stopping

        identity = self.client.scheduler_info().get("id")
        missing_since: float | None = None
        while not queue.is_empty():
            if queue.has_ready():
                stopping.check()
                missing_since = None
                yield from queue.next_batch(block=False)
                continue
            time.sleep(0.005)
            stopping.check()
            status = str(getattr(self.client, "status", "running"))
            restarted = self.client.scheduler_info().get("id") not in (identity, None)
            if restarted:
                raise StudyError("the Dask scheduler restarted without this study's tasks")
            if status in ("closed", "closing"):
                raise StudyError("lost the Dask scheduler: its client closed")
            if status != "running":
                missing_since = missing_since if missing_since is not None else time.monotonic()
                if time.monotonic() - missing_since > LOST_AFTER:
                    raise StudyError(f"lost the Dask scheduler: no answer for {LOST_AFTER:g} s")

    def run(self) -> None:
        plan = self.plan
        first = [f for f in (self.submit_next() for _ in range(2 * self.slots)) if f is not None]
        queue = self.distributed.as_completed(first)
        ready: list[Any] = []
        for future in self.completed(queue):
            kind, batches = self.kinds.pop(future.key)
            if future.status == "lost":
                raise StudyError("the Dask scheduler lost this study's tasks")
            if future.status == "cancelled":
                # The scheduler gave up the task with the scattered inputs (a worker died before they
                # were copied on): its batches again, with the inputs inline.
                for start, count in batches:
                    queue.add(self.submit_batch(start, count, self.inline))
                continue
            if future.status == "error":
                future.result()  # raises the task's own error
            if kind == "batch":
                self.finished(batches[0][1])
                self.look_at_workers()
            if plan.keep_arrivals:
                _add_rows(self.reducer, batches[0][0], self.gather(future))
                future.release()
                self.noted(batches)
            elif self.direct:
                # Straight from the worker, past the scheduler: added here while the workers go on.
                add_partial(self.reducer, self.gather(future))
                future.release()
                self.noted(batches)
            else:
                ready.append((future, batches))
                if self.checkpoint is not None and self.checkpoint.due():
                    # What is merged so far comes here now, so that the checkpoint holds it.
                    for waiting, under in ready:
                        add_partial(self.reducer, self.gather(waiting))
                        waiting.release()
                        self.noted(under)
                    ready.clear()
                if len(ready) >= 2:
                    (a, under_a), (b, under_b) = ready.pop(0), ready.pop(0)
                    merged = self.client.submit(merge_partials, a, b, plan.steps, pure=False)
                    self.kinds[merged.key] = ("merge", under_a + under_b)
                    queue.add(merged)
            following = self.submit_next()
            if following is not None:
                queue.add(following)
        for future, under in ready:
            add_partial(self.reducer, self.gather(future))
            future.release()
            self.noted(under)

    def noted(self, batches: list[tuple[int, int]]) -> None:
        """Batches now in the reducer: told to the checkpoint."""
        if self.checkpoint is not None:
            for start, count in batches:
                self.checkpoint.added(self.reducer, start, count)

    def gather(self, future: Any) -> Any:
        """A task's result: straight from its worker when the client reaches the workers."""
        return self.client.gather(future, direct=self.direct)


def _dask_task(
    shared: tuple[Scenario, MapPayload, Mapping[str, Any], Any],
    seeds: Sequence[int],
    first: int,
    steps: int,
    per_host: Mapping[str, int],
    verbose: bool,
    rows: bool,
    contact_count: int = 1,
) -> Partial:
    """One batch on a worker, on its share of its machine's cores (the cores
    over the task slots of all workers on that machine): its partial reduction."""
    import distributed

    scenario, payload, given, stretches = shared
    host = str(distributed.get_worker().address).split("://")[-1].rsplit(":", 1)[0]
    threads = max(1, usable_cores() // max(1, per_host.get(host, 1)))
    model = probe(scenario, payload, given)
    shape = int(model.density.shape[0]), int(model.density.shape[1])
    part = Reducer(shape, steps if not rows else 0, len(seeds), keep_arrivals=False)
    arrivals = np.empty((len(seeds), shape[0] * shape[1]), np.int32) if rows else None
    forcing = shared_forcing(stretches, given)
    if forcing is not None:
        _run_batch_layer(model, threads, given, list(seeds), steps, part, None, verbose, with_hist=not rows,
                         shared=(forcing, run_offsets(stretches, first, len(seeds))), arrivals_into=arrivals, contact_count=contact_count)
    else:
        runs = stretch_plan(stretches, first, len(seeds), given)
        _run_batch_layer(model, threads, given, list(seeds), steps, part, runs, verbose, with_hist=not rows,
                         arrivals_into=arrivals, contact_count=contact_count)
    from marlume_tools import _batch

    if _batch.stop_requested():
        raise EnsembleError("the batch layer was asked to stop: this batch is not whole")
    return partial_of(part, arrivals)


def _add_rows(reducer: Reducer, start: int, part: Partial) -> None:
    """A batch's partial reduction with its rows, runs start, start + 1, ..., into the reducer (keeping the rows)."""
    rows = part["rows"]
    assert reducer.arrivals_flat is not None
    reducer.arrivals_flat[start : start + len(rows)] = rows
    add_partial(reducer, part)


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
        from marlume_tools.staging import _interrupts_held

        workers = counted("dask_local", self.local_workers, 1, EnsembleError)
        try:
            # A cluster half started cannot be closed cleanly: a signal waits until it is up.
            with _interrupts_held():
                self.cluster = self.distributed.LocalCluster(
                    n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=":0",
                    silence_logs=logging.ERROR,
                )
                self.client = self.distributed.Client(self.cluster)
        except BaseException as error:
            self.__exit__(type(error), error, None)
            raise
        return self.client

    def __exit__(self, kind: object, *exc: object) -> None:
        interrupted = isinstance(kind, type) and issubclass(kind, KeyboardInterrupt)
        if interrupted and self.cluster is not None:
            # Our own workers end their batch-layer calls at the next step, so the cluster closes at once;
            # the log of the tasks it cancels is kept back.
            logging.getLogger("distributed").setLevel(logging.CRITICAL)
            with contextlib.suppress(Exception):
                self.client.run(_stop_batch_layer)
        if self.client is not None:
            self.client.close()
        if self.cluster is not None:
            self.cluster.close()


def _stop_batch_layer() -> None:
    """On a worker: end the batch layer's calls at their runs' next step."""
    from marlume_tools import _batch

    _batch.request_stop()
