"""New currents for a simulator between steps.

The simulator's `u` and `v` are read-only views of its own storage, and the
drift of a step is worked out from them once and kept until they change
through a reset or through `set_currents` here. Memory written past those
two (for instance through numpy's array interface, around the read-only
flag) is not seen by the drift: a release build keeps stepping with the old
currents. Change currents only with `set_currents`.

Example:
    >>> import numpy as np, marlume
    >>> from marlume_tools.currents import set_currents
    >>> sim = marlume.marlume(np.ones((4, 3), np.int32), _random_seed=1)
    >>> sim.reset(1)
    >>> set_currents(sim, v=np.full((3, 4), 0.2), u=np.zeros((3, 4)))
    >>> float(sim.v[0, 0])
    0.2
"""

from __future__ import annotations

import marlume
import numpy.typing as npt

from marlume_tools import _batch


def set_currents(sim: marlume.marlume, v: npt.ArrayLike, u: npt.ArrayLike) -> None:
    """Gives a reset simulator new currents, each height x width (grid
    orientation, as `sim.u` and `sim.v`); the next step drifts with them.

    Example:
        >>> import numpy as np, marlume
        >>> sim = marlume.marlume(np.ones((5, 2), np.int32), _random_seed=3)
        >>> sim.reset(3)
        >>> set_currents(sim, np.ones((2, 5)), np.ones((2, 5)))
        >>> float(sim.u.sum())
        10.0
    """
    _batch.set_currents(sim, v, u)
