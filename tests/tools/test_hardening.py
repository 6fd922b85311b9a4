"""Bad input to the companion is refused in one line before anything large is
made: map sizes from headers, files that are not regular, settings that make
no run, integer ranges, the output folder, sample names, images that are no
mask; and the environments refuse actions outside their spaces."""

import importlib
import os
import struct
import warnings
import zlib

import numpy as np
import pytest
from PIL import Image

from marlume_tools import maps
from marlume_tools.cli import join_negative_pairs, main
from marlume_tools.ensemble import ensemble
from marlume_tools.ensemble_plan import EnsembleError
from marlume_tools.maps import MapError, MapWarning
from marlume_tools.scenario import Scenario, ScenarioError
from marlume_tools.spill import run


def marlume(*argv):
    try:
        return main(list(argv))
    except SystemExit as done:
        return done.code


def one_line_exit_2(capfd, *argv):
    """Runs the command; asserts exit status 2 and one line on stderr, returns that line."""
    assert marlume(*argv) == 2
    err = capfd.readouterr().err
    assert len(err.strip().splitlines()) == 1, err
    return err


def npy_header_only(path, shape, dtype="<i4"):
    """A .npy file whose header claims `shape` and that holds no data at all."""
    header = f"{{'descr': '{dtype}', 'fortran_order': False, 'shape': {shape}, }}".encode()
    header += b" " * (63 - (len(header) + 10) % 64) + b"\n"
    path.write_bytes(b"\x93NUMPY\x01\x00" + struct.pack("<H", len(header)) + header)
    return path


def blank_png(path, width, height):
    """A valid one-bit PNG of width x height black pixels, a few hundred KB at most."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    rows = zlib.compress((b"\x00" * (1 + (width + 7) // 8)) * height, 9)
    header = struct.pack(">IIBBBBB", width, height, 1, 0, 0, 0, 0)
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", rows) + chunk(b"IEND", b""))
    return path


@pytest.fixture(scope="module")
def big_files(tmp_path_factory):
    """Small files that claim maps far beyond the cell limit."""
    tmp_path = tmp_path_factory.mktemp("big")
    blank_png(tmp_path / "wide.png", 9000, 9000)        # 81 M cells
    blank_png(tmp_path / "bomb.png", 30000, 30000)      # beyond Pillow's own limit too
    npy_header_only(tmp_path / "huge.npy", (200000, 200000))
    os.mkfifo(tmp_path / "fifo")
    (tmp_path / "fifo.csv").symlink_to(tmp_path / "fifo")
    return tmp_path


# ---------------------------------------------------------------------------
# Map sources: one size limit, regular files only


@pytest.mark.parametrize("name, message", [
    ("wide.png", "9000 x 9000 = 81000000 cells, more than the 25000000"),
    ("bomb.png", "more pixels than a map may have cells"),
    ("huge.npy", "200000 x 200000 = 40000000000 cells"),
    ("fifo", "not a regular file (a FIFO)"),
    ("fifo.csv", "not a regular file (a FIFO)"),
])
def test_maps_beyond_the_limit_or_not_files_are_refused_from_their_header(big_files, name, message):
    with pytest.raises(MapError, match=message.replace("(", r"\(").replace(")", r"\)")):
        maps.load_map(big_files / name)


def test_every_map_source_is_held_to_the_same_limit(tmp_path):
    with pytest.raises(MapError, match="more than the 25000000"):
        maps.from_array(np.ones((5001, 5000), np.int8))
    with pytest.raises(MapError, match="larger cell size"):
        maps.from_bbox(-80.0, -180.0, 80.0, 180.0, 0.0001)
    # A text map is bounded by its lines and first line before any list is built.
    (tmp_path / "tall.csv").write_text("1," * 6000 + "\n" + "\n" * 5000)
    with pytest.raises(MapError, match="more than the 25000000"):
        maps.read_map(tmp_path / "tall.csv")
    with pytest.raises(MapError, match="more than the 25000000"):
        maps.check_size(25_000_001, 1)
    maps.check_size(5000, 5000)


@pytest.mark.parametrize("argv", [
    ["run", "--map", "{d}/wide.png", "--out", "{d}/out"],
    ["run", "--map", "{d}/bomb.png", "--out", "{d}/out"],
    ["run", "--map", "{d}/huge.npy", "--out", "{d}/out"],
    ["run", "--map", "/dev/zero", "--out", "{d}/out"],
    ["run", "--map", "{d}/fifo", "--out", "{d}/out"],
    ["map", "--file", "{d}/fifo", "--out", "{d}/out/m.csv"],
    ["map", "--file", "{d}/huge.npy", "--out", "{d}/out/m.csv"],
    ["map", "--image", "{d}/fifo", "--out", "{d}/out/m.csv"],
    ["map", "--image", "{d}/bomb.png", "--out", "{d}/out/m.csv"],
    ["ensemble", "--map", "{d}/fifo", "--runs", "2", "--out", "{d}/out"],
])
def test_commands_refuse_large_or_special_map_files_in_one_line(big_files, capfd, argv):
    before = sorted(p.name for p in big_files.iterdir())
    err = one_line_exit_2(capfd, *(a.format(d=big_files) for a in argv))
    assert "error:" in err
    assert sorted(p.name for p in big_files.iterdir()) == before


@pytest.mark.parametrize("source", ["fifo", "huge.npy", "wide.png"])
def test_the_library_loaders_refuse_them_too(big_files, source):
    from marlume_tools.water import payload_of

    with pytest.raises(MapError):
        payload_of(big_files / source)
    with pytest.raises(MapError):
        ensemble(Scenario(), big_files / source, runs=1, steps=1)


# ---------------------------------------------------------------------------
# Settings that make no run, and the module's integer ranges


BAD_SETTINGS = [
    ({"dt": float("nan")}, "dt must be a finite number"),
    ({"gamma": float("inf")}, "gamma must be a finite number"),
    ({"max_contamination_value": 0}, "max_contamination_value must be at least 1"),
    ({"number_of_sources": -1}, "number_of_sources must be at least 0"),
    ({"source_fuel": 2**31}, "source_fuel must be at most 2147483647"),
    ({"random_seed": 2**32}, "random_seed must lie in -2147483648..2147483647"),
    ({"number_of_sources": 2.5}, "must be a whole number"),
]


@pytest.mark.parametrize("settings, message", BAD_SETTINGS)
def test_one_rule_refuses_settings_that_make_no_run_everywhere(bay_map, tmp_path, settings, message):
    with pytest.raises(ScenarioError, match=message):
        Scenario(**settings).check()
    with pytest.raises(ValueError, match=message):
        run(bay_map, steps=2, out=tmp_path / "out", settings=settings, progress=False)
    with pytest.raises(EnsembleError, match=message):
        ensemble(Scenario(**settings), bay_map, runs=1, steps=1)
    from marlume_tools.envs import SpillSearch, SwarmSearch

    for make in (SpillSearch, SwarmSearch):
        with pytest.raises(ValueError, match=message):
            make(bay_map, scenario=settings)
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("argv, message", [
    (["run", "--dt", "nan"], "dt must be a finite number, not nan"),
    (["run", "--kw", "inf"], "kw must be a finite number, not inf"),
    (["run", "--max-contamination-value", "0"], "max_contamination_value must be at least 1"),
    (["run", "--seed", "4294967296"], "the seed must lie in -2147483648..2147483647"),
    (["run", "--source-fuel", "2147483648"], "source_fuel must be at most 2147483647"),
    (["run", "--random-seed", "-2147483649"], "random_seed must lie in"),
    (["run", "--source", "4294967296,3"], "a source's x must lie in"),
    (["run", "--wind", "nan,0"], "the wind along x must be a finite number"),
    (["run", "--steps", "2147483648"], "the number of steps must be at most 2147483647"),
    (["ensemble", "--runs", "2", "--dt", "nan"], "dt must be a finite number"),
    (["ensemble", "--runs", "2", "--seed", "4294967296"], "seed 4294967296 is outside the simulator's range"),
    (["ensemble", "--runs", "10000000000"], "seed 9999999999 is outside the simulator's range"),
    (["ensemble", "--runs", "3", "--seed", "-2"], "would take seed -1"),
    (["ensemble", "--runs", "2", "--steps", "1000000000"], "TiB for the arrival histogram"),
    (["ensemble", "--runs", "2", "--steps", "3000000000"], "steps must be at most 2147483647"),
    (["ensemble", "--runs", "100000000", "--keep-arrivals"], "every run's arrival map (--keep-arrivals)"),
    (["ensemble", "--runs", "2", "--wind", "inf,0"], "the wind along x must be a finite number"),
    (["ensemble", "--runs", "2", "--connect-timeout", "nan"], "positive finite number"),
    (["ensemble", "--runs", "-2"], "must not be negative"),
])
def test_commands_check_values_and_ranges_first_in_one_line(tmp_path, monkeypatch, capfd, argv, message):
    monkeypatch.chdir(tmp_path)
    err = one_line_exit_2(capfd, *argv)
    assert message in err, err
    assert list(tmp_path.iterdir()) == []


def test_an_unwritable_ensemble_folder_is_named_before_any_run(tmp_path, capfd, monkeypatch):
    (tmp_path / "a_file").write_text("")
    ran = []
    monkeypatch.setattr(importlib.import_module("marlume_tools.ensemble"), "ensemble", lambda *a, **k: ran.append(a))
    err = one_line_exit_2(capfd, "ensemble", "--map", "bay", "--runs", "2", "--steps", "3",
                          "--out", str(tmp_path / "a_file" / "ens"))
    assert f"cannot write to the output folder {str(tmp_path / 'a_file' / 'ens')!r}" in err
    assert ".ensemble-" not in err and ran == []


# ---------------------------------------------------------------------------
# Negative pairs after an option


def test_negative_pairs_follow_their_option(tmp_path, capfd):
    assert join_negative_pairs(["--wind", "-0.3,0", "--source", "-1,2", "--seed", "-5", "--", "-1,2"]) == [
        "--wind=-0.3,0", "--source=-1,2", "--seed", "-5", "--", "-1,2"]
    out = tmp_path / "out"
    assert marlume("run", "--map", "bay", "--steps", "2", "--wind", "-0.3,-0.1", "--out", str(out),
                   "--format", "npz", "--no-gif") == 0
    from marlume_tools import io as mio

    assert mio.read_npz(out / "spill.npz")["wind"].tolist() == [-0.3, -0.1]
    capfd.readouterr()
    assert marlume("run", "--help") == 0
    shown = " ".join(capfd.readouterr().out.split())
    assert "--wind -0.3,0" in shown and "--wind=-0.3,0" in shown


# ---------------------------------------------------------------------------
# Sample names


def test_sample_names_work_everywhere_and_misspellings_get_the_closest(tmp_path, capfd):
    from marlume_tools.envs import SpillSearch

    env = SpillSearch(map_source="naples")
    assert env.plume.water.shape == maps.load_map("naples").shape
    with pytest.raises(MapError, match="did you mean the sample 'naples'"):
        SpillSearch(map_source="napels")
    err = one_line_exit_2(capfd, "run", "--map", "napels", "--out", str(tmp_path))
    assert "no map file 'napels'; did you mean the sample 'naples'? (samples: bay, naples, trieste)" in err
    err = one_line_exit_2(capfd, "ensemble", "--map", "tristee", "--runs", "1", "--out", str(tmp_path / "e"))
    assert "did you mean the sample 'trieste'" in err
    err = one_line_exit_2(capfd, "run", "--map", "zzz", "--out", str(tmp_path))
    assert "the samples are bay, naples, trieste" in err


# ---------------------------------------------------------------------------
# Images that are no clear mask


def screenshot(path, size=(636, 635)):
    """A picture with smooth shades, as a screenshot of a map would be: no two levels."""
    y, x = np.mgrid[0 : size[1], 0 : size[0]]
    rgb = np.stack([(x * 255 // size[0]), (y * 255 // size[1]), ((x + y) * 127 // sum(size))], axis=-1)
    Image.fromarray(rgb.astype(np.uint8), "RGB").save(path)
    return path


def test_an_image_that_is_no_mask_gets_a_warning_naming_the_options(tmp_path, capfd):
    picture = screenshot(tmp_path / "shot.png")
    with pytest.warns(MapWarning, match="no clear two-level mask.*--threshold.*--water-color"):
        maps.from_image(picture)
    assert marlume("map", "--image", str(picture), "--out", str(tmp_path / "m.csv")) == 0
    err = capfd.readouterr().err
    assert len(err.strip().splitlines()) == 1 and err.startswith("marlume map: warning: ") and "--threshold" in err
    # A clean mask and a mask chosen by colour read without a word.
    cells = np.zeros((20, 30), np.int32)
    cells[5:15, 3:25] = 1
    maps.write_image(cells, tmp_path / "mask.png")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        np.testing.assert_array_equal(maps.from_image(tmp_path / "mask.png"), cells)
        maps.from_image(picture, color="#804020", tolerance=60)
