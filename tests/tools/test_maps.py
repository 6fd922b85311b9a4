"""Map loaders against the module and the land-mask package."""

import numpy as np
import pytest
from PIL import Image, ImageDraw

import marlume
from marlume_tools import maps
from marlume_tools.maps import MapError


def drawn_mask(width=36, height=50):
    """A mask drawn with lines and shapes, as an image editor would: water white."""
    picture = Image.new("L", (height, width), 255)
    pen = ImageDraw.Draw(picture)
    pen.polygon([(0, 0), (height, 0), (height, 9), (20, 14), (0, 6)], fill=0)
    pen.ellipse([(30, 20), (41, 29)], fill=0)
    pen.line([(3, 30), (25, 33)], fill=0, width=2)
    return picture


def same_episode(a, b, steps=5):
    """Two simulators on the same map give the same episode from the same seed."""
    for sim in (a, b):
        sim.reset(3)
        for _ in range(steps):
            sim.step()
    return np.array_equal(a.density, b.density) and np.array_equal(a.contamination_position, b.contamination_position)


def test_a_map_built_from_an_array_equals_that_array():
    cells = np.array([[1, 0, 2], [1, 1, -1], [0, 1, 1]], dtype=np.int64)
    built = maps.from_array(cells)
    assert built.dtype == np.int32 and built.flags.owndata
    np.testing.assert_array_equal(built, cells)


@pytest.mark.parametrize("cells, message", [
    (np.zeros((4, 4)), "no water cell"),
    (np.array([[0, 255], [255, 0]]), "water must be coded 1"),
    (np.ones((2, 2, 2)), "two-dimensional"),
    (np.ones((0, 3)), "two-dimensional"),
    (np.array([[1.0, 0.5]]), "not whole numbers"),
    (np.array([["a", "b"]]), "must hold numbers"),
])
def test_maps_without_water_coded_1_or_of_the_wrong_shape_are_refused(cells, message):
    with pytest.raises(MapError, match=message):
        maps.from_array(cells)


def test_the_image_loader_round_trips_a_drawn_mask_exactly(tmp_path):
    picture = drawn_mask()
    picture.save(tmp_path / "mask.png")
    expected = (np.asarray(picture) >= 128).astype(np.int32)
    cells = maps.from_image(tmp_path / "mask.png")
    assert cells.shape == (36, 50)   # pixel rows are x, pixel columns y
    np.testing.assert_array_equal(cells, expected)
    written = maps.write_image(cells, tmp_path / "again.png")
    np.testing.assert_array_equal(maps.from_image(written), cells)


def test_water_by_darkness_or_by_colour(tmp_path):
    dark = Image.eval(drawn_mask(), lambda v: 255 - v)
    dark.save(tmp_path / "dark.png")
    light = (np.asarray(drawn_mask()) >= 128).astype(np.int32)
    np.testing.assert_array_equal(maps.from_image(tmp_path / "dark.png", water="dark"), light)
    coloured = Image.new("RGB", (6, 4), (200, 180, 140))
    ImageDraw.Draw(coloured).rectangle([(2, 1), (4, 2)], fill=(40, 90, 200))
    coloured.save(tmp_path / "colour.png")
    cells = maps.from_image(tmp_path / "colour.png", color="#2e5ac8", tolerance=20)
    assert cells.sum() == 6 and cells[1, 2] == 1 and cells[0, 0] == 0


def test_a_jpeg_mask_reads_close_to_its_drawing(tmp_path):
    picture = drawn_mask()
    picture.save(tmp_path / "mask.jpg", quality=90)
    expected = (np.asarray(picture) >= 128).astype(np.int32)
    assert np.mean(maps.from_image(tmp_path / "mask.jpg") == expected) > 0.97


@pytest.mark.parametrize("content, message", [
    (b"this is not an image", "not an image"),
    (b"\x89PNG\r\n\x1a\n broken", "not an image"),
])
def test_files_that_are_not_images_are_refused(tmp_path, content, message):
    path = tmp_path / "fake.png"
    path.write_bytes(content)
    with pytest.raises(MapError, match=message):
        maps.from_image(path)


def test_land_cells_of_a_box_agree_with_the_land_mask_at_the_cell_centres():
    from global_land_mask import globe

    south, west, north, east, cell = 40.55, 14.05, 40.85, 14.45, 0.02   # the Bay of Naples
    cells = maps.from_bbox(south, west, north, east, cell, mask="global")
    assert cells.shape == (15, 20)
    for x in range(cells.shape[0]):
        for y in range(cells.shape[1]):
            lat, lon = north - (x + 0.5) * cell, west + (y + 0.5) * cell
            assert (cells[x, y] == 0) == bool(globe.is_land(lat, lon)), (x, y)
    assert 0.2 < cells.mean() < 0.9          # both land and water in this box
    assert cells[-1, 0] == 1 and cells[0, -1] == 0   # open sea to the south-west, land to the north-east


def test_the_roaring_land_mask_agrees_at_the_cell_centres():
    pytest.importorskip("roaring_landmask")
    from roaring_landmask import RoaringLandmask

    south, west, north, east, cell = 40.6, 14.2, 40.8, 14.5, 0.05
    cells = maps.from_bbox(south, west, north, east, cell, mask="roaring")
    lat, lon = maps.bbox_cell_centres(south, west, north, east, cell)
    mask = RoaringLandmask.new()
    for x, y in np.ndindex(cells.shape):
        assert (cells[x, y] == 0) == mask.contains(float(lon[y]), float(lat[x]))


@pytest.mark.parametrize("box, message", [
    ((23.0, 12.0, 23.2, 12.2, 0.05), "no water cell"),   # the Sahara
    ((41.0, 14.0, 40.0, 15.0, 0.1), "south < north"),
    ((40.0, 15.0, 41.0, 14.0, 0.1), "west < east"),
    ((40.0, 14.0, 41.0, 15.0, 0.0), "cell size must be positive"),
    ((-80.0, -180.0, 80.0, 180.0, 0.0001), "larger cell size"),
])
def test_bad_boxes_are_refused(box, message):
    with pytest.raises(MapError, match=message):
        maps.from_bbox(*box)


@pytest.mark.parametrize("name", sorted(maps.samples()))
def test_sample_maps_read_as_the_module_reads_them(name):
    sample = maps.samples()[name]
    cells = maps.load_map(name)
    assert (cells == 1).any() and sample.description and sample.command.startswith("marlume map")
    from_file = marlume.marlume(str(sample.path), _random_seed=4)
    from_matrix = marlume.marlume(cells, _random_seed=4)
    assert same_episode(from_file, from_matrix)
    if sample.sources:
        assert all(cells[x, y] == 1 for x, y in sample.sources)


@pytest.mark.parametrize("cells", [np.array([[1, 0, 1], [0, 1, 1]]), np.array([[1], [0], [1]])])
def test_written_map_files_are_read_by_the_module_as_the_matrix(tmp_path, cells):
    path = maps.write_map(cells, tmp_path / "m.csv")
    np.testing.assert_array_equal(maps.read_map(path), cells)
    assert same_episode(marlume.marlume(str(path), _random_seed=2), marlume.marlume(cells, _random_seed=2))


@pytest.mark.parametrize("text, message", [
    ("hello\n", "not a map file"),
    ("1,1,0\n0,1\n", "line 2 holds 2 values"),
    ("", "not a map file"),
    ("0,0\n0,0\n", "no water cell"),
])
def test_bad_map_files_are_refused(tmp_path, text, message):
    path = tmp_path / "bad.csv"
    path.write_text(text)
    with pytest.raises(MapError, match=message):
        maps.read_map(path)


def test_map_files_with_other_delimiters_read_like_the_module(tmp_path):
    for delimiter in (";", " "):
        path = tmp_path / "m.txt"
        path.write_text(delimiter.join("1101") + "\n" + delimiter.join("0111") + "\n")
        np.testing.assert_array_equal(maps.read_map(path), [[1, 1, 0, 1], [0, 1, 1, 1]])


def test_missing_map_file(tmp_path):
    with pytest.raises(MapError, match="no map file"):
        maps.load_map(tmp_path / "nothing.csv")


def test_the_default_coast_is_gshhg_and_without_it_the_coarser_mask_is_named(tmp_path, capfd, monkeypatch):
    import builtins
    import xarray as xr
    from marlume_tools.cli import main

    box = ["map", "--bbox", "40.55", "14.05", "40.85", "14.45", "--cell", "2km"]
    assert main([*box, "--out", str(tmp_path / "best.nc")]) == 0
    out = capfd.readouterr().out
    assert "coast: roaring-landmask (GSHHG full resolution" in out
    with xr.open_dataset(tmp_path / "best.nc") as data:
        assert data.attrs["land_mask"].startswith("roaring-landmask")
    real_import = builtins.__import__

    def without_roaring(name, *args, **kwargs):
        if name.startswith("roaring_landmask"):
            raise ImportError(name)
        return real_import(name, *args, **kwargs)

    monkeypatch.setattr(builtins, "__import__", without_roaring)
    assert main([*box, "--out", str(tmp_path / "coarse.nc")]) == 0
    out, err = capfd.readouterr()
    assert "warning: roaring-landmask is not installed: the coast comes from global-land-mask" in err
    assert len(err.strip().splitlines()) == 1 and "coast: global-land-mask (about 1 km)" in out
    with xr.open_dataset(tmp_path / "coarse.nc") as data:
        assert data.attrs["land_mask"].startswith("global-land-mask")
    np.testing.assert_array_equal(maps.read_map(tmp_path / "coarse.nc"),
                                  maps.from_bbox(40.55, 14.05, 40.85, 14.45, "2km", mask="global"))


def test_the_samples_are_made_with_the_default_coast():
    import shlex

    for name in ("naples", "trieste"):
        sample = maps.samples()[name]
        words = shlex.split(sample.command.split("&&")[0])
        at = words.index("--bbox")
        south, west, north, east = (float(w) for w in words[at + 1:at + 5])
        cell = words[words.index("--cell") + 1]
        np.testing.assert_array_equal(maps.from_bbox(south, west, north, east, cell), maps.load_map(name))
