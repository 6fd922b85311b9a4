"""Forcing files: currents and winds in m/s from CF netCDF files, found, checked and cut to a run.

Example:
    >>> "eastward_sea_water_velocity" in CURRENT_STANDARD_NAMES
    True
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from marlume_tools.aliases import FloatArray, PathLike


CURRENT_STANDARD_NAMES = ("eastward_sea_water_velocity", "northward_sea_water_velocity")
CURRENT_PAIRS = (("uo", "vo"), ("water_u", "water_v"), ("u", "v"), ("ucur", "vcur"))
WIND_STANDARD_NAMES = ("eastward_wind", "northward_wind")
WIND_PAIRS = (("u10", "v10"), ("u", "v"), ("uwnd", "vwnd"), ("eastward_wind", "northward_wind"))
_METRES_PER_SECOND = {"m/s", "ms-1", "ms**-1", "ms^-1", "m.s-1", "m.s**-1", "meter/second", "metre/second",
                      "meters/second", "metres/second", "meters/s", "metres/s", "meter/s", "metre/s",
                      "metersecond-1", "metresecond-1", "meterssecond-1", "metressecond-1", "msec-1",
                      "meterspersecond", "metrespersecond", "mps"}


class ForcingError(ValueError):
    """A forcing file that cannot be used; the message says why in one line."""


@dataclass(frozen=True)
class ForcingField:
    """An eastward and a northward field in m/s on a regular latitude/longitude grid, over time.

    `east` and `north` are (time, latitude, longitude) with land (NaN) set to
    0; `lat` and `lon` ascend; `times` is None for a field constant in time.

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
    east: FloatArray
    north: FloatArray

    @property
    def step_seconds(self) -> float | None:
        """The file's own time step (the shortest interval between its times), or None."""
        if self.times is None or len(self.times) < 2:
            return None
        return float(np.min(np.diff(self.times).astype("timedelta64[ms]").astype(np.int64))) / 1000.0

    def check_covers(self, lat: FloatArray, lon: FloatArray, first: np.datetime64, last: np.datetime64) -> None:
        """Refuse a map or run times beyond the field, naming the missing edge or times."""
        name = f"the {self.kind} in {os.path.basename(self.path)!r}"
        lon = self._lon(lon)
        edges = [("north", float(np.max(lat)), float(self.lat[-1]), 1.0, "latitude", "N"),
                 ("south", float(np.min(lat)), float(self.lat[0]), -1.0, "latitude", "N"),
                 ("east", float(np.max(lon)), float(self.lon[-1]), 1.0, "longitude", "E"),
                 ("west", float(np.min(lon)), float(self.lon[0]), -1.0, "longitude", "E")]
        for edge, need, has, outward, what, hemi in edges:
            if (need - has) * outward > 1e-9:
                raise ForcingError(f"{name} reach {what} {has:.4f} {hemi} on the {edge} but the map's cells reach "
                                   f"{need:.4f} {hemi}: the {edge} edge of the map is not covered")
        if self.times is not None and len(self.times) > 1:
            have0, have1 = self.times[0], self.times[-1]
            if first < have0 or last > have1:
                raise ForcingError(f"{name} cover {_iso(have0)} to {_iso(have1)} but the run goes from "
                                   f"{_iso(first)} to {_iso(last)}: the times "
                                   f"{_iso(first) if first < have0 else _iso(have1)} to "
                                   f"{_iso(have0) if first < have0 else _iso(last)} are missing")

    def _lon(self, lon: FloatArray) -> FloatArray:
        # A file on 0..360 degrees east is read with the map's longitudes taken the same way.
        return np.mod(lon, 360.0) if float(self.lon[-1]) > 180.0 else np.asarray(lon, np.float64)

    def at(self, when: np.datetime64 | None, lat: FloatArray, lon: FloatArray) -> tuple[FloatArray, FloatArray]:
        """East and north in m/s at `when` (linear in time) and at each (lat, lon) point (bilinear)."""
        east, north = self._in_time(when)
        weights = _bilinear_weights(self.lat, self.lon, np.asarray(lat, np.float64), self._lon(lon))
        return _bilinear(east, weights), _bilinear(north, weights)

    def _in_time(self, when: np.datetime64 | None) -> tuple[FloatArray, FloatArray]:
        if self.times is None or len(self.times) == 1 or when is None:
            return self.east[0], self.north[0]
        later = int(np.searchsorted(self.times, when, side="right"))
        j = min(max(later - 1, 0), len(self.times) - 2)
        span = float((self.times[j + 1] - self.times[j]) / np.timedelta64(1, "ms"))
        w = float((when - self.times[j]) / np.timedelta64(1, "ms")) / span
        w = min(max(w, 0.0), 1.0)
        return ((1.0 - w) * self.east[j] + w * self.east[j + 1], (1.0 - w) * self.north[j] + w * self.north[j + 1])


def _iso(when: np.datetime64) -> str:
    return str(np.datetime_as_string(when, unit="m"))


def _axis_weights(axis: FloatArray, points: FloatArray) -> tuple[npt.NDArray[np.intp], FloatArray]:
    if len(axis) == 1:
        return np.zeros(points.shape, np.intp), np.zeros(points.shape)
    i = np.clip(np.searchsorted(axis, points, side="right") - 1, 0, len(axis) - 2)
    w = np.clip((points - axis[i]) / (axis[i + 1] - axis[i]), 0.0, 1.0)
    return i, w


def _bilinear_weights(lat_axis: FloatArray, lon_axis: FloatArray, lat: FloatArray,
                      lon: FloatArray) -> tuple[Any, ...]:
    return (*_axis_weights(lat_axis, lat), *_axis_weights(lon_axis, lon), len(lat_axis) > 1, len(lon_axis) > 1)


def _bilinear(grid: FloatArray, weights: tuple[Any, ...]) -> FloatArray:
    i, wi, j, wj, has_i, has_j = weights
    i1 = i + 1 if has_i else i
    j1 = j + 1 if has_j else j
    top = (1.0 - wj) * grid[i, j] + wj * grid[i, j1]
    bottom = (1.0 - wj) * grid[i1, j] + wj * grid[i1, j1]
    return np.asarray((1.0 - wi) * top + wi * bottom, np.float64)


def read_forcing(path: PathLike, kind: str) -> ForcingField:
    """Read currents (`kind` "currents") or winds ("winds") in m/s from a netCDF file.

    The two components are found by their CF standard names, else by the
    common names of the products (currents: uo/vo, water_u/water_v, u/v;
    winds: u10/v10, u/v). The grid is regular in latitude and longitude (2-D
    latitude and longitude are taken when they are that grid); a depth or
    height axis gives its level nearest the surface; land (NaN) reads 0.

    Example:
        >>> import tempfile, xarray as xr
        >>> path = os.path.join(tempfile.mkdtemp(), "c.nc")
        >>> xr.Dataset({"uo": (("latitude", "longitude"), np.ones((2, 3)), {"units": "m s-1"}),
        ...             "vo": (("latitude", "longitude"), np.zeros((2, 3)), {"units": "m s-1"})},
        ...            coords={"latitude": [40.0, 41.0], "longitude": [14.0, 14.5, 15.0]}).to_netcdf(path, engine="h5netcdf")
        >>> read_forcing(path, "currents").east.shape
        (1, 2, 3)
    """
    import xarray as xr

    name = os.fspath(path)
    if kind not in ("currents", "winds"):
        raise ValueError(f"kind must be 'currents' or 'winds', got {kind!r}")
    if not os.path.isfile(name):
        raise ForcingError(f"no {kind} file {name!r}")
    try:
        dataset = _open(xr, name)
    except (OSError, ValueError) as error:
        raise ForcingError(f"cannot read {name!r} as netCDF ({error})") from None
    with dataset:
        east_name, north_name = _find_components(dataset, kind, name)
        east, lat, lon, times = _surface_grid(dataset, east_name, name)
        north, _, _, _ = _surface_grid(dataset, north_name, name)
    order_lat = np.argsort(lat)
    order_lon = np.argsort(lon)
    east = np.nan_to_num(east[:, order_lat][:, :, order_lon], nan=0.0, posinf=0.0, neginf=0.0)
    north = np.nan_to_num(north[:, order_lat][:, :, order_lon], nan=0.0, posinf=0.0, neginf=0.0)
    if times is not None:
        order_t = np.argsort(times)
        times, east, north = times[order_t], east[order_t], north[order_t]
    return ForcingField(name, kind, lat[order_lat], lon[order_lon], times, east, north)


def _open(xr: Any, name: str) -> Any:
    try:
        return xr.open_dataset(name, engine="h5netcdf")
    except (OSError, ValueError):
        return xr.open_dataset(name)


def _find_components(dataset: Any, kind: str, name: str) -> tuple[str, str]:
    standard = CURRENT_STANDARD_NAMES if kind == "currents" else WIND_STANDARD_NAMES
    by_standard = {str(v.attrs.get("standard_name", "")): str(k) for k, v in dataset.data_vars.items()}
    if standard[0] in by_standard and standard[1] in by_standard:
        found = (by_standard[standard[0]], by_standard[standard[1]])
    else:
        pairs = CURRENT_PAIRS if kind == "currents" else WIND_PAIRS
        match = [pair for pair in pairs if pair[0] in dataset.data_vars and pair[1] in dataset.data_vars]
        if not match:
            present = ", ".join(f"{k}" + (f" ({v.attrs['standard_name']})" if "standard_name" in v.attrs else "")
                                for k, v in dataset.data_vars.items()) or "no variables"
            wanted = "/".join(standard) + " or " + ", ".join("/".join(p) for p in pairs)
            raise ForcingError(f"{name!r} has no {kind} ({wanted}); it holds: {present}")
        found = match[0]
    for variable in found:
        units = str(dataset[variable].attrs.get("units", ""))
        if units.replace(" ", "").lower() not in _METRES_PER_SECOND:
            shown = f"units {units!r}" if units else "no units"
            raise ForcingError(f"{name!r}: {variable} has {shown}; the {kind} must be in m/s")
    return found


def _classify(dataset: Any, dim: str) -> str:
    coordinate = dataset[dim] if dim in dataset.variables else None
    attrs = coordinate.attrs if coordinate is not None else {}
    standard = str(attrs.get("standard_name", "")).lower()
    axis = str(attrs.get("axis", "")).upper()
    lowered = dim.lower()
    if coordinate is not None and np.issubdtype(coordinate.dtype, np.datetime64):
        return "time"
    if standard == "time" or axis == "T" or lowered in ("time", "valid_time", "t", "mt", "forecast_time"):
        return "time"
    if standard in ("latitude", "grid_latitude") or lowered in ("lat", "latitude", "nav_lat"):
        return "lat"
    if standard in ("longitude", "grid_longitude") or lowered in ("lon", "longitude", "nav_lon"):
        return "lon"
    if standard in ("depth", "height", "altitude") or axis == "Z" or lowered in (
            "depth", "deptht", "depthu", "depthv", "lev", "level", "z", "height", "isobaricinhpa", "sigma"):
        return "level"
    return "other"


def _surface_grid(dataset: Any, variable: str, name: str) -> tuple[FloatArray, FloatArray, FloatArray,
                                                                    npt.NDArray[np.datetime64] | None]:
    data = dataset[variable]
    roles = {dim: _classify(dataset, str(dim)) for dim in data.dims}
    # The dimensions of 2-D latitudes and longitudes are the horizontal ones.
    for c in dataset.variables:
        if dataset[c].ndim == 2 and _classify(dataset, str(c)) in ("lat", "lon") and set(dataset[c].dims) <= set(roles):
            roles.update({d: "horizontal" for d in dataset[c].dims if roles[d] == "other"})
    for dim, role in roles.items():
        if role == "level":
            levels = np.abs(np.asarray(dataset[dim].values, np.float64)) if dim in dataset.variables \
                else np.arange(data.sizes[dim])
            data = data.isel({dim: int(np.argmin(levels))})
        elif role == "other":
            if data.sizes[dim] != 1:
                raise ForcingError(f"{name!r}: {variable} has a dimension {dim!r} of {data.sizes[dim]} that is "
                                   "neither time, depth, latitude nor longitude")
            data = data.isel({dim: 0})
    lat, lon, lat_dim, lon_dim = _horizontal(dataset, data, name, variable)
    time_dims = [d for d in data.dims if roles.get(d) == "time"]
    times = None
    if time_dims:
        data = data.transpose(time_dims[0], lat_dim, lon_dim)
        raw = np.asarray(dataset[time_dims[0]].values) if time_dims[0] in dataset.variables else None
        if raw is None or not np.issubdtype(raw.dtype, np.datetime64):
            raise ForcingError(f"{name!r}: the time axis {time_dims[0]!r} has no CF time units")
        times = raw.astype("datetime64[ns]")
        values = np.asarray(data.values, np.float64)
    else:
        values = np.asarray(data.transpose(lat_dim, lon_dim).values, np.float64)[None]
    return values, lat, lon, times


def _horizontal(dataset: Any, data: Any, name: str, variable: str) -> tuple[FloatArray, FloatArray, str, str]:
    dims = [d for d in data.dims if _classify(dataset, str(d)) != "time"]
    if len(dims) != 2:
        raise ForcingError(f"{name!r}: {variable} must have two horizontal dimensions, it has {list(map(str, dims))}")
    roles = {str(d): _classify(dataset, str(d)) for d in dims}
    if sorted(roles.values()) == ["lat", "lon"] and all(d in dataset.variables for d in roles):
        lat_dim = next(d for d, r in roles.items() if r == "lat")
        lon_dim = next(d for d, r in roles.items() if r == "lon")
        return (np.asarray(dataset[lat_dim].values, np.float64), np.asarray(dataset[lon_dim].values, np.float64),
                lat_dim, lon_dim)
    # 2-D latitude and longitude: usable when they are a regular grid after all.
    lat2 = next((dataset[c] for c in dataset.variables if _classify(dataset, str(c)) == "lat"
                 and dataset[c].ndim == 2), None)
    lon2 = next((dataset[c] for c in dataset.variables if _classify(dataset, str(c)) == "lon"
                 and dataset[c].ndim == 2), None)
    if lat2 is None or lon2 is None or set(lat2.dims) != set(map(str, dims)):
        raise ForcingError(f"{name!r}: cannot find the latitude and longitude of {variable}")
    lat2, lon2 = lat2.transpose(*dims), lon2.transpose(*dims)
    lat_values, lon_values = np.asarray(lat2.values, np.float64), np.asarray(lon2.values, np.float64)
    if np.allclose(lat_values, lat_values[:, :1]) and np.allclose(lon_values, lon_values[:1, :]):
        return lat_values[:, 0], lon_values[0, :], str(dims[0]), str(dims[1])
    if np.allclose(lat_values, lat_values[:1, :]) and np.allclose(lon_values, lon_values[:, :1]):
        return lat_values[0, :], lon_values[:, 0], str(dims[1]), str(dims[0])
    raise ForcingError(f"{name!r}: {variable} is on a curvilinear grid; regrid it to regular latitude and "
                       "longitude first")
