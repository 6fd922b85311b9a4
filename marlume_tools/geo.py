"""Where a map lies on the Earth: the cell centres' latitude and longitude and,
for a map made in a local projection, the projection itself.

A map's georeference travels with it from the map file to every output, so
that pictures get lat/lon axes and netCDF files get CF coordinates.

Example:
    >>> import numpy as np
    >>> lat = np.array([[40.1, 40.1], [40.0, 40.0]]); lon = np.array([[14.0, 14.1], [14.0, 14.1]])
    >>> Georef(lat=lat, lon=lon).shape
    (2, 2)
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Optional

import numpy as np
import numpy.typing as npt

FloatArray = npt.NDArray[np.float64]


@dataclass(frozen=True)
class Georef:
    """The georeference of a map, every array in map orientation (`width` x `height`, element [x, y]).

    `lat` and `lon` are the cell centres in degrees. For a map in a local
    projection, `crs_wkt` is the projection (WKT), `grid_mapping` its CF
    grid-mapping attributes, `x_m` (along the map's x, `width` values) and
    `y_m` (along y, `height` values) the projected coordinates of the cell
    centres in metres, and `cell_m` the side of a cell in metres. A map in
    plain degree cells has no projection: those stay None.
    """

    lat: FloatArray
    lon: FloatArray
    crs_wkt: Optional[str] = None
    grid_mapping: dict[str, Any] = field(default_factory=dict)
    x_m: Optional[FloatArray] = None
    y_m: Optional[FloatArray] = None
    cell_m: Optional[float] = None

    @property
    def shape(self) -> tuple[int, int]:
        """The map's (`width`, `height`)."""
        return (int(self.lat.shape[0]), int(self.lat.shape[1]))

    @property
    def projected(self) -> bool:
        """Whether cells are square in metres in a local projection."""
        return self.crs_wkt is not None
