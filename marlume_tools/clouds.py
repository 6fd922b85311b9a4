"""Particle clouds as `spill.nc` keeps them: which frames keep one, and how they are stored.

- `CloudChoice`: the frames whose cloud is kept (every kept frame, every
  N-th, or none), known before the run;
- `storage_error_cells(width, height)`: how far a float32 position in cells
  may be from the simulator's float64 one;
- `CloudPlace(georef)`: longitude and latitude of positions in cells,
  interpolated bilinearly between the cell centres' own coordinates through
  tables made once per map, so a block of a million positions costs a few
  array lookups and no projection call; `error_m` bounds its distance from
  the exact inverse projection, measured from the map's own centres.

Example:
    >>> import numpy as np
    >>> from marlume_tools.io import georef_of_axes
    >>> place = CloudPlace(georef_of_axes([40.1, 40.0], [14.0, 14.1], 2, 2))
    >>> lon, lat = place.lonlat(np.array([1.0], np.float32), np.array([0.5], np.float32))
    >>> round(float(lat[0]), 5), round(float(lon[0]), 5)
    (40.05, 14.0)
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import TYPE_CHECKING, Optional, Union

import numpy as np
import numpy.typing as npt

from marlume_tools.aliases import FloatArray

if TYPE_CHECKING:
    from marlume_tools.geo import Georef

F32 = npt.NDArray[np.float32]
METRES_PER_DEGREE = 111_700.0
"""At least the metres of a degree of latitude anywhere (111.69 km at the poles), and of longitude at the equator."""


@dataclass(frozen=True)
class CloudChoice:
    """Which kept frames keep their particle cloud: every `nth` kept frame (0: none) and always the last.

    A run keeps a frame every `every` steps and at its last step `steps`;
    with ``nth=1`` every kept frame has its cloud (the default), with
    ``nth=6`` frames 0, 6 x `every`, 12 x `every`, ... and the last do.

    Example:
        >>> choice = CloudChoice(nth=3, every=5, steps=32)
        >>> [s for s in (0, 5, 10, 15, 20, 25, 30, 32) if choice.keeps(s)]
        [0, 15, 30, 32]
        >>> CloudChoice.parse("none").nth, CloudChoice.parse("every").nth, CloudChoice.parse("4").nth
        (0, 1, 4)
    """

    nth: int = 1
    every: int = 1
    steps: Optional[int] = None

    @staticmethod
    def parse(text: Union[str, int]) -> CloudChoice:
        """A choice from ``every``, ``none`` or a whole number N >= 1 (every N-th kept frame)."""
        if isinstance(text, str) and text.strip().lower() in ("every", "all"):
            return CloudChoice(1)
        if isinstance(text, str) and text.strip().lower() == "none":
            return CloudChoice(0)
        try:
            nth = int(text)
        except (TypeError, ValueError):
            raise ValueError(f"the clouds to keep are 'every', 'none' or a whole number N >= 1, not {text!r}") from None
        if nth < 1 or isinstance(text, bool):
            raise ValueError(f"the clouds to keep are 'every', 'none' or a whole number N >= 1, not {text!r}")
        return CloudChoice(nth)

    @property
    def none(self) -> bool:
        """Whether no cloud is kept at all."""
        return self.nth == 0

    def keeps(self, step: int) -> bool:
        """Whether the frame kept at `step` keeps its cloud."""
        if self.nth == 0:
            return False
        return step == self.steps or step % (self.every * self.nth) == 0

    def describe(self) -> str:
        """The choice in words, for the file's attributes."""
        if self.nth == 0:
            return "none"
        if self.nth == 1:
            return "every kept frame"
        return f"every {self.nth}-th kept frame (every {self.nth * self.every} steps) and the last"


def _half_ulp32(value: float) -> float:
    return float(np.spacing(np.float32(abs(value)))) / 2


def storage_error_cells(width: int, height: int) -> float:
    """How far a position in cells, stored as float32, may be from the float64 one (half a float32 step
    at the map's far edge).

    Example:
        >>> storage_error_cells(224, 189) < 1e-5
        True
    """
    return _half_ulp32(float(max(width, height, 1)))


class CloudPlace:
    """Longitude and latitude of positions in cells, without a projection call per position.

    Between the four cell centres around a position the georeference's own
    lon/lat (exact, from the projection) are interpolated bilinearly (and
    extended linearly over the outer half cells); the tables of each patch
    between four centres are made once. For a map in degree cells that is
    exact. For a local projection the error is that of bilinear
    interpolation of a smooth field: `interpolation_m` bounds it by twice
    the largest second difference of the centres' lat/lon along x and y
    (times 3/8, the worst share of a half-cell extension), in metres;
    `error_m` adds the float32 rounding of the stored lon/lat and of the
    positions they come from.
    """

    def __init__(self, georef: Georef, cell_m: Optional[float] = None) -> None:
        lon, lat = (np.asarray(grid, np.float64) for grid in (georef.lon, georef.lat))
        self.width, self.height = int(lon.shape[0]), int(lon.shape[1])
        # One row of eight per patch (lon's four terms, then lat's), the values taken from a
        # reference so that float32 holds them to millimetres: one cache line's half per lookup.
        self._reference = (float(np.mean(lon)), float(np.mean(lat)))
        terms = _patch_terms(lon - self._reference[0]) + _patch_terms(lat - self._reference[1])
        self._table = np.ascontiguousarray(np.stack(terms, axis=1), dtype=np.float32)
        self._rows = max(self.height - 1, 1)
        metres_lon = METRES_PER_DEGREE * math.cos(math.radians(min(float(np.abs(lat).min()), 90.0)))
        self.interpolation_m = 2 * 0.375 * (_curvature(lat) * METRES_PER_DEGREE + _curvature(lon) * metres_lon)
        # The stored value's rounding, and the float32 sums of the terms (four roundings of values within
        # the map's own span of the reference, and of the positions' offsets within their patch).
        span = float(np.abs(self._table).max()) + 1.0
        rounding_m = ((_half_ulp32(float(np.abs(lat).max()) + 1.0) + 8 * _half_ulp32(span)) * METRES_PER_DEGREE
                      + (_half_ulp32(float(np.abs(lon).max()) + 1.0) + 8 * _half_ulp32(span)) * metres_lon)
        step_m = cell_m if cell_m is not None else _cell_metres(lat, lon, metres_lon)
        self.positions_m = storage_error_cells(self.width, self.height) * step_m * math.sqrt(2)
        self.error_m = self.interpolation_m + rounding_m + self.positions_m

    def lonlat(self, x: F32, y: F32, out: Optional[tuple[F32, F32]] = None) -> tuple[F32, F32]:
        """Longitudes and latitudes (float32) of positions `x`, `y` in cells (float32), into `out` if given."""
        x, y = np.asarray(x, np.float32).ravel(), np.asarray(y, np.float32).ravel()
        lon, lat = out if out is not None else (np.empty(x.size, np.float32), np.empty(x.size, np.float32))
        # In slices whose temporaries stay in the core's own cache: the simulator, stepping on
        # another core meanwhile, keeps the shared cache.
        for start in range(0, x.size, _SLICE):
            end = min(start + _SLICE, x.size)
            self._lonlat_slice(x[start:end], y[start:end], lon[start:end], lat[start:end])
        return lon, lat

    def _lonlat_slice(self, x: F32, y: F32, lon_out: F32, lat_out: F32) -> None:
        u = x - np.float32(0.5)
        v = y - np.float32(0.5)
        # Truncation is the floor wherever it matters: below 0 the first patch is taken anyway.
        k = u.astype(np.int32)
        np.clip(k, 0, max(self.width - 2, 0), out=k)
        j = v.astype(np.int32)
        np.clip(j, 0, max(self.height - 2, 0), out=j)
        u -= k
        v -= j
        k *= self._rows
        k += j
        terms = np.take(self._table, k, axis=0)
        uv = u * v
        for out, first, reference in ((lon_out, 0, self._reference[0]), (lat_out, 4, self._reference[1])):
            value = terms[:, first + 1] * u
            value += terms[:, first]
            value += terms[:, first + 2] * v
            value += terms[:, first + 3] * uv
            out[...] = value.astype(np.float64) + reference


_SLICE = 1 << 14


def _patch_terms(grid: FloatArray) -> list[FloatArray]:
    """Per patch between four centres: value, change along x, change along y, and the twist."""
    if grid.shape[0] == 1:
        grid = np.concatenate([grid, grid], axis=0)
    if grid.shape[1] == 1:
        grid = np.concatenate([grid, grid], axis=1)
    a, b, c, d = grid[:-1, :-1], grid[1:, :-1], grid[:-1, 1:], grid[1:, 1:]
    return [a.ravel(), (b - a).ravel(), (c - a).ravel(), (a - b - c + d).ravel()]


def _curvature(grid: FloatArray) -> float:
    """The largest second difference of a grid along either axis (0 where an axis has fewer than 3 centres)."""
    worst = 0.0
    for axis in (0, 1):
        if grid.shape[axis] >= 3:
            worst += float(np.abs(np.diff(grid, n=2, axis=axis)).max())
    return worst


def _cell_metres(lat: FloatArray, lon: FloatArray, metres_lon: float) -> float:
    """The longest side of a cell in metres, from the centres' spacing (for maps without a cell size)."""
    along_x = float(np.abs(np.diff(lat, axis=0)).max()) * METRES_PER_DEGREE if lat.shape[0] > 1 else 0.0
    along_y = float(np.abs(np.diff(lon, axis=1)).max()) * metres_lon if lon.shape[1] > 1 else 0.0
    return max(along_x, along_y)
