"""The forcing of a run on a georeferenced map: its stretches planned from files or uniform values, and
an ensemble's per-run perturbation.

The jobs around it live in their own modules: the orientation helpers
(`orientation`: fields over the map into what `reset` takes), the
stretches and their schedule (`stretches`) and the CF reader
(`cf_reader`). Their names are also found here, for callers of the one
module it used to be; the package imports each from its own module.

    sim.reset(**currents_xy(along_x, along_y), _wind_speed=wind_east_north(3.0, 1.0))

Example:
    >>> import numpy as np
    >>> along_x = np.zeros((4, 3)); along_x[2, 1] = 0.5        # cell x=2, y=1 flows down the map
    >>> arguments = currents_xy(along_x, np.zeros((4, 3)))
    >>> arguments["_v"].shape, float(arguments["_v"][1, 2])       # grid orientation: element (y, x)
    ((3, 4), 0.5)
"""

from __future__ import annotations

import math
import os
from collections.abc import Sequence as SequenceABC
from dataclasses import dataclass, field
from typing import Any, Optional, Protocol

import numpy as np
import numpy.typing as npt

from marlume_tools.aliases import FloatArray
from marlume_tools.cf_reader import (CURRENT_PAIRS, CURRENT_STANDARD_NAMES, WIND_PAIRS, WIND_STANDARD_NAMES,
                                     FieldSampler, ForcingError, ForcingField, ForcingSource, open_forcing,
                                     parse_spec, read_forcing)
from marlume_tools.orientation import (ResetCurrents, currents_east_north, currents_of, currents_xy,
                                       uniform_currents, wind_east_north, wind_xy)
from marlume_tools.stretches import Stretch, StretchSchedule, apply_stretch

__all__ = ["CURRENT_PAIRS", "CURRENT_STANDARD_NAMES", "WIND_PAIRS", "WIND_STANDARD_NAMES", "ForcingError",
           "ForcingField", "ForcingSource", "FieldSampler", "open_forcing", "parse_spec", "read_forcing",
           "MOST_UNFILLED", "check_filled", "ResetCurrents", "currents_east_north", "currents_of", "currents_xy",
           "uniform_currents", "wind_east_north", "wind_xy", "Stretch", "StretchSchedule", "apply_stretch",
           "ForcingPlan", "FieldSeries", "StretchSampling", "SampledSeries", "StretchList", "stretch_starts", "plan_forcing", "run_stream_seed", "PerturbedForcing"]


class FieldSeries(Protocol):
    """One forcing component over a run's stretches: element k is its map-sized field (m/s) in stretch k."""

    def __getitem__(self, k: int) -> Any: ...

    def __len__(self) -> int: ...


@dataclass(frozen=True)
class StretchSampling:
    """How a run's stretches sample the forcing: the files' samplers at the map's cells, the stretches'
    middle times and the uniform values used where no file is given. The fields of one stretch are made when
    asked for, and the last ones are kept, so that the four components of a stretch are sampled once.

    Example:
        >>> s = StretchSampling((2, 3), (None, None), None, None, (0.1, 0.0), (5.0, 0.0))
        >>> float(s.at(0)[2][1, 2])
        5.0
    """

    shape: tuple[int, int]
    middles: tuple[Optional[np.datetime64], ...]
    currents: Optional[FieldSampler]
    winds: Optional[FieldSampler]
    current: tuple[float, float]
    wind: tuple[float, float]
    _last: list[Any] = field(default_factory=lambda: [None, None], compare=False, repr=False)

    def at(self, k: int) -> tuple[FloatArray, FloatArray, FloatArray, FloatArray]:
        """Stretch k's (current east, current north, wind east, wind north), each map-sized, m/s."""
        if self._last[0] == k:
            return self._last[1]  # type: ignore[no-any-return]
        middle = self.middles[k]
        if self.currents is not None:
            cur_e, cur_n = self.currents.at(middle)
        else:
            cur_e, cur_n = np.full(self.shape, float(self.current[0])), np.full(self.shape, float(self.current[1]))
        if self.winds is not None:
            wind_e, wind_n = self.winds.at(middle)
        else:
            wind_e, wind_n = np.full(self.shape, float(self.wind[0])), np.full(self.shape, float(self.wind[1]))
        found = (cur_e, cur_n, wind_e, wind_n)
        self._last[:] = [k, found]
        return found

    def __getstate__(self) -> dict[str, Any]:
        state = dict(self.__dict__)
        state["_last"] = [None, None]        # a pickled plan carries no sampled field
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.__dict__.update(state)


@dataclass(frozen=True)
class SampledSeries:
    """Component `index` (0 current east, 1 current north, 2 wind east, 3 wind north) of a `StretchSampling`.

    Example:
        >>> s = StretchSampling((2, 3), (None,), None, None, (0.1, 0.0), (5.0, 0.0))
        >>> len(SampledSeries(s, 0)), float(SampledSeries(s, 0)[0][0, 0])
        (1, 0.1)
    """

    sampling: StretchSampling
    index: int

    def __getitem__(self, k: int) -> FloatArray:
        return self.sampling.at(k)[self.index]

    def __len__(self) -> int:
        return len(self.sampling.middles)


class StretchList(SequenceABC):  # type: ignore[type-arg]
    """A run's stretches, each made when it is asked for, so that a run holds the stretch it is in, not all.

    `start_steps` are known without making any stretch (`record.record` and
    `stretches.StretchSchedule` use them); slicing gives a view.

    Example:
        >>> w = np.zeros((2, 2, 2)); to_cells = (w[0], w[0] + 0.002, w[0] - 0.002, w[0])
        >>> stretches = ForcingPlan((0, 6), w + 0.1, w, w, w, to_cells).stretches()
        >>> len(stretches), stretches.start_steps, stretches[1].start_step, stretches[1:].start_steps
        (2, (0, 6), 6, (6,))
    """

    def __init__(self, plan: ForcingPlan, wind_offset: tuple[float, float] = (0.0, 0.0),
                 current_offset: tuple[float, float] = (0.0, 0.0), indices: Optional[range] = None) -> None:
        self.plan = plan
        self.wind_offset = wind_offset
        self.current_offset = current_offset
        self.indices = indices if indices is not None else range(len(plan.start_steps))

    @property
    def start_steps(self) -> tuple[int, ...]:
        """The first step of each stretch."""
        return tuple(self.plan.start_steps[k] for k in self.indices)

    def __len__(self) -> int:
        return len(self.indices)

    def __getitem__(self, item: Any) -> Any:
        if isinstance(item, slice):
            return StretchList(self.plan, self.wind_offset, self.current_offset, self.indices[item])
        return self.plan.stretch(self.indices[item], self.wind_offset, self.current_offset)


@dataclass(frozen=True)
class ForcingPlan:
    """A run's forcing on the map's cells: per stretch, the current and the 10-m wind in m/s (east, north).

    The module moves a particle by dt * (kw * wind + kc * current(cell)),
    with one wind for the whole map. A wind that varies over the map is
    therefore folded into the current field: the run is built with kc = 1 and
    kw = 0, and the field given to `reset` is windage * wind + current_factor
    * current, in cells per second. The drift is exactly dt times that field:
    the step adds w = 0 * 0 = 0 to e = 1 * field, and both products and that
    sum are exact in floating point, so nothing is rounded that the field did
    not already hold. A uniform wind folded this way gives the very drift the
    unfolded form gives (same products, same sum, same order).

    `start_steps[k]` is the step from which stretch k holds; arrays are
    (stretches, `width`, `height`); `to_cells` is `geo.ground_to_cells` of
    the map.

    Example:
        >>> w = np.zeros((1, 2, 2)); to_cells = (w[0], w[0] + 0.002, w[0] - 0.002, w[0])
        >>> plan = ForcingPlan((0,), w + 0.1, w, w + 5.0, w, to_cells, windage=0.03, current_factor=1.0)
        >>> round(float(plan.stretches()[0].u[0, 0]), 6)       # (0.1 + 0.03 * 5) m/s east, 500 m cells
        0.0005
    """

    start_steps: tuple[int, ...]
    current_east: FieldSeries
    current_north: FieldSeries
    wind_east: FieldSeries
    wind_north: FieldSeries
    to_cells: tuple[FloatArray, FloatArray, FloatArray, FloatArray]
    windage: float = 0.03
    current_factor: float = 1.0
    backward: bool = False
    """A run backward in time: the drift's sign reversed (the forcing's times are already taken backward)."""

    def field(self, k: int, wind_offset: tuple[float, float] = (0.0, 0.0),
              current_offset: tuple[float, float] = (0.0, 0.0)) -> tuple[FloatArray, FloatArray]:
        """Stretch k's folded drift field (along x, along y) in cells per second, each `width` x `height`."""
        ex, ey, nx, ny = self.to_cells
        wind_e, wind_n = self.wind_east[k] + wind_offset[0], self.wind_north[k] + wind_offset[1]
        cur_e, cur_n = self.current_east[k] + current_offset[0], self.current_north[k] + current_offset[1]
        along_x = self.windage * (ex * wind_e + nx * wind_n) + self.current_factor * (ex * cur_e + nx * cur_n)
        along_y = self.windage * (ey * wind_e + ny * wind_n) + self.current_factor * (ey * cur_e + ny * cur_n)
        if self.backward:
            along_x, along_y = -along_x, -along_y
        return np.asarray(along_x, np.float64), np.asarray(along_y, np.float64)

    def offset_field(self, wind_offset: tuple[float, float] = (0.0, 0.0),
                     current_offset: tuple[float, float] = (0.0, 0.0)) -> tuple[FloatArray, FloatArray]:
        """The map-sized drift (along x, along y; cells per second) of constant offsets in m/s, the same in every
        stretch: a run's perturbation to add to the shared base fields, ``field(k) + offset_field(w, c)``
        (equal to ``field(k, w, c)`` up to rounding).

        Example:
            >>> w = np.zeros((1, 2, 2)); to_cells = (w[0], w[0] + 0.002, w[0] - 0.002, w[0])
            >>> plan = ForcingPlan((0,), w, w, w, w, to_cells)
            >>> float(plan.offset_field(current_offset=(0.5, 0.0))[1][0, 0])
            0.001
        """
        ex, ey, nx, ny = self.to_cells
        along_x = self.windage * (ex * wind_offset[0] + nx * wind_offset[1]) + self.current_factor * (
            ex * current_offset[0] + nx * current_offset[1])
        along_y = self.windage * (ey * wind_offset[0] + ny * wind_offset[1]) + self.current_factor * (
            ey * current_offset[0] + ny * current_offset[1])
        if self.backward:
            along_x, along_y = -along_x, -along_y
        return np.asarray(along_x, np.float64), np.asarray(along_y, np.float64)

    def stretch(self, k: int, wind_offset: tuple[float, float] = (0.0, 0.0),
                current_offset: tuple[float, float] = (0.0, 0.0)) -> Stretch:
        """Stretch k (fields in the module's units), with constant offsets in m/s if given."""
        along_x, along_y = self.field(k, wind_offset, current_offset)
        c = currents_xy(along_x, along_y)
        return Stretch(self.start_steps[k], v=c["_v"], u=c["_u"], wind=wind_xy(0.0, 0.0))

    def stretches(self, wind_offset: tuple[float, float] = (0.0, 0.0),
                  current_offset: tuple[float, float] = (0.0, 0.0)) -> StretchList:
        """The stretches of the run, each made when it is asked for (see `StretchList`), with constant offsets
        in m/s if given: a base forcing plus a run's (wind, current) offset."""
        return StretchList(self, wind_offset, current_offset)

    def max_speed(self, water: npt.ArrayLike | None = None) -> float:
        """The largest drift speed along one axis, in cells per second, over the stretches (and water cells)."""
        best = 0.0
        mask = None if water is None else np.asarray(water, dtype=bool)
        for k in range(len(self.start_steps)):
            for part in self.field(k):
                values = np.abs(part if mask is None else part[mask])
                best = max(best, float(values.max()) if values.size else 0.0)
        return best


def stretch_starts(steps: int, dt: float, every: float | None) -> tuple[int, ...]:
    """The first step of each stretch when the forcing changes every `every` seconds.

    Example:
        >>> stretch_starts(144, 600.0, 3600.0)[:3], len(stretch_starts(144, 600.0, 3600.0))
        ((0, 6, 12), 24)
        >>> stretch_starts(10, 1.0, None)
        (0,)
    """
    if every is None or steps <= 0 or not math.isfinite(every) or every <= 0:
        return (0,)
    starts = sorted({int(round(k * every / dt)) for k in range(int(math.ceil(steps * dt / every)) + 1)})
    return tuple(s for s in starts if s < steps) or (0,)


def plan_forcing(georef: Any, steps: int, dt: float, *, start: np.datetime64 | None = None,
                 currents: ForcingField | None = None, winds: ForcingField | None = None,
                 current: tuple[float, float] = (0.0, 0.0), wind: tuple[float, float] = (0.0, 0.0),
                 windage: float = 0.03, current_factor: float = 1.0, every: float | None = None,
                 water: npt.ArrayLike | None = None, backward: bool = False) -> ForcingPlan:
    """The forcing of a run on a georeferenced map, sampled for each stretch.

    `currents`/`winds` are fields read from files (else the uniform
    `current`/`wind`, m/s east and north). A stretch holds the forcing
    interpolated linearly in time to its middle, which is exact for forcing
    that is linear in time over the stretch; stretches change every `every`
    seconds (default: the shortest time step of the files; one stretch when
    nothing varies in time). Files that miss a part of the map or of the
    run's times are refused, and so are files without values over more than
    `MOST_UNFILLED` of the `water` cells (when given). A `backward` run
    goes from `start` back in time: stretch k holds the forcing at `start`
    minus its middle, with the drift's sign reversed.

    Example:
        >>> from marlume_tools.geo import projected_grid
        >>> g = projected_grid(59.4, 10.4, 59.95, 10.85, 5000.0)
        >>> plan = plan_forcing(g, 144, 600.0, current=(0.1, 0.0))
        >>> plan.start_steps, round(plan.max_speed() * 5000, 3)
        ((0,), 0.1)
    """
    from marlume_tools.geo import ground_to_cells

    files = [f for f in (currents, winds) if f is not None]
    own = [s for s in (f.step_seconds for f in files) if s is not None]
    interval = every if every is not None else (min(own) if own else None)
    starts = stretch_starts(steps, dt, interval)
    if start is None:
        firsts = [f.times[0] for f in files if f.times is not None]
        start = max(firsts) if firsts else None
    span = np.timedelta64(int(round(steps * dt * 1000)), "ms")
    for f in files:
        if start is None:
            f.check_covers(georef.lat, georef.lon, np.datetime64("NaT"), np.datetime64("NaT"))
        else:
            f.check_covers(georef.lat, georef.lon, start - span if backward else start,
                           start if backward else start + span)
    samplers = {id(f): f.sampler(georef.lat, georef.lon) for f in files}
    if water is not None:
        for f in files:
            check_filled(f, samplers[id(f)], np.asarray(water, bool))
    bounds = list(starts) + [max(steps, starts[-1] + 1)]
    middles = []
    for k in range(len(starts)):
        offset = np.timedelta64(int(round(0.5 * (bounds[k] + bounds[k + 1]) * dt * 1000)), "ms")
        middles.append(None if start is None else (start - offset if backward else start + offset))
    sampling = StretchSampling(tuple(georef.shape), tuple(middles),
                               samplers[id(currents)] if currents is not None else None,
                               samplers[id(winds)] if winds is not None else None,
                               (float(current[0]), float(current[1])), (float(wind[0]), float(wind[1])))
    return ForcingPlan(starts, SampledSeries(sampling, 0), SampledSeries(sampling, 1), SampledSeries(sampling, 2),
                       SampledSeries(sampling, 3), ground_to_cells(georef), windage=float(windage),
                       current_factor=float(current_factor), backward=backward)


MOST_UNFILLED = 0.02
"""The largest share of a map's water cells that a forcing file may leave without a value (read as 0)."""


def check_filled(field: ForcingField, sampler: FieldSampler, water: npt.NDArray[np.bool_]) -> None:
    """Refuse a field that has no value (NaN in the file) over more than `MOST_UNFILLED` of the water cells.

    A water cell whose grid points around it are all land in the file reads
    0; a few such cells are a coast drawn differently, many are a file with
    holes over the sea.

    Example:
        >>> f = ForcingField("f.nc", "winds", np.array([0.0, 1.0]), np.array([0.0, 1.0]), None, np.zeros((1, 2, 2)),
        ...                  np.zeros((1, 2, 2)), east_missing=np.ones((2, 2), bool))
        >>> check_filled(f, f.sampler(np.full((3, 3), 0.5), np.full((3, 3), 0.5)), np.ones((3, 3), bool))
        Traceback (most recent call last):
        ...
        marlume_tools.cf_reader.ForcingError: the winds in 'f.nc' have no value (NaN) over 9 of the map's 9 water cells (100.0 %); more than 2 % is refused
    """
    unfilled, total = sampler.unfilled(water)
    if total and unfilled > MOST_UNFILLED * total:
        raise ForcingError(f"the {field.kind} in {os.path.basename(field.path)!r} have no value (NaN) over {unfilled} "
                           f"of the map's {total} water cells ({100.0 * unfilled / total:.1f} %); more than "
                           f"{100 * MOST_UNFILLED:g} % is refused")


def run_stream_seed(seed: int) -> np.random.SeedSequence:
    """The seed sequence of a run's forcing perturbation, derived from the run's seed.

    Kept apart from the simulator's generator: the perturbation is drawn by
    the companion (numpy), never from the simulator's own draws.

    Example:
        >>> int(np.random.default_rng(run_stream_seed(3)).integers(100)) == int(np.random.default_rng(run_stream_seed(3)).integers(100))
        True
    """
    return np.random.SeedSequence([int(seed) & 0xFFFFFFFF, 0x666F7263])  # "forc"


@dataclass(frozen=True)
class PerturbedForcing:
    """An ensemble's forcing: run `index` gets the plan's stretches with its own constant offsets.

    Each run draws, from a numpy Generator on a seed derived from its seed,
    one wind offset (east, north) with standard deviation `wind_sigma` m/s
    and one current offset with `current_sigma` m/s, added everywhere and at
    every time: a forecast's error in the mean drift. Picklable, so Dask
    workers can call it.

    Example:
        >>> w = np.zeros((1, 2, 2)); to_cells = (w[0], w[0] + 0.002, w[0] - 0.002, w[0])
        >>> plan = ForcingPlan((0,), w, w, w, w, to_cells)
        >>> forcing = PerturbedForcing(plan, (5, 6), current_sigma=0.1)
        >>> len(forcing(0)), bool(forcing(0)[0].u[0, 0] != forcing(1)[0].u[0, 0])
        (1, True)
    """

    plan: ForcingPlan
    seeds: tuple[int, ...]
    wind_sigma: float = 0.0
    current_sigma: float = 0.0

    def offsets(self, index: int) -> tuple[tuple[float, float], tuple[float, float]]:
        """Run `index`'s (wind offset, current offset), each (east, north) m/s."""
        rng = np.random.default_rng(run_stream_seed(self.seeds[index]))
        wind = rng.normal(0.0, 1.0, 2) * self.wind_sigma
        current = rng.normal(0.0, 1.0, 2) * self.current_sigma
        return (float(wind[0]), float(wind[1])), (float(current[0]), float(current[1]))

    def __call__(self, index: int) -> list[Stretch]:
        wind, current = self.offsets(index)
        return list(self.plan.stretches(wind, current))
