"""Releases over an area: a GeoJSON Polygon or MultiPolygon in lon/lat (as slick outlines are delivered),
turned into the map's water cells it covers and particles spread over them.

Example:
    >>> import numpy as np
    >>> spread_over(np.array([[2, 3], [5, 5]], np.int32), 3).round(3).tolist()
    [[2.5, 3.5, 2.255], [5.5, 5.5, 5.07]]
"""

from __future__ import annotations

import json
import math
import os
from typing import Any

import numpy as np
import numpy.typing as npt

from marlume_tools.aliases import FloatArray, PathLike


class AreaError(ValueError):
    """A release area that cannot be used; the message says why in one line."""


def read_area(path: PathLike) -> Any:
    """The (Multi)Polygon of a GeoJSON file: a geometry, a Feature or a FeatureCollection of polygons, in lon/lat.

    Example:
        >>> import tempfile
        >>> name = os.path.join(tempfile.mkdtemp(), "slick.geojson")
        >>> _ = open(name, "w").write('{"type": "Polygon", "coordinates": [[[10, 59], [11, 59], [11, 60], [10, 59]]]}')
        >>> read_area(name).geom_type, round(read_area(name).area, 2)
        ('Polygon', 0.5)
    """
    from shapely.geometry import shape
    from shapely.ops import unary_union

    name = os.fspath(path)
    try:
        with open(name, encoding="utf-8") as handle:
            document = json.load(handle)
    except OSError as error:
        raise AreaError(f"cannot read the release area {name!r} ({error.strerror or error})") from None
    except (ValueError, UnicodeDecodeError) as error:
        raise AreaError(f"the release area {name!r} is not GeoJSON ({str(error).splitlines()[0]})") from None
    kind = document.get("type") if isinstance(document, dict) else None
    if kind == "FeatureCollection":
        geometries = [f.get("geometry") for f in document.get("features") or [] if isinstance(f, dict)]
    elif kind == "Feature":
        geometries = [document.get("geometry")]
    else:
        geometries = [document]
    shapes = []
    for geometry in geometries:
        if not isinstance(geometry, dict) or geometry.get("type") not in ("Polygon", "MultiPolygon"):
            found = geometry.get("type") if isinstance(geometry, dict) else type(geometry).__name__
            raise AreaError(f"the release area {name!r} must be a Polygon or MultiPolygon in lon/lat, found {found}")
        try:
            shapes.append(shape(geometry))
        except (ValueError, TypeError, AttributeError, IndexError) as error:
            raise AreaError(f"the release area {name!r} has a malformed polygon ({error})") from None
    if not shapes:
        raise AreaError(f"the release area {name!r} holds no polygon")
    area = unary_union(shapes)
    if area.is_empty or not math.isfinite(area.area) or area.area <= 0:
        raise AreaError(f"the release area {name!r} is empty")
    return area


def area_cells(georef: Any, cells: npt.ArrayLike, path: PathLike) -> npt.NDArray[np.int32]:
    """The water cells (2 x n, row 0 x, row 1 y) whose centres the GeoJSON area covers.

    An area smaller than a cell gives the cell under its centre. An area
    over no water cell of the map is refused.

    Example:
        >>> import tempfile
        >>> from marlume_tools.geo import projected_grid
        >>> g = projected_grid(59.4, 10.4, 59.95, 10.85, 5000.0)
        >>> name = os.path.join(tempfile.mkdtemp(), "slick.geojson")
        >>> ring = [[10.5, 59.6], [10.7, 59.6], [10.7, 59.75], [10.5, 59.75], [10.5, 59.6]]
        >>> _ = open(name, "w").write(json.dumps({"type": "Polygon", "coordinates": [ring]}))
        >>> area_cells(g, np.ones(g.shape, np.int32), name).shape[0]
        2
    """
    import shapely

    from marlume_tools.geo import positions_of

    area = read_area(path)
    grid = np.asarray(cells)
    inside = np.asarray(shapely.contains_xy(area, np.asarray(georef.lon), np.asarray(georef.lat)))
    chosen = inside & (grid == 1)
    if not chosen.any():
        point = area.representative_point()
        x, y = positions_of(georef, point.x, point.y)
        px, py = int(math.floor(float(x))), int(math.floor(float(y)))
        if 0 <= px < grid.shape[0] and 0 <= py < grid.shape[1] and grid[px, py] == 1 and not inside.any():
            chosen[px, py] = True
        else:
            where = "on land" if inside.any() or (0 <= px < grid.shape[0] and 0 <= py < grid.shape[1]) \
                else "outside the map"
            raise AreaError(f"the release area {os.fspath(path)!r} covers no water cell of the map (it lies {where})")
    return np.asarray(np.nonzero(chosen), np.int32).reshape(2, -1)


def spread_over(area: npt.NDArray[np.int32], particles: int) -> FloatArray:
    """`particles` positions (2 x n) spread evenly over the cells of `area`, each inside its cell.

    Cell k gets particles k, k + n, k + 2n, ...; the j-th of a cell lies on a
    low-discrepancy (golden-ratio) pattern inside it, so the positions are
    the same for the same area and count.

    Example: see the module.
    """
    cells = area.shape[1]
    index = np.arange(int(particles))
    cell = index % cells
    rank = (index // cells).astype(np.float64)
    # Rank 0 sits at the cell's centre; later ranks fill the cell on the plastic number's pattern.
    fx = np.where(rank == 0, 0.5, np.mod(0.5 + rank * 0.7548776662466927, 1.0))
    fy = np.where(rank == 0, 0.5, np.mod(0.5 + rank * 0.5698402909980532, 1.0))
    fx, fy = np.clip(fx, 1e-6, 1 - 1e-6), np.clip(fy, 1e-6, 1 - 1e-6)
    return np.asfortranarray(np.vstack([area[0, cell] + fx, area[1, cell] + fy]).astype(np.float64))
