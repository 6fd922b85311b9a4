"""The map grid as Python sees it: reading map files, the visitable cells and the
coordinate grids `x` and `y` that the simulator builds from the map's extents.

The map itself is not exposed, so everything here is observed through the
simulator: the grids show `width` and `height`, and a reset with a fixed seed
draws its sources by index into the visitable list, so two maps that give the
same episode have the same cells in the same visitable order.
"""

import re

import numpy as np
import pytest

import marlume
from conftest import water

# 4 rows (width 4) by 5 columns (height 5), not square and with land, so that a
# transposed or reordered map shows up in the grids and in the drawn sources.
# The values 2 and -1 are stored but are not water.
MATRIX = [
    [1, 0, 1, 1, 2],
    [0, 1, 1, -1, 1],
    [1, 1, 0, 1, 1],
    [1, 2, 1, 1, 0],
]


def lines(delimiter=",", trailing="", end="\n"):
    return [delimiter.join(str(v) for v in row) + trailing + end for row in MATRIX]


def episode(sim, seed=11):
    """Everything a reset with a fixed seed derives from the map, copied."""
    sim.reset(seed)
    return {
        name: np.array(getattr(sim, name))
        for name in ("source_points", "contamination_position", "density", "u", "v", "wind_speed")
    }


def assert_same_map(sim, reference):
    np.testing.assert_array_equal(sim.x, reference.x)
    np.testing.assert_array_equal(sim.y, reference.y)
    for seed in (11, 12345):
        got, expected = episode(sim, seed), episode(reference, seed)
        for name in expected:
            np.testing.assert_array_equal(got[name], expected[name], err_msg=name)


@pytest.mark.parametrize(
    "text",
    [
        pytest.param("".join(lines(",")), id="comma"),
        pytest.param("".join(lines(";")), id="semicolon"),
        pytest.param("".join(lines(" ")), id="blank"),
        pytest.param("".join(lines(",", trailing=",")), id="trailing-delimiter"),
        pytest.param("".join(lines(";", trailing=";")), id="trailing-semicolon"),
        pytest.param("".join(lines(","))[:-1], id="no-final-newline"),
        pytest.param("".join(lines(",", end="\r\n")), id="crlf"),
        pytest.param("".join(lines(", ")), id="blank-after-comma"),
        pytest.param("\n".join(lines(",")) + "\n\n", id="empty-lines-between-and-after"),
        pytest.param(
            lines(",")[0] + "   \n" + lines(",")[1] + "text line\n" + "".join(lines(",")[2:]),
            id="blank-and-text-lines-skipped",
        ),
    ],
)
def test_map_file_reads_like_the_matrix(make_sim, map_file, capfd, text):
    reference = make_sim(MATRIX)
    path = map_file(text)
    capfd.readouterr()
    sim = marlume.marlume(path, _random_seed=7)
    # An existing, readable file prints no warning (and seed 7 no seed line).
    assert capfd.readouterr().out == ""
    assert sim.x.shape == (5, 4)
    assert_same_map(sim, reference)


def test_two_lines_of_three_values(make_sim, map_file):
    # Two lines of three values: width 2, height 3. The width 2 makes the x
    # coordinates 0 and 2 (integer spacing of 2 points from 0 to 2).
    sim = marlume.marlume(map_file("1,0,1\n0,1,1\n"), _random_seed=7)
    np.testing.assert_array_equal(sim.x, [[0, 2], [0, 2], [0, 2]])
    np.testing.assert_array_equal(sim.y, [[0, 0], [1, 1], [2, 2]])
    assert_same_map(sim, make_sim([[1, 0, 1], [0, 1, 1]]))


@pytest.mark.parametrize("source", ["file", "matrix"])
def test_only_the_value_one_is_visitable(make_sim, map_file, source):
    rows = [[2, -1, 0], [0, 1, 2], [-1, 2, 0]]
    if source == "file":
        sim = marlume.marlume(map_file("2,-1,0\n0,1,2\n-1,2,0\n"), _random_seed=3)
    else:
        sim = make_sim(rows, _random_seed=3)
    # With one visitable cell every drawn source lands on it.
    sim.reset()
    np.testing.assert_array_equal(sim.source_points, [[1, 1, 1], [1, 1, 1]])
    assert sim.density[1, 1] == 3 and sim.density.sum() == 3
    # A given source on a cell holding 2 or -1 is refused as not visitable.
    for cell in ([0, 1], [1, 0], [1, 2]):
        with pytest.raises(RuntimeError, match="is not visitable"):
            sim.reset(-1, np.array([[cell[0]] * 3, [cell[1]] * 3], dtype=np.int32))


def test_single_column_file(make_sim, map_file):
    # "1," makes the comma the delimiter and gives one field; the three lines
    # then give height 1 and width 3.
    sim = marlume.marlume(map_file("1,\n0\n1\n"), _random_seed=5)
    assert sim.x.shape == (1, 3) and sim.y.shape == (1, 3)
    np.testing.assert_array_equal(sim.x, [[0, 1, 2]])
    np.testing.assert_array_equal(sim.y, [[1, 1, 1]])
    assert_same_map(sim, make_sim([[1], [0], [1]], _random_seed=5))
    for seed in range(20):
        sim.reset(seed)
        assert {tuple(p) for p in sim.source_points.T} <= {(0, 0), (2, 0)}


# --- files that cannot be read -------------------------------------------------


def red_warning(name):
    return f'\x1b[1;31mmap "{name}" does not exist\x1b[0m\n'


@pytest.mark.parametrize(
    "relative, name",
    [
        ("nowhere.csv", "nowhere.csv"),
        ("maps/deep/sea.csv", "sea.csv"),
        ("maps//sea.csv", "sea.csv"),
        ("missing-dir/", ""),
        # Only '/' separates directories.
        ("maps\\sea.csv", "maps\\sea.csv"),
    ],
)
def test_missing_file_warns_then_fails(tmp_path, monkeypatch, capfd, relative, name):
    monkeypatch.chdir(tmp_path)
    for path in (relative, str(tmp_path / relative) + ("/" if relative.endswith("/") else "")):
        capfd.readouterr()
        with pytest.raises(RuntimeError) as error:
            marlume.marlume(path)
        assert str(error.value) == "Could not open file"
        # Exactly the one red line; the map fails before the generator is
        # seeded, so the default seed -1 prints nothing.
        assert capfd.readouterr().out == red_warning(name)


def test_path_with_a_nul_byte_names_no_file(map_file, capfd):
    # The part before the NUL is a readable map, but it is not the file named.
    path = map_file("1,1\n1,1\n")
    with pytest.raises(RuntimeError, match="^Could not open file$"):
        marlume.marlume(path + "\0.backup")
    assert capfd.readouterr().out == red_warning("map.csv\0.backup")


@pytest.mark.parametrize(
    "text",
    [
        pytest.param("", id="empty-file"),
        pytest.param("\n1,0\n1,1\n", id="empty-first-line"),
        pytest.param("   \n1,0\n", id="blank-first-line"),
        pytest.param("1\n1,1\n1,1\n", id="single-value-first-line"),
        pytest.param("1", id="single-value-no-newline"),
        pytest.param("1\t0\t1\n1\t1\t1\n", id="tab-separated"),
        pytest.param("1|0|1\n", id="pipe-separated"),
        pytest.param("x,y\n1,0\n0,1\n", id="text-first-line"),
    ],
)
def test_unrecognised_delimiter(map_file, capfd, text):
    path = map_file(text)
    capfd.readouterr()
    with pytest.raises(RuntimeError) as error:
        marlume.marlume(path, _random_seed=1)
    assert str(error.value) == "Could not recognise delimiter in map"
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("text", ["1,0\n1,1,1\n", "1,0,1\n1,1,1\n0,1,1,1\n", "1;1\n1;1;1;1\n"])
def test_line_with_more_values_than_fields(map_file, text):
    with pytest.raises(IndexError):
        marlume.marlume(map_file(text), _random_seed=1)


@pytest.mark.parametrize(
    "text, line, values, fields",
    [
        pytest.param("1,0,1,1,1\n1,1,1,1,1\n1,1\n", 3, 2, 5, id="short-line"),
        pytest.param("1,1,1,1,1,1\n1,1,0.5,1,1,1\n", 2, 3, 6, id="line-cut-by-decimal-point"),
        pytest.param("1,1,1,1,1,1,1\n1,1,1,1,x,1,1\n", 2, 4, 7, id="line-cut-by-text"),
        pytest.param("1;1;1;1;1\n1;1;;1;1\n", 2, 2, 5, id="two-semicolons-in-a-row"),
        pytest.param("0.5,1\n1,1\n", 1, 1, 2, id="first-line-cut-by-decimal-point"),
        pytest.param(" 1 0 1\n1 0 1\n", 1, 3, 4, id="leading-blank-under-blank-delimiter"),
        pytest.param("1  0\n1  0\n", 1, 2, 3, id="two-blanks-under-blank-delimiter"),
        pytest.param("1,0,1,\r\n1,0,1,\r\n", 1, 3, 4, id="delimiter-before-cr"),
    ],
)
def test_line_with_fewer_values_than_fields_is_refused(map_file, text, line, values, fields):
    # Such a line would leave an entry shorter than the map's width; it must
    # be refused before anything reads past its end.
    with pytest.raises(RuntimeError) as error:
        marlume.marlume(map_file(text), _random_seed=1)
    numbers = re.findall(r"\d+", str(error.value))
    for number in (line, values, fields):
        assert str(number) in numbers, str(error.value)


# --- coordinate grids ------------------------------------------------------------


def spacing(n):
    """Integer linear spacing of n points from 0 to n: step n div (n - 1)."""
    if n == 1:
        return np.array([1])
    return np.arange(n) * (n // (n - 1))


@pytest.mark.parametrize(
    "width, height", [(3, 3), (2, 3), (1, 3), (3, 2), (3, 1), (4, 6), (1, 1), (2, 2), (2, 1), (7, 5)]
)
def test_coordinate_grids(make_sim, width, height):
    sim = make_sim(water(width, height))
    expected_x = np.tile(spacing(width), (height, 1))
    expected_y = np.tile(spacing(height)[:, None], (1, width))
    assert sim.x.shape == sim.y.shape == (height, width)
    assert sim.x.dtype == sim.y.dtype == np.int32
    np.testing.assert_array_equal(sim.x, expected_x)
    np.testing.assert_array_equal(sim.y, expected_y)


def test_grids_literal_cases(make_sim):
    sim = make_sim(water(3, 3))
    np.testing.assert_array_equal(sim.x, [[0, 1, 2]] * 3)
    np.testing.assert_array_equal(sim.y, [[0, 0, 0], [1, 1, 1], [2, 2, 2]])
    # Width 2: x holds 0 and 2, not 0 and 1.
    np.testing.assert_array_equal(make_sim(water(2, 4)).x, [[0, 2]] * 4)
    # Width 1: x holds 1, not 0.
    np.testing.assert_array_equal(make_sim(water(1, 4)).x, [[1]] * 4)


def test_density_has_map_orientation(make_sim):
    sim = make_sim(water(4, 6))
    assert sim.x.shape == sim.y.shape == (6, 4)
    sim.reset()
    assert sim.density.shape == (4, 6)
    assert sim.u.shape == sim.v.shape == (6, 4)
    assert sim.density.sum() == 3


@pytest.mark.parametrize("shape, grid_shape", [((3, 0), (0, 3)), ((0, 3), (3, 0)), ((0, 0), (0, 0))])
def test_matrix_without_rows_or_columns_still_builds(make_sim, shape, grid_shape):
    sim = make_sim(np.zeros(shape, dtype=np.int32))
    assert sim.x.shape == sim.y.shape == grid_shape
