"""Currents and wind in map orientation, turned into what `reset` takes.

The simulator keeps its current as two grids in grid orientation (`height`
rows x `width` columns, element (y, x)): `_v`, the component along x, and
`_u`, the component along y; and its wind as (along x, along y). Users think
of a field over the map instead: an array shaped like the map (`width` x
`height`, element [x, y]), with components along x (down the map) and along
y (across it), or east and north for a map made from a latitude/longitude
box (x runs north to south, y west to east: east is +y, north is -x). These
helpers do the transposing and swapping, so nobody does it by hand:

    sim.reset(**currents_xy(along_x, along_y), _wind_speed=wind_east_north(3.0, 1.0))

Example:
    >>> import numpy as np
    >>> along_x = np.zeros((4, 3)); along_x[2, 1] = 0.5        # cell x=2, y=1 flows down the map
    >>> arguments = currents_xy(along_x, np.zeros((4, 3)))
    >>> arguments["_v"].shape, float(arguments["_v"][1, 2])       # grid orientation: element (y, x)
    ((3, 4), 0.5)
"""

from __future__ import annotations

from typing import TypedDict

import numpy as np
import numpy.typing as npt

import marlume
from marlume_tools.aliases import FloatArray


class ResetCurrents(TypedDict):
    """The current arguments of `reset`, ready to unpack: ``sim.reset(**currents)``."""

    _v: FloatArray
    _u: FloatArray


def _field(values: npt.ArrayLike, name: str) -> FloatArray:
    array = np.asarray(values, dtype=np.float64)
    if array.ndim != 2:
        raise ValueError(f"{name} must be a two-dimensional field shaped like the map (width x height), "
                         f"got shape {array.shape}")
    if not np.isfinite(array).all():
        raise ValueError(f"{name} holds values that are not finite")
    return array


def currents_xy(along_x: npt.ArrayLike, along_y: npt.ArrayLike) -> ResetCurrents:
    """`reset` arguments from current components along x and along y, each `width` x `height`.

    Example:
        >>> c = currents_xy(np.full((5, 2), 1.0), np.full((5, 2), -2.0))
        >>> c["_v"].shape, float(c["_u"][0, 0])
        ((2, 5), -2.0)
    """
    x_part = _field(along_x, "the current along x")
    y_part = _field(along_y, "the current along y")
    if x_part.shape != y_part.shape:
        raise ValueError(f"the two current components differ in shape: {x_part.shape} and {y_part.shape}")
    return {"_v": np.asfortranarray(x_part.T), "_u": np.asfortranarray(y_part.T)}


def currents_east_north(east: npt.ArrayLike, north: npt.ArrayLike) -> ResetCurrents:
    """`reset` arguments from eastward and northward currents on a north-up map, each `width` x `height`.

    On such a map (rows north to south, columns west to east, as
    `maps.from_bbox` makes) east is along +y and north along -x.

    Example:
        >>> c = currents_east_north(np.full((3, 4), 0.2), np.full((3, 4), 0.5))
        >>> float(c["_v"][0, 0]), float(c["_u"][0, 0])
        (-0.5, 0.2)
    """
    east_part = _field(east, "the eastward current")
    north_part = _field(north, "the northward current")
    return currents_xy(-north_part, east_part)


def uniform_currents(width: int, height: int, along_x: float, along_y: float) -> ResetCurrents:
    """`reset` arguments for the same current in every cell.

    Example:
        >>> uniform_currents(6, 4, 0.1, 0.0)["_v"].shape
        (4, 6)
    """
    return currents_xy(np.full((width, height), float(along_x)), np.full((width, height), float(along_y)))


def currents_of(sim: marlume.marlume) -> tuple[FloatArray, FloatArray]:
    """The simulator's current as (along x, along y), each `width` x `height` (map orientation).

    The inverse of `currents_xy`: ``currents_xy(*currents_of(sim))`` gives back
    the simulator's `v` and `u`.

    Example:
        >>> sim = marlume.marlume(np.ones((6, 4), np.int32), _random_seed=1)
        >>> sim.reset(**uniform_currents(6, 4, 0.3, -0.1))
        >>> along_x, along_y = currents_of(sim)
        >>> along_x.shape, float(along_y[5, 3])
        ((6, 4), -0.1)
    """
    return np.array(sim.v, dtype=np.float64).T.copy(), np.array(sim.u, dtype=np.float64).T.copy()


def wind_xy(along_x: float, along_y: float) -> FloatArray:
    """The `_wind_speed` argument from wind components along x and along y.

    Example:
        >>> wind_xy(1.0, -0.5).tolist()
        [1.0, -0.5]
    """
    return np.array([float(along_x), float(along_y)], dtype=np.float64)


def wind_east_north(east: float, north: float) -> FloatArray:
    """The `_wind_speed` argument from an eastward and a northward wind on a north-up map.

    Example:
        >>> wind_east_north(0.3, 1.0).tolist()     # a wind towards the north-east moves up (-x) and right (+y)
        [-1.0, 0.3]
    """
    return wind_xy(-float(north), float(east))
