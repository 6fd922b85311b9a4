"""Forcing files as the products ship them: each case refused in one line naming the file, or read as the file means."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import xarray as xr
from pyproj import CRS, Geod, Transformer

from marlume_tools import run
from marlume_tools.plan import Outputs, physical_plan
from marlume_tools.cf_reader import ForcingError, open_forcing, read_forcing
from marlume_tools.units import Physics, parse_start, plan_physical, plume_centroid

import forcing_files as ff
from forcing_files import command

START = "2026-01-05T00:00"
T0 = np.datetime64("2026-01-05T00:00:00", "ns")
GEOD = Geod(ellps="WGS84")


def hours(*values):
    return T0 + (np.asarray(values, np.float64) * 3600e9).astype("timedelta64[ns]")


def currents_file(path, u, v=None, *, times=None, lat=None, lon=None, attrs=None, encoding=None, extra=None):
    """uo/vo over (time, latitude, longitude) on the fjord's box; `u`/`v` arrays or constants."""
    lat = np.linspace(59.3, 60.0, 8) if lat is None else lat
    lon = np.linspace(10.3, 10.95, 7) if lon is None else lon
    times = hours(*range(25)) if times is None else times
    shape = (len(times), len(lat), len(lon))
    u = np.broadcast_to(np.asarray(u, np.float64), shape).copy()
    v = np.zeros(shape) if v is None else np.broadcast_to(np.asarray(v, np.float64), shape).copy()
    dims = ("time", "latitude", "longitude")
    data = xr.Dataset({"uo": (dims, u, {"units": "m s-1", **(attrs or {})}), "vo": (dims, v, {"units": "m s-1"})},
                      coords={"time": times, "latitude": lat, "longitude": lon})
    for name, value in (extra or {}).items():
        data[name] = value
    data.to_netcdf(path, engine="h5netcdf", encoding=encoding or {})
    return path


def nan_block(u):
    u = np.full((25, 8, 7), 0.1)
    u[:, 2:6, 2:5] = np.nan
    return u


def _cases(d):
    inf = np.full((25, 8, 7), 0.1)
    inf[3, 4, 4] = np.inf
    text = d / "notes.txt"
    text.write_text("uo,vo\n0.1,0.2\n")
    return {
        "twice": (currents_file(d / "twice.nc", 0.1, times=hours(0, 1, 2, 2, 3, *range(4, 24))), [],
                  "gives 2026-01-05T02:00 twice"),
        "nat": (currents_file(d / "nat.nc", 0.1, times=np.concatenate([hours(*range(24)), [np.datetime64("NaT")]])),
                [], "a missing time (NaT)"),
        "sea_nan": (currents_file(d / "sea_nan.nc", nan_block(None)), [], "have no value (NaN) over"),
        "inf": (currents_file(d / "inf.nc", inf), [], "holds an infinite value at"),
        "cms": (currents_file(d / "cms.nc", 52.0), [], "are these cm/s?"),
        "text": (text, [], "is not a netCDF file"),
        "every0": (currents_file(d / "fine.nc", 0.1), ["--forcing-every", "0s"], "--forcing-every must be"),
        "override": (str(currents_file(d / "fine2.nc", 0.1)) + ":east=ucur,north=vcur", [], "has no variable 'ucur'"),
        "empty_time": (currents_file(d / "empty_time.nc", 0.1, times=hours()), [], "empty time axis"),
        "empty_lat": (currents_file(d / "empty_lat.nc", 0.1, lat=np.array([])), [], "empty lat axis"),
        "v_untimed": (currents_file(d / "v_untimed.nc", 0.1, extra={"vo": (("latitude", "longitude"), np.zeros((8, 7)),
                                                                         {"units": "m s-1"})}),
                      [], "uo and vo are not given at the same times"),
        "text_level": (currents_file(d / "text_level.nc", 0.1, extra={
            "uo": (("time", "depth", "latitude", "longitude"), np.zeros((25, 2, 8, 7)), {"units": "m s-1"}),
            "vo": (("time", "depth", "latitude", "longitude"), np.zeros((25, 2, 8, 7)), {"units": "m s-1"}),
            "depth": ("depth", np.array(["x", "y"]), {"axis": "Z"})}), [], "could not convert string to float"),
    }


CASES = ["twice", "nat", "sea_nan", "inf", "cms", "text", "every0", "override", "empty_time", "empty_lat", "v_untimed",
         "text_level"]


@pytest.mark.parametrize("case", CASES)
def test_bad_currents_files_are_one_line_exit_2_nothing_written(sea, tmp_path, capfd, case):
    path, _ = sea
    file, extra, message = _cases(tmp_path)[case]
    out = tmp_path / "out"
    assert command("run", "--map", path, "--currents", file, "--start", START, "--duration", "6h",
                   "--release", "10.6,59.7", "--out", out, "--no-gif", *extra) == 2
    err = capfd.readouterr().err
    assert message in err and len(err.strip().splitlines()) == 1, err
    if case not in ("every0", "text", "override"):
        assert os.path.basename(str(file)) in err, err
    assert not out.exists()


@pytest.mark.parametrize("winds, message", [
    (np.nan, "have no value (NaN) over"),
    (100.0, "more than winds reach (75 m/s): are these cm/s?"),
])
def test_bad_winds_files_are_refused(sea, tmp_path, winds, message):
    _, georef = sea
    path = ff.reanalysis_winds(tmp_path / "w.nc", lambda t, la, lo: winds + 0 * t, lambda t, la, lo: 0 * t)
    with pytest.raises(ForcingError, match=message.replace("(", r"\(").replace(")", r"\)").replace("?", r"\?")):
        plan_physical(np.ones(georef.shape, np.int32), georef,
                      Physics(releases=((10.6, 59.7),), winds=str(path), duration=3600.0, start=parse_start(START)))


def test_unsorted_unique_times_are_sorted_and_a_single_time_is_warned_constant(sea, tmp_path):
    _, georef = sea
    order = np.array([3, 0, 2, 1, *range(4, 25)])
    ramp = np.broadcast_to((0.01 * order)[:, None, None], (25, 8, 7))
    field = read_forcing(currents_file(tmp_path / "shuffled.nc", ramp, times=hours(*order)), "currents")
    np.testing.assert_allclose(field.at(np.datetime64("2026-01-05T01:30"), np.array([[59.7]]),
                                        np.array([[10.6]]))[0], [[0.015]], atol=1e-12)
    once = currents_file(tmp_path / "once.nc", 0.1, times=hours(0))
    plan = plan_physical(np.ones(georef.shape, np.int32), georef,
                         Physics(releases=((10.6, 59.7),), currents=str(once), duration=86400.0))
    assert any("single time" in w and "constant over the run" in w for w in plan.warnings), plan.warnings


def test_packed_values_outside_the_valid_range_are_masked_not_read(tmp_path):
    u = np.full((25, 8, 7), 0.1)
    u[:, 0, 0] = -3.2768                                        # packs to -32768: outside valid_min
    path = currents_file(tmp_path / "packed.nc", u, attrs={"valid_min": np.int16(-20000), "valid_max": np.int16(20000)},
                         encoding={"uo": {"dtype": "int16", "scale_factor": 1e-4, "_FillValue": np.int16(32767)}})
    field = read_forcing(path, "currents")
    assert field.east.dtype == np.float32 or field.east.dtype == np.float64
    assert float(field.east.min()) == 0.0 and float(field.east.max()) == pytest.approx(0.1, abs=1e-4)
    assert field.east_missing is not None and field.east_missing.sum() == 1


def test_a_float32_file_stays_float32_in_memory(tmp_path):
    path = currents_file(tmp_path / "f32.nc", 0.1, encoding={"uo": {"dtype": "float32"}, "vo": {"dtype": "float32"}})
    field = read_forcing(path, "currents")
    assert field.east.dtype == np.float32 and field.north.dtype == np.float32
    np.testing.assert_allclose(field.at(None, np.array([[59.7]]), np.array([[10.6]]))[0], 0.1, rtol=1e-6)


def test_a_nan_depth_level_is_skipped_for_the_surface(tmp_path):
    dims = ("time", "depth", "latitude", "longitude")
    u = np.stack([np.full((2, 8, 7), 5.0), np.full((2, 8, 7), 0.1)], axis=1)
    xr.Dataset({"uo": (dims, u, {"units": "m s-1"}), "vo": (dims, 0 * u, {"units": "m s-1"})},
               coords={"time": hours(0, 1), "depth": [np.nan, 0.5], "latitude": np.linspace(59.3, 60.0, 8),
                       "longitude": np.linspace(10.3, 10.95, 7)}).to_netcdf(tmp_path / "d.nc", engine="h5netcdf")
    assert float(read_forcing(tmp_path / "d.nc", "currents").east.max()) == 0.1


def test_each_component_on_its_own_coordinates_and_names_given_by_the_user(tmp_path):
    # vo on (lat, lon), stored north first and on fewer latitudes, beside uo on (latitude, longitude).
    lat_u, lon = np.linspace(59.3, 60.0, 8), np.linspace(10.3, 10.95, 7)
    lat_v = np.linspace(60.0, 59.3, 5)
    north = lambda la: 0.1 * (la - 59.0)                           # noqa: E731  linear: bilinear is exact
    xr.Dataset({"ucur": (("time", "latitude", "longitude"), np.full((2, 8, 7), 0.2), {"units": "m/s"}),
                "vcur": (("time", "lat", "lon"), np.broadcast_to(north(lat_v)[None, :, None], (2, 5, 7)).copy(),
                         {"units": "m/s"})},
               coords={"time": hours(0, 1), "latitude": lat_u, "longitude": lon, "lat": lat_v, "lon": lon}
               ).to_netcdf(tmp_path / "own.nc", engine="h5netcdf")
    for field in (read_forcing(f"{tmp_path / 'own.nc'}:north=vcur,east=ucur", "currents"),
                  read_forcing(tmp_path / "own.nc", "currents", names=("ucur", "vcur"))):
        lat = np.array([[59.45, 59.68, 59.9]])
        east, n = field.at(None, lat, np.array([[10.5, 10.6, 10.7]]))
        np.testing.assert_allclose(n, north(lat), atol=1e-12)
        np.testing.assert_allclose(east, 0.2, atol=1e-12)


def test_the_command_takes_the_names_with_the_file(sea, tmp_path):
    path, _ = sea
    xr.Dataset({"u_sfc": (("time", "lat", "lon"), np.full((3, 8, 7), 0.1), {"units": "m/s"}),
                "v_sfc": (("time", "lat", "lon"), np.zeros((3, 8, 7)), {"units": "m/s"})},
               coords={"time": hours(0, 6, 12), "lat": np.linspace(59.3, 60.0, 8), "lon": np.linspace(10.3, 10.95, 7)}
               ).to_netcdf(tmp_path / "named.nc", engine="h5netcdf")
    out = tmp_path / "out"
    with pytest.raises(ForcingError, match="has no currents"):            # not a name the reader knows
        open_forcing(tmp_path / "named.nc", "currents")
    assert command("run", "--map", path, "--currents", f"{tmp_path / 'named.nc'}:east=u_sfc,north=v_sfc", "--start",
                   START, "--duration", "6h", "--release", "10.6,59.7", "--out", out, "--no-gif") == 0
    assert (out / "spill.nc").is_file()


def test_only_the_maps_window_and_the_runs_times_are_read(sea, tmp_path):
    _, georef = sea
    lat, lon = np.linspace(50.0, 70.0, 401), np.linspace(0.0, 20.0, 401)
    path = currents_file(tmp_path / "wide.nc", 0.1, times=hours(*range(48)), lat=lat, lon=lon)
    source = open_forcing(path, "currents")
    field = source.load(georef.lat, georef.lon, np.datetime64("2026-01-05T03:00"), np.datetime64("2026-01-05T09:00"))
    assert field.east.shape[0] == 7 and field.east.shape[1] < 20 and field.east.shape[2] < 20, field.east.shape
    assert field.lat[0] < georef.lat.min() and field.lat[-1] > georef.lat.max()


HUGE = """
import sys, h5py, numpy as np
sys.path.insert(0, {tests!r})
from marlume_tools import geo
from marlume_tools.units import Physics, plan_physical, parse_start
path = {path!r}
with h5py.File(path, "w") as f:
    # 1000 x 1000 x 1000 values per component, chunked and never written: a 31 KB file.
    f.create_dataset("time", data=np.arange(1000.0)); f["time"].attrs["units"] = "hours since 2026-01-05"
    f.create_dataset("latitude", data=np.linspace(59.0, 61.0, 1000))
    f.create_dataset("longitude", data=np.linspace(10.0, 12.0, 1000))
    for name in ("time", "latitude", "longitude"):
        f[name].make_scale(name)
    for name in ("uo", "vo"):
        d = f.create_dataset(name, shape=(1000, 1000, 1000), dtype="f4", chunks=(1, 100, 100))
        d.attrs["units"] = "m s-1"
        for axis, scale in enumerate(("time", "latitude", "longitude")):
            d.dims[axis].attach_scale(f[scale])
georef = geo.projected_grid(59.40, 10.40, 59.95, 10.85, 500.0)
plan = plan_physical(np.ones(georef.shape, np.int32), georef, Physics(releases=((10.6, 59.7),), currents=path,
                     duration=6 * 3600.0, start=parse_start("2026-01-05T00:00")))
import os
# VmHWM is this process's own peak: ru_maxrss may carry over the peak of the process that started it.
peak = next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmHWM"))
print(os.path.getsize(path), plan.steps, peak)
"""


def test_a_small_file_declaring_a_billion_values_runs_within_its_window(tmp_path):
    code = HUGE.format(tests=os.path.dirname(__file__), path=str(tmp_path / "huge.nc"))
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    size, steps, peak_kb = (int(v) for v in done.stdout.split())
    print(f"a {size} B file declaring 10^9 values per component: peak {peak_kb / 2 ** 10:.0f} MB")
    assert size < 100_000 and steps == 36
    assert peak_kb < 2 * 2 ** 20, peak_kb                           # under 2 GB
    with pytest.raises(ForcingError, match="more than 0.5 GB"):     # the whole file, no window: refused
        read_forcing(tmp_path / "huge.nc", "currents")


# ----------------------------------------------------------------------------
# Grids of the coastal models: polar stereographic with grid-axis vectors, ROMS-like with an angle


def polar_stereographic_currents(path, east, north):
    """x_/y_sea_water_velocity on an 800 m polar-stereographic grid over the fjord, from a uniform east/north flow."""
    crs = CRS.from_proj4("+proj=stere +lat_0=90 +lat_ts=60 +lon_0=70 +x_0=0 +y_0=0 +ellps=WGS84 +units=m")
    to_grid = Transformer.from_crs("EPSG:4326", crs, always_xy=True)
    to_lonlat = Transformer.from_crs(crs, "EPSG:4326", always_xy=True)
    corners = np.array([to_grid.transform(lo, la) for la in (59.2, 60.1) for lo in (10.2, 11.05)])
    x = np.arange(corners[:, 0].min() - 2000, corners[:, 0].max() + 2000, 800.0)
    y = np.arange(corners[:, 1].min() - 2000, corners[:, 1].max() + 2000, 800.0)
    xx, yy = np.meshgrid(x, y)
    lon, lat = to_lonlat.transform(xx, yy)
    # The grid's x axis at each point, as an angle from east: a small step along x, seen in lon/lat.
    lon1, lat1 = to_lonlat.transform(xx + 1.0, yy)
    azimuth, _, _ = GEOD.inv(lon, lat, lon1, lat1)
    angle = np.radians(90.0 - azimuth)
    u = east * np.cos(angle) + north * np.sin(angle)
    v = -east * np.sin(angle) + north * np.cos(angle)
    dims = ("time", "y", "x")
    xr.Dataset({"u": (dims, np.repeat(u[None], 2, 0), {"standard_name": "x_sea_water_velocity", "units": "m/s",
                                                          "grid_mapping": "crs"}),
                "v": (dims, np.repeat(v[None], 2, 0), {"standard_name": "y_sea_water_velocity", "units": "m/s",
                                                          "grid_mapping": "crs"}),
                "crs": ((), 0, crs.to_cf())},
               coords={"time": hours(0, 24), "x": ("x", x, {"standard_name": "projection_x_coordinate"}),
                       "y": ("y", y, {"standard_name": "projection_y_coordinate"}),
                       "lat": (("y", "x"), lat, {"standard_name": "latitude"}),
                       "lon": (("y", "x"), lon, {"standard_name": "longitude"})}).to_netcdf(path, engine="h5netcdf")
    return path


def test_a_polar_stereographic_file_with_grid_axis_vectors_drifts_where_the_analytic_drift_says(sea, tmp_path):
    path, georef = sea
    east, north = 0.08, 0.05
    cur = polar_stereographic_currents(tmp_path / "stere.nc", east, north)
    field = read_forcing(cur, "currents")
    assert field.lat.ndim == 2                                     # read on its own grid, not refused
    e, n = field.at(None, georef.lat, georef.lon)
    np.testing.assert_allclose(e, east, atol=2e-3)
    np.testing.assert_allclose(n, north, atol=2e-3)
    hours_run = 12
    plan = physical_plan(path, Physics(releases=((10.6, 59.6),), start=parse_start(START), currents=str(cur),
                                       duration=hours_run * 3600.0, dt=600.0, diffusivity=0.01, particles=500))
    done = run(plan, out=tmp_path / "out", outputs=Outputs(gif=False, progress=False))
    t = hours_run * 3600.0
    azimuth = np.degrees(np.arctan2(east, north))
    lon_end, lat_end, _ = GEOD.fwd(10.6, 59.6, azimuth, np.hypot(east, north) * t)
    lon, lat = plume_centroid(georef, done.positions)
    _, _, miss = GEOD.inv(lon, lat, lon_end, lat_end)
    assert miss < 0.03 * np.hypot(east, north) * t, miss


def test_a_roms_like_file_with_an_angle_variable_is_turned_east_and_north(tmp_path):
    # u and v on their staggered points, the angle on the rho points, each with its own 2-D lat/lon.
    theta = np.radians(30.0)                        # the grid's xi axis points 30 degrees north of east
    step = 1500.0

    def lonlat(eta, xi):
        east_m = xi * step * np.cos(theta) - eta * step * np.sin(theta)
        north_m = xi * step * np.sin(theta) + eta * step * np.cos(theta)
        lat = 59.2 + (north_m - 15000.0) / 111_200.0
        return 10.1 + (east_m - 20000.0) / (111_200.0 * np.cos(np.radians(lat))), lat

    rho = np.meshgrid(np.arange(30.0), np.arange(40.0), indexing="ij")
    at_u = np.meshgrid(np.arange(30.0), np.arange(39.0) + 0.5, indexing="ij")
    at_v = np.meshgrid(np.arange(29.0) + 0.5, np.arange(40.0), indexing="ij")
    east, north = 0.3, -0.1
    u = east * np.cos(theta) + north * np.sin(theta)
    v = -east * np.sin(theta) + north * np.cos(theta)
    coords = {"ocean_time": hours(0, 6)}
    for name, (eta, xi) in (("rho", rho), ("u", at_u), ("v", at_v)):
        lon, lat = lonlat(eta, xi)
        coords[f"lat_{name}"] = ((f"eta_{name}", f"xi_{name}"), lat, {"units": "degree_north"})
        coords[f"lon_{name}"] = ((f"eta_{name}", f"xi_{name}"), lon, {"units": "degree_east"})
    xr.Dataset({"u": (("ocean_time", "eta_u", "xi_u"), np.full((2, 30, 39), u), {"units": "meter second-1"}),
                "v": (("ocean_time", "eta_v", "xi_v"), np.full((2, 29, 40), v), {"units": "meter second-1"}),
                "angle": (("eta_rho", "xi_rho"), np.full((30, 40), theta), {"units": "radians"})},
               coords=coords).to_netcdf(tmp_path / "roms.nc", engine="h5netcdf")
    field = read_forcing(tmp_path / "roms.nc", "currents")
    assert field.north_lat is not None                       # v read on its own points
    points_lat, points_lon = np.array([[59.4, 59.5, 59.6]]), np.array([[10.4, 10.5, 10.6]])
    e, n = field.at(None, points_lat, points_lon)
    np.testing.assert_allclose(e, east, atol=1e-9)
    np.testing.assert_allclose(n, north, atol=1e-9)
