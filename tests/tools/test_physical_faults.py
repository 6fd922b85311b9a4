"""Runs in physical units given settings or map files they cannot use: one line, exit 2, nothing written."""

import h5py
import numpy as np
import pytest

from marlume_tools import geo
from marlume_tools.units import Physics, plan_physical

from forcing_files import command


@pytest.mark.parametrize("extra, message", [
    (["--rate", "5/0h"], "a release rate needs a positive time after '/'"),
    (["--dt", "1e-300"], "makes more than the 2147483647 steps a run can make"),
    (["--diffusivity", "-1"], "--diffusivity must be a non-negative number"),
    (["--windage", "1e308", "--dt", "auto", "--wind-ms", "5,0"], "the drift reaches inf m/s"),
    (["--start", "9999-12-31T23:00"], "would end after 9999-12-31"),
    (["--rate", "1e30/h", "--particles", "3000000000"], "is more than the 2147483647 a run can hold"),
    (["--rate", "1e30/h", "--particles", "3000"], "within one step"),
    (["--current-ms", "52,0"], "are these cm/s?"),
    (["--forcing-every", "0s"], "--forcing-every must be a positive time"),
])
def test_bad_settings_are_one_line_exit_2_nothing_written(sea, tmp_path, capfd, extra, message):
    path, _ = sea
    out = tmp_path / "out"
    assert command("run", "--map", path, "--release", "10.6,59.7", "--no-gif", "--out", out, *extra) == 2
    err = capfd.readouterr().err
    assert message in err and len(err.strip().splitlines()) == 1, err
    assert not out.exists()


def _no_wkt(f):
    del f["crs"].attrs["crs_wkt"]


def _cell(value):
    def change(f):
        f.attrs["cell_size_m"] = value
    return change


def _shift_lat(f):
    f["lat"][...] = f["lat"][...] + 1.0


@pytest.mark.parametrize("change, message", [
    (_no_wkt, "the crs variable has no crs_wkt"),
    (_cell(0.0), "cell_size_m must be a positive number of metres"),
    (_cell(np.nan), "cell_size_m must be a positive number of metres"),
    (_cell(-500.0), "cell_size_m must be a positive number of metres"),
    (_cell(1000.0), "cell_size_m is 1000 but the projection_y coordinates are 500 m apart"),
    (_shift_lat, "the lat/lon of the cells lie up to"),
])
def test_a_map_file_whose_georeference_contradicts_itself_is_refused(sea, tmp_path, capfd, change, message):
    path, georef = sea
    broken = geo.write_map_file(np.ones(georef.shape, np.int32), georef, tmp_path / "broken.nc")
    with h5py.File(broken, "r+") as f:
        change(f)
    out = tmp_path / "out"
    assert command("run", "--map", broken, "--release", "10.6,59.7", "--no-gif", "--out", out) == 2
    err = capfd.readouterr().err
    assert message in err and len(err.strip().splitlines()) == 1, err
    assert not out.exists()


@pytest.mark.parametrize("duration, forcing_every", [(9000.0, 3600.0), (7200.0, 3600.0), (5000.0, None), (0.0, None)])
def test_dt_auto_is_picked_once_and_runs_exactly_the_duration(sea, duration, forcing_every):
    _, georef = sea
    plan = plan_physical(np.ones(georef.shape, np.int32), georef,
                         Physics(releases=((10.6, 59.7),), current=(0.5, 0.0), dt="auto", duration=duration,
                                 forcing_every=forcing_every))
    assert plan.steps * plan.dt == pytest.approx(duration, abs=1e-6)
    assert plan.largest_step <= 1.0 + 1e-9 and not plan.warnings
    if duration == 7200.0:                                      # the interval divides the duration: dt divides both
        assert (3600.0 / plan.dt) == pytest.approx(round(3600.0 / plan.dt))
