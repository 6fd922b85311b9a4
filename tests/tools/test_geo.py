"""Maps that know where they are: square cells on the ground, the map file, positions <-> lon/lat."""

import numpy as np
import pytest
from pyproj import Geod

from marlume_tools import geo, maps
from marlume_tools.cli import main

FJORD = (59.40, 10.40, 59.95, 10.85)


def marlume(*argv):
    try:
        return main([str(a) for a in argv])
    except SystemExit as done:
        return done.code


@pytest.fixture(scope="module")
def fjord(tmp_path_factory):
    """The fjord map of the issue, made by the command a user types."""
    folder = tmp_path_factory.mktemp("fjord")
    assert marlume("map", "--bbox", *FJORD, "--cell", "500m", "--out", folder / "fjord.nc") == 0
    return geo.read_map_file(folder / "fjord.nc")


def neighbour_distances(georef):
    geod = Geod(ellps="WGS84")
    lat, lon = georef.lat, georef.lon
    _, _, down = geod.inv(lon[:-1, :], lat[:-1, :], lon[1:, :], lat[1:, :])
    _, _, across = geod.inv(lon[:, :-1], lat[:, :-1], lon[:, 1:], lat[:, 1:])
    return np.asarray(down), np.asarray(across)


def test_fjord_cells_are_square_on_the_ground_within_one_percent(fjord):
    cells, georef = fjord
    down, across = neighbour_distances(georef)
    assert georef.cell_m == 500.0 and georef.projected
    # Every neighbour distance, both ways, within 1 % of 500 m (in fact within 2 parts in a million).
    for distances in (down, across):
        assert np.abs(distances / 500.0 - 1.0).max() < 0.01
    assert np.abs(down / 500.0 - 1.0).max() < 1e-5 and np.abs(across / 500.0 - 1.0).max() < 1e-5
    # x runs north to south, y west to east.
    assert (np.diff(georef.lat, axis=0) < 0).all() and (np.diff(georef.lon, axis=1) > 0).all()
    assert cells.shape == georef.shape == (123, 52)


def test_a_box_in_degree_cells_is_not_square_which_is_why_metres_exist():
    georef = geo.degree_grid(*FJORD, 0.005)
    down, across = neighbour_distances(georef)
    assert 1.9 < down.mean() / across.mean() < 2.1          # 556 m x 281 m at 59.7 N


def test_the_fjord_coast_is_where_the_land_mask_puts_it(fjord):
    from roaring_landmask import RoaringLandmask   # the default coast: GSHHG at full resolution

    cells, georef = fjord
    land = RoaringLandmask.new().contains_many(georef.lon.ravel(), georef.lat.ravel()).reshape(georef.shape)
    np.testing.assert_array_equal(cells == 0, land)
    # Oslo's inner fjord is water, the land east of it (Follo) and the open water of the outer fjord too.
    def cell_of(lon, lat):
        x, y = geo.positions_of(georef, lon, lat)
        return int(x), int(y)
    assert cells[cell_of(10.6, 59.7)] == 1           # the release of the issue, in the sound
    assert cells[cell_of(10.80, 59.55)] == 0         # land east of the outer fjord
    assert cells[cell_of(10.55, 59.47)] == 1         # the outer fjord
    assert 0.2 < (cells == 1).mean() < 0.4


def test_the_map_file_holds_the_mask_the_coordinates_and_the_projection(fjord, tmp_path):
    import xarray as xr
    from pyproj import CRS

    cells, georef = fjord
    path = geo.write_map_file(cells, georef, tmp_path / "copy.nc", history="marlume map ...")
    with xr.open_dataset(path, engine="h5netcdf") as data:
        assert data["mask"].dims == ("x", "y") and data["mask"].attrs["grid_mapping"] == "crs"
        assert list(data["mask"].attrs["flag_values"]) == [0, 1]
        assert data["lat"].dims == ("x", "y") and data.attrs["cell_size_m"] == 500.0
        crs = CRS.from_cf(dict(data["crs"].attrs))
        assert crs.to_cf()["grid_mapping_name"] == "transverse_mercator"
    back, again = geo.read_map_file(path)
    np.testing.assert_array_equal(back, cells)
    np.testing.assert_array_equal(again.lat, georef.lat)
    np.testing.assert_array_equal(maps.read_map(path), cells)


def test_the_map_file_passes_the_cf_checker(fjord, tmp_path):
    pytest.importorskip("compliance_checker")
    from compliance_checker.runner import CheckSuite, ComplianceChecker

    cells, georef = fjord
    path = geo.write_map_file(cells, georef, tmp_path / "m.nc")
    CheckSuite.load_all_available_checkers()
    report = tmp_path / "report.json"
    _, errors = ComplianceChecker.run_checker(str(path), ["cf:1.8"], 0, "normal", output_filename=str(report),
                                              output_format="json")
    import json
    found = json.loads(report.read_text())["cf:1.8"]
    high = [m for r in found["high_priorities"] for m in r["msgs"]]
    assert not errors and not high, high


@pytest.mark.parametrize("x, y", [(0.5, 0.5), (60.25, 11.75), (122.9, 51.1)])
def test_positions_and_lon_lat_are_inverses(fjord, x, y):
    _, georef = fjord
    lon, lat = geo.lonlat_of(georef, x, y)
    back = geo.positions_of(georef, lon, lat)
    assert np.allclose(back, (x, y), atol=1e-9)


def test_a_metre_east_is_about_plus_one_cell_along_y_per_cell_size(fjord):
    _, georef = fjord
    east_x, east_y, north_x, north_y = (a * 500.0 for a in geo.ground_to_cells(georef))
    np.testing.assert_allclose(east_y, 1.0, atol=1e-3)
    np.testing.assert_allclose(north_x, -1.0, atol=1e-3)
    # Grid north turns against true north away from the central meridian (about 0.2 degrees here).
    assert np.abs(east_x).max() > 1e-4 and np.abs(east_x).max() < 0.01


def test_the_plain_integer_map_file_can_still_be_written(tmp_path):
    assert marlume("map", "--bbox", *FJORD, "--cell", "2km", "--out", tmp_path / "f.csv") == 0
    cells = maps.read_map(tmp_path / "f.csv")
    assert cells.shape == geo.projected_grid(*FJORD, 2000.0).shape


@pytest.mark.parametrize("argv, message", [
    (["--bbox", "0", "-40", "10", "40", "--cell", "5km"], "split it into 5 boxes"),
    (["--bbox", "-80", "-180", "80", "180", "--cell", "5km"], "split it into"),
    (["--bbox", *FJORD, "--cell", "0.05m"], "more than 10^8"),
    (["--bbox", *FJORD, "--cell", "fivem"], "cannot read the cell size"),
    (["--bbox", *FJORD, "--cell=-5m"], "cannot read the cell size"),
    (["--image", "{d}/mask.png"], "is made from --bbox"),
])
def test_bad_boxes_and_cells_are_one_line_exit_2_nothing_written(tmp_path, capfd, argv, message):
    maps.write_image(np.ones((3, 3), np.int32), tmp_path / "mask.png")
    before = sorted(p.name for p in tmp_path.iterdir())
    argv = [a.format(d=tmp_path) if isinstance(a, str) else a for a in argv]
    assert marlume("map", *argv, "--out", tmp_path / "m.nc") == 2
    err = capfd.readouterr().err
    assert message in err and len(err.strip().splitlines()) == 1, err
    assert sorted(p.name for p in tmp_path.iterdir()) == before


def test_every_command_and_the_envs_take_the_map_file(tmp_path, capfd):
    pytest.importorskip("gymnasium")
    from marlume_tools.envs import SpillSearch
    from marlume_tools.water import payload_of, water_mask

    georef = geo.projected_grid(*FJORD, 2000.0)
    cells = np.ones(georef.shape, np.int32)
    cells[:5] = 0
    path = geo.write_map_file(cells, georef, tmp_path / "m.nc")
    np.testing.assert_array_equal(water_mask(payload_of(path)), cells == 1)
    env = SpillSearch(path, window=5, max_episode_steps=5)
    env.reset(seed=1)
    assert env.plume.water.shape == cells.shape
    assert marlume("run", "--map", path, "--steps", "3", "--no-gif", "--out", tmp_path / "run") == 0
    assert marlume("ensemble", "--map", path, "--runs", "2", "--steps", "3", "--no-progress",
                   "--out", tmp_path / "ens") == 0
    assert maps.georef_of(path).cell_m == 2000.0


def test_a_map_file_in_degree_cells_keeps_its_coordinates_but_runs_only_in_cells(tmp_path, capfd):
    assert marlume("map", "--bbox", *FJORD, "--cell", "0.02deg", "--out", tmp_path / "deg.nc") == 0
    cells, georef = geo.read_map_file(tmp_path / "deg.nc")
    assert not georef.projected and georef.shape == cells.shape == (28, 23)
    np.testing.assert_allclose(georef.lat[:, 0], 59.95 - (np.arange(28) + 0.5) * 0.02)
    x, y = geo.positions_of(georef, georef.lon[4, 9], georef.lat[4, 9])
    assert np.allclose((x, y), (4.5, 9.5))
    capfd.readouterr()
    assert marlume("run", "--map", tmp_path / "deg.nc", "--release", "10.6,59.7", "--out", tmp_path / "o") == 2
    assert "need a map in metres" in capfd.readouterr().err
