"""Forcing files: currents and winds in m/s from CF netCDF files, found, checked, cut to a run, then sampled.

Reading goes in three steps, as the field's readers do:

- find (`open_forcing`): the two components by their CF `standard_name`
  (eastward/northward, or along the grid's axes), else by the common names
  of the products, or by the names the user gives (``FILE.nc:east=ucur,
  north=vcur``); each component's own dimensions, coordinates, surface
  level and times, checked (no time twice, none missing, sorted when they
  are not). Nothing but coordinates is read.
- subset (`ForcingSource.load`): each component cut to the map's window
  (plus one grid point around it for the interpolation) and the run's
  times (plus one on each side) before anything is read, in the file's own
  float32 or float64, and refused when even that window is larger than
  `COMPONENT_BUDGET` bytes; values outside `valid_min`/`valid_max`/
  `valid_range` masked; implausible magnitudes refused; vectors along a
  curvilinear grid's axes rotated to east and north.
- interpolate (`ForcingField.sampler`): linearly in time, bilinearly in
  space, in the grid's own index space for a 2-D latitude/longitude grid.

Example:
    >>> parse_spec("cur.nc:east=ucur,north=vcur")
    ('cur.nc', ('ucur', 'vcur'))
    >>> parse_spec("cur.nc")
    ('cur.nc', None)
"""

from __future__ import annotations

import math
import os
from dataclasses import dataclass, field
from typing import Any, Optional

import numpy as np
import numpy.typing as npt

from marlume_tools.aliases import FloatArray, PathLike

CURRENT_STANDARD_NAMES = ("eastward_sea_water_velocity", "northward_sea_water_velocity")
CURRENT_PAIRS = (("uo", "vo"), ("water_u", "water_v"), ("u", "v"), ("ucur", "vcur"))
WIND_STANDARD_NAMES = ("eastward_wind", "northward_wind")
WIND_PAIRS = (("u10", "v10"), ("u", "v"), ("uwnd", "vwnd"), ("eastward_wind", "northward_wind"))
CURRENT_GRID_NAMES = (("x_sea_water_velocity", "y_sea_water_velocity"),
                      ("sea_water_x_velocity", "sea_water_y_velocity"))
WIND_GRID_NAMES = (("x_wind", "y_wind"), ("grid_eastward_wind", "grid_northward_wind"))
ANGLE_NAMES = ("angle", "angle_of_rotation_from_east_to_x")
"""A grid's angle from east to its x axis: ROMS's `angle` (radians), or the CF standard name."""
PLAUSIBLE = {"currents": 10.0, "winds": 75.0}
"""The largest speed (m/s) a component may reach; beyond it the file is most likely in other units."""
COMPONENT_BUDGET = 512 * 2 ** 20
"""The most bytes one component's window (the map's area, the run's times) may take in memory."""
_METRES_PER_SECOND = {"m/s", "ms-1", "ms**-1", "ms^-1", "m.s-1", "m.s**-1", "meter/second", "metre/second",
                      "meters/second", "metres/second", "meters/s", "metres/s", "meter/s", "metre/s",
                      "metersecond-1", "metresecond-1", "meterssecond-1", "metressecond-1", "msec-1",
                      "meterspersecond", "metrespersecond", "mps"}
_SIGNATURES = (b"\x89HDF\r\n\x1a\n", b"CDF\x01", b"CDF\x02", b"CDF\x05")
_DEG = math.pi / 180.0


class ForcingError(ValueError):
    """A forcing file that cannot be used; the message says why in one line."""


def parse_spec(text: PathLike) -> tuple[str, Optional[tuple[str, str]]]:
    """A forcing file and the names of its components from ``FILE.nc`` or ``FILE.nc:east=U,north=V``.

    Example:
        >>> parse_spec("/data/roms.nc:north=v_north,east=u_east")
        ('/data/roms.nc', ('u_east', 'v_north'))
    """
    name = os.fspath(text)
    path, colon, names = name.rpartition(":")
    if not colon or "=" not in names or os.path.exists(name):
        return name, None
    given: dict[str, str] = {}
    for part in names.split(","):
        key, equals, value = part.partition("=")
        key, value = key.strip().lower(), value.strip()
        if not equals or key not in ("east", "north") or not value or key in given:
            raise ForcingError(f"cannot read the variable names {names!r} of {path!r}: give east=NAME,north=NAME")
        given[key] = value
    if set(given) != {"east", "north"}:
        raise ForcingError(f"give both components of {path!r}: {path}:east=NAME,north=NAME")
    return path, (given["east"], given["north"])


# ----------------------------------------------------------------------------
# Grids and their interpolation weights


Weights = tuple[Any, ...]


def _axis_weights(axis: FloatArray, points: FloatArray) -> tuple[npt.NDArray[np.intp], FloatArray]:
    if len(axis) == 1:
        return np.zeros(points.shape, np.intp), np.zeros(points.shape)
    i = np.clip(np.searchsorted(axis, points, side="right") - 1, 0, len(axis) - 2)
    w = np.clip((points - axis[i]) / (axis[i + 1] - axis[i]), 0.0, 1.0)
    return i, w


def _bilinear_weights(lat_axis: FloatArray, lon_axis: FloatArray, lat: FloatArray, lon: FloatArray) -> Weights:
    return (*_axis_weights(lat_axis, lat), *_axis_weights(lon_axis, lon), len(lat_axis) > 1, len(lon_axis) > 1)


def _bilinear(grid: npt.NDArray[Any], weights: Weights) -> FloatArray:
    i, wi, j, wj, has_i, has_j = weights
    i1 = i + 1 if has_i else i
    j1 = j + 1 if has_j else j
    top = (1.0 - wj) * grid[i, j] + wj * grid[i, j1]
    bottom = (1.0 - wj) * grid[i1, j] + wj * grid[i1, j1]
    return np.asarray((1.0 - wi) * top + wi * bottom, np.float64)


def _plane(lat: FloatArray, lon: FloatArray, lat0: float, lon0: float) -> tuple[FloatArray, FloatArray]:
    """Metres east and north of (lat0, lon0) on a sphere's tangent plane: enough to find a point among its
    grid's neighbours, whose spacing is far below the plane's error."""
    radius = 6_371_008.8
    return (np.asarray((lon - lon0 + 180.0) % 360.0 - 180.0, np.float64) * _DEG * radius * math.cos(lat0 * _DEG),
            np.asarray(lat - lat0, np.float64) * _DEG * radius)


def curvilinear_weights(lat2: FloatArray, lon2: FloatArray, lat: FloatArray,
                        lon: FloatArray) -> tuple[Weights, npt.NDArray[np.bool_]]:
    """Bilinear weights in a 2-D grid's index space for each (lat, lon) point, and which points lie off it.

    Each point's fractional (row, column) is the inverse of the grid's
    bilinear map, found by Newton's method from the nearest grid point.

    Example:
        >>> la, lo = np.meshgrid([59.0, 59.1, 59.2], [10.0, 10.2], indexing="ij")
        >>> w, off = curvilinear_weights(la, lo + 0.1 * (la - 59.0), np.array([59.05]), np.array([10.105]))
        >>> [round(float(v[0]), 6) for v in (w[0], w[1], w[2], w[3])], bool(off[0])
        ([0.0, 0.5, 0.0, 0.5], False)
    """
    rows, cols = lat2.shape
    lat0, lon0 = float(np.mean(lat2)), float(np.mean(lon2))
    gx, gy = _plane(lat2, lon2, lat0, lon0)
    px, py = _plane(np.ravel(lat), np.ravel(lon), lat0, lon0)
    # The nearest of at most ~2000 grid points starts Newton's method; a smooth grid needs no finer start.
    stride = max(1, int(math.ceil(math.sqrt(rows * cols / 2000.0))))
    sub_rows, sub_cols = np.arange(0, rows, stride), np.arange(0, cols, stride)
    nodes_x, nodes_y = gx[np.ix_(sub_rows, sub_cols)].ravel(), gy[np.ix_(sub_rows, sub_cols)].ravel()
    nearest = np.empty(px.size, np.intp)
    chunk = max(1, 2_000_000 // max(nodes_x.size, 1))
    for a in range(0, px.size, chunk):
        d = (px[a:a + chunk, None] - nodes_x[None]) ** 2 + (py[a:a + chunk, None] - nodes_y[None]) ** 2
        nearest[a:a + chunk] = np.argmin(d, axis=1)
    fi = sub_rows[nearest // len(sub_cols)].astype(np.float64)
    fj = sub_cols[nearest % len(sub_cols)].astype(np.float64)
    for _ in range(12 + 2 * stride):
        i = np.clip(np.floor(fi), 0, max(rows - 2, 0)).astype(np.intp)
        j = np.clip(np.floor(fj), 0, max(cols - 2, 0)).astype(np.intp)
        i1, j1 = np.minimum(i + 1, rows - 1), np.minimum(j + 1, cols - 1)
        s, t = fi - i, fj - j
        x00, x01, x10, x11 = gx[i, j], gx[i, j1], gx[i1, j], gx[i1, j1]
        y00, y01, y10, y11 = gy[i, j], gy[i, j1], gy[i1, j], gy[i1, j1]
        x = (1 - s) * ((1 - t) * x00 + t * x01) + s * ((1 - t) * x10 + t * x11)
        y = (1 - s) * ((1 - t) * y00 + t * y01) + s * ((1 - t) * y10 + t * y11)
        dxs, dys = (1 - t) * (x10 - x00) + t * (x11 - x01), (1 - t) * (y10 - y00) + t * (y11 - y01)
        dxt, dyt = (1 - s) * (x01 - x00) + s * (x11 - x10), (1 - s) * (y01 - y00) + s * (y11 - y10)
        det = dxs * dyt - dxt * dys
        det = np.where(np.abs(det) > 0, det, 1.0)
        rx, ry = px - x, py - y
        fi = np.clip(fi + (dyt * rx - dxt * ry) / det, 0.0, rows - 1.0)
        fj = np.clip(fj + (dxs * ry - dys * rx) / det, 0.0, cols - 1.0)
    spacing = math.sqrt(float(np.median(np.abs(det)))) if det.size else 0.0
    off = np.hypot(rx, ry) > 1e-3 * max(spacing, 1e-9) + 1e-6
    i = np.clip(np.floor(fi), 0, max(rows - 2, 0)).astype(np.intp)
    j = np.clip(np.floor(fj), 0, max(cols - 2, 0)).astype(np.intp)
    shape = np.shape(lat)
    weights = (i.reshape(shape), np.clip(fi - i, 0.0, 1.0).reshape(shape), j.reshape(shape),
               np.clip(fj - j, 0.0, 1.0).reshape(shape), rows > 1, cols > 1)
    return weights, off.reshape(shape)


def grid_angle(lat2: FloatArray, lon2: FloatArray) -> FloatArray:
    """The angle (radians, counter-clockwise from east) of a 2-D grid's x axis (its columns) at each point.

    Example:
        >>> la, lo = np.meshgrid([0.0, 0.1], [10.0, 10.1, 10.2], indexing="ij")
        >>> float(np.abs(grid_angle(la, lo)).max()) < 1e-12          # columns run east
        True
    """
    if lat2.shape[1] < 2:
        return np.zeros(lat2.shape)
    d_lat = np.gradient(np.asarray(lat2, np.float64), axis=1)
    d_lon = (np.gradient(np.asarray(lon2, np.float64), axis=1) + 180.0) % 360.0 - 180.0
    return np.asarray(np.arctan2(d_lat, d_lon * np.cos(np.asarray(lat2, np.float64) * _DEG)), np.float64)


# ----------------------------------------------------------------------------
# A field read from a file


@dataclass(frozen=True)
class ForcingField:
    """An eastward and a northward field in m/s over time, each on its grid, cut to a map and a run.

    `east` and `north` are (time, rows, columns) with land (NaN) set to 0;
    `lat` and `lon` are the east component's coordinates: ascending axes of
    a regular grid, or 2-D arrays of a curvilinear one; `north_lat`/
    `north_lon` the north component's when they differ; `times` is None for
    a field constant in time; `east_missing`/`north_missing` mark the grid
    points that had no value (land) at some time of the window.

    Example:
        >>> f = ForcingField("x", "currents", np.array([0.0, 1.0]), np.array([0.0, 1.0]), None,
        ...                  np.ones((1, 2, 2)), np.zeros((1, 2, 2)))
        >>> f.at(None, np.array([[0.5]]), np.array([[0.5]]))[0].tolist()
        [[1.0]]
    """

    path: str
    kind: str
    lat: FloatArray
    lon: FloatArray
    times: npt.NDArray[np.datetime64] | None
    east: npt.NDArray[Any]
    north: npt.NDArray[Any]
    north_lat: Optional[FloatArray] = None
    north_lon: Optional[FloatArray] = None
    east_missing: Optional[npt.NDArray[np.bool_]] = None
    north_missing: Optional[npt.NDArray[np.bool_]] = None
    variables: tuple[str, str] = ("east", "north")
    rotation: Optional[tuple[FloatArray, FloatArray, FloatArray, FloatArray]] = None
    """For components along a grid's axes: (lat, lon, cos, sin) of the angle from east to the grid's x axis, on
    the angle's own grid; the components are turned east and north where they are sampled."""

    @property
    def step_seconds(self) -> float | None:
        """The file's own time step (the shortest interval between its times), or None."""
        if self.times is None or len(self.times) < 2:
            return None
        return float(np.min(np.diff(self.times).astype("timedelta64[ms]").astype(np.int64))) / 1000.0

    def _grids(self) -> list[tuple[str, FloatArray, FloatArray]]:
        grids = [(self.variables[0], self.lat, self.lon)]
        if self.north_lat is not None and self.north_lon is not None:
            grids.append((self.variables[1], self.north_lat, self.north_lon))
        return grids

    def check_covers(self, lat: FloatArray, lon: FloatArray, first: np.datetime64, last: np.datetime64) -> None:
        """Refuse a map or run times beyond the field, naming the missing edge or times."""
        name = f"the {self.kind} in {os.path.basename(self.path)!r}"
        for variable, grid_lat, grid_lon in self._grids():
            if grid_lat.ndim == 2:
                _, off = curvilinear_weights(grid_lat, grid_lon, np.asarray(lat, np.float64),
                                             self._lon(lon, grid_lon))
                if off.any():
                    k = np.argwhere(off)[0]
                    raise ForcingError(f"{name} ({variable}, on a curvilinear grid) do not cover {int(off.sum())} of "
                                       f"the map's cells, e.g. the one at {float(lat[tuple(k)]):.4f} N "
                                       f"{float(lon[tuple(k)]):.4f} E")
                continue
            mapped = self._lon(lon, grid_lon)
            edges = [("north", float(np.max(lat)), float(grid_lat[-1]), 1.0, "latitude", "N"),
                     ("south", float(np.min(lat)), float(grid_lat[0]), -1.0, "latitude", "N"),
                     ("east", float(np.max(mapped)), float(grid_lon[-1]), 1.0, "longitude", "E"),
                     ("west", float(np.min(mapped)), float(grid_lon[0]), -1.0, "longitude", "E")]
            for edge, need, has, outward, what, hemi in edges:
                if (need - has) * outward > 1e-9:
                    raise ForcingError(f"{name} reach {what} {has:.4f} {hemi} on the {edge} but the map's cells "
                                       f"reach {need:.4f} {hemi}: the {edge} edge of the map is not covered")
        if self.times is not None and len(self.times) > 1:
            have0, have1 = self.times[0], self.times[-1]
            if first < have0 or last > have1:
                raise ForcingError(f"{name} cover {_iso(have0)} to {_iso(have1)} but the run goes from "
                                   f"{_iso(first)} to {_iso(last)}: the times "
                                   f"{_iso(first) if first < have0 else _iso(have1)} to "
                                   f"{_iso(have0) if first < have0 else _iso(last)} are missing")

    @staticmethod
    def _lon(lon: npt.ArrayLike, grid_lon: FloatArray) -> FloatArray:
        # A file on 0..360 degrees east is read with the map's longitudes taken the same way.
        return np.mod(lon, 360.0) if float(np.max(grid_lon)) > 180.0 else np.asarray(lon, np.float64)

    def sampler(self, lat: FloatArray, lon: FloatArray) -> FieldSampler:
        """The field at the points (lat, lon), with the interpolation weights worked out once."""
        lat = np.asarray(lat, np.float64)
        weights = []
        for _, grid_lat, grid_lon in self._grids():
            if grid_lat.ndim == 2:
                weights.append(curvilinear_weights(grid_lat, grid_lon, lat, self._lon(lon, grid_lon))[0])
            else:
                weights.append(_bilinear_weights(grid_lat, grid_lon, lat, self._lon(lon, grid_lon)))
        turn = None
        if self.rotation is not None:
            r_lat, r_lon = self.rotation[0], self.rotation[1]
            turn = (curvilinear_weights(r_lat, r_lon, lat, self._lon(lon, r_lon))[0] if r_lat.ndim == 2
                    else _bilinear_weights(r_lat, r_lon, lat, self._lon(lon, r_lon)))
        return FieldSampler(self, weights[0], weights[-1], turn)

    def at(self, when: np.datetime64 | None, lat: FloatArray, lon: FloatArray) -> tuple[FloatArray, FloatArray]:
        """East and north in m/s at `when` (linear in time) and at each (lat, lon) point (bilinear)."""
        return self.sampler(lat, lon).at(when)

    def in_time(self, when: np.datetime64 | None) -> tuple[npt.NDArray[Any], npt.NDArray[Any]]:
        """Both components on their grids at `when`, linear in time between the two nearest times."""
        if self.times is None or len(self.times) == 1 or when is None:
            return self.east[0], self.north[0]
        later = int(np.searchsorted(self.times, when, side="right"))
        j = min(max(later - 1, 0), len(self.times) - 2)
        span = float((self.times[j + 1] - self.times[j]) / np.timedelta64(1, "ms"))
        w = float((when - self.times[j]) / np.timedelta64(1, "ms")) / span
        w = min(max(w, 0.0), 1.0)
        return ((1.0 - w) * self.east[j] + w * self.east[j + 1], (1.0 - w) * self.north[j] + w * self.north[j + 1])


@dataclass(frozen=True)
class FieldSampler:
    """A field at fixed points (a map's cell centres): the weights are the points', the times the caller's.

    Example:
        >>> f = ForcingField("x", "currents", np.array([0.0, 1.0]), np.array([0.0, 1.0]), None,
        ...                  np.ones((1, 2, 2)), np.zeros((1, 2, 2)))
        >>> f.sampler(np.array([[0.5]]), np.array([[0.5]])).at(None)[0].tolist()
        [[1.0]]
    """

    source: ForcingField
    east_weights: Weights
    north_weights: Weights
    rotation_weights: Optional[Weights] = None

    def at(self, when: np.datetime64 | None) -> tuple[FloatArray, FloatArray]:
        """East and north in m/s at `when` at each point."""
        east, north = self.source.in_time(when)
        along_x, along_y = _bilinear(east, self.east_weights), _bilinear(north, self.north_weights)
        if self.source.rotation is None or self.rotation_weights is None:
            return along_x, along_y
        # Components along the grid's axes, turned east and north by the grid's angle at each point.
        cos = _bilinear(self.source.rotation[2], self.rotation_weights)
        sin = _bilinear(self.source.rotation[3], self.rotation_weights)
        norm = np.hypot(cos, sin)
        cos, sin = cos / norm, sin / norm
        return along_x * cos - along_y * sin, along_x * sin + along_y * cos

    def unfilled(self, water: npt.NDArray[np.bool_]) -> tuple[int, int]:
        """How many of the `water` points have no value from the file (every grid point around them missing)."""
        worst = 0
        for missing, weights in ((self.source.east_missing, self.east_weights),
                                 (self.source.north_missing, self.north_weights)):
            if missing is not None:
                empty = _bilinear(missing.astype(np.float64), weights) > 1.0 - 1e-9
                worst = max(worst, int(np.count_nonzero(empty & water)))
        return worst, int(np.count_nonzero(water))


def _iso(when: np.datetime64) -> str:
    return str(np.datetime_as_string(when, unit="m"))


# ----------------------------------------------------------------------------
# Finding the components and their axes


@dataclass(frozen=True)
class Component:
    """One component as the file holds it: its dimensions' roles, its surface level, its horizontal grid.

    `y_dim`/`x_dim` are the horizontal dimensions (rows, columns); `lat`/`lon`
    ascending axes (with the order that sorts the file's) or 2-D arrays
    (`order_y`/`order_x` None).
    """

    variable: str
    time_dim: Optional[str]
    fixed: dict[str, int]
    y_dim: str
    x_dim: str
    lat: FloatArray
    lon: FloatArray
    order_y: Optional[npt.NDArray[np.intp]]
    order_x: Optional[npt.NDArray[np.intp]]
    times: Optional[npt.NDArray[np.datetime64]]
    order_t: Optional[npt.NDArray[np.intp]]


@dataclass(frozen=True)
class ForcingSource:
    """A forcing file found and checked, nothing read but its coordinates; `load` cuts and reads it.

    Example:
        >>> import tempfile, xarray as xr
        >>> path = os.path.join(tempfile.mkdtemp(), "c.nc")
        >>> xr.Dataset({"uo": (("latitude", "longitude"), np.ones((2, 3)), {"units": "m s-1"}),
        ...             "vo": (("latitude", "longitude"), np.zeros((2, 3)), {"units": "m s-1"})},
        ...            coords={"latitude": [40.0, 41.0], "longitude": [14.0, 14.5, 15.0]}).to_netcdf(path, engine="h5netcdf")
        >>> source = open_forcing(path, "currents")
        >>> source.times is None, source.load().east.shape
        (True, (1, 2, 3))
    """

    path: str
    kind: str
    east: Component
    north: Component
    grid_relative: bool
    angle: Optional[str]
    angle_scale: float
    warnings: tuple[str, ...] = field(default_factory=tuple)

    @property
    def times(self) -> Optional[npt.NDArray[np.datetime64]]:
        """The file's times, sorted, or None for a field constant in time."""
        return self.east.times

    def load(self, lat: Optional[npt.ArrayLike] = None, lon: Optional[npt.ArrayLike] = None,
             first: Optional[np.datetime64] = None, last: Optional[np.datetime64] = None) -> ForcingField:
        """The field cut to the window of the points (lat, lon) and the times first..last (all when None)."""
        import xarray as xr

        try:
            with _open(xr, self.path) as dataset:
                parts = [_load_component(dataset, self, c, lat, lon, first, last) for c in (self.east, self.north)]
                rotation = _rotation_of(dataset, self, lat, lon, parts[0][1], parts[0][2]) if self.grid_relative \
                    else None
        except (ValueError, TypeError, OSError) as error:
            if isinstance(error, ForcingError):
                raise
            raise ForcingError(f"cannot read {self.path!r} ({_first_line(error)})") from None
        (east, e_lat, e_lon, e_missing, times), (north, n_lat, n_lon, n_missing, _) = parts
        same = n_lat.shape == e_lat.shape and n_lon.shape == e_lon.shape and bool(
            np.array_equal(n_lat, e_lat) and np.array_equal(n_lon, e_lon))
        return ForcingField(self.path, self.kind, e_lat, e_lon, times, east, north,
                            None if same else n_lat, None if same else n_lon, e_missing, n_missing,
                            (self.east.variable, self.north.variable), rotation)


def _first_line(error: BaseException) -> str:
    text = str(error).strip().splitlines()
    return text[0] if text else type(error).__name__


def _open(xr: Any, name: str) -> Any:
    try:
        return xr.open_dataset(name, engine="h5netcdf", mask_and_scale=True, cache=False)
    except (OSError, ValueError):
        return xr.open_dataset(name, cache=False)


def read_forcing(path: PathLike, kind: str, names: Optional[tuple[str, str]] = None, *,
                 lat: Optional[npt.ArrayLike] = None, lon: Optional[npt.ArrayLike] = None,
                 first: Optional[np.datetime64] = None, last: Optional[np.datetime64] = None) -> ForcingField:
    """Read currents (`kind` "currents") or winds ("winds") in m/s from a netCDF file.

    The two components are found by their CF standard names, else by the
    common names of the products (currents: uo/vo, water_u/water_v, u/v;
    winds: u10/v10, u/v), or are the `names` given (east, north). A depth
    or height axis gives its level nearest the surface; land (NaN) reads 0.
    With `lat`/`lon` (the map's cell centres) and `first`/`last` (the run's
    times) only that window is read (see `open_forcing` and
    `ForcingSource.load`).

    Example:
        >>> import tempfile, xarray as xr
        >>> path = os.path.join(tempfile.mkdtemp(), "c.nc")
        >>> xr.Dataset({"uo": (("latitude", "longitude"), np.ones((2, 3)), {"units": "m s-1"}),
        ...             "vo": (("latitude", "longitude"), np.zeros((2, 3)), {"units": "m s-1"})},
        ...            coords={"latitude": [40.0, 41.0], "longitude": [14.0, 14.5, 15.0]}).to_netcdf(path, engine="h5netcdf")
        >>> read_forcing(path, "currents").east.shape
        (1, 2, 3)
    """
    return open_forcing(path, kind, names).load(lat, lon, first, last)


def open_forcing(path: PathLike, kind: str, names: Optional[tuple[str, str]] = None) -> ForcingSource:
    """Find a forcing file's two components and check their coordinates and times, reading nothing else.

    `path` may carry the names as ``FILE.nc:east=U,north=V`` (`parse_spec`).

    Example: see `ForcingSource`.
    """
    import xarray as xr

    name, spec_names = parse_spec(path)
    names = names or spec_names
    if kind not in ("currents", "winds"):
        raise ValueError(f"kind must be 'currents' or 'winds', got {kind!r}")
    if not os.path.isfile(name):
        raise ForcingError(f"no {kind} file {name!r}")
    with open(name, "rb") as handle:
        head = handle.read(8)
    if not any(head.startswith(s) for s in _SIGNATURES):
        raise ForcingError(f"{name!r} is not a netCDF file (it starts with neither the netCDF nor the HDF5 signature)")
    try:
        dataset = _open(xr, name)
    except (OSError, ValueError, TypeError) as error:
        raise ForcingError(f"cannot read {name!r} as netCDF ({_first_line(error)})") from None
    try:
        with dataset:
            (east_name, north_name), grid_relative = _find_components(dataset, kind, name, names)
            east = _component(dataset, east_name, name)
            north = _component(dataset, north_name, name)
            angle, scale = _angle_variable(dataset) if grid_relative else (None, 1.0)
    except ForcingError:
        raise
    except (ValueError, TypeError, KeyError, IndexError) as error:
        raise ForcingError(f"cannot read the {kind} in {name!r} ({_first_line(error)})") from None
    if (east.times is None) != (north.times is None) or (
            east.times is not None and north.times is not None and not np.array_equal(east.times, north.times)):
        raise ForcingError(f"{name!r}: {east_name} and {north_name} are not given at the same times")
    warnings: tuple[str, ...] = ()
    if east.times is not None and len(east.times) == 1:
        warnings = (f"{name!r}: the {kind} have a single time ({_iso(east.times[0])}), so they are constant "
                    "over the run",)
    return ForcingSource(name, kind, east, north, grid_relative, angle, scale, warnings)


def _find_components(dataset: Any, kind: str, name: str,
                     names: Optional[tuple[str, str]]) -> tuple[tuple[str, str], bool]:
    standard = CURRENT_STANDARD_NAMES if kind == "currents" else WIND_STANDARD_NAMES
    grid_names = CURRENT_GRID_NAMES if kind == "currents" else WIND_GRID_NAMES
    by_standard = {str(v.attrs.get("standard_name", "")): str(k) for k, v in dataset.data_vars.items()}
    present = ", ".join(f"{k}" + (f" ({v.attrs['standard_name']})" if "standard_name" in v.attrs else "")
                        for k, v in dataset.data_vars.items()) or "no variables"
    found: Optional[tuple[str, str]] = None
    if names is not None:
        missing = [n for n in names if n not in dataset.data_vars]
        if missing:
            raise ForcingError(f"{name!r} has no variable {missing[0]!r}; it holds: {present}")
        found = (names[0], names[1])
    elif standard[0] in by_standard and standard[1] in by_standard:
        found = (by_standard[standard[0]], by_standard[standard[1]])
    else:
        for pair in grid_names:
            if pair[0] in by_standard and pair[1] in by_standard:
                found = (by_standard[pair[0]], by_standard[pair[1]])
                break
    if found is None:
        pairs = CURRENT_PAIRS if kind == "currents" else WIND_PAIRS
        match = [pair for pair in pairs if pair[0] in dataset.data_vars and pair[1] in dataset.data_vars]
        if not match:
            wanted = "/".join(standard) + " or " + ", ".join("/".join(p) for p in pairs)
            raise ForcingError(f"{name!r} has no {kind} ({wanted}); it holds: {present}")
        found = match[0]
    for variable in found:
        units = str(dataset[variable].attrs.get("units", ""))
        if units.replace(" ", "").lower() not in _METRES_PER_SECOND:
            shown = f"units {units!r}" if units else "no units"
            raise ForcingError(f"{name!r}: {variable} has {shown}; the {kind} must be in m/s")
    labels = [str(dataset[v].attrs.get("standard_name", "")) for v in found]
    along_grid = any(labels == list(pair) for pair in grid_names)
    earth = labels == list(standard)
    has_angle = _angle_variable(dataset)[0] is not None
    return found, along_grid or (not earth and has_angle)


def _angle_variable(dataset: Any) -> tuple[Optional[str], float]:
    for key, variable in dataset.variables.items():
        if str(key) == ANGLE_NAMES[0] or str(variable.attrs.get("standard_name", "")) == ANGLE_NAMES[1]:
            units = str(variable.attrs.get("units", "radians")).lower()
            return str(key), (_DEG if units.startswith("deg") else 1.0)
    return None, 1.0


def _classify(dataset: Any, dim: str) -> str:
    coordinate = dataset[dim] if dim in dataset.variables else None
    attrs = coordinate.attrs if coordinate is not None else {}
    standard = str(attrs.get("standard_name", "")).lower()
    axis = str(attrs.get("axis", "")).upper()
    lowered = dim.lower()
    if coordinate is not None and np.issubdtype(coordinate.dtype, np.datetime64):
        return "time"
    if standard == "time" or axis == "T" or lowered in ("time", "valid_time", "t", "mt", "forecast_time",
                                                        "ocean_time"):
        return "time"
    units = str(attrs.get("units", "")).lower().replace(" ", "")
    if standard in ("latitude", "grid_latitude") or lowered in ("lat", "latitude", "nav_lat") or units in (
            "degrees_north", "degree_north", "degree_n", "degrees_n", "degreen", "degreesn"):
        return "lat"
    if standard in ("longitude", "grid_longitude") or lowered in ("lon", "longitude", "nav_lon") or units in (
            "degrees_east", "degree_east", "degree_e", "degrees_e", "degreee", "degreese"):
        return "lon"
    if standard in ("depth", "height", "altitude") or axis == "Z" or lowered in (
            "depth", "deptht", "depthu", "depthv", "lev", "level", "z", "height", "isobaricinhpa", "sigma"):
        return "level"
    return "other"


def _coordinate_names(dataset: Any, variable: str) -> list[str]:
    named = str(dataset[variable].attrs.get("coordinates", "") or dataset[variable].encoding.get("coordinates", ""))
    return [c for c in named.split() if c in dataset.variables]


def _find_2d(dataset: Any, variable: str, role: str, dims: set[str]) -> Any:
    candidates = _coordinate_names(dataset, variable) + [str(c) for c in dataset.variables]
    for c in candidates:
        item = dataset[c]
        if item.ndim == 2 and set(map(str, item.dims)) == dims and _classify(dataset, c) == role:
            return item
    return None


def _component(dataset: Any, variable: str, name: str) -> Component:
    data = dataset[variable]
    dims = [str(d) for d in data.dims]
    roles = {dim: _classify(dataset, dim) for dim in dims}
    # The dimensions of 2-D latitudes and longitudes are the horizontal ones.
    for c in dataset.variables:
        item = dataset[c]
        if item.ndim == 2 and _classify(dataset, str(c)) in ("lat", "lon") and set(map(str, item.dims)) <= set(dims):
            roles.update({str(d): "horizontal" for d in item.dims if roles[str(d)] == "other"})
    fixed: dict[str, int] = {}
    for dim, role in roles.items():
        if data.sizes[dim] == 0:
            raise ForcingError(f"{name!r}: {variable} has an empty {role if role != 'other' else dim} axis {dim!r}")
        if role == "level":
            fixed[dim] = _surface_level(dataset, dim, data.sizes[dim], name, variable)
        elif role == "other":
            if data.sizes[dim] != 1:
                raise ForcingError(f"{name!r}: {variable} has a dimension {dim!r} of {data.sizes[dim]} that is "
                                   "neither time, depth, latitude nor longitude")
            fixed[dim] = 0
    horizontal = [d for d in dims if d not in fixed and roles[d] != "time"]
    if len(horizontal) != 2:
        raise ForcingError(f"{name!r}: {variable} must have two horizontal dimensions, it has {horizontal}")
    time_dims = [d for d in dims if roles[d] == "time"]
    times, order_t = _times(dataset, time_dims[0], name, variable) if time_dims else (None, None)
    lat, lon, y_dim, x_dim, order_y, order_x = _horizontal(dataset, variable, horizontal, roles, name)
    return Component(variable, time_dims[0] if time_dims else None, fixed, y_dim, x_dim, lat, lon, order_y, order_x,
                     times, order_t)


def _surface_level(dataset: Any, dim: str, size: int, name: str, variable: str) -> int:
    if dim not in dataset.variables:
        return 0
    levels = np.abs(np.asarray(dataset[dim].values, np.float64))
    finite = np.isfinite(levels)
    if not finite.any():
        raise ForcingError(f"{name!r}: the levels of {variable} ({dim!r}) are all missing")
    # A level without a depth (NaN) is skipped: it cannot be the surface.
    return int(np.argmin(np.where(finite, levels, np.inf)))


def _times(dataset: Any, dim: str, name: str, variable: str) -> tuple[npt.NDArray[np.datetime64], npt.NDArray[np.intp]]:
    raw = np.asarray(dataset[dim].values) if dim in dataset.variables else None
    if raw is None or not np.issubdtype(raw.dtype, np.datetime64):
        raise ForcingError(f"{name!r}: the time axis {dim!r} of {variable} has no CF time units")
    times = raw.astype("datetime64[ns]")
    if np.isnat(times).any():
        k = int(np.flatnonzero(np.isnat(times))[0])
        raise ForcingError(f"{name!r}: the time axis {dim!r} of {variable} has a missing time (NaT) at index {k}")
    order = np.argsort(times, kind="stable")
    ordered = times[order]
    twice = np.flatnonzero(np.diff(ordered) == np.timedelta64(0, "ns"))
    if twice.size:
        k = int(twice[0])
        raise ForcingError(f"{name!r}: the time axis {dim!r} of {variable} gives {_iso(ordered[k])} twice (indices "
                           f"{int(order[k])} and {int(order[k + 1])}); drop one of them")
    return ordered, order.astype(np.intp)


def _horizontal(dataset: Any, variable: str, dims: list[str], roles: dict[str, str], name: str
                ) -> tuple[FloatArray, FloatArray, str, str, Optional[npt.NDArray[np.intp]], Optional[npt.NDArray[np.intp]]]:
    if sorted(roles[d] for d in dims) == ["lat", "lon"] and all(d in dataset.variables for d in dims):
        y_dim = next(d for d in dims if roles[d] == "lat")
        x_dim = next(d for d in dims if roles[d] == "lon")
        lat, lon = _axis(dataset, y_dim, name), _axis(dataset, x_dim, name)
        order_y, order_x = np.argsort(lat, kind="stable"), np.argsort(lon, kind="stable")
        return lat[order_y], lon[order_x], y_dim, x_dim, order_y, order_x
    lat2 = _find_2d(dataset, variable, "lat", set(dims))
    lon2 = _find_2d(dataset, variable, "lon", set(dims))
    if lat2 is None or lon2 is None:
        raise ForcingError(f"{name!r}: cannot find the latitude and longitude of {variable}")
    x_dim = next((d for d in dims if d in dataset.variables and (
        str(dataset[d].attrs.get("standard_name", "")) in ("projection_x_coordinate", "grid_longitude")
        or str(dataset[d].attrs.get("axis", "")).upper() == "X")), dims[-1])
    y_dim = next(d for d in dims if d != x_dim)
    size = dataset.sizes[y_dim] * dataset.sizes[x_dim] * 8
    if size > COMPONENT_BUDGET:
        raise ForcingError(f"{name!r}: the 2-D latitudes of {variable} take {size / 2 ** 30:.1f} GB; cut the file "
                           "to the map's area first")
    lat_values = np.asarray(lat2.transpose(y_dim, x_dim).values, np.float64)
    lon_values = np.asarray(lon2.transpose(y_dim, x_dim).values, np.float64)
    if not (np.isfinite(lat_values).all() and np.isfinite(lon_values).all()):
        raise ForcingError(f"{name!r}: the 2-D latitudes or longitudes of {variable} have missing values")
    if np.allclose(lat_values, lat_values[:, :1]) and np.allclose(lon_values, lon_values[:1, :]):
        lat, lon = lat_values[:, 0], lon_values[0, :]
        order_y, order_x = np.argsort(lat, kind="stable"), np.argsort(lon, kind="stable")
        return lat[order_y], lon[order_x], y_dim, x_dim, order_y, order_x
    if np.allclose(lat_values, lat_values[:1, :]) and np.allclose(lon_values, lon_values[:, :1]):
        lat, lon = lat_values[0, :], lon_values[:, 0]
        order_y, order_x = np.argsort(lat, kind="stable"), np.argsort(lon, kind="stable")
        return lat[order_y], lon[order_x], x_dim, y_dim, order_y, order_x
    return lat_values, lon_values, y_dim, x_dim, None, None


def _axis(dataset: Any, dim: str, name: str) -> FloatArray:
    values = np.asarray(dataset[dim].values, np.float64)
    if not np.isfinite(values).all():
        raise ForcingError(f"{name!r}: the axis {dim!r} has missing values")
    if len(np.unique(values)) != len(values):
        raise ForcingError(f"{name!r}: the axis {dim!r} gives a coordinate twice")
    return values


# ----------------------------------------------------------------------------
# Cutting and reading


def _window(axis: FloatArray, low: float, high: float) -> slice:
    """The index range of an ascending axis that covers [low, high], with one more point on each side."""
    a = int(np.searchsorted(axis, low, side="right")) - 2
    b = int(np.searchsorted(axis, high, side="left")) + 2
    return slice(max(a, 0), min(max(b, a + 1), len(axis)))


def _load_component(dataset: Any, source: ForcingSource, part: Component, lat: Optional[npt.ArrayLike],
                    lon: Optional[npt.ArrayLike], first: Optional[np.datetime64], last: Optional[np.datetime64]
                    ) -> tuple[npt.NDArray[Any], FloatArray, FloatArray, npt.NDArray[np.bool_],
                               Optional[npt.NDArray[np.datetime64]]]:
    name = source.path
    index: dict[str, Any] = dict(part.fixed)
    times, order_t = part.times, part.order_t
    if times is not None and order_t is not None:
        window = slice(0, len(times))
        if first is not None and last is not None and len(times) > 1:
            a = max(int(np.searchsorted(times, first, side="right")) - 1, 0)
            b = min(int(np.searchsorted(times, last, side="left")) + 1, len(times))
            window = slice(a, max(b, a + 1))
        wanted = order_t[window]
        times = times[window]
        lo_t, hi_t = int(wanted.min()), int(wanted.max())
        index[str(part.time_dim)] = slice(lo_t, hi_t + 1)
        reorder_t = wanted - lo_t
    rows, cols, grid_lat, grid_lon, sorted_rows, sorted_cols = _horizontal_window(part, lat, lon)
    index[part.y_dim], index[part.x_dim] = rows, cols
    data = dataset[part.variable]
    count = int(np.prod([(s.stop - s.start) if isinstance(s, slice) else 1 for d, s in index.items()]))
    itemsize = 4 if data.dtype == np.float32 or data.encoding.get("dtype") in (np.int16, np.int8) else 8
    if count * itemsize > COMPONENT_BUDGET:
        raise ForcingError(f"{name!r}: {part.variable} over the map's area and the run's times is {count:,} values "
                           f"({count * itemsize / 2 ** 30:.1f} GB, more than {COMPONENT_BUDGET / 2 ** 30:.1f} GB); "
                           "cut the file to the map's area and the run's times first")
    chosen = data.isel(index)
    order = [d for d in (part.time_dim, part.y_dim, part.x_dim) if d is not None]
    values = np.asarray(chosen.transpose(*order).values)
    if values.dtype != np.float32:
        values = values.astype(np.float64)
    if times is None:
        values = values[None]
    else:
        values = values[reorder_t]
    if sorted_rows is not None and sorted_cols is not None:
        # The window of a sorted axis is a run of the file's indices, reversed when the file's axis descends.
        values = values[:, sorted_rows][:, :, sorted_cols]
    values = _mask_invalid(values, data, name, part.variable)
    missing = ~np.isfinite(values)
    infinite = np.isinf(values)
    if infinite.any():
        k = np.argwhere(infinite)[0]
        raise ForcingError(f"{name!r}: {part.variable} holds an infinite value{_where(times, grid_lat, grid_lon, k)}")
    _check_plausible(values, source.kind, name, part.variable, times, grid_lat, grid_lon)
    values = np.where(missing, values.dtype.type(0), values)
    return values, grid_lat, grid_lon, missing.any(axis=0), times


Window = tuple[slice, slice, FloatArray, FloatArray, Optional[npt.NDArray[np.intp]], Optional[npt.NDArray[np.intp]]]


def _horizontal_window(part: Component, lat: Optional[npt.ArrayLike], lon: Optional[npt.ArrayLike]) -> Window:
    """The file's rows and columns to read, the grid they make and, for sorted axes, the order that sorts them."""
    if part.order_y is not None and part.order_x is not None:
        rows, cols = slice(0, len(part.lat)), slice(0, len(part.lon))
        if lat is not None and lon is not None:
            lat_v = np.asarray(lat, np.float64)
            lon_v = ForcingField._lon(lon, part.lon)
            rows = _window(part.lat, float(np.min(lat_v)), float(np.max(lat_v)))
            cols = _window(part.lon, float(np.min(lon_v)), float(np.max(lon_v)))
        # In file order: the sorted window's indices form one run of the file's indices.
        picked_y, picked_x = part.order_y[rows], part.order_x[cols]
        low_y, low_x = int(picked_y.min()), int(picked_x.min())
        return (slice(low_y, int(picked_y.max()) + 1), slice(low_x, int(picked_x.max()) + 1),
                part.lat[rows], part.lon[cols], picked_y - low_y, picked_x - low_x)
    rows, cols = slice(0, part.lat.shape[0]), slice(0, part.lat.shape[1])
    if lat is not None and lon is not None:
        lat_v, lon_v = np.asarray(lat, np.float64), ForcingField._lon(lon, part.lon)
        span_lat = float(np.max(lat_v) - np.min(lat_v)) * 0.05 + 1e-9
        span_lon = float(np.max(lon_v) - np.min(lon_v)) * 0.05 + 1e-9
        inside = ((part.lat >= np.min(lat_v) - span_lat) & (part.lat <= np.max(lat_v) + span_lat)
                  & (part.lon >= np.min(lon_v) - span_lon) & (part.lon <= np.max(lon_v) + span_lon))
        if inside.any():
            r, c = np.nonzero(inside)
            rows = slice(max(int(r.min()) - 2, 0), min(int(r.max()) + 3, part.lat.shape[0]))
            cols = slice(max(int(c.min()) - 2, 0), min(int(c.max()) + 3, part.lat.shape[1]))
    return rows, cols, part.lat[rows, cols], part.lon[rows, cols], None, None


def _mask_invalid(values: npt.NDArray[Any], data: Any, name: str, variable: str) -> npt.NDArray[Any]:
    """Values outside the variable's valid range (in its packed units when it is packed) set to NaN."""
    attrs = data.attrs
    low, high = attrs.get("valid_min"), attrs.get("valid_max")
    if "valid_range" in attrs:
        pair = np.ravel(attrs["valid_range"])
        if len(pair) == 2:
            low, high = pair[0], pair[1]
    if low is None and high is None:
        return values
    packed = data.encoding.get("dtype")
    scale = float(data.encoding.get("scale_factor", 1.0))
    offset = float(data.encoding.get("add_offset", 0.0))

    def unpacked(bound: Any) -> float:
        number = np.asarray(bound)
        # Bounds of the packed type are in packed units; others are already in the data's units.
        if packed is not None and number.dtype == np.dtype(packed) and ("scale_factor" in data.encoding
                                                                        or "add_offset" in data.encoding):
            return float(number) * scale + offset
        return float(number)

    out = values.copy() if values.dtype == np.float32 else values.astype(np.float64)
    with np.errstate(invalid="ignore"):
        if low is not None:
            out[out < unpacked(low) - 1e-6 * abs(scale)] = np.nan
        if high is not None:
            out[out > unpacked(high) + 1e-6 * abs(scale)] = np.nan
    return out


def _where(times: Optional[npt.NDArray[np.datetime64]], lat: FloatArray, lon: FloatArray,
           k: npt.NDArray[np.intp]) -> str:
    t, r, c = (int(v) for v in k)
    if lat.ndim == 2:
        la, lo = float(lat[r, c]), float(lon[r, c])
    else:
        la, lo = float(lat[r]), float(lon[c])
    when = f", {_iso(times[t])}" if times is not None else ""
    return f" at {la:.4f} N {lo:.4f} E{when}"


def _check_plausible(values: npt.NDArray[Any], kind: str, name: str, variable: str,
                     times: Optional[npt.NDArray[np.datetime64]], lat: FloatArray, lon: FloatArray) -> None:
    if values.size == 0:
        return
    magnitude = np.abs(np.where(np.isfinite(values), values, 0))
    k = np.unravel_index(int(np.argmax(magnitude)), magnitude.shape)
    peak = float(magnitude[k])
    if peak > PLAUSIBLE[kind]:
        raise ForcingError(f"{name!r}: {variable} reaches {peak:g} m/s{_where(times, lat, lon, np.array(k))}, more "
                           f"than {kind} reach ({PLAUSIBLE[kind]:g} m/s): are these cm/s?")


def _rotation_of(dataset: Any, source: ForcingSource, lat: Optional[npt.ArrayLike], lon: Optional[npt.ArrayLike],
                 grid_lat: FloatArray, grid_lon: FloatArray
                 ) -> Optional[tuple[FloatArray, FloatArray, FloatArray, FloatArray]]:
    """(lat, lon, cos, sin) of the grid's angle over the map's window: the file's angle variable on its own
    grid (ROMS ships it on the rho points, beside u and v on theirs), else computed from the east component's
    grid; None on a regular latitude/longitude grid, whose x axis runs east."""
    east = source.east
    if source.angle is not None:
        item = dataset[source.angle]
        dims = [str(d) for d in item.dims]
        if len(dims) == 2:
            if set(dims) == {east.y_dim, east.x_dim}:
                part = east
            else:
                lat2 = _find_2d(dataset, source.angle, "lat", set(dims))
                lon2 = _find_2d(dataset, source.angle, "lon", set(dims))
                if lat2 is None or lon2 is None:
                    raise ForcingError(f"{source.path!r}: cannot find the latitude and longitude of the grid angle "
                                       f"{source.angle!r}")
                y_dim = str(lat2.dims[0])
                x_dim = str(lat2.dims[1])
                part = Component(source.angle, None, {}, y_dim, x_dim,
                                 np.asarray(lat2.transpose(y_dim, x_dim).values, np.float64),
                                 np.asarray(lon2.transpose(y_dim, x_dim).values, np.float64), None, None, None, None)
            rows, cols, r_lat, r_lon, sorted_rows, sorted_cols = _horizontal_window(part, lat, lon)
            angle = np.asarray(item.transpose(part.y_dim, part.x_dim).isel({part.y_dim: rows, part.x_dim: cols})
                               .values, np.float64) * source.angle_scale
            if sorted_rows is not None and sorted_cols is not None:
                angle = angle[sorted_rows][:, sorted_cols]
            if not np.isfinite(angle).all():
                raise ForcingError(f"{source.path!r}: the grid angle {source.angle!r} has missing values")
            return r_lat, r_lon, np.cos(angle), np.sin(angle)
    if grid_lat.ndim == 2:
        angle = grid_angle(grid_lat, grid_lon)
        return grid_lat, grid_lon, np.cos(angle), np.sin(angle)
    return None
