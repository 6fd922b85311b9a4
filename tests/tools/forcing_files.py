"""Small CF forcing files in the layouts of the common products, with analytic fields.

Each writer takes functions of (time in hours since the first time, lat, lon)
giving the eastward and northward components in m/s.
"""

import numpy as np
import xarray as xr

T0 = np.datetime64("2026-01-05T00:00:00", "ns")


def _grid(field, hours, lat, lon):
    t, la, lo = np.meshgrid(hours, lat, lon, indexing="ij")
    return np.broadcast_to(np.asarray(field(t, la, lo), dtype=np.float64), t.shape).copy()


def _times(hours):
    return T0 + (np.asarray(hours) * 3600e9).astype("timedelta64[ns]")


def analysis_currents(path, east, north, *, lat=(59.3, 60.0, 15), lon=(10.3, 10.95, 14), hours=np.arange(0, 25.0),
                      depths=(0.494, 1.54, 2.65), units="m s-1", land=None):
    """An analysis-style file: uo/vo over (time, depth, latitude, longitude), latitudes descending."""
    la = np.linspace(*lat)[::-1]
    lo = np.linspace(*lon)
    u = _grid(east, hours, la, lo)
    v = _grid(north, hours, la, lo)
    if land is not None:
        u[:, land[0], land[1]] = np.nan
        v[:, land[0], land[1]] = np.nan
    deep = np.stack([u * (1.0 - 0.1 * k) for k in range(len(depths))], axis=1)
    deep_v = np.stack([v * (1.0 - 0.1 * k) for k in range(len(depths))], axis=1)
    dims = ("time", "depth", "latitude", "longitude")
    xr.Dataset(
        {"uo": (dims, deep, {"standard_name": "eastward_sea_water_velocity", "units": units}),
         "vo": (dims, deep_v, {"standard_name": "northward_sea_water_velocity", "units": units})},
        coords={"time": _times(hours), "depth": ("depth", np.asarray(depths), {"units": "m", "positive": "down"}),
                "latitude": ("latitude", la, {"units": "degrees_north", "standard_name": "latitude"}),
                "longitude": ("longitude", lo, {"units": "degrees_east", "standard_name": "longitude"})},
    ).to_netcdf(path, engine="h5netcdf")
    return path


def water_uv_currents(path, east, north, *, lat=(59.3, 60.0, 15), lon=(10.3, 10.95, 14), hours=np.arange(0, 25.0, 3)):
    """A water_u/water_v file over (time, depth, lat, lon), one depth, without standard names."""
    la, lo = np.linspace(*lat), np.linspace(*lon)
    u = _grid(east, hours, la, lo)[:, None]
    v = _grid(north, hours, la, lo)[:, None]
    dims = ("time", "depth", "lat", "lon")
    xr.Dataset(
        {"water_u": (dims, u, {"units": "m/s", "long_name": "Eastward Water Velocity"}),
         "water_v": (dims, v, {"units": "m/s", "long_name": "Northward Water Velocity"})},
        coords={"time": _times(hours), "depth": ("depth", [0.0], {"units": "m"}), "lat": la, "lon": lo},
    ).to_netcdf(path, engine="h5netcdf")
    return path


def reanalysis_winds(path, east, north, *, lat=(59.3, 60.0, 8), lon=(10.3, 10.95, 8), hours=np.arange(0, 25.0)):
    """A reanalysis-style wind file: u10/v10 over (valid_time, latitude, longitude), latitudes descending."""
    la = np.linspace(*lat)[::-1]
    lo = np.linspace(*lon)
    dims = ("valid_time", "latitude", "longitude")
    xr.Dataset(
        {"u10": (dims, _grid(east, hours, la, lo), {"units": "m s**-1", "long_name": "10 metre U wind component"}),
         "v10": (dims, _grid(north, hours, la, lo), {"units": "m s**-1", "long_name": "10 metre V wind component"})},
        coords={"valid_time": _times(hours), "latitude": la, "longitude": lo},
    ).to_netcdf(path, engine="h5netcdf")
    return path


FJORD = (59.40, 10.40, 59.95, 10.85)
"""The box (south, west, north, east) that the files above cover with a margin."""


def command(*argv):
    """`marlume` with these arguments, in this process: its exit status."""
    from marlume_tools.cli import main

    try:
        return main([str(a) for a in argv])
    except SystemExit as done:
        return done.code
