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

Example:
    >>> import numpy as np
    >>> from marlume_tools import ensemble
    >>> from marlume_tools.scenario import Scenario
    >>> result = ensemble(Scenario(source_fuel=200), np.ones((30, 30), np.int32), runs=8, steps=20)
    >>> result.contact_probability.shape
    (30, 30)
"""

from __future__ import annotations

import dataclasses
import math
import os
from dataclasses import dataclass, field
from fractions import Fraction
from typing import TYPE_CHECKING, Any, Callable, Iterable, Mapping, Sequence

import numpy as np
import numpy.typing as npt

from marlume_tools.forcing import Stretch, StretchSchedule
from marlume_tools.scenario import Scenario
from marlume_tools.aliases import MapSource
from marlume_tools.water import MapPayload, payload_of, water_mask

if TYPE_CHECKING:
    from marlume_tools.forcing import Stretch

StretchPlan = Callable[[int], Sequence["Stretch"]]

NEVER = -1
"""First-arrival step of a cell that no particle reached within the run (or, for
a quantile, of a cell that too few runs reached)."""

INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1
_NOT_YET = INT32_MAX
DASK_CONNECT_TIMEOUT = 10.0
"""Seconds to wait for a Dask scheduler before giving up."""


class EnsembleError(ValueError):
    """An ensemble that cannot be run as asked: the message says why."""


@dataclass
class EnsembleResult:
    """Per-cell fields of an ensemble, in map orientation (element [x, y]).

    Normalised densities are the plain readout's: count / cap on water cells,
    0 elsewhere. First-arrival steps count from the reset (step 0, checked
    after the reset) to the last step; `NEVER` (-1) marks "not reached".
    The console line counts are also in `settings`, as console_lines_<kind>."""

    scenario: Scenario
    steps: int
    seeds: np.ndarray
    water: np.ndarray
    contact_count: np.ndarray
    contact_probability: np.ndarray
    mean_density: np.ndarray
    max_density: np.ndarray
    first_arrival_median: np.ndarray
    first_arrival_quantile: np.ndarray
    quantile: float
    first_arrivals: np.ndarray | None = None
    settings: dict[str, Any] = field(default_factory=dict)
    console_lines: dict[str, int] = field(default_factory=dict)
    """The core's console lines of all runs by kind (`record.line_kind`)."""

    @property
    def runs(self) -> int:
        return int(self.seeds.size)

    def fields(self) -> dict[str, np.ndarray]:
        """Every array of the result by name, as saved."""
        arrays = {
            "seeds": self.seeds,
            "water": self.water,
            "contact_count": self.contact_count,
            "contact_probability": self.contact_probability,
            "mean_density": self.mean_density,
            "max_density": self.max_density,
            "first_arrival_median": self.first_arrival_median,
            "first_arrival_quantile": self.first_arrival_quantile,
        }
        if self.first_arrivals is not None:
            arrays["first_arrivals"] = self.first_arrivals
        return arrays

    def save(self, out_dir: str | os.PathLike[str], formats: Sequence[str] = ("npz", "nc", "png")) -> list[str]:
        """Writes ensemble.npz, ensemble.nc and one PNG map per field into `out_dir`.

        Everything is written under temporary names first and renamed at the
        end, so a failure leaves no partial output behind.

        Example:
            >>> paths = result.save("out")  # doctest: +SKIP
        """
        from marlume_tools.io import save_ensemble

        return save_ensemble(self, os.fspath(out_dir), formats)


@dataclass
class _Reducer:
    """Exact integer sums over runs; run order never matters.

    Its per-cell arrays run in the order of the simulator's storage (x
    fastest), in which the batch layer adds into them; `map_order` turns a
    sum into map orientation once, at the end."""

    shape: tuple[int, int]
    steps: int
    runs: int
    keep_arrivals: bool
    contact: np.ndarray = field(init=False)
    count_sum: np.ndarray = field(init=False)
    count_max: np.ndarray = field(init=False)
    arrival_hist: np.ndarray = field(init=False)
    _hist_flat: np.ndarray = field(init=False)
    arrivals_flat: np.ndarray | None = field(init=False)
    lines: np.ndarray = field(init=False)
    done: int = 0

    def __post_init__(self) -> None:
        from marlume_tools.record import LINE_KINDS

        cells = self.shape[0] * self.shape[1]
        self.contact = np.zeros(cells, np.int32)
        self.count_sum = np.zeros(cells, np.int64)
        self.count_max = np.zeros(cells, np.int32)
        # Bins 0..steps for the arrival step; "never" is what they leave of the runs.
        self.arrival_hist = np.zeros((self.steps + 1, cells), np.int32)
        self._hist_flat = self.arrival_hist.reshape(-1)
        self.arrivals_flat = np.empty((self.runs, cells), np.int32) if self.keep_arrivals else None
        self.lines = np.zeros(len(LINE_KINDS) + 1, np.int64)

    @property
    def arrivals(self) -> np.ndarray | None:
        """Every run's first-arrival map in map orientation, when kept."""
        if self.arrivals_flat is None:
            return None
        runs = self.arrivals_flat.shape[0]
        return np.ascontiguousarray(self.arrivals_flat.reshape(runs, self.shape[1], self.shape[0]).transpose(0, 2, 1))

    def add_run(self, index: int, arrival: np.ndarray, final_counts: np.ndarray) -> None:
        self.add_arrival(index, arrival)
        self.add_counts(final_counts, final_counts)

    def add_arrival(self, index: int, arrival: np.ndarray) -> None:
        """A run's first-arrival map, in map orientation."""
        flat = storage_order(arrival)
        self.contact += flat >= 0
        # Only the reached cells go into the histogram: a plume reaches a part of the map.
        reached = np.flatnonzero(flat >= 0)
        places = flat[reached].astype(np.intp)
        places *= flat.size
        places += reached
        self._hist_flat[places] += 1
        if self.arrivals_flat is not None:
            self.arrivals_flat[index] = flat
        self.done += 1

    def add_counts(self, count_sum: np.ndarray, count_max: np.ndarray) -> None:
        """A run's (or a batch's) final counts, summed and at most, in map orientation."""
        self.count_sum += storage_order(count_sum)
        np.maximum(self.count_max, storage_order(count_max), out=self.count_max)

    def line_counts(self) -> dict[str, int]:
        """The core's console lines of every run, by kind."""
        from marlume_tools.record import LINE_KINDS, OTHER_LINES

        kinds = [kind for _, kind in LINE_KINDS] + [OTHER_LINES]
        counts: dict[str, int] = {}
        for kind, count in zip(kinds, self.lines.tolist()):
            counts[kind] = counts.get(kind, 0) + int(count)
        return counts

    def map_order(self, flat: np.ndarray) -> np.ndarray:
        """A per-cell array of the reducer's as a map (C-ordered, element [x, y])."""
        return np.ascontiguousarray(flat.reshape(self.shape[::-1]).T)


def storage_order(field_map: np.ndarray) -> np.ndarray:
    """A map's cells flat in the simulator's storage order (x fastest): a view
    of a map that the simulator gave, a copy of any other."""
    return field_map.T.ravel()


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
    scenario = _checked_scenario(scenario)
    steps = _checked_count("steps", steps, minimum=0)
    if steps > INT32_MAX:
        raise EnsembleError(f"steps must be at most {INT32_MAX} (the simulator counts steps in a 32-bit int), not {steps}")
    seeds = list(seeds) if seeds is not None else None
    count = _checked_run_range(runs, seed, seeds)
    need = _quantile_fraction(quantile)
    if scheduler is not None and dask_local is not None:
        raise EnsembleError("give either a Dask scheduler address or --dask-local, not both")
    if stretches is not None and not callable(stretches):
        raise EnsembleError("stretches must be a function of the run index")
    payload = payload_of(map_source)
    given = _reset_arguments(sources, wind)
    if particles is not None:
        given["_contamination_position"] = np.asfortranarray(particles, dtype=np.float64)
    probe = _probe(scenario, payload, given)
    shape = int(probe.density.shape[0]), int(probe.density.shape[1])
    check_memory(shape, steps, count, keep_arrivals)
    seed_list = _checked_seeds(runs, seed, seeds)
    reducer = _Reducer(shape, steps, len(seed_list), keep_arrivals)
    with _progress_bar(progress, len(seed_list)) as advance:
        def finished(count: int) -> None:
            advance(count)
            if on_done is not None:
                on_done(reducer.done)

        if scheduler is not None or dask_local is not None:
            _run_on_dask(scheduler, dask_local, connect_timeout, scenario, payload, given, seed_list, steps, reducer,
                         finished, stretches, verbose)
        else:
            count = _checked_count("workers", workers if workers is not None else usable_cores(), minimum=1)
            chunk = len(seed_list) if stretches is None and not progress and on_done is None else 16 * count
            _run_on_threads(probe, count, given, seed_list, steps, reducer, finished, stretches, verbose, chunk)
    return _result(scenario, payload, seed_list, steps, quantile, need, reducer)


def usable_cores() -> int:
    """The cores this process may run on (its affinity), the default thread count.

    Example:
        >>> usable_cores() >= 1
        True
    """
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # platforms without affinity
        return os.cpu_count() or 1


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
) -> dict[str, np.ndarray]:
    """A batch of runs on the batch layer, reduced to small integer arrays
    (what a Dask task returns): every run's first-arrival map, the final
    counts summed and at most, and the console lines by kind.

    Example:
        >>> part = run_batch(Scenario(), payload_of(np.ones((9, 9))), [1, 2], 3)
        >>> part["arrivals"].shape
        (2, 9, 9)
    """
    given = dict(reset_arguments or {})
    model = _probe(scenario, payload, given)
    shape = int(model.density.shape[0]), int(model.density.shape[1])
    part = _Reducer(shape, steps, len(seeds), keep_arrivals=True)
    _run_batch_layer(model, threads or usable_cores(), given, list(seeds), steps, part, stretches, verbose, with_hist=False)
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
    reducer: _Reducer,
    stretches: Sequence[Sequence[Stretch]] | None,
    verbose: bool,
    with_hist: bool = True,
    first: int = 0,
) -> None:
    """Runs `seeds` (runs first, first + 1, ... of the reducer) in C++ and adds them into the reducer."""
    from marlume_tools import _batch
    from marlume_tools.record import LINE_KINDS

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
        )
    except ValueError as error:
        raise EnsembleError(f"the simulator refuses this ensemble: {error}") from None
    except RuntimeError as error:
        raise EnsembleError(f"a run failed: {error}") from None
    reducer.done += len(seeds)


_FAULT_AT = (-1, -1)
"""Tests only: (run, step) at which the batch layer makes that run run out of memory."""


def _stretch_plan(stretches: StretchPlan | None, first: int, count: int, given: Mapping[str, Any]) -> list[list[Stretch]] | None:
    """The stretches of runs first .. first + count - 1, checked."""
    if stretches is None:
        return None
    plan = []
    for index in range(first, first + count):
        run = list(stretches(index))
        if run and run[0].start_step == 0 and "_wind_speed" in given:
            raise EnsembleError("give the wind either as `wind` or in a stretch at step 0, not both")
        starts = [s.start_step for s in run]
        if any(not isinstance(t, (int, np.integer)) or isinstance(t, bool) or t < 0 for t in starts) or starts != sorted(starts):
            raise EnsembleError(f"run {index}: stretch start steps must be integers >= 0 in ascending order, not {starts}")
        plan.append(run)
    return plan


def _run_on_threads(
    model: Any,
    workers: int,
    given: dict[str, Any],
    seeds: list[int],
    steps: int,
    reducer: _Reducer,
    finished: Callable[[int], None],
    stretches: StretchPlan | None,
    verbose: bool,
    chunk: int,
) -> None:
    # Runs go to the batch layer a chunk at a time (all at once unless progress is
    # shown or forcing is built per run), so memory stays bounded by a chunk's forcing.
    for first in range(0, len(seeds), max(1, chunk)):
        part = seeds[first : first + chunk]
        plan = _stretch_plan(stretches, first, len(part), given)
        _run_batch_layer(model, workers, given, part, steps, reducer, plan, verbose, first=first)
        finished(len(part))


def _run_on_dask(
    scheduler: str | None,
    local_workers: int | None,
    connect_timeout: float,
    scenario: Scenario,
    payload: MapPayload,
    given: dict[str, Any],
    seeds: list[int],
    steps: int,
    reducer: _Reducer,
    finished: Callable[[int], None],
    stretches: StretchPlan | None = None,
    verbose: bool = False,
) -> None:
    try:
        import distributed
    except ImportError as error:
        raise EnsembleError('Dask ensembles need the dask extra: pip install "marlume[dask]"') from error
    with _dask_client(distributed, scheduler, local_workers, connect_timeout) as client:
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
            plan = _stretch_plan(stretches, start, len(part), given)
            future = client.submit(_dask_task, scenario, payload_arg, part, steps, given, plan, per_host, verbose, pure=False)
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
) -> dict[str, np.ndarray]:
    """One batch on a worker, on its share of its machine's cores: the cores
    over the task slots of all workers on that machine."""
    import distributed

    host = str(distributed.get_worker().address).split("://")[-1].rsplit(":", 1)[0]
    threads = max(1, usable_cores() // max(1, per_host.get(host, 1)))
    return run_batch(scenario, payload, seeds, steps, given, stretches, threads, verbose)


def _add_partial(reducer: _Reducer, start: int, part: dict[str, np.ndarray]) -> None:
    for offset, arrival in enumerate(part["arrivals"]):
        reducer.add_arrival(start + offset, arrival)
    reducer.add_counts(part["count_sum"], part["count_max"])
    if "lines" in part:
        reducer.lines += part["lines"]


class _dask_client:
    """A client on the given scheduler, or on a LocalCluster made and closed here."""

    def __init__(self, distributed: Any, scheduler: str | None, local_workers: int | None, timeout: float) -> None:
        self.distributed = distributed
        self.timeout = timeout
        self.scheduler = scheduler
        self.local_workers = local_workers
        self.cluster: Any = None
        self.client: Any = None

    def __enter__(self) -> Any:
        if self.scheduler is not None:
            try:
                self.client = self.distributed.Client(self.scheduler, timeout=self.timeout)
            except Exception as error:
                raise EnsembleError(
                    f"cannot reach the Dask scheduler at {self.scheduler} within {self.timeout:g} s: {error}"
                ) from None
            return self.client
        workers = _checked_count("dask_local", self.local_workers, minimum=1)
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


class _progress_bar:
    """A rich progress bar on standard error, or nothing."""

    def __init__(self, shown: bool, total: int) -> None:
        self.shown = shown
        self.total = total
        self.bar: Any = None

    def __enter__(self) -> Callable[[int], None]:
        if not self.shown:
            return lambda count: None
        from rich.console import Console
        from rich.progress import Progress

        self.bar = Progress(console=Console(stderr=True), transient=True)
        self.bar.start()
        task = self.bar.add_task("runs", total=self.total)
        return lambda count: self.bar.advance(task, count)

    def __exit__(self, *exc: object) -> None:
        if self.bar is not None:
            self.bar.stop()


def _reset_arguments(sources: npt.ArrayLike | None, wind: npt.ArrayLike | None) -> dict[str, Any]:
    given: dict[str, Any] = {}
    try:
        if sources is not None:
            given["_source_points_pos"] = np.asarray(sources, dtype=np.int32)
        if wind is not None:
            given["_wind_speed"] = np.asarray(wind, dtype=np.float64)
    except (OverflowError, ValueError, TypeError) as error:
        raise EnsembleError(f"the sources must be 32-bit cells and the wind numbers ({error})") from None
    if wind is not None and not np.isfinite(given["_wind_speed"]).all():
        raise EnsembleError(f"the wind must be finite, not {given['_wind_speed'].tolist()}")
    return given


def _probe(scenario: Scenario, payload: MapPayload, given: Mapping[str, Any]) -> Any:
    """A reset simulator of the scenario, the model of every run (its map and
    settings); a map, settings or reset arguments that the simulator refuses
    fail here, before any run."""
    try:
        probe = payload.build(**scenario.replace(random_seed=0).constructor_kwargs())
        probe.reset(**given)
    except (RuntimeError, TypeError, ValueError, MemoryError) as error:
        raise EnsembleError(f"the simulator refuses this scenario: {error}") from None
    return probe


def _checked_scenario(scenario: Scenario) -> Scenario:
    from marlume_tools.scenario import ScenarioError

    if not isinstance(scenario, Scenario):
        raise EnsembleError(f"the scenario must be a Scenario, not {type(scenario).__name__}")
    try:
        return scenario.check()
    except ScenarioError as error:
        raise EnsembleError(str(error)) from None


def memory_needed(shape: tuple[int, int], steps: int, runs: int, keep_arrivals: bool) -> int:
    """Bytes that an ensemble's reduction holds whatever the runners: the arrival
    histogram ((steps + 1) x cells counts), the seeds, and every run's arrival
    map when they are kept.

    Example:
        >>> memory_needed((10, 10), 99, 2, keep_arrivals=False)
        46496
    """
    cells = shape[0] * shape[1]
    per_run = 4 * cells if keep_arrivals else 0
    # 48 bytes a run: the seed as a Python int in a list, and in the result's int64 array.
    return 4 * (steps + 1) * cells + runs * (per_run + 48) + 16 * cells * 4


def check_memory(shape: tuple[int, int], steps: int, runs: int, keep_arrivals: bool) -> None:
    """Refuses an ensemble whose reduction would take more than half of this
    machine's memory, before anything of that size is allocated."""
    needed = memory_needed(shape, steps, runs, keep_arrivals)
    limit = _usable_memory()
    if needed > limit:
        kept = " and every run's arrival map (--keep-arrivals)" if keep_arrivals else ""
        raise EnsembleError(
            f"{runs} runs of {steps} steps on {shape[0]} x {shape[1]} cells need {_size(needed)} for the arrival "
            f"histogram{kept}, more than half of this machine's {_size(2 * limit)} of memory: use fewer steps or runs"
        )


def _usable_memory() -> int:
    try:
        total = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    except (AttributeError, ValueError, OSError):
        total = 16 << 30
    return max(total, 1 << 30) // 2


def _size(count: int) -> str:
    value = float(count)
    for unit in ("bytes", "KiB", "MiB", "GiB", "TiB", "PiB"):
        if value < 1024 or unit == "PiB":
            return f"{value:.0f} {unit}" if unit == "bytes" else f"{value:.1f} {unit}"
        value /= 1024
    return f"{count} bytes"


def _checked_run_range(runs: int | None, seed: int, seeds: Sequence[int] | None) -> int:
    """The number of runs; seeds from a run count are checked from their range,
    before any list of that length is built."""
    if seeds is not None:
        if runs is not None:
            raise EnsembleError("give either a run count or a list of seeds, not both")
        return len(seeds)
    count = _checked_count("runs", runs if runs is not None else 0, minimum=0)
    first = _checked_int("seed", seed)
    last = first + count - 1
    if count and not (INT32_MIN <= first and last <= INT32_MAX):
        outside = first if not INT32_MIN <= first <= INT32_MAX else last
        raise EnsembleError(f"seed {outside} is outside the simulator's range {INT32_MIN}..{INT32_MAX} "
                            f"({count} runs from seed {first} take the seeds {first}..{last})")
    if count and first <= -1 <= last:
        raise EnsembleError(f"{count} runs from seed {first} would take seed -1, which asks the simulator for a "
                            f"random seed; an ensemble needs repeatable seeds")
    return count


def _checked_seeds(runs: int | None, seed: int, seeds: Iterable[int] | None) -> list[int]:
    if seeds is not None:
        if runs is not None:
            raise EnsembleError("give either a run count or a list of seeds, not both")
        chosen = list(seeds)
    else:
        count = _checked_count("runs", runs if runs is not None else 0, minimum=0)
        first = _checked_int("seed", seed)
        # The range is checked before any list of that length is built.
        _checked_run_range(count, first, None)
        chosen = list(range(first, first + count))
    if not chosen:
        raise EnsembleError("an ensemble needs at least one run")
    for value in chosen:
        value = _checked_int("seed", value)
        if not INT32_MIN <= value <= INT32_MAX:
            raise EnsembleError(f"seed {value} is outside the simulator's range {INT32_MIN}..{INT32_MAX}")
        if value == -1:
            raise EnsembleError("seed -1 asks the simulator for a random seed; an ensemble needs repeatable seeds")
    return [int(value) for value in chosen]


def _checked_int(name: str, value: Any) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise EnsembleError(f"{name} must be an integer, not {value!r}")
    return int(value)


def _checked_count(name: str, value: Any, minimum: int) -> int:
    count = _checked_int(name, value)
    if count < minimum:
        raise EnsembleError(f"{name} must be at least {minimum}, not {count}")
    return count


def _quantile_fraction(quantile: float) -> Fraction:
    if not 0.0 < float(quantile) < 1.0:
        raise EnsembleError(f"the arrival quantile must lie strictly between 0 and 1, not {quantile}")
    return Fraction(str(float(quantile))).limit_denominator(10**6)


def _arrival_quantiles(hist: np.ndarray, runs: int, quantiles: Sequence[Fraction]) -> list[np.ndarray]:
    """For each q, the smallest step by which at least q of the runs had
    reached each cell (the inverted-CDF quantile, "never" counting as later
    than any step).

    The running sum goes down the steps one row of cells at a time and counts,
    per cell, the steps still short of the need: a cumulative sum along the
    steps would walk the cells one by one, several times slower."""
    needs = [-(-q.numerator * runs // q.denominator) for q in quantiles]
    cells = hist.shape[1]
    reached = np.zeros(cells, np.int64)
    short = np.empty(cells, np.bool_)
    before = [np.zeros(cells, np.int32) for _ in needs]
    for row in hist:
        reached += row
        for need, count in zip(needs, before):
            np.less(reached, need, out=short)
            count += short
    for count in before:
        count[count == hist.shape[0]] = NEVER
    return before


def _result(
    scenario: Scenario,
    payload: MapPayload,
    seeds: list[int],
    steps: int,
    quantile: float,
    need: Fraction,
    reducer: _Reducer,
) -> EnsembleResult:
    runs = len(seeds)
    water = water_mask(payload)
    cap = float(scenario.max_contamination_value)
    with np.errstate(divide="ignore", invalid="ignore"):
        mean = np.where(water, reducer.map_order(reducer.count_sum) / (runs * cap), 0.0)
        peak = np.where(water, reducer.map_order(reducer.count_max) / cap, 0.0)
    median, late = _arrival_quantiles(reducer.arrival_hist, runs, [Fraction(1, 2), need])
    contact = reducer.map_order(reducer.contact)
    settings = {
        "scenario": dataclasses.asdict(scenario),
        "steps": steps,
        "runs": runs,
        "quantile": float(quantile),
        "never": NEVER,
        "map": payload.file_name or "matrix",
    }
    # One plain number per kind of console line, so that every output format keeps them.
    lines = reducer.line_counts()
    settings.update({"console_lines_" + kind.replace(" ", "_").replace("-", "_"): n for kind, n in lines.items()})
    return EnsembleResult(
        scenario=scenario,
        steps=steps,
        seeds=np.asarray(seeds, dtype=np.int64),
        water=water,
        contact_count=contact,
        contact_probability=contact / float(runs),
        mean_density=mean,
        max_density=peak,
        first_arrival_median=reducer.map_order(median),
        first_arrival_quantile=reducer.map_order(late),
        quantile=float(quantile),
        first_arrivals=reducer.arrivals,
        settings=settings,
        console_lines=lines,
    )
