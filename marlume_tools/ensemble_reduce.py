"""The reduction of an ensemble: exact integer sums over runs, in any order,
turned into per-cell fields at the end (`EnsembleResult`).

Each run gives two integer maps, its first-arrival steps and its final
counts; the reducer adds contact counts, count sums and maxima and a
histogram of arrival steps, all in integers, so the result is the same bit
for bit for any number of workers and any order of completion.

Example:
    >>> import numpy as np
    >>> from marlume_tools.ensemble_reduce import Reducer, NEVER
    >>> reducer = Reducer((2, 3), steps=4, runs=1, keep_arrivals=False)
    >>> reducer.add_run(0, np.array([[0, NEVER, 2], [NEVER, NEVER, 4]], np.int32), np.zeros((2, 3), np.int32))
    >>> reducer.map_order(reducer.contact).tolist()
    [[1, 0, 1], [0, 0, 1]]
"""

from __future__ import annotations

import dataclasses
import os
from dataclasses import dataclass, field
from fractions import Fraction
from typing import TYPE_CHECKING, Any, ClassVar, Sequence

import numpy as np

from marlume_tools.concentration import Loading, loading_of
from marlume_tools.console import LINE_KINDS, OTHER_LINES
from marlume_tools.scenario import Scenario
from marlume_tools.shoreline import coastal_cells, median_arrival
from marlume_tools.water import water_mask

from datetime import datetime

if TYPE_CHECKING:
    from marlume_tools.ensemble_plan import RunPlan
    from marlume_tools.geo import Georef
    from marlume_tools.plan import SpillPlan

NEVER = -1
"""First-arrival step of a cell that no particle reached within the run (or, for
a quantile, of a cell that too few runs reached)."""


@dataclass
class EnsembleResult:
    """Per-cell fields of an ensemble, in map orientation (element [x, y]).

    Normalised densities are the plain readout's: count / cap on water cells,
    0 elsewhere. First-arrival steps count from the reset (step 0, checked
    after the reset) to the last step; `NEVER` (-1) marks "not reached".
    The console line counts are also in `settings`, as console_lines_<kind>.

    Example:
        >>> from marlume_tools.ensemble import ensemble
        >>> from marlume_tools.plan import SpillPlan
        >>> result = ensemble(SpillPlan(np.ones((12, 12), np.int32), Scenario(source_fuel=100), steps=4), runs=3)
        >>> result.runs, sorted(result.fields())[:2]
        (3, ['contact_count', 'contact_probability'])
    """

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
    """The core's console lines of all runs by kind (`console.line_kind`)."""
    georef: Georef | None = None
    """Where the map lies on the Earth (the files and pictures then carry lat/lon)."""
    start: datetime | None = None
    """The runs' start time (UTC), if known."""
    dt: float | None = None
    """Seconds per step, where a step has a length in time (a map with its georeference)."""
    sources: np.ndarray | None = None
    """The source cells every run shares (2 x n, row 0 x, row 1 y), marked on the pictures; None if drawn per run."""
    loading: Loading | None = None
    """The spill's mass over its particles and cells (`concentration.Loading`): densities then read in kg/m²."""
    threshold: float | None = None
    """The surface concentration (kg/m²) a cell must reach to count as reached, if one was given."""
    shoreline_arrival: np.ndarray | None = None
    """Per coastal cell (`shoreline.coastal_cells`), the median first-arrival step over the runs that reached
    it; `NEVER` where none did and off the coast."""
    provenance: dict[str, Any] = field(default_factory=dict)
    """The study's record (`provenance.study_record`): what a colleague needs to make it again."""
    count_sum: np.ndarray | None = None
    """The final counts summed over the runs (int64): with the fields below, the exact integer reduction,
    which is what two studies of one plan merge by (`ensemble.merge_studies`)."""
    count_max: np.ndarray | None = None
    """The final counts at most over the runs (int32)."""
    first_arrival_histogram: np.ndarray | None = None
    """Per step 0 .. steps and cell, the runs that first reached the cell at that step (int32, (steps + 1, x, y))."""
    line_counts: np.ndarray | None = None
    """The core's console lines by the batch layer's kinds (int64), as the reduction adds them."""
    never: ClassVar[int] = NEVER
    """The first-arrival step that marks "not reached" (the writers take it from here)."""

    def placed(self, plan: SpillPlan, record: dict[str, Any]) -> EnsembleResult:
        """This result on its plan's map and clock, with the study's record in its settings.

        Example:
            >>> from marlume_tools.plan import cell_plan
            >>> from marlume_tools.ensemble import ensemble
            >>> result = ensemble(cell_plan("naples", steps=2), runs=1)
            >>> result.georef.cell_m, result.dt, result.sources.shape, result.provenance["kind"]
            (500.0, 1.0, (2, 2), 'cells')
        """
        given = plan.reset_arguments.get("_source_points_pos")
        return dataclasses.replace(
            self, georef=plan.georef, start=plan.start,
            dt=float(plan.scenario.dt) if plan.georef is not None else None,
            sources=None if given is None else np.asarray(given, np.int64).reshape(2, -1),
            loading=loading_of(plan), threshold=plan.threshold,
            settings={**self.settings, "map": record["map"].get("sample") or record["map"].get("name") or "matrix"},
            provenance=record)

    def step_seconds(self) -> float:
        """Seconds per step: `dt`, else the scenario's (its model time unit taken as the second).

        Example:
            >>> from marlume_tools.ensemble import ensemble
            >>> from marlume_tools.plan import cell_plan
            >>> ensemble(cell_plan("bay", steps=2, settings={"dt": 5.0}), runs=1).step_seconds()
            5.0
        """
        return float(self.dt) if self.dt is not None else float(self.scenario.dt)

    def time_span(self) -> tuple[datetime, datetime]:
        """The start and the end of the runs (UTC; without a start they count from 1970-01-01).

        Example:
            >>> from marlume_tools.ensemble import ensemble
            >>> from marlume_tools.plan import cell_plan
            >>> start, end = ensemble(cell_plan("bay", steps=3, settings={"dt": 2.0}), runs=1).time_span()
            >>> (end - start).total_seconds()
            6.0
        """
        from datetime import timedelta, timezone

        from marlume_tools.io import DEFAULT_START

        start = self.start if self.start is not None else DEFAULT_START
        if start.tzinfo is None:
            start = start.replace(tzinfo=timezone.utc)
        return start, start + timedelta(seconds=self.steps * self.step_seconds())

    @property
    def runs(self) -> int:
        """The number of runs."""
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
        for name in ("count_sum", "count_max", "first_arrival_histogram", "line_counts"):
            value = getattr(self, name)
            if value is not None:
                arrays[name] = value
        return arrays

    def save(self, out_dir: str | os.PathLike[str], formats: Sequence[str] = ("npz", "nc", "csv", "png"),
             extent: Any = "auto") -> list[str]:
        """Writes ensemble.npz, ensemble.nc, shoreline.csv and one PNG map per field into `out_dir`.

        Everything is written under temporary names first and renamed at the
        end, so a failure leaves no partial output behind.

        Example:
            >>> paths = result.save("out")  # doctest: +SKIP
        """
        from marlume_tools.ensemble_files import save_ensemble

        return save_ensemble(self, os.fspath(out_dir), formats, extent=extent)


@dataclass
class Reducer:
    """Exact integer sums over runs; run order never matters.

    Its per-cell arrays run in the order of the simulator's storage (x
    fastest), in which the batch layer adds into them; `map_order` turns a
    sum into map orientation once, at the end.

    Example:
        >>> r = Reducer((2, 2), steps=1, runs=2, keep_arrivals=True)
        >>> r.add_run(0, np.zeros((2, 2), np.int32), np.ones((2, 2), np.int32))
        >>> r.done, r.map_order(r.count_sum).tolist()
        (1, [[1, 1], [1, 1]])
    """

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
        """One run's first-arrival map and final counts, in map orientation."""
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
    of a map that the simulator gave, a copy of any other.

    Example:
        >>> storage_order(np.array([[1, 2], [3, 4]])).tolist()
        [1, 3, 2, 4]
    """
    return field_map.T.ravel()


def arrival_quantiles(hist: np.ndarray, runs: int, quantiles: Sequence[Fraction]) -> list[np.ndarray]:
    """For each q, the smallest step by which at least q of the runs had
    reached each cell (the inverted-CDF quantile, "never" counting as later
    than any step).

    The running sum goes down the steps one row of cells at a time and counts,
    per cell, the steps still short of the need: a cumulative sum along the
    steps would walk the cells one by one, several times slower.

    Example:
        >>> hist = np.array([[1], [0], [1]], np.int32)   # one run arrived at step 0, one at step 2
        >>> [q.tolist() for q in arrival_quantiles(hist, 2, [Fraction(1, 2), Fraction(9, 10)])]
        [[0], [2]]
    """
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


def result_of(plan: RunPlan, reducer: Reducer) -> EnsembleResult:
    """The per-cell fields of a plan's runs, once every run is in the reducer.

    Example:
        >>> import numpy as np
        >>> from marlume_tools.ensemble_plan import plan_runs
        >>> plan = plan_runs(Scenario(), np.ones((3, 3), np.int32), runs=1, steps=0)
        >>> reducer = Reducer(plan.shape, 0, 1, keep_arrivals=False)
        >>> reducer.add_run(0, np.zeros((3, 3), np.int32), np.zeros((3, 3), np.int32))
        >>> result_of(plan, reducer).contact_probability.tolist()[0]
        [1.0, 1.0, 1.0]
    """
    scenario, payload, seeds, steps, quantile = plan.scenario, plan.payload, plan.seeds, plan.steps, plan.quantile
    runs = len(seeds)
    water = water_mask(payload)
    cap = float(scenario.max_contamination_value)
    with np.errstate(divide="ignore", invalid="ignore"):
        mean = np.where(water, reducer.map_order(reducer.count_sum) / (runs * cap), 0.0)
        peak = np.where(water, reducer.map_order(reducer.count_max) / cap, 0.0)
    median, late = arrival_quantiles(reducer.arrival_hist, runs, [Fraction(1, 2), plan.need])
    contact = reducer.map_order(reducer.contact)
    coast = storage_order(coastal_cells(water.astype(np.int32)))
    shore = reducer.map_order(median_arrival(reducer.arrival_hist, reducer.contact, coast))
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
        shoreline_arrival=shore,
        settings=settings,
        console_lines=lines,
        count_sum=reducer.map_order(reducer.count_sum),
        count_max=reducer.map_order(reducer.count_max),
        # A view in map orientation of the reducer's own histogram: no second copy of its cells x steps.
        first_arrival_histogram=reducer.arrival_hist.reshape(steps + 1, *reducer.shape[::-1]).transpose(0, 2, 1),
        line_counts=reducer.lines,
    )


Partial = dict[str, Any]
"""A batch's partial reduction, what a Dask task gives: integer sums per cell in
storage order ("contact", "count_sum", "count_max"), the console lines by kind
("lines"), the number of runs ("runs"), and the first arrivals either as one
row per run ("rows", runs x cells, `NEVER` where not reached) while that is the
smaller, or as the histogram ("hist", (steps + 1) x cells)."""


def partial_of(reducer: Reducer, rows: np.ndarray | None) -> Partial:
    """A reducer's sums as a partial reduction: its arrivals as `rows` (runs x cells) or its histogram.

    Example:
        >>> r = Reducer((2, 2), steps=1, runs=1, keep_arrivals=False)
        >>> sorted(partial_of(r, None))
        ['contact', 'count_max', 'count_sum', 'hist', 'lines', 'runs']
    """
    part: Partial = {"contact": reducer.contact, "count_sum": reducer.count_sum, "count_max": reducer.count_max,
                     "lines": reducer.lines, "runs": int(reducer.done)}
    if rows is not None:
        part["rows"] = rows
    else:
        part["hist"] = reducer.arrival_hist
    return part


def dense_hist(part: Partial, steps: int) -> np.ndarray:
    """The arrival histogram ((steps + 1) x cells) of a partial reduction.

    Example:
        >>> dense_hist({"rows": np.array([[0, -1], [1, 0]], np.int32)}, 1).tolist()
        [[1, 1], [1, 0]]
    """
    if "hist" in part:
        return np.asarray(part["hist"])
    rows = np.asarray(part["rows"])
    cells = rows.shape[1]
    reached = rows >= 0
    places = rows[reached].astype(np.intp) * cells + np.nonzero(reached)[1]
    return np.bincount(places, minlength=(steps + 1) * cells).astype(np.int32).reshape(steps + 1, cells)


def merge_partials(a: Partial, b: Partial, steps: int) -> Partial:
    """Two partial reductions as one: exact integer sums, so the order of merging never matters.

    The arrivals stay rows while there are no more rows than histogram bins.

    Example:
        >>> one = {"contact": np.ones(2, np.int32), "count_sum": np.ones(2, np.int64),
        ...        "count_max": np.ones(2, np.int32), "lines": np.zeros(1, np.int64), "runs": 1,
        ...        "rows": np.array([[0, 1]], np.int32)}
        >>> both = merge_partials(one, one, steps=1)
        >>> both["runs"], both["rows"].shape, merge_partials(both, one, steps=1)["hist"].tolist()
        (2, (2, 2), [[3, 0], [0, 3]])
    """
    merged: Partial = {"contact": a["contact"] + b["contact"], "count_sum": a["count_sum"] + b["count_sum"],
                       "count_max": np.maximum(a["count_max"], b["count_max"]), "lines": a["lines"] + b["lines"],
                       "runs": a["runs"] + b["runs"]}
    if "rows" in a and "rows" in b and len(a["rows"]) + len(b["rows"]) <= steps + 1:
        merged["rows"] = np.concatenate([a["rows"], b["rows"]])
    else:
        merged["hist"] = dense_hist(a, steps) + dense_hist(b, steps)
    return merged


def add_partial(reducer: Reducer, part: Partial) -> None:
    """A partial reduction (of runs the reducer does not hold yet) into the reducer.

    Example:
        >>> r = Reducer((1, 2), steps=1, runs=2, keep_arrivals=False)
        >>> add_partial(r, {"contact": np.ones(2, np.int32), "count_sum": np.ones(2, np.int64),
        ...                 "count_max": np.ones(2, np.int32), "lines": np.zeros(len(r.lines), np.int64),
        ...                 "runs": 2, "rows": np.array([[0, 1], [1, 1]], np.int32)})
        >>> r.done, r.arrival_hist.tolist()
        (2, [[1, 0], [1, 2]])
    """
    reducer.contact += part["contact"]
    reducer.count_sum += part["count_sum"]
    np.maximum(reducer.count_max, part["count_max"], out=reducer.count_max)
    reducer.lines += part["lines"]
    if "hist" in part:
        reducer.arrival_hist += part["hist"]
    else:
        # Row by row: a row holds each cell once, so its places are distinct.
        cells = reducer.arrival_hist.shape[1]
        for row in np.asarray(part["rows"]):
            reached = np.flatnonzero(row >= 0)
            places = row[reached].astype(np.intp)
            places *= cells
            places += reached
            reducer._hist_flat[places] += 1
    reducer.done += int(part["runs"])
