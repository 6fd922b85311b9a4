"""Many seeds of one scenario -> per-cell fields, on threads or a Dask cluster.

Every run is a fresh simulator (a simulator's fuel lasts its lifetime, so a
reused one would not repeat a run made alone), reset from its seed and
stepped N times. A run gives two integer maps, its first-arrival steps and
its final counts; the ensemble only adds them up in integers, so the result
is the same bit for bit whatever the number of workers, the order in which
runs finish, or whether they ran on threads or on a cluster.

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
from concurrent.futures import FIRST_COMPLETED, Future, ThreadPoolExecutor, wait
from dataclasses import dataclass, field
from fractions import Fraction
from typing import Any, Callable, Iterable, Iterator, Mapping, Sequence

import numpy as np
import numpy.typing as npt

from marlume_tools.scenario import Scenario
from marlume_tools.water import MapPayload, MapSource, payload_of, water_mask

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
    after the reset) to the last step; `NEVER` (-1) marks "not reached"."""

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
    fastest), in which a run's maps come: adding one then copies nothing,
    and `map_order` turns a sum into map orientation once, at the end. It
    runs on the thread that waits for the runs while they hold the
    interpreter lock at every step, so it does as little as it can."""

    shape: tuple[int, int]
    steps: int
    runs: int
    keep_arrivals: bool
    contact: np.ndarray = field(init=False)
    count_sum: np.ndarray = field(init=False)
    count_max: np.ndarray = field(init=False)
    arrival_hist: np.ndarray = field(init=False)
    _hist_flat: np.ndarray = field(init=False)
    arrivals: np.ndarray | None = field(init=False)
    done: int = 0

    def __post_init__(self) -> None:
        cells = self.shape[0] * self.shape[1]
        self.contact = np.zeros(cells, np.int32)
        self.count_sum = np.zeros(cells, np.int64)
        self.count_max = np.zeros(cells, np.int32)
        # Bins 0..steps for the arrival step; "never" is what they leave of the runs.
        self.arrival_hist = np.zeros((self.steps + 1, cells), np.int32)
        self._hist_flat = self.arrival_hist.reshape(-1)
        self.arrivals = np.empty((self.runs, *self.shape), np.int32) if self.keep_arrivals else None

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
        if self.arrivals is not None:
            self.arrivals[index] = arrival
        self.done += 1

    def add_counts(self, count_sum: np.ndarray, count_max: np.ndarray) -> None:
        """A run's (or a batch's) final counts, summed and at most, in map orientation."""
        self.count_sum += storage_order(count_sum)
        np.maximum(self.count_max, storage_order(count_max), out=self.count_max)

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
) -> EnsembleResult:
    """Runs `runs` seeds (seed, seed + 1, ...) or the given `seeds` of one
    scenario for `steps` steps each and reduces them to per-cell fields.

    Threads by default (`workers`, default: the cores); a Dask cluster with
    `scheduler` (an address such as "tcp://host:8786") or `dask_local` (a
    LocalCluster of that many worker processes); a scheduler that does not
    answer within `connect_timeout` seconds is an `EnsembleError`. `keep_arrivals` also keeps
    every run's first-arrival map (memory grows with the runs); otherwise
    memory is bounded by the runs in flight and the arrival histogram
    (cells x (steps + 2) counts). `sources` (2 x number_of_sources cells,
    row 0 x, row 1 y) and `wind` (along x, along y) fix those for every run
    instead of drawing them from each run's seed. `on_done(n)` is called after each batch of
    finished runs with the number done so far.

    Example:
        >>> r = ensemble(Scenario(), np.ones((20, 20), np.int32), seeds=[3, 5], steps=5)
        >>> r.seeds.tolist()
        [3, 5]
    """
    seed_list = _checked_seeds(runs, seed, seeds)
    steps = _checked_count("steps", steps, minimum=0)
    need = _quantile_fraction(quantile)
    if scheduler is not None and dask_local is not None:
        raise EnsembleError("give either a Dask scheduler address or --dask-local, not both")
    payload = payload_of(map_source)
    given = _reset_arguments(sources, wind)
    shape = _probe(scenario, payload, given)
    reducer = _Reducer(shape, steps, len(seed_list), keep_arrivals)
    with _progress_bar(progress, len(seed_list)) as advance:
        def finished(count: int) -> None:
            advance(count)
            if on_done is not None:
                on_done(reducer.done)

        if scheduler is not None or dask_local is not None:
            _run_on_dask(scheduler, dask_local, connect_timeout, scenario, payload, given, seed_list, steps, reducer, finished)
        else:
            count = _checked_count("workers", workers if workers is not None else os.cpu_count() or 1, minimum=1)
            _run_on_threads(count, scenario, payload, given, seed_list, steps, reducer, finished)
    return _result(scenario, payload, seed_list, steps, quantile, need, reducer)


def run_once(
    scenario: Scenario, payload: MapPayload, seed: int, steps: int, reset_arguments: Mapping[str, Any] | None = None
) -> tuple[np.ndarray, np.ndarray]:
    """One run on a fresh simulator: its first-arrival map and its final counts.

    Example:
        >>> arrival, counts = run_once(Scenario(), payload_of(np.ones((9, 9))), 1, 3)
        >>> int(arrival.min()) >= NEVER
        True
    """
    sim = payload.build(**scenario.replace(random_seed=seed).constructor_kwargs())
    sim.reset(**(reset_arguments or {}))
    arrivals = _ArrivalTracker(sim.density)
    arrivals.record(0)
    for step in range(1, steps + 1):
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
    scenario: Scenario, payload: MapPayload, seeds: Sequence[int], steps: int, reset_arguments: Mapping[str, Any] | None = None
) -> dict[str, np.ndarray]:
    """A batch of runs reduced to small integer arrays (what a Dask task returns).

    Example:
        >>> part = run_batch(Scenario(), payload_of(np.ones((9, 9))), [1, 2], 3)
        >>> part["arrivals"].shape
        (2, 9, 9)
    """
    arrivals, finals = zip(*(run_once(scenario, payload, s, steps, reset_arguments) for s in seeds))
    final = np.stack(finals)
    return {"arrivals": np.stack(arrivals), "count_sum": final.sum(axis=0, dtype=np.int64), "count_max": final.max(axis=0)}


def _run_on_threads(
    workers: int,
    scenario: Scenario,
    payload: MapPayload,
    given: dict[str, Any],
    seeds: list[int],
    steps: int,
    reducer: _Reducer,
    finished: Callable[[int], None],
) -> None:
    # At most two runs per thread in flight, so memory does not grow with the run count.
    todo: Iterator[tuple[int, int]] = iter(enumerate(seeds))
    with ThreadPoolExecutor(max_workers=workers, thread_name_prefix="marlume-run") as pool:
        pending: dict[Future[tuple[np.ndarray, np.ndarray]], int] = {}

        def submit_next() -> None:
            for index, run_seed in todo:
                pending[pool.submit(run_once, scenario, payload, run_seed, steps, given)] = index
                return

        for _ in range(2 * workers):
            submit_next()
        try:
            while pending:
                done, _ = wait(pending, return_when=FIRST_COMPLETED)
                for future in done:
                    index = pending.pop(future)
                    reducer.add_run(index, *future.result())
                    submit_next()
                finished(len(done))
        except BaseException:
            for future in pending:
                future.cancel()
            raise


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
        slots = max(1, sum(client.nthreads().values()))
        size = max(1, min(16, math.ceil(len(seeds) / (4 * slots))))
        batches = iter(range(0, len(seeds), size))
        shared = client.scatter(payload, broadcast=True, hash=False)

        def submit_next() -> Any:
            for start in batches:
                future = client.submit(run_batch, scenario, shared, seeds[start : start + size], steps, given, pure=False)
                starts[future.key] = start
                return future
            return None

        starts: dict[Any, int] = {}
        first = [f for f in (submit_next() for _ in range(2 * slots)) if f is not None]
        queue = distributed.as_completed(first)  # type: ignore[no-untyped-call]
        for future in queue:
            part = future.result()
            start = starts.pop(future.key)
            future.release()
            _add_partial(reducer, start, part)
            following = submit_next()
            if following is not None:
                queue.add(following)  # type: ignore[no-untyped-call]
            finished(part["arrivals"].shape[0])


def _add_partial(reducer: _Reducer, start: int, part: dict[str, np.ndarray]) -> None:
    for offset, arrival in enumerate(part["arrivals"]):
        reducer.add_arrival(start + offset, arrival)
    reducer.add_counts(part["count_sum"], part["count_max"])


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
    if sources is not None:
        given["_source_points_pos"] = np.asarray(sources, dtype=np.int32)
    if wind is not None:
        given["_wind_speed"] = np.asarray(wind, dtype=np.float64)
    return given


def _probe(scenario: Scenario, payload: MapPayload, given: dict[str, Any]) -> tuple[int, int]:
    """The map's shape; a map, settings or reset arguments that the simulator
    refuses fail here, before any run."""
    try:
        probe = payload.build(**scenario.replace(random_seed=0).constructor_kwargs())
        probe.reset(**given)
    except (RuntimeError, TypeError, ValueError, MemoryError) as error:
        raise EnsembleError(f"the simulator refuses this scenario: {error}") from None
    return int(probe.density.shape[0]), int(probe.density.shape[1])


def _checked_seeds(runs: int | None, seed: int, seeds: Iterable[int] | None) -> list[int]:
    if seeds is not None:
        if runs is not None:
            raise EnsembleError("give either a run count or a list of seeds, not both")
        chosen = list(seeds)
    else:
        count = _checked_count("runs", runs if runs is not None else 0, minimum=0)
        first = _checked_int("seed", seed)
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
    )
