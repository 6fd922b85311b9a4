"""Saved files hold exactly what the simulator showed, and failures leave nothing behind."""

import dataclasses

import numpy as np
import pytest

from marlume_tools import io as mio
from marlume_tools.console import capture_console
from marlume_tools.record import record


@pytest.fixture
def recording(calm, harbour):
    sim = calm.build(harbour)
    with capture_console() as console:
        sim.reset(9)
        kept = record(sim, 12, every=4, scenario=calm, console=console, base_map=harbour, seed=9)
    kept.final_v, kept.final_u = np.array(sim.v), np.array(sim.u)
    return kept


def check_contents(arrays, attributes, recording, calm, harbour):
    for k, frame in enumerate(recording.frames):
        np.testing.assert_array_equal(arrays["density"][k], frame.density)
        np.testing.assert_array_equal(arrays["counts"][k], frame.counts)
        assert arrays["particles"][k] == frame.particles
        assert arrays["step"][k] == frame.step
        assert arrays["time"][k] == frame.step * calm.dt
    np.testing.assert_array_equal(arrays["land"], harbour)
    np.testing.assert_array_equal(np.stack([arrays["source_x"], arrays["source_y"]]), recording.source_points)
    np.testing.assert_array_equal(arrays["wind"], recording.wind_speed)
    np.testing.assert_array_equal(arrays["current_x"], recording.final_v.T)   # v is the current along x
    np.testing.assert_array_equal(arrays["current_y"], recording.final_u.T)
    for setting in dataclasses.fields(calm):
        assert attributes[setting.name] == getattr(calm, setting.name)
    assert attributes["steps"] == 12 and attributes["every"] == 4 and attributes["seed"] == 9
    assert attributes["fuel_left"] == recording.fuel_left


def test_netcdf_holds_the_frames_sources_wind_currents_and_settings(tmp_path, recording, calm, harbour):
    path = mio.write_netcdf(recording, tmp_path / "spill.nc")
    dataset = mio.read_netcdf(path)
    assert dataset["density"].dims == ("time", "x", "y")
    assert dataset["density"].shape == (4, *harbour.shape)
    assert dataset.attrs["Conventions"].startswith("CF")
    arrays = {name: dataset[name].values for name in dataset.variables}
    # Time decodes as datetimes from the default start (no start time given).
    arrays["time"] = (arrays["time"] - np.datetime64("1970-01-01T00:00:00")) / np.timedelta64(1, "s")
    check_contents(arrays, dataset.attrs, recording, calm, harbour)


def test_npz_holds_the_same(tmp_path, recording, calm, harbour):
    data = mio.read_npz(mio.write_npz(recording, tmp_path / "spill.npz"))
    attributes = {name[5:]: data[name].item() for name in data if name.startswith("attr_")}
    check_contents(data, attributes, recording, calm, harbour)


@pytest.mark.parametrize("writer, name", [(mio.write_netcdf, "spill.nc"), (mio.write_npz, "spill.npz")])
def test_a_failed_write_leaves_no_file_and_keeps_the_old_one(tmp_path, recording, monkeypatch, writer, name):
    target = tmp_path / name
    target.write_text("previous result")

    def broken(*args, **kwargs):
        raise OSError("disk full")

    monkeypatch.setattr(mio.NpzFile, "finish", broken)
    monkeypatch.setattr(mio.SpillFile, "finish", broken)
    with pytest.raises(OSError, match="disk full"):
        writer(recording, target)
    assert [p.name for p in tmp_path.iterdir()] == [name]
    assert target.read_text() == "previous result"
