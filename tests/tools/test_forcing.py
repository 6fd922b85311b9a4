"""Currents and wind given in map orientation move particles the way they say."""

import numpy as np
import pytest

import marlume
from marlume_tools.forcing import (currents_east_north, currents_of, currents_xy, uniform_currents,
                                   wind_east_north, wind_xy)

WIDTH, HEIGHT = 9, 13   # not square, so a transposition cannot pass unnoticed


def drift_of_one_particle(cell, reset_currents, wind=(0.0, 0.0)):
    """Where one particle in the middle of `cell` goes in one step with only the current
    (kc = 1) and the wind (kw = 1) moving it: no random walk, dt = 1."""
    sim = marlume.marlume(np.ones((WIDTH, HEIGHT), np.int32), _dt=1.0, _kw=1.0, _kc=1.0, _gamma=0.0,
                          _flow=0.0, _number_of_sources=1, _random_seed=1)
    start = np.array([[cell[0] + 0.5], [cell[1] + 0.5]])
    sim.reset(1, _source_points_pos=[[4], [6]], _wind_speed=np.asarray(wind, dtype=np.float64),
              _contamination_position=start, **reset_currents)
    sim.step()
    return sim.contamination_position[:, 0] - start[:, 0]


def labelled_field(scale):
    """A field whose value tells its cell: scale * (x + y / 100)."""
    x, y = np.meshgrid(np.arange(WIDTH), np.arange(HEIGHT), indexing="ij")
    return scale * (x + y / 100.0)


@pytest.mark.parametrize("cell", [(0, 0), (2, 7), (8, 12), (6, 1)])
def test_currents_along_x_and_y_move_a_particle_along_x_and_y(cell):
    along_x, along_y = labelled_field(0.05), labelled_field(-0.03)
    moved = drift_of_one_particle(cell, currents_xy(along_x, along_y))
    np.testing.assert_allclose(moved, [along_x[cell], along_y[cell]], rtol=0, atol=1e-12)


@pytest.mark.parametrize("east, north, expected", [(0.4, 0.0, (0.0, 0.4)), (0.0, 0.4, (-0.4, 0.0)),
                                                   (0.3, -0.2, (0.2, 0.3))])
def test_east_and_north_on_a_north_up_map(east, north, expected):
    fields = currents_east_north(np.full((WIDTH, HEIGHT), east), np.full((WIDTH, HEIGHT), north))
    np.testing.assert_allclose(drift_of_one_particle((4, 6), fields), expected, atol=1e-12)
    calm = uniform_currents(WIDTH, HEIGHT, 0.0, 0.0)
    np.testing.assert_allclose(drift_of_one_particle((4, 6), calm, wind_east_north(east, north)), expected,
                               atol=1e-12)


def test_wind_along_x_and_y():
    calm = uniform_currents(WIDTH, HEIGHT, 0.0, 0.0)
    np.testing.assert_allclose(drift_of_one_particle((4, 6), calm, wind_xy(0.5, -0.25)), [0.5, -0.25])


def test_currents_of_gives_back_what_was_set():
    along_x, along_y = labelled_field(1.0), labelled_field(2.0)
    sim = marlume.marlume(np.ones((WIDTH, HEIGHT), np.int32), _random_seed=1)
    sim.reset(1, **currents_xy(along_x, along_y))
    got_x, got_y = currents_of(sim)
    np.testing.assert_array_equal(got_x, along_x)
    np.testing.assert_array_equal(got_y, along_y)
    assert sim.v.shape == (HEIGHT, WIDTH)


@pytest.mark.parametrize("along_x, along_y, message", [
    (np.zeros((3, 4)), np.zeros((4, 3)), "differ in shape"),
    (np.zeros(5), np.zeros(5), "two-dimensional"),
    (np.full((2, 2), np.nan), np.zeros((2, 2)), "not finite"),
])
def test_bad_fields_are_refused(along_x, along_y, message):
    with pytest.raises(ValueError, match=message):
        currents_xy(along_x, along_y)
