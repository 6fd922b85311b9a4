"""Where a map lies on the Earth: the cell centres' latitude and longitude and,
for a map made in a local projection, the projection itself.

A map's georeference travels with it from the map file to every output, so
that pictures get lat/lon axes and netCDF files get CF coordinates.

- `box_map(S, W, N, E, parse_cell("500m"))`: a box cut into squares of a
  transverse Mercator projection centred on it (`projected_grid`), or into
  degree cells (`degree_grid`), with its land mask;
- `write_map_file` / `read_map_file`: the map netCDF file (``mask(x, y)``,
  ``lat``/``lon(x, y)``, the CF grid mapping, the cell size);
- `positions_of` / `lonlat_of`: continuous map positions (a cell (i, j)
  spans [i, i + 1) x [j, j + 1)) to and from longitude and latitude;
- `ground_to_cells`: per cell, the map displacement of a metre east and of
  a metre north on the ground (what turns m/s into cells per second).

Example:
    >>> import numpy as np
    >>> lat = np.array([[40.1, 40.1], [40.0, 40.0]]); lon = np.array([[14.0, 14.1], [14.0, 14.1]])
    >>> Georef(lat=lat, lon=lon).shape
    (2, 2)
"""

from __future__ import annotations

import functools
import math
import os
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Optional

import numpy as np
import numpy.typing as npt

from marlume_tools.aliases import FloatArray, IntArray, PathLike
from marlume_tools.map_checks import DEFAULT_MASK, MapError, check_box, check_size, from_array, land_at, open_regular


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


# ----------------------------------------------------------------------------
# Boxes cut into square cells in a local projection

GEO_MAX_CELLS = 100_000_000
"""The most cells a box map may have (the issue's bound: more would not fit the simulator's arrays)."""
MAX_SCALE_ERROR = 0.01
"""How far a cell's ground size may stray from its nominal size anywhere on one local projection."""
EARTH_RADIUS_M = 6_371_008.8


class GeoError(ValueError):
    """A box, a cell size or a map file that cannot be used; the message says why in one line."""


@dataclass(frozen=True)
class CellSize:
    """A cell size: `value` metres (``unit == "m"``) or degrees (``unit == "deg"``).

    Example:
        >>> parse_cell("500m"), parse_cell("0.005deg").unit, parse_cell("0.01").unit
        (CellSize(value=500.0, unit='m'), 'deg', 'deg')
    """

    value: float
    unit: str


def parse_cell(text: str | float) -> CellSize:
    """A cell size from ``500m``, ``1.5km``, ``0.005deg`` or a plain number of degrees.

    Example:
        >>> parse_cell("2km").value
        2000.0
    """
    if isinstance(text, (int, float)):
        value, unit = float(text), "deg"
    else:
        import re

        found = re.fullmatch(r"\s*([0-9]*\.?[0-9]+(?:[eE][-+]?[0-9]+)?)\s*(m|km|deg|°)?\s*", text)
        if found is None:
            raise GeoError(f"cannot read the cell size {text!r}: give metres (500m, 1.5km) or degrees (0.005deg)")
        value = float(found.group(1))
        suffix = found.group(2) or "deg"
        unit = "deg" if suffix in ("deg", "°") else "m"
        value *= 1000.0 if suffix == "km" else 1.0
    if not (math.isfinite(value) and value > 0):
        raise GeoError(f"the cell size must be positive, got {text!r}")
    return CellSize(value, unit)


def local_crs(south: float, west: float, north: float, east: float) -> Any:
    """The transverse Mercator projection centred on a box (scale 1 on its central meridian).

    It is conformal, so a cell square in projected metres is square on the
    ground; its scale grows with the distance from the central meridian,
    which bounds the width of a box (see `check_box_fits`).

    Example:
        >>> local_crs(59.4, 10.4, 59.95, 10.85).to_cf()["grid_mapping_name"]
        'transverse_mercator'
    """
    from pyproj import CRS

    lat_0, lon_0 = 0.5 * (south + north), 0.5 * (west + east)
    return CRS.from_proj4(f"+proj=tmerc +lat_0={lat_0!r} +lon_0={lon_0!r} +k=1 +x_0=0 +y_0=0 "
                          "+ellps=WGS84 +units=m +no_defs")


def _box_outline(south: float, west: float, north: float, east: float, points: int = 65) -> tuple[FloatArray, FloatArray]:
    t = np.linspace(0.0, 1.0, points)
    lat = np.concatenate([np.full(points, north), south + (north - south) * t[::-1], np.full(points, south),
                          south + (north - south) * t])
    lon = np.concatenate([west + (east - west) * t, np.full(points, east), west + (east - west) * t[::-1],
                          np.full(points, west)])
    return np.asarray(lat, np.float64), np.asarray(lon, np.float64)


def check_box_fits(south: float, west: float, north: float, east: float) -> None:
    """Refuse a box too large for one local projection, saying how large it is.

    Example:
        >>> check_box_fits(59.4, 10.4, 59.95, 10.85)
        >>> check_box_fits(0.0, -40.0, 10.0, 40.0)
        Traceback (most recent call last):
        ...
        marlume_tools.geo.GeoError: the box is 8906 km across east-west; one local projection keeps cells within 1 % of their size up to about 1800 km across: split it into 5 boxes or more
    """
    from pyproj import Geod, Proj

    if north - south > 60.0:
        raise GeoError(f"the box spans {north - south:g} degrees of latitude; one local projection covers at most "
                       "60: split it into boxes")
    lat, lon = _box_outline(south, west, north, east)
    factors = Proj(local_crs(south, west, north, east)).get_factors(lon, lat)
    worst = float(np.nanmax(np.abs(np.asarray(factors.parallel_scale) - 1.0)))
    if not np.isfinite(worst) or worst > MAX_SCALE_ERROR:
        geod = Geod(ellps="WGS84")
        widest = min(abs(south), abs(north)) * (1.0 if south > 0 else -1.0) if south * north > 0 else 0.0
        across = geod.line_length([west, 0.5 * (west + east), east], [widest] * 3) / 1000.0
        limit = 2.0 * EARTH_RADIUS_M * math.sqrt(2.0 * MAX_SCALE_ERROR) / 1000.0
        pieces = max(2, math.ceil(across / limit))
        raise GeoError(f"the box is {across:.0f} km across east-west; one local projection keeps cells within "
                       f"{MAX_SCALE_ERROR:.0%} of their size up to about {round(limit, -2):.0f} km across: split it "
                       f"into {pieces} boxes or more".replace("1%", "1 %"))


def projected_grid(south: float, west: float, north: float, east: float, cell_m: float) -> Georef:
    """The cell centres of a box cut into `cell_m`-metre squares of its local projection.

    The grid covers the box's outline in the projection, from its north-west
    corner: x runs from north to south (grid north), y from west to east.

    Example:
        >>> g = projected_grid(59.4, 10.4, 59.95, 10.85, 500.0)
        >>> g.shape, g.cell_m, bool(g.lat[0, 0] > g.lat[-1, 0])
        ((123, 52), 500.0, True)
    """
    from pyproj import Transformer

    check_box(south, west, north, east, GeoError)
    check_box_fits(south, west, north, east)
    crs = local_crs(south, west, north, east)
    forward = Transformer.from_crs("EPSG:4326", crs, always_xy=True)
    lat, lon = _box_outline(south, west, north, east)
    easting, northing = forward.transform(lon, lat)
    e0, e1 = float(np.min(easting)), float(np.max(easting))
    n0, n1 = float(np.min(northing)), float(np.max(northing))
    rows = max(1, math.ceil((n1 - n0) / cell_m - 1e-9))
    cols = max(1, math.ceil((e1 - e0) / cell_m - 1e-9))
    if rows * cols > GEO_MAX_CELLS:
        raise GeoError(f"a cell of {cell_m:g} m would make {rows} x {cols} = {rows * cols:.3g} cells, more than "
                       f"10^8: use a larger cell")
    x_m = n1 - (np.arange(rows) + 0.5) * cell_m          # northing of each row's centres
    y_m = e0 + (np.arange(cols) + 0.5) * cell_m          # easting of each column's centres
    grid_e, grid_n = np.meshgrid(y_m, x_m)                # rows x cols = width x height
    lon2, lat2 = Transformer.from_crs(crs, "EPSG:4326", always_xy=True).transform(grid_e, grid_n)
    return Georef(lat=np.asarray(lat2, np.float64), lon=np.asarray(lon2, np.float64), crs_wkt=crs.to_wkt(),
                  grid_mapping=dict(crs.to_cf()), x_m=np.asarray(x_m, np.float64),
                  y_m=np.asarray(y_m, np.float64), cell_m=float(cell_m))


def degree_grid(south: float, west: float, north: float, east: float, cell_deg: float) -> Georef:
    """The cell centres of a box cut into `cell_deg`-degree cells (not square on the ground).

    Example:
        >>> degree_grid(40.0, 14.0, 40.2, 14.3, 0.1).lat[:, 0].round(2).tolist()
        [40.15, 40.05]
    """
    check_box(south, west, north, east, GeoError)
    rows = max(1, math.ceil((north - south) / cell_deg - 1e-9))
    cols = max(1, math.ceil((east - west) / cell_deg - 1e-9))
    if rows * cols > GEO_MAX_CELLS:
        raise GeoError(f"a cell of {cell_deg:g} degrees would make {rows} x {cols} = {rows * cols:.3g} cells, "
                       "more than 10^8: use a larger cell")
    lat = north - (np.arange(rows) + 0.5) * cell_deg
    lon = west + (np.arange(cols) + 0.5) * cell_deg
    grid_lat, grid_lon = np.meshgrid(lat, lon, indexing="ij")
    return Georef(lat=np.asarray(grid_lat, np.float64), lon=np.asarray(grid_lon, np.float64))


# ----------------------------------------------------------------------------
# Positions: a particle at (x, y) lies in cell (trunc x, trunc y), whose centre is (i + 0.5, j + 0.5)


@functools.lru_cache(maxsize=16)
def _transformer(crs_wkt: str, to_map: bool) -> Any:
    # Building a transformer costs tens of milliseconds; a map's two are built once.
    from pyproj import CRS, Transformer

    crs = CRS.from_wkt(crs_wkt)
    return Transformer.from_crs("EPSG:4326", crs, always_xy=True) if to_map else \
        Transformer.from_crs(crs, "EPSG:4326", always_xy=True)


def _degree_steps(georef: Georef) -> tuple[float, float, float, float]:
    """(lat of row 0, lat step per x, lon of column 0, lon step per y) of a degree map."""
    lat0, lon0 = float(georef.lat[0, 0]), float(georef.lon[0, 0])
    dlat = float(georef.lat[1, 0] - lat0) if georef.shape[0] > 1 else -1.0
    dlon = float(georef.lon[0, 1] - lon0) if georef.shape[1] > 1 else 1.0
    return lat0, dlat, lon0, dlon


def positions_of(georef: Georef, lon: npt.ArrayLike, lat: npt.ArrayLike) -> tuple[FloatArray, FloatArray]:
    """Continuous map positions (x, y) of points given in degrees; a cell centre is at (i + 0.5, j + 0.5).

    Example:
        >>> g = projected_grid(59.4, 10.4, 59.95, 10.85, 500.0)
        >>> x, y = positions_of(g, g.lon[3, 7], g.lat[3, 7])
        >>> round(float(x), 6), round(float(y), 6)
        (3.5, 7.5)
    """
    lon_a, lat_a = np.asarray(lon, np.float64), np.asarray(lat, np.float64)
    if georef.projected:
        assert georef.crs_wkt is not None and georef.x_m is not None and georef.y_m is not None
        assert georef.cell_m is not None
        easting, northing = _transformer(georef.crs_wkt, True).transform(lon_a, lat_a)
        x = (float(georef.x_m[0]) - np.asarray(northing)) / georef.cell_m + 0.5
        y = (np.asarray(easting) - float(georef.y_m[0])) / georef.cell_m + 0.5
        return np.asarray(x, np.float64), np.asarray(y, np.float64)
    lat0, dlat, lon0, dlon = _degree_steps(georef)
    return np.asarray((lat_a - lat0) / dlat + 0.5, np.float64), np.asarray((lon_a - lon0) / dlon + 0.5, np.float64)


def lonlat_of(georef: Georef, x: npt.ArrayLike, y: npt.ArrayLike) -> tuple[FloatArray, FloatArray]:
    """Longitude and latitude of continuous map positions (x down, y across); the inverse of `positions_of`.

    Example:
        >>> g = projected_grid(59.4, 10.4, 59.95, 10.85, 500.0)
        >>> lon, lat = lonlat_of(g, 3.5, 7.5)
        >>> bool(abs(lon - g.lon[3, 7]) < 1e-9 and abs(lat - g.lat[3, 7]) < 1e-9)
        True
    """
    x_a, y_a = np.asarray(x, np.float64), np.asarray(y, np.float64)
    if georef.projected:
        assert georef.crs_wkt is not None and georef.x_m is not None and georef.y_m is not None
        assert georef.cell_m is not None
        northing = float(georef.x_m[0]) - (x_a - 0.5) * georef.cell_m
        easting = float(georef.y_m[0]) + (y_a - 0.5) * georef.cell_m
        lon, lat = _transformer(georef.crs_wkt, False).transform(easting, northing)
        return np.asarray(lon, np.float64), np.asarray(lat, np.float64)
    lat0, dlat, lon0, dlon = _degree_steps(georef)
    return np.asarray(lon0 + (y_a - 0.5) * dlon, np.float64), np.asarray(lat0 + (x_a - 0.5) * dlat, np.float64)


def ground_to_cells(georef: Georef, step_m: float = 10.0) -> tuple[FloatArray, FloatArray, FloatArray, FloatArray]:
    """Per cell, the map displacement (cells) of one metre east and one metre north on the ground.

    Returns (east -> x, east -> y, north -> x, north -> y), each `width` x
    `height`. Worked out by stepping `step_m` metres each way along the
    ellipsoid from each cell centre, so it holds the projection's scale and
    its turn of grid north against true north (a few tenths of a degree
    across a bay), and on a degree map the east-west stretch of its cells.

    Example:
        >>> g = projected_grid(59.4, 10.4, 59.95, 10.85, 500.0)
        >>> ex, ey, nx, ny = ground_to_cells(g)
        >>> round(float(ey[60, 26]) * 500, 4), round(float(nx[60, 26]) * 500, 4)   # east is +y, north is -x
        (1.0, -1.0)
    """
    from pyproj import Geod

    geod = Geod(ellps="WGS84")
    lon, lat = georef.lon, georef.lat
    parts = []
    for azimuth in (90.0, 0.0):
        ahead_lon, ahead_lat, _ = geod.fwd(lon, lat, np.full(lon.shape, azimuth), np.full(lon.shape, step_m / 2))
        back_lon, back_lat, _ = geod.fwd(lon, lat, np.full(lon.shape, azimuth + 180.0), np.full(lon.shape, step_m / 2))
        x1, y1 = positions_of(georef, ahead_lon, ahead_lat)
        x0, y0 = positions_of(georef, back_lon, back_lat)
        parts += [(x1 - x0) / step_m, (y1 - y0) / step_m]
    return parts[0], parts[1], parts[2], parts[3]


# ----------------------------------------------------------------------------
# The map file: a small netCDF holding the mask and its georeference

MAP_FILE_SUFFIXES = (".nc", ".nc4", ".netcdf")


def write_map_file(cells: npt.ArrayLike, georef: Georef, path: PathLike, *,
                   history: str = "", land_mask: str = "") -> Path:
    """Write a map with its georeference as netCDF: ``mask(x, y)``, ``lat``/``lon(x, y)``, the grid mapping.

    Example:
        >>> import tempfile
        >>> g = projected_grid(59.4, 10.4, 59.95, 10.85, 2000.0)
        >>> cells = np.ones(g.shape, np.int32)
        >>> path = write_map_file(cells, g, os.path.join(tempfile.mkdtemp(), "m.nc"))
        >>> back, georef = read_map_file(path)
        >>> back.shape == g.shape, georef.cell_m, georef.grid_mapping["grid_mapping_name"]
        (True, 2000.0, 'transverse_mercator')
    """
    import xarray as xr

    from marlume_tools.staging import atomic_path

    mask = np.asarray(cells, dtype=np.int32)
    if mask.shape != georef.shape:
        raise GeoError(f"the map is {mask.shape[0]} x {mask.shape[1]} cells but its georeference "
                       f"{georef.shape[0]} x {georef.shape[1]}")
    coordinates = "lat lon"
    mask_attrs: dict[str, Any] = {"long_name": "map cell value (1 = water, 0 = land)", "units": "1",
                                  "flag_values": np.array([0, 1], np.int32), "flag_meanings": "land water",
                                  "coordinates": coordinates}
    variables: dict[str, Any] = {
        "lat": (("x", "y"), georef.lat, {"standard_name": "latitude", "units": "degrees_north",
                                         "long_name": "latitude of the cell centres"}),
        "lon": (("x", "y"), georef.lon, {"standard_name": "longitude", "units": "degrees_east",
                                         "long_name": "longitude of the cell centres"}),
    }
    attrs: dict[str, Any] = {"Conventions": "CF-1.8", "title": "marlume map",
                             "comment": "x runs down the map (north to south), y across it (west to east); "
                                        "element [x, y] is cell (x, y) as the simulator reads it"}
    if georef.projected:
        assert georef.x_m is not None and georef.y_m is not None and georef.cell_m is not None
        mask_attrs["grid_mapping"] = "crs"
        variables["crs"] = ((), np.int32(0), {k: v for k, v in georef.grid_mapping.items()})
        variables["projection_y"] = (("x",), georef.x_m, {"standard_name": "projection_y_coordinate",
                                                          "units": "m", "long_name": "northing of the rows"})
        variables["projection_x"] = (("y",), georef.y_m, {"standard_name": "projection_x_coordinate",
                                                          "units": "m", "long_name": "easting of the columns"})
        mask_attrs["coordinates"] = "lat lon projection_y projection_x"
        attrs["cell_size_m"] = float(georef.cell_m)
    variables["mask"] = (("x", "y"), mask, mask_attrs)
    if history:
        attrs["history"] = history
    if land_mask:
        attrs["land_mask"] = land_mask
    dataset = xr.Dataset(variables, attrs=attrs)
    target = Path(path)
    with atomic_path(target) as temporary:
        packed = {name: {"zlib": True, "complevel": 6, "shuffle": True} for name in ("mask", "lat", "lon")}
        dataset.to_netcdf(temporary, engine="h5netcdf", encoding=packed)
    return target


def read_map_file(path: PathLike) -> tuple[IntArray, Georef]:
    """Read a map file written by `write_map_file`: the cells and the georeference.

    Example: see `write_map_file`.
    """
    import h5netcdf

    name = os.fspath(path)
    open_regular(name).close()  # a FIFO or a device is refused before the netCDF library waits on it
    try:
        # Read through h5netcdf alone: a run on a map file needs no xarray (nor pandas) imported.
        with h5netcdf.File(name, "r") as dataset:
            variables = dataset.variables
            missing = [v for v in ("mask", "lat", "lon") if v not in variables]
            if missing:
                raise GeoError(f"{name!r} is not a marlume map file: it has no {', '.join(missing)} "
                               f"(found: {', '.join(map(str, variables)) or 'nothing'})")
            if len(variables["mask"].dimensions) == 2:
                rows, columns = variables["mask"].shape
                check_size(int(rows), int(columns), what=f"the map {name!r}")
            cells = np.asarray(variables["mask"][...])
            lat = np.asarray(variables["lat"][...], np.float64)
            lon = np.asarray(variables["lon"][...], np.float64)
            if tuple(variables["mask"].dimensions) != ("x", "y") or lat.shape != cells.shape \
                    or lon.shape != cells.shape:
                raise GeoError(f"{name!r}: mask, lat and lon must all be (x, y) arrays of the same shape")
            if "crs" in variables and "cell_size_m" in dataset.attrs:
                gm = {k: _plain(v) for k, v in variables["crs"].attrs.items()}
                if not isinstance(gm.get("crs_wkt"), str) or not gm["crs_wkt"].strip():
                    raise GeoError(f"{name!r}: the crs variable has no crs_wkt, so the map's projection is unknown")
                georef = Georef(lat=lat, lon=lon, crs_wkt=str(gm.get("crs_wkt")), grid_mapping=gm,
                                x_m=np.asarray(variables["projection_y"][...], np.float64),
                                y_m=np.asarray(variables["projection_x"][...], np.float64),
                                cell_m=_cell_size(name, dataset.attrs["cell_size_m"]))
            else:
                georef = Georef(lat=lat, lon=lon)
    except (OSError, ValueError, KeyError, TypeError) as error:
        if isinstance(error, GeoError):
            raise
        raise GeoError(f"cannot read {name!r} as a map file ({error})") from None
    if not (np.isfinite(lat).all() and np.isfinite(lon).all()):
        raise GeoError(f"{name!r}: lat and lon must be finite")
    if georef.projected:
        check_spacing(name, georef)
    return cells, georef


MOST_GEOREF_ERROR = 0.25
"""How far (a share of a cell) a map file's lat/lon may lie from where its projection puts the cell centres."""


def _cell_size(name: str, value: Any) -> float:
    try:
        size = float(np.asarray(value).ravel()[0])
    except (TypeError, ValueError, IndexError):
        size = math.nan
    if not (math.isfinite(size) and size > 0):
        raise GeoError(f"{name!r}: cell_size_m must be a positive number of metres, got {value!r}")
    return size


def check_spacing(name: str, georef: Georef) -> None:
    """Refuse a projected map whose projection coordinates are not `cell_m` apart, or do not match its cells.

    Example:
        >>> check_spacing("fjord.nc", projected_grid(59.4, 10.4, 59.95, 10.85, 5000.0))
    """
    assert georef.cell_m is not None
    cell = georef.cell_m
    if georef.x_m is None or georef.y_m is None or georef.x_m.shape != (georef.shape[0],) \
            or georef.y_m.shape != (georef.shape[1],):
        raise GeoError(f"{name!r}: the projection coordinates do not match the map's {georef.shape[0]} x "
                       f"{georef.shape[1]} cells")
    for axis, values in (("projection_y", georef.x_m), ("projection_x", georef.y_m)):
        steps = np.abs(np.diff(values))
        if steps.size and not np.allclose(steps, cell, rtol=1e-6, atol=1e-6 * cell):
            raise GeoError(f"{name!r}: cell_size_m is {cell:g} but the {axis} coordinates are {float(np.median(steps)):g} m "
                           "apart; the file contradicts itself")


def check_georeference(name: str, georef: Georef) -> None:
    """Refuse a projected map whose georeference contradicts itself: projection coordinates not `cell_m`
    apart, or lat/lon further than `MOST_GEOREF_ERROR` of a cell from where the projection puts them.

    Reading a map file checks only the spacing (no projection library needed for a run in cells); a run in
    physical units, which works through the projection, checks the whole georeference first.

    Example:
        >>> check_georeference("fjord.nc", projected_grid(59.4, 10.4, 59.95, 10.85, 5000.0))
    """
    check_spacing(name, georef)
    assert georef.cell_m is not None and georef.crs_wkt is not None and georef.x_m is not None \
        and georef.y_m is not None
    cell = georef.cell_m
    try:
        lon, lat = _transformer(georef.crs_wkt, False).transform(*np.meshgrid(georef.y_m, georef.x_m))
    except Exception as error:  # pyproj raises its own CRSError and ProjError
        raise GeoError(f"{name!r}: cannot use the map's projection ({str(error).splitlines()[0]})") from None
    north_m = (np.asarray(lat) - georef.lat) * 111_195.0
    east_m = ((np.asarray(lon) - georef.lon + 180.0) % 360.0 - 180.0) * 111_195.0 * np.cos(np.radians(georef.lat))
    worst = float(np.max(np.hypot(north_m, east_m))) if north_m.size else 0.0
    if not worst <= MOST_GEOREF_ERROR * cell:
        raise GeoError(f"{name!r}: the lat/lon of the cells lie up to {worst:.0f} m from where the projection puts "
                       f"them (more than {MOST_GEOREF_ERROR:g} of a {cell:g} m cell); the file contradicts itself")


def _plain(value: Any) -> Any:
    return value.item() if isinstance(value, np.generic) else value


def box_map(south: float, west: float, north: float, east: float, cell: CellSize, *,
            mask: str = DEFAULT_MASK) -> tuple[IntArray, Georef]:
    """A map of a box and its georeference: water (1) where the cell centre is not land (0).

    Example:
        >>> cells, g = box_map(59.4, 10.4, 59.95, 10.85, parse_cell("2km"))
        >>> cells.shape == g.shape and bool((cells == 1).any() and (cells == 0).any())
        True
    """
    georef = (projected_grid(south, west, north, east, cell.value) if cell.unit == "m"
              else degree_grid(south, west, north, east, cell.value))
    land = land_at(georef.lat, georef.lon, mask)
    cells = np.where(land, 0, 1).astype(np.int32)
    if not cells.any():
        raise MapError(f"the box south {south}, west {west}, north {north}, east {east} holds no water cell")
    return from_array(cells, what="the box"), georef
