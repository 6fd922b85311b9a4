"""A run whose forcing changes, advanced in stretches: each stretch's fields and the schedule that applies them.

Example:
    >>> c = uniform_currents(4, 3, 0.1, 0.0)
    >>> Stretch(5, v=c["_v"], u=c["_u"], wind=wind_xy(0.0, 0.0)).start_step
    5
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Sequence

import numpy as np

import marlume
from marlume_tools.aliases import FloatArray
from marlume_tools.orientation import uniform_currents, wind_xy


@dataclass(frozen=True)
class Stretch:
    """The currents and wind that hold from step `start_step` on, until the next stretch.

    A run whose forcing changes in time is a list of stretches, the first with
    `start_step` 0; at each later `start_step` the run is reset with its live
    particles, the new fields and `_seed=-1`, so that the generator, the fuel
    and the emission credit carry over. Fields are in the module's units
    (cells per time unit of `dt`) and orientations: `v` (along x) and `u`
    (along y) in grid orientation, `height` x `width`; `wind` is
    (along x, along y).

    Example:
        >>> c = uniform_currents(4, 3, 0.1, 0.0)
        >>> s = Stretch(0, v=c["_v"], u=c["_u"], wind=wind_xy(0.0, 0.0))
        >>> s.v.shape, sorted(s.reset_arguments())
        ((3, 4), ['_u', '_v', '_wind_speed'])
    """

    start_step: int
    v: FloatArray
    u: FloatArray
    wind: FloatArray

    def reset_arguments(self) -> dict[str, FloatArray]:
        """The keyword arguments of `reset` that set this stretch's fields."""
        return {"_v": self.v, "_u": self.u, "_wind_speed": self.wind}


def apply_stretch(sim: marlume.marlume, stretch: Stretch) -> None:
    """Give a running simulator the fields of a new stretch, keeping everything else.

    The reset takes the live particles and the sources as they are and does
    not reseed (`_seed=-1`), so the generator, the fuel and the emission
    credit carry over: with the same fields, a run made in stretches is the
    run made in one piece.

    Example:
        >>> sim = marlume.marlume(np.ones((6, 4), np.int32), _random_seed=1, _gamma=0.1, _flow=1.0)
        >>> sim.reset(); sim.step()
        >>> c = uniform_currents(6, 4, 0.1, 0.0)
        >>> apply_stretch(sim, Stretch(1, v=c["_v"], u=c["_u"], wind=wind_xy(0.0, 0.0)))
        >>> float(sim.v[0, 0])
        0.1
    """
    sim.reset(_seed=-1, _source_points_pos=np.array(sim.source_points, dtype=np.int32),
              _contamination_position=np.array(sim.contamination_position, dtype=np.float64),
              **stretch.reset_arguments())


class StretchSchedule:
    """Applies a run's stretches as it steps, settling the boundary where no particle is alive.

    `before_step(sim, k)` is called before the step that takes the run from
    step k to k + 1; it applies the stretch that starts at k. A reset given
    no particle puts one on each source, so a boundary where no particle is
    alive cannot be a plain reset: the stretch is kept pending and applied
    before the first later step that starts with a live particle. That is
    exact: the movement pass of a step with no particle reads no field, the
    emission pass reads none either, and a reset that is given its sources,
    particles and fields draws nothing from the generator. A later stretch
    that starts while one is pending replaces it.

    Example:
        >>> sim = marlume.marlume(np.ones((6, 4), np.int32), _random_seed=1, _gamma=0.0, _flow=1.0)
        >>> sim.reset(**uniform_currents(6, 4, 0.0, 0.0))
        >>> c = uniform_currents(6, 4, 0.01, 0.0)
        >>> schedule = StretchSchedule([Stretch(2, v=c["_v"], u=c["_u"], wind=wind_xy(0.0, 0.0))])
        >>> for k in range(3):
        ...     schedule.before_step(sim, k); sim.step()
        >>> float(sim.v[0, 0])
        0.01
    """

    def __init__(self, stretches: Sequence[Stretch] | None) -> None:
        # A lazy list (one with `start_steps`) makes each stretch only when the run reaches it.
        starts = getattr(stretches, "start_steps", None)
        self.stretches: Sequence[Stretch] = stretches or ()
        if starts is not None:
            self.by_step = {int(start): k for k, start in enumerate(starts)}
        else:
            self.by_step = {s.start_step: k for k, s in enumerate(self.stretches)}
        self.pending: Stretch | None = None

    def before_step(self, sim: marlume.marlume, step: int) -> None:
        """Apply the stretch due before step `step` (0-based) once a particle is alive;
        each stretch is due once, so calling this twice for one step changes nothing."""
        due = self.by_step.pop(step, None)
        if due is not None:
            self.pending = self.stretches[due]
        if self.pending is not None and sim.contamination_position.shape[1] > 0:
            apply_stretch(sim, self.pending)
            self.pending = None
