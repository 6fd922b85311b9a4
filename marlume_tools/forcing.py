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

import math
import os
from dataclasses import dataclass
from typing import Any, Sequence, TypedDict

import numpy as np
import numpy.typing as npt

import marlume
from marlume_tools.aliases import FloatArray, PathLike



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
        self.by_step = {s.start_step: s for s in (stretches or ())}
        self.pending: Stretch | None = None

    def before_step(self, sim: marlume.marlume, step: int) -> None:
        """Apply the stretch due before step `step` (0-based) once a particle is alive;
        each stretch is due once, so calling this twice for one step changes nothing."""
        due = self.by_step.pop(step, None)
        if due is not None:
            self.pending = due
        if self.pending is not None and sim.contamination_position.shape[1] > 0:
            apply_stretch(sim, self.pending)
            self.pending = None


# ----------------------------------------------------------------------------
# Forcing files: currents and winds in m/s on latitude/longitude grids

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


# ----------------------------------------------------------------------------
# From forcing in m/s to the stretches of a run on a georeferenced map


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
    current_east: FloatArray
    current_north: FloatArray
    wind_east: FloatArray
    wind_north: FloatArray
    to_cells: tuple[FloatArray, FloatArray, FloatArray, FloatArray]
    windage: float = 0.03
    current_factor: float = 1.0

    def field(self, k: int, wind_offset: tuple[float, float] = (0.0, 0.0),
              current_offset: tuple[float, float] = (0.0, 0.0)) -> tuple[FloatArray, FloatArray]:
        """Stretch k's folded drift field (along x, along y) in cells per second, each `width` x `height`."""
        ex, ey, nx, ny = self.to_cells
        wind_e, wind_n = self.wind_east[k] + wind_offset[0], self.wind_north[k] + wind_offset[1]
        cur_e, cur_n = self.current_east[k] + current_offset[0], self.current_north[k] + current_offset[1]
        along_x = self.windage * (ex * wind_e + nx * wind_n) + self.current_factor * (ex * cur_e + nx * cur_n)
        along_y = self.windage * (ey * wind_e + ny * wind_n) + self.current_factor * (ey * cur_e + ny * cur_n)
        return np.asarray(along_x, np.float64), np.asarray(along_y, np.float64)

    def stretches(self, wind_offset: tuple[float, float] = (0.0, 0.0),
                  current_offset: tuple[float, float] = (0.0, 0.0)) -> list[Stretch]:
        """The stretches of the run (fields in the module's units), with constant offsets in m/s if given."""
        found = []
        for k, start in enumerate(self.start_steps):
            along_x, along_y = self.field(k, wind_offset, current_offset)
            c = currents_xy(along_x, along_y)
            found.append(Stretch(start, v=c["_v"], u=c["_u"], wind=wind_xy(0.0, 0.0)))
        return found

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
                 windage: float = 0.03, current_factor: float = 1.0, every: float | None = None) -> ForcingPlan:
    """The forcing of a run on a georeferenced map, sampled for each stretch.

    `currents`/`winds` are fields read from files (else the uniform
    `current`/`wind`, m/s east and north). A stretch holds the forcing
    interpolated linearly in time to its middle, which is exact for forcing
    that is linear in time over the stretch; stretches change every `every`
    seconds (default: the shortest time step of the files; one stretch when
    nothing varies in time). Files that miss a part of the map or of the
    run's times are refused.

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
        f.check_covers(georef.lat, georef.lon, start, start + span) if start is not None \
            else f.check_covers(georef.lat, georef.lon, np.datetime64("NaT"), np.datetime64("NaT"))
    bounds = list(starts) + [max(steps, starts[-1] + 1)]
    shape = (len(starts), *georef.shape)
    cur_e, cur_n = np.full(shape, float(current[0])), np.full(shape, float(current[1]))
    wind_e, wind_n = np.full(shape, float(wind[0])), np.full(shape, float(wind[1]))
    for k in range(len(starts)):
        middle = None if start is None else start + np.timedelta64(
            int(round(0.5 * (bounds[k] + bounds[k + 1]) * dt * 1000)), "ms")
        if currents is not None:
            cur_e[k], cur_n[k] = currents.at(middle, georef.lat, georef.lon)
        if winds is not None:
            wind_e[k], wind_n[k] = winds.at(middle, georef.lat, georef.lon)
    return ForcingPlan(starts, cur_e, cur_n, wind_e, wind_n, ground_to_cells(georef), windage=float(windage),
                       current_factor=float(current_factor))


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
        return self.plan.stretches(wind, current)
