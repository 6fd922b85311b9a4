"""The plan of an ensemble: every argument checked, the seeds listed, the
model simulator built and reset, the memory of the reduction weighed, all
before any run starts; so an ensemble that cannot be run is one
`EnsembleError` and nothing else happens.

Example:
    >>> import numpy as np
    >>> from marlume_tools.ensemble_plan import plan_runs
    >>> from marlume_tools.scenario import Scenario
    >>> plan = plan_runs(Scenario(), np.ones((12, 10), np.int32), runs=3, steps=5)
    >>> plan.seeds, plan.shape
    ([0, 1, 2], (12, 10))
"""

from __future__ import annotations

from dataclasses import dataclass
from fractions import Fraction
from typing import Any, Callable, Iterable, Mapping, Sequence

import numpy as np
import numpy.typing as npt

from marlume_tools.aliases import MapSource
from marlume_tools.checks import INT32_MAX, INT32_MIN, counted, integer, is_whole
from marlume_tools.stretches import Stretch
from marlume_tools.machine import size_text, usable_memory
from marlume_tools.scenario import Scenario
from marlume_tools.water import MapPayload, payload_of

StretchPlan = Callable[[int], Sequence[Stretch]]
"""Run index -> that run's forcing stretches (start steps ascending)."""


class EnsembleError(ValueError):
    """An ensemble that cannot be run as asked: the message says why."""


@dataclass
class RunPlan:
    """What every runner needs: the checked scenario, the map as a payload,
    the reset arguments shared by every run, the seeds, the step count, and
    the model simulator (reset once, so that the map, the settings and the
    reset arguments are known to be accepted).

    Example:
        >>> import numpy as np
        >>> plan = plan_runs(Scenario(), np.ones((9, 9), np.int32), runs=2, steps=3, wind=[0.1, 0.0])
        >>> plan.seeds, sorted(plan.given)
        ([0, 1], ['_wind_speed'])
    """

    scenario: Scenario
    payload: MapPayload
    given: dict[str, Any]
    seeds: list[int]
    steps: int
    model: Any
    shape: tuple[int, int]
    quantile: float
    need: Fraction
    keep_arrivals: bool
    stretches: StretchPlan | None
    verbose: bool
    contact_count: int = 1
    """A cell counts as reached once it holds at least this many particles (1, or a concentration threshold)."""

    def stretches_of(self, first: int, count: int) -> list[list[Stretch]] | None:
        """The stretches of runs first .. first + count - 1, checked.

        Example:
            >>> import numpy as np
            >>> plan_runs(Scenario(), np.ones((9, 9), np.int32), runs=2, steps=3).stretches_of(0, 2) is None
            True
        """
        return stretch_plan(self.stretches, first, count, self.given)


def plan_runs(
    scenario: Scenario,
    map_source: MapSource,
    runs: int | None = None,
    steps: int = 100,
    *,
    seed: int = 0,
    seeds: Iterable[int] | None = None,
    quantile: float = 0.9,
    keep_arrivals: bool = False,
    sources: npt.ArrayLike | None = None,
    wind: npt.ArrayLike | None = None,
    particles: npt.ArrayLike | None = None,
    stretches: StretchPlan | None = None,
    verbose: bool = False,
    scheduler: str | None = None,
    dask_local: int | None = None,
    contact_count: int = 1,
) -> RunPlan:
    """The checked plan of an ensemble (the arguments of `ensemble()`), or an
    `EnsembleError` naming the first thing that makes no ensemble.

    Example:
        >>> import numpy as np
        >>> plan_runs(Scenario(), np.ones((9, 9), np.int32), seeds=[4, 9], steps=2).seeds
        [4, 9]
        >>> plan_runs(Scenario(), np.ones((9, 9), np.int32), runs=0)
        Traceback (most recent call last):
        ...
        marlume_tools.ensemble_plan.EnsembleError: an ensemble needs at least one run
    """
    scenario = checked_scenario(scenario)
    steps = counted("steps", steps, 0, EnsembleError)
    if steps > INT32_MAX:
        raise EnsembleError(f"steps must be at most {INT32_MAX} (the simulator counts steps in a 32-bit int), not {steps}")
    seeds = list(seeds) if seeds is not None else None
    count = checked_run_range(runs, seed, seeds)
    need = quantile_fraction(quantile)
    if scheduler is not None and dask_local is not None:
        raise EnsembleError("give either a Dask scheduler address or --dask-local, not both")
    if stretches is not None and not callable(stretches):
        raise EnsembleError("stretches must be a function of the run index")
    payload = payload_of(map_source)
    given = reset_arguments(sources, wind)
    if particles is not None:
        given["_contamination_position"] = np.asfortranarray(particles, dtype=np.float64)
    model = probe(scenario, payload, given)
    shape = int(model.density.shape[0]), int(model.density.shape[1])
    check_memory(shape, steps, count, keep_arrivals)
    seed_list = checked_seeds(runs, seed, seeds)
    return RunPlan(scenario, payload, given, seed_list, steps, model, shape, float(quantile), need, keep_arrivals,
                   stretches, verbose, counted("contact_count", contact_count, 1, EnsembleError))


def stretch_plan(stretches: StretchPlan | None, first: int, count: int, given: Mapping[str, Any]) -> list[list[Stretch]] | None:
    """The stretches of runs first .. first + count - 1, checked.

    Example:
        >>> stretch_plan(None, 0, 4, {}) is None
        True
    """
    if stretches is None:
        return None
    plan = []
    for index in range(first, first + count):
        run = list(stretches(index))
        if run and run[0].start_step == 0 and "_wind_speed" in given:
            raise EnsembleError("give the wind either as `wind` or in a stretch at step 0, not both")
        starts = [s.start_step for s in run]
        if any(not is_whole(t) or t < 0 for t in starts) or starts != sorted(starts):
            raise EnsembleError(f"run {index}: stretch start steps must be integers >= 0 in ascending order, not {starts}")
        plan.append(run)
    return plan


def reset_arguments(sources: npt.ArrayLike | None, wind: npt.ArrayLike | None) -> dict[str, Any]:
    """The reset arguments every run shares: fixed sources and wind, checked.

    Example:
        >>> sorted(reset_arguments([[1], [2]], None))
        ['_source_points_pos']
    """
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


def probe(scenario: Scenario, payload: MapPayload, given: Mapping[str, Any]) -> Any:
    """A reset simulator of the scenario, the model of every run (its map and
    settings); a map, settings or reset arguments that the simulator refuses
    fail here, before any run.

    Example:
        >>> import numpy as np
        >>> from marlume_tools.water import payload_of
        >>> probe(Scenario(), payload_of(np.ones((6, 5), np.int32)), {}).density.shape
        (6, 5)
    """
    try:
        probe = payload.build(**scenario.replace(random_seed=0).constructor_kwargs())
        probe.reset(**given)
    except (RuntimeError, TypeError, ValueError, MemoryError) as error:
        raise EnsembleError(f"the simulator refuses this scenario: {error}") from None
    return probe


def checked_scenario(scenario: Scenario) -> Scenario:
    """The scenario, checked by `Scenario.check`, its error as an `EnsembleError`.

    Example:
        >>> checked_scenario(Scenario(dt=2.0)).dt
        2.0
    """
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
    machine's memory, before anything of that size is allocated.

    Example:
        >>> check_memory((10, 10), 99, 2, keep_arrivals=False)
    """
    needed = memory_needed(shape, steps, runs, keep_arrivals)
    limit = usable_memory()
    if needed > limit:
        kept = " and every run's arrival map (--keep-arrivals)" if keep_arrivals else ""
        raise EnsembleError(
            f"{runs} runs of {steps} steps on {shape[0]} x {shape[1]} cells need {size_text(needed)} for the arrival "
            f"histogram{kept}, more than half of this machine's {size_text(2 * limit)} of memory: use fewer steps or runs"
        )


def checked_run_range(runs: int | None, seed: int, seeds: Sequence[int] | None) -> int:
    """The number of runs; seeds from a run count are checked from their range,
    before any list of that length is built.

    Example:
        >>> checked_run_range(5, 0, None)
        5
    """
    if seeds is not None:
        if runs is not None:
            raise EnsembleError("give either a run count or a list of seeds, not both")
        return len(seeds)
    count = counted("runs", runs if runs is not None else 0, 0, EnsembleError)
    first = integer("seed", seed, EnsembleError)
    last = first + count - 1
    if count and not (INT32_MIN <= first and last <= INT32_MAX):
        outside = first if not INT32_MIN <= first <= INT32_MAX else last
        raise EnsembleError(f"seed {outside} is outside the simulator's range {INT32_MIN}..{INT32_MAX} "
                            f"({count} runs from seed {first} take the seeds {first}..{last})")
    if count and first <= -1 <= last:
        raise EnsembleError(f"{count} runs from seed {first} would take seed -1, which asks the simulator for a "
                            f"random seed; an ensemble needs repeatable seeds")
    return count


def checked_seeds(runs: int | None, seed: int, seeds: Iterable[int] | None) -> list[int]:
    """The seeds of the runs: `seeds`, or `runs` seeds from `seed` on; each a
    repeatable 32-bit seed (never -1, which asks the system for one).

    Example:
        >>> checked_seeds(3, 10, None)
        [10, 11, 12]
    """
    if seeds is not None:
        if runs is not None:
            raise EnsembleError("give either a run count or a list of seeds, not both")
        chosen = list(seeds)
    else:
        count = counted("runs", runs if runs is not None else 0, 0, EnsembleError)
        first = integer("seed", seed, EnsembleError)
        # The range is checked before any list of that length is built.
        checked_run_range(count, first, None)
        chosen = list(range(first, first + count))
    if not chosen:
        raise EnsembleError("an ensemble needs at least one run")
    for value in chosen:
        value = integer("seed", value, EnsembleError)
        if not INT32_MIN <= value <= INT32_MAX:
            raise EnsembleError(f"seed {value} is outside the simulator's range {INT32_MIN}..{INT32_MAX}")
        if value == -1:
            raise EnsembleError("seed -1 asks the simulator for a random seed; an ensemble needs repeatable seeds")
    return [int(value) for value in chosen]


def quantile_fraction(quantile: float) -> Fraction:
    """The arrival quantile as an exact fraction, strictly between 0 and 1.

    Example:
        >>> quantile_fraction(0.9)
        Fraction(9, 10)
    """
    if not 0.0 < float(quantile) < 1.0:
        raise EnsembleError(f"the arrival quantile must lie strictly between 0 and 1, not {quantile}")
    return Fraction(str(float(quantile))).limit_denominator(10**6)
