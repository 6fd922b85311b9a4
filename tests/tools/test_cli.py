"""The `marlume` command as a user types it."""

import subprocess
import sys

import numpy as np
import pytest
from PIL import Image

from marlume_tools import io as mio
from marlume_tools import maps
from marlume_tools.cli import main
from marlume_tools.scenario import Scenario


def marlume(*argv):
    """Runs the command in this process; returns its exit status."""
    try:
        return main(list(argv))
    except SystemExit as done:
        return done.code


def test_the_default_run_writes_a_picture_an_animation_and_the_data(tmp_path, monkeypatch, capfd):
    monkeypatch.chdir(tmp_path)
    assert marlume("run") == 0
    out = capfd.readouterr().out
    for name in ("spill.png", "spill.gif", "spill.nc"):
        assert f"{tmp_path / name}" in out
    assert "particles alive" in out and "steps/s" in out and "relocation give-ups" in out
    assert sorted(p.name for p in tmp_path.iterdir()) == ["spill.gif", "spill.nc", "spill.png"]

    with Image.open("spill.png") as picture:
        assert picture.size[0] > 400 and picture.size[1] > 300
    with Image.open("spill.gif") as animation:
        assert animation.n_frames == 200 // 5 + 1

    data = mio.read_netcdf("spill.nc")
    cells = data["land"].values
    np.testing.assert_array_equal(cells, maps.load_map("naples"))
    assert data.attrs["steps"] == 200 and data["density"].shape == (41, *cells.shape)
    # The file holds all it takes to replay the run: the same readout at every kept step.
    scenario = Scenario(**{name: type(getattr(Scenario, name))(data.attrs[name])
                           for name in Scenario.__dataclass_fields__})
    sim = scenario.build(cells)
    sim.reset(int(data.attrs["seed"]), _source_points_pos=np.stack([data["source_x"], data["source_y"]]),
              _wind_speed=data["wind"].values)
    np.testing.assert_array_equal(sim.v.T, data["current_x"].values)
    steps = list(data["step"].values)
    for step in range(201):
        if step:
            sim.step()
        if step in steps:
            np.testing.assert_array_equal(sim.get_normalized_density(), data["density"].values[steps.index(step)])
    assert data["particles"].values[-1] == sim.contamination_position.shape[1]
    # The plume is still on the map and spreading at the end.
    assert data.attrs["left_map"] < 0.01 * data["particles"].values[-1]
    covered = (data["counts"].values > 0).sum(axis=(1, 2))
    assert covered[-1] > covered[len(covered) // 2] > covered[1]


def test_a_run_on_another_map_with_npz_and_given_settings(tmp_path, capfd):
    out = tmp_path / "results" / "bay"
    assert marlume("run", "--map", "bay", "--steps", "9", "--every", "4", "--format", "npz", "--out", str(out),
                   "--source", "38,45", "--source", "40,50", "--wind", "0.5,0", "--dt", "2", "--no-gif") == 0
    assert sorted(p.name for p in out.iterdir()) == ["spill.npz", "spill.png"]
    data = mio.read_npz(out / "spill.npz")
    assert list(data["step"]) == [0, 4, 8, 9]
    assert data["attr_dt"] == 2.0 and data["attr_number_of_sources"] == 2
    assert data["source_x"].tolist() == [38, 40] and data["wind"].tolist() == [0.5, 0.0]


def test_console_lines_are_summarised_unless_verbose(tmp_path, capfd):
    # On a 2 x 2 map the relocation search has no ring to look in: a full cell gives up at once.
    (tmp_path / "tiny.csv").write_text("1,1\n1,1\n")
    argv = ["run", "--map", str(tmp_path / "tiny.csv"), "--steps", "3", "--max-contamination-value", "1",
            "--out", str(tmp_path), "--no-gif"]
    assert marlume(*argv) == 0
    quiet = capfd.readouterr().out
    assert "looked for too long" not in quiet and "relocation give-ups: " in quiet
    assert marlume(*argv, "--verbose") == 0
    assert "looked for too long" in capfd.readouterr().out


@pytest.fixture
def bad_inputs(tmp_path):
    (tmp_path / "fake.png").write_text("not an image")
    (tmp_path / "a_file").write_text("")
    return tmp_path


@pytest.mark.parametrize("argv, message", [
    (["run", "--map", "{d}/missing.csv"], "no map file"),
    (["run", "--map", "{d}/fake.png"], "not an image"),
    (["map", "--image", "{d}/fake.png", "--out", "{d}/m.csv"], "not an image"),
    (["map", "--bbox", "23", "12", "23.2", "12.2", "--cell", "0.05", "--out", "{d}/m.csv"], "no water cell"),
    (["run", "--steps", "-3"], "must not be negative"),
    (["run", "--every", "0"], "at least 1"),
    (["run", "--out", "{d}/a_file/out"], "cannot write to the output folder"),
    (["map", "--bbox", "40", "14", "41", "15", "--out", "{d}/a_file/m.csv"], "cannot write to the output folder"),
    (["run", "--source", "0,133", "--steps", "2"], "not visitable"),
    (["run", "--source", "1,2,3"], "expected two ints"),
])
def test_bad_input_is_one_line_exit_status_2_and_writes_nothing(bad_inputs, monkeypatch, capfd, argv, message):
    monkeypatch.chdir(bad_inputs)
    before = sorted(p.name for p in bad_inputs.rglob("*"))
    assert marlume(*(a.format(d=bad_inputs) for a in argv)) == 2
    err = capfd.readouterr().err
    assert message in err and len(err.strip().splitlines()) == 1, err
    assert sorted(p.name for p in bad_inputs.rglob("*")) == before


def test_map_from_a_box_writes_the_map_and_a_preview(tmp_path, capfd):
    target = tmp_path / "naples.csv"
    assert marlume("map", "--bbox", "40.55", "14.05", "40.85", "14.45", "--cell", "0.02", "--out", str(target)) == 0
    out = capfd.readouterr().out
    assert "width 15 x height 20 cells" in out and "% water" in out
    np.testing.assert_array_equal(maps.read_map(target), maps.from_bbox(40.55, 14.05, 40.85, 14.45, 0.02))
    with Image.open(tmp_path / "naples.png") as preview:
        assert preview.size[0] >= 480


def test_map_from_an_image(tmp_path, capfd):
    cells = np.zeros((6, 9), np.int32)
    cells[2:5, 1:7] = 1
    maps.write_image(cells, tmp_path / "mask.png")
    assert marlume("map", "--image", str(tmp_path / "mask.png"), "--out", str(tmp_path / "m.csv"),
                   "--preview", str(tmp_path / "p.png")) == 0
    np.testing.assert_array_equal(maps.read_map(tmp_path / "m.csv"), cells)


def test_help_shows_every_setting_with_its_default_and_meaning():
    shown = subprocess.run([sys.executable, "-m", "marlume_tools", "run", "--help"], capture_output=True,
                           text=True, check=True).stdout
    for name, field in Scenario.__dataclass_fields__.items():
        assert f"--{name.replace('_', '-')}" in shown
        assert f"(module default: {field.default})" in " ".join(shown.split())
    for option in ("--steps", "--seed", "--map", "--out", "--every", "--format", "--verbose"):
        assert option in shown


def test_a_run_on_a_real_coast_saves_the_latitude_and_longitude_of_every_cell(tmp_path, capfd):
    from roaring_landmask import RoaringLandmask   # the samples' coast: GSHHG at full resolution

    assert marlume("run", "--map", "trieste", "--steps", "2", "--out", str(tmp_path), "--no-gif") == 0
    data = mio.read_netcdf(tmp_path / "spill.nc")
    # The sample is in square 500 m cells of a local projection: 2-D latitudes and longitudes.
    assert data["lat"].dims == ("x", "y") and data["lon"].dims == ("x", "y")
    assert data["lat"].attrs["units"] == "degrees_north" and data["lon"].attrs["units"] == "degrees_east"
    lat, lon = data["lat"].values, data["lon"].values
    assert (np.diff(lat, axis=0) < 0).all() and (np.diff(lon, axis=1) > 0).all()
    land = RoaringLandmask.new().contains_many(lon.ravel(), lat.ravel()).reshape(lat.shape)
    np.testing.assert_array_equal(data["land"].values == 0, land)
