"""Episode reset through the Python method `reset`.

Expected episodes are derived from the draw procedures with the pure-Python
MT19937 of mt19937_model (checked here against the engine's known outputs),
so that the order in which reset consumes the generator is pinned down bit for
bit, not only its reproducibility.
"""

import math
import os
import subprocess
import sys
from fractions import Fraction

import numpy as np
import pytest

import marlume
from conftest import water
from mt19937_model import MT19937, uniform_int, uniform_real

PROPERTIES = (
    "source_points",
    "contamination_position",
    "density",
    "x",
    "y",
    "u",
    "v",
    "wind_speed",
)


# ---------------------------------------------------------------------------
# Reference model of the generator and of the draws reset makes from it.
# ---------------------------------------------------------------------------


# pi rounded to a 64-bit significand: 3.141592653589793238513
PI_EXTENDED = Fraction(0xC90FDAA22168C235, 2**62)


def extended_pi_over(r):
    """pi / r rounded to a 64-bit significand, then to double, done exactly."""
    q = PI_EXTENDED / Fraction(r)
    e = q.numerator.bit_length() - q.denominator.bit_length()
    while q * Fraction(2) ** (63 - e) >= 2**64:
        e += 1
    while q * Fraction(2) ** (63 - e) < 2**63:
        e -= 1
    significand = round(q * Fraction(2) ** (63 - e))  # ties to even
    return float(Fraction(significand) * Fraction(2) ** (e - 63))


def visitable_cells(base):
    width, height = base.shape
    return [(x, y) for y in range(height) for x in range(width) if base[x, y] == 1]


def model_reset(gen, base, number_of_sources, triangular=False, sources=None, wind=None):
    """The episode a reset with the given (or empty) sources and wind produces.

    Only for maps of at least 3 cells each way, where the grid x(i, j) is j and
    y(i, j) is i.
    """
    width, height = base.shape
    assert width >= 3 and height >= 3
    if sources is None:
        cells = visitable_cells(base)
        picks = [cells[uniform_int(gen, 0, len(cells) - 1)] for _ in range(number_of_sources)]
        sources = np.array(picks, dtype=np.int32).T.reshape(2, number_of_sources)
    else:
        sources = np.asarray(sources, dtype=np.int32)
    if wind is None:
        w0 = uniform_real(gen, -1.0, 1.0)
        w1 = uniform_real(gen, -1.0, 1.0)
        wind = np.array([w0, w1])
    particles = sources.astype(np.float64)

    u = np.zeros((height, width))
    v = np.zeros((height, width))
    if triangular:
        if number_of_sources > 0:
            sx, sy = float(sources[0, 0]), float(sources[1, 0])
            amplitude, exponent = 1.0, 1.2
            for j in range(1, height - 1):
                for k in range(1, width - 1):
                    dx, dy = k - sx, j - sy
                    if dx == 0 and dy == 0:
                        u[j, k] = amplitude * uniform_int(gen, -1, 1)
                        v[j, k] = amplitude * uniform_int(gen, -1, 1)
                    elif abs(dx) > abs(dy):
                        v[j, k] = (amplitude * dx) / abs(dx) ** exponent
                    else:
                        u[j, k] = (amplitude * dy) / abs(dy) ** exponent
    else:
        pi = 3.141592653589793
        a = uniform_int(gen, 0, height - 1)
        b = uniform_int(gen, 0, width - 1)
        k1 = extended_pi_over(uniform_real(gen, 3.0, 100.0))
        k2 = pi / uniform_real(gen, 3.0, 100.0)
        for i in range(height):
            for j in range(width):
                u[i, j] = math.sin(float(j - a) * k1) * math.cos(float(i - b) * k2)
        k3 = extended_pi_over(uniform_real(gen, 3.0, 100.0))
        k4 = pi / uniform_real(gen, 3.0, 100.0)
        for i in range(height):
            for j in range(width):
                v[i, j] = -math.cos(float(j - a) * k3) * math.sin(float(i - b) * k4)

    density = np.zeros((width, height), dtype=np.int32)
    for px, py in particles.T:
        density[int(px), int(py)] += 1
    return {
        "source_points": sources,
        "wind_speed": wind,
        "contamination_position": particles,
        "u": u,
        "v": v,
        "density": density,
    }


def test_reference_generator_matches_mt19937():
    # The 10000th output of a default-seeded (5489) MT19937 is fixed by the
    # C++ standard; this guards the reference model the other tests rely on.
    gen = MT19937(5489)
    assert gen.next() == 3499211612
    for _ in range(9998):
        gen.next()
    assert gen.next() == 4123659995
    assert float(PI_EXTENDED) == math.pi
    assert extended_pi_over(1.0) == math.pi


# ---------------------------------------------------------------------------
# Helpers
# ---------------------------------------------------------------------------


def snapshot(sim):
    return {name: np.array(getattr(sim, name), copy=True) for name in PROPERTIES}


def episode(sim):
    state = snapshot(sim)
    state["smoothed"] = sim.get_normalized_density()
    state["plain"] = sim.get_normalized_density(False)
    return state


def assert_same_state(left, right):
    assert left.keys() == right.keys()
    for name in left:
        a, b = left[name], right[name]
        assert a.dtype == b.dtype, name
        assert a.shape == b.shape, name
        assert a.tobytes() == b.tobytes(), name


def assert_matches_model(sim, expected):
    for name, value in expected.items():
        actual = getattr(sim, name)
        assert actual.shape == np.shape(value), name
        assert np.array_equal(actual, value), name  # bit for bit for doubles


def irregular_map():
    """7 wide, 5 high; land and a value-2 cell, so visitable order matters."""
    base = water(7, 5)
    base[0, 0] = 0
    base[3, 1] = 0
    base[6, 2] = 2
    base[2, 4] = 0
    base[4, 3] = -1
    return base


# ---------------------------------------------------------------------------
# Generated episodes
# ---------------------------------------------------------------------------


def test_default_reset_places_sources_wind_particles_and_counts(make_sim):
    base = irregular_map()
    sim = make_sim(base)
    assert sim.reset() is None

    sources = sim.source_points
    assert sources.shape == (2, 3)
    for x, y in sources.T:
        assert base[x, y] == 1
    assert sim.wind_speed.shape == (2,)
    assert np.all((sim.wind_speed >= -1.0) & (sim.wind_speed < 1.0))
    assert np.array_equal(sim.contamination_position, sources.astype(np.float64))
    assert sim.density.shape == (7, 5)
    assert sim.density.sum() == 3
    assert sim.u.shape == sim.v.shape == (5, 7)
    assert np.all(np.abs(sim.u) <= 1.0) and np.all(np.abs(sim.v) <= 1.0)


@pytest.mark.parametrize("triangular", [False, True])
def test_generated_episode_follows_the_documented_draw_order(make_sim, triangular):
    base = irregular_map()
    sim = make_sim(base, _triangular=triangular)
    sim.reset(41)
    gen = MT19937(41)
    assert_matches_model(sim, model_reset(gen, base, 3, triangular=triangular))
    # seed -1 continues the same generator
    sim.reset()
    assert_matches_model(sim, model_reset(gen, base, 3, triangular=triangular))


def test_reset_without_seed_continues_from_the_construction_seed(make_sim):
    base = irregular_map()
    sim = make_sim(base, _random_seed=123)
    sim.reset()
    assert_matches_model(sim, model_reset(MT19937(123), base, 3))


def test_negative_seed_is_read_as_unsigned(make_sim):
    base = irregular_map()
    sim = make_sim(base)
    sim.reset(-2)
    assert_matches_model(sim, model_reset(MT19937(4294967294), base, 3))


def test_given_sources_and_wind_take_no_draws(make_sim):
    base = irregular_map()
    sim = make_sim(base)
    sources = np.array([[1, 5, 1], [0, 4, 0]], dtype=np.int32)
    sim.reset(5, sources)
    assert_matches_model(sim, model_reset(MT19937(5), base, 3, sources=sources))

    wind = np.array([0.25, -0.75])
    sim.reset(5, _wind_speed=wind)
    assert_matches_model(sim, model_reset(MT19937(5), base, 3, wind=wind))


def test_a_single_visitable_cell_takes_no_draw(make_sim):
    base = np.zeros((4, 3), dtype=np.int32)
    base[2, 1] = 1
    sim = make_sim(base, _number_of_sources=2)
    sim.reset(8)
    expected = model_reset(MT19937(8), base, 2)
    assert np.array_equal(expected["source_points"], [[2, 2], [1, 1]])
    assert_matches_model(sim, expected)


def test_same_seed_gives_the_same_episode(make_sim):
    base = irregular_map()
    first, second = make_sim(base), make_sim(base)
    first.reset(11)
    second.reset(11)
    state = episode(first)
    assert_same_state(state, episode(second))

    # Stepping and resetting again with the same seed repeats the episode.
    first.step()
    first.reset(11)
    assert_same_state(episode(first), state)


def test_seed_minus_one_gives_a_new_episode(make_sim):
    sim = make_sim(water(9, 8))
    sim.reset(11)
    before = episode(sim)
    sim.reset(-1)
    after = episode(sim)
    assert not (
        np.array_equal(before["wind_speed"], after["wind_speed"])
        and np.array_equal(before["source_points"], after["source_points"])
    )


def test_reset_defaults_equal_an_explicit_empty_call(make_sim):
    base = irregular_map()
    implicit, explicit = make_sim(base), make_sim(base)
    implicit.reset()
    explicit.reset(
        -1,
        np.zeros((0, 0), dtype=np.int32),
        np.zeros((0, 0)),
        np.zeros((0, 0)),
        np.zeros(0),
        np.zeros((0, 0)),
    )
    assert_same_state(episode(implicit), episode(explicit))


# ---------------------------------------------------------------------------
# Counting
# ---------------------------------------------------------------------------


def test_counting_truncates_toward_zero(make_sim):
    sim = make_sim(water(5, 4))
    particles = np.array([[2.9, 2.1, -0.5], [0.5, 0.0, 1.2]])
    sim.reset(_contamination_position=particles)
    expected = np.zeros((5, 4), dtype=np.int32)
    expected[2, 0] = 2
    expected[0, 1] = 1
    assert np.array_equal(sim.density, expected)
    assert np.array_equal(sim.contamination_position, particles)


def test_counting_applies_no_cap(make_sim):
    sim = make_sim(water(4, 4), _max_contamination_value=5)
    sim.reset(_contamination_position=np.full((2, 7), 1.5))
    assert sim.density[1, 1] == 7
    assert sim.density.sum() == 7


def test_particles_may_start_on_land(make_sim):
    base = irregular_map()
    sim = make_sim(base)
    sim.reset(_contamination_position=[[0.2, 6.5, 4.0], [0.7, 2.5, 3.0]])
    assert sim.density[0, 0] == 1  # land
    assert sim.density[6, 2] == 1  # value 2
    assert sim.density[4, 3] == 1  # value -1


def test_reset_with_no_sources_and_no_particles(make_sim):
    sim = make_sim(water(5, 4), _number_of_sources=0)
    sim.reset(3)
    assert sim.source_points.shape == (2, 0)
    assert sim.contamination_position.shape == (2, 0)
    assert np.array_equal(sim.density, np.zeros((5, 4), dtype=np.int32))


# ---------------------------------------------------------------------------
# Currents
# ---------------------------------------------------------------------------


def triangular_value(delta):
    return (1.0 * delta) / abs(delta) ** 1.2


def test_triangular_pattern_around_the_first_source(make_sim):
    sim = make_sim(water(11, 11), _number_of_sources=2, _triangular=True)
    sim.reset(_source_points_pos=[[5, 1], [5, 9]])
    u, v = sim.u, sim.v  # grid orientation: element [y, x]
    assert u.shape == v.shape == (11, 11)

    assert v[5, 8] == triangular_value(3.0) == pytest.approx(3**-0.2)
    assert u[5, 8] == 0.0
    assert u[2, 5] == triangular_value(-3.0) == pytest.approx(-(3**-0.2))
    assert v[2, 5] == 0.0
    # a diagonal is a tie: only u is set
    assert u[7, 7] == triangular_value(2.0) == pytest.approx(2 / 2**1.2)
    assert v[7, 7] == 0.0
    assert u[5, 5] in (-1.0, 0.0, 1.0)
    assert v[5, 5] in (-1.0, 0.0, 1.0)
    for field in (u, v):
        assert not field[0, :].any() and not field[10, :].any()
        assert not field[:, 0].any() and not field[:, 10].any()


def test_triangular_pattern_without_sources_is_zero_and_draws_nothing(make_sim):
    base = water(6, 5)
    sim = make_sim(base, _number_of_sources=0, _triangular=True)
    sim.reset(13)
    assert np.array_equal(sim.u, np.zeros((5, 6)))
    assert np.array_equal(sim.v, np.zeros((5, 6)))

    # Only the two wind draws were made, so the next reset's wind comes next.
    gen = MT19937(13)
    first_wind = [uniform_real(gen, -1.0, 1.0), uniform_real(gen, -1.0, 1.0)]
    second_wind = [uniform_real(gen, -1.0, 1.0), uniform_real(gen, -1.0, 1.0)]
    assert np.array_equal(sim.wind_speed, first_wind)
    sim.reset()
    assert np.array_equal(sim.wind_speed, second_wind)


def test_wave_pattern_shape_and_range(make_sim):
    sim = make_sim(water(3, 9))
    sim.reset(2)
    assert sim.u.shape == sim.v.shape == (9, 3)
    assert np.all(np.abs(sim.u) <= 1.0) and np.all(np.abs(sim.v) <= 1.0)
    assert sim.u.any() and sim.v.any()


def test_given_currents_land_in_the_members_of_the_same_name(make_sim):
    sim = make_sim(water(5, 4))
    u_given = np.arange(20, dtype=np.float64).reshape(4, 5) / 10.0
    v_given = -np.arange(20, dtype=np.float64).reshape(4, 5) / 7.0

    sim.reset(_u=u_given, _v=v_given)
    assert np.array_equal(sim.u, u_given) and np.array_equal(sim.v, v_given)
    sim.reset(_v=v_given, _u=u_given)
    assert np.array_equal(sim.u, u_given) and np.array_equal(sim.v, v_given)
    # by position _v comes before _u
    sim.reset(-1, np.zeros((0, 0), dtype=np.int32), v_given, u_given)
    assert np.array_equal(sim.u, u_given) and np.array_equal(sim.v, v_given)


def test_arguments_are_copied(make_sim):
    sim = make_sim(water(5, 4), _number_of_sources=1)
    u_given = np.full((4, 5), 0.5)
    v_given = np.full((4, 5), -0.5)
    wind = np.array([0.1, 0.2])
    particles = np.array([[1.5], [2.5]])
    sim.reset(_u=u_given, _v=v_given, _wind_speed=wind, _contamination_position=particles)
    for given in (u_given, v_given, wind, particles):
        given[...] = 3.0
    assert np.all(sim.u == 0.5) and np.all(sim.v == -0.5)
    assert np.array_equal(sim.wind_speed, [0.1, 0.2])
    assert np.array_equal(sim.contamination_position, [[1.5], [2.5]])


# ---------------------------------------------------------------------------
# Argument conversion
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("wind", [[0.3, -0.2], np.array([[0.3], [-0.2]])], ids=["list", "2x1"])
def test_wind_forms_accepted(make_sim, wind):
    sim = make_sim(water(5, 4))
    sim.reset(_wind_speed=wind)
    assert np.array_equal(sim.wind_speed, [0.3, -0.2])


@pytest.mark.parametrize(
    "kwargs",
    [
        {"_wind_speed": np.array([[0.3, -0.2]])},
        {"_seed": 2.0},
        {"_seed": 2**31},
        {"_u": np.zeros((4, 5, 1))},
        {"_source_points_pos": "abc"},
        {"_speed": 1},
    ],
    ids=["wind 1x2", "float seed", "seed beyond int32", "3-d u", "string sources", "unknown"],
)
@pytest.mark.parametrize("initiated", [False, True])
def test_unconvertible_arguments_raise_type_error_and_change_nothing(
    make_sim, capfd, kwargs, initiated
):
    sim = make_sim(water(5, 4))
    if initiated:
        sim.reset(4)
    before = snapshot(sim)
    capfd.readouterr()
    with pytest.raises(TypeError):
        sim.reset(**kwargs)
    assert capfd.readouterr().out == ""
    assert_same_state(snapshot(sim), before)
    if not initiated:
        with pytest.raises(RuntimeError, match="^Environment not initiated!$"):
            sim.step()


def test_numpy_integer_seed_is_accepted(make_sim):
    base = water(5, 4)
    numpy_seeded, int_seeded = make_sim(base), make_sim(base)
    numpy_seeded.reset(np.int64(3))
    int_seeded.reset(3)
    assert_same_state(episode(numpy_seeded), episode(int_seeded))


@pytest.mark.parametrize(
    "given",
    [
        np.array([[1, 4], [0, 3]], dtype=np.int64),
        [[1, 4], [0, 3]],
        np.array([[1.9, 4.7], [-0.7, 3.99]]),
    ],
    ids=["int64", "nested list", "float truncated"],
)
def test_source_points_are_converted_to_int32(make_sim, given):
    sim = make_sim(water(5, 4), _number_of_sources=2)
    sim.reset(_source_points_pos=given)
    assert sim.source_points.dtype == np.int32
    assert np.array_equal(sim.source_points, [[1, 4], [0, 3]])


# ---------------------------------------------------------------------------
# Refused resets
# ---------------------------------------------------------------------------

# 10 wide, 4 high, two sources; land at (3, 2) and a value-2 cell at (5, 1).
REFUSAL_MAP = water(10, 4)
REFUSAL_MAP[3, 2] = 0
REFUSAL_MAP[5, 1] = 2
GOOD_CURRENT = np.zeros((4, 10))

MESSAGE_CASES = [
    (
        "sources 2x3",
        {"_source_points_pos": [[0, 1, 2], [0, 0, 0]]},
        "bad source points shape 3x2 when it should be 2x2",
    ),
    (
        "sources 3x2",
        {"_source_points_pos": [[0, 1], [0, 0], [0, 0]]},
        "bad source points shape 2x3 when it should be 2x2",
    ),
    (
        "source x beyond",
        {"_source_points_pos": [[10, 1], [0, 1]]},
        "bad source point position 10,0 is out of bounds",
    ),
    (
        "second source y beyond",
        {"_source_points_pos": [[1, 0], [1, 4]]},
        "bad source point position 0,4 is out of bounds",
    ),
    (
        "negative source",
        {"_source_points_pos": [[-1, 1], [0, 1]]},
        "bad source point position -1,0 is not visitable",
    ),
    (
        "negative x, y beyond",
        {"_source_points_pos": [[-1, 1], [4, 1]]},
        "bad source point position -1,4 is out of bounds",
    ),
    (
        "source on land",
        {"_source_points_pos": [[1, 3], [1, 2]]},
        "bad source point position 3,2 is not visitable",
    ),
    (
        "source on value 2",
        {"_source_points_pos": [[5, 1], [1, 1]]},
        "bad source point position 5,1 is not visitable",
    ),
    (
        "wind length 3",
        {"_wind_speed": [0.1, 0.2, 0.3]},
        "bad wind speed shape 1x3 when it should be 2x1",
    ),
    (
        "wind length 1",
        {"_wind_speed": [0.1]},
        "bad wind speed shape 1x1 when it should be 2x1",
    ),
    (
        "particles 3x5",
        {"_contamination_position": np.ones((3, 5))},
        "bad contamination position shape 5x3 when it should be 2xN",
    ),
    (
        "particles one-dimensional",
        {"_contamination_position": np.ones(4)},
        "bad contamination position shape 1x4 when it should be 2xN",
    ),
    (
        "only u",
        {"_u": GOOD_CURRENT},
        "bad u or v shape 10x4  0x0 when it should be 10x4",
    ),
    (
        "only v",
        {"_v": GOOD_CURRENT},
        "bad u or v shape 0x0  10x4 when it should be 10x4",
    ),
    (
        "v transposed",
        {"_u": GOOD_CURRENT, "_v": GOOD_CURRENT.T},
        "bad u or v shape 10x4  4x10 when it should be 10x4",
    ),
    # several faults at once: the first in the order sources, wind, particles,
    # currents is reported
    (
        "sources before wind",
        {
            "_source_points_pos": [[3, 1], [2, 1]],
            "_wind_speed": [1.0],
            "_contamination_position": np.ones((3, 1)),
            "_u": GOOD_CURRENT,
        },
        "bad source point position 3,2 is not visitable",
    ),
    (
        "wind before particles",
        {"_wind_speed": [1.0], "_contamination_position": np.ones((3, 1)), "_u": GOOD_CURRENT},
        "bad wind speed shape 1x1 when it should be 2x1",
    ),
    (
        "particles before currents",
        {"_contamination_position": np.ones((3, 1)), "_v": GOOD_CURRENT},
        "bad contamination position shape 1x3 when it should be 2xN",
    ),
    (
        "currents after valid rest",
        {
            "_source_points_pos": [[1, 2], [1, 1]],
            "_wind_speed": [0.5, 0.5],
            "_contamination_position": [[1.5], [1.5]],
            "_u": GOOD_CURRENT.T,
            "_v": GOOD_CURRENT,
        },
        "bad u or v shape 4x10  10x4 when it should be 10x4",
    ),
]


@pytest.mark.parametrize(
    "kwargs, message", [case[1:] for case in MESSAGE_CASES], ids=[c[0] for c in MESSAGE_CASES]
)
def test_refusal_message_is_printed_then_raised(make_sim, capfd, kwargs, message):
    sim = make_sim(REFUSAL_MAP, _number_of_sources=2)
    capfd.readouterr()
    with pytest.raises(RuntimeError) as refused:
        sim.reset(**kwargs)
    assert str(refused.value) == message
    assert capfd.readouterr().out == message + "\n"


OUTSIDE_CASES = [
    ("x at width", [[1.5, 10.0], [1.5, 0.5]], 1, "10", "0.5"),
    ("x at -1", [[-1.0], [2.0]], 0, "-1", "2"),
    ("y at height", [[0.5, 1.0, 2.25], [0.5, 1.0, 4.0]], 2, "2.25", "4"),
    ("y below -1", [[3.0], [-1.5]], 0, "3", "-1.5"),
    ("huge", [[1.0], [1e300]], 0, "1", "1e+300"),
    ("nan", [[1.0, np.nan], [1.0, 1.0]], 1, "nan", "1"),
    ("inf", [[np.inf], [1.0]], 0, "inf", "1"),
    ("-inf", [[1.0], [-np.inf]], 0, "1", "-inf"),
]


@pytest.mark.parametrize(
    "positions, column, x_text, y_text",
    [case[1:] for case in OUTSIDE_CASES],
    ids=[c[0] for c in OUTSIDE_CASES],
)
def test_particles_outside_the_map_are_refused(make_sim, capfd, positions, column, x_text, y_text):
    sim = make_sim(REFUSAL_MAP, _number_of_sources=2)
    capfd.readouterr()
    with pytest.raises(RuntimeError) as refused:
        sim.reset(_contamination_position=np.array(positions))
    message = str(refused.value)
    assert capfd.readouterr().out == message + "\n"
    assert message.startswith("bad contamination position")
    assert f"column {column}" in message
    assert f"{x_text},{y_text}" in message


def test_particles_just_inside_the_edges_are_accepted(make_sim):
    sim = make_sim(REFUSAL_MAP, _number_of_sources=2)
    sim.reset(_contamination_position=[[-0.999, 9.999, 0.0], [-0.5, 3.999, 0.0]])
    assert sim.density[0, 0] == 2
    assert sim.density[9, 3] == 1


@pytest.mark.parametrize(
    "base",
    [np.zeros((5, 4), dtype=np.int32), np.full((5, 4), 2, dtype=np.int32)],
    ids=["all land", "all value 2"],
)
def test_drawing_sources_without_visitable_cells_is_refused(make_sim, capfd, base):
    sim = make_sim(base, _number_of_sources=2)
    before = snapshot(sim)
    capfd.readouterr()
    with pytest.raises(RuntimeError) as refused:
        sim.reset(6)
    message = str(refused.value)
    assert capfd.readouterr().out == message + "\n"
    assert "visitable" in message
    assert_same_state(snapshot(sim), before)
    with pytest.raises(RuntimeError, match="^Environment not initiated!$"):
        sim.step()

    # Given sources are checked against the map instead.
    with pytest.raises(RuntimeError, match="^bad source point position 1,1 is not visitable$"):
        sim.reset(_source_points_pos=[[1, 2], [1, 2]])


def test_no_sources_on_a_map_without_visitable_cells_is_fine(make_sim):
    sim = make_sim(np.zeros((5, 4), dtype=np.int32), _number_of_sources=0)
    sim.reset(6, _contamination_position=[[1.5], [2.5]])
    assert sim.density[1, 2] == 1


REFUSAL_CASES = [(case[0], case[1]) for case in MESSAGE_CASES] + [
    ("particle outside", {"_contamination_position": [[1.0, 10.0], [1.0, 1.0]]}),
    ("particle nan", {"_contamination_position": [[np.nan], [1.0]]}),
    ("particle inf", {"_contamination_position": [[1.0], [np.inf]]}),
]


@pytest.mark.parametrize("seed", [-1, 5])
@pytest.mark.parametrize(
    "kwargs", [case[1] for case in REFUSAL_CASES], ids=[case[0] for case in REFUSAL_CASES]
)
def test_refused_reset_on_a_new_simulator_changes_nothing(make_sim, kwargs, seed):
    sim = make_sim(REFUSAL_MAP, _number_of_sources=2)
    twin = make_sim(REFUSAL_MAP, _number_of_sources=2)
    before = snapshot(sim)
    with pytest.raises(RuntimeError):
        sim.reset(seed, **kwargs)
    assert_same_state(snapshot(sim), before)
    assert_same_state(episode(sim), episode(twin))
    with pytest.raises(RuntimeError, match="^Environment not initiated!$"):
        sim.step()
    # neither reseeded nor advanced: the next episode is the twin's
    sim.reset()
    twin.reset()
    assert_same_state(episode(sim), episode(twin))


@pytest.mark.parametrize("seed", [-1, 5])
@pytest.mark.parametrize(
    "kwargs", [case[1] for case in REFUSAL_CASES], ids=[case[0] for case in REFUSAL_CASES]
)
def test_refused_reset_during_an_episode_changes_nothing(make_sim, kwargs, seed):
    sim = make_sim(REFUSAL_MAP, _number_of_sources=2)
    twin = make_sim(REFUSAL_MAP, _number_of_sources=2)
    for each in (sim, twin):
        each.reset(3)
        each.step()
    with pytest.raises(RuntimeError):
        sim.reset(seed, **kwargs)
    assert_same_state(episode(sim), episode(twin))
    # the episode goes on exactly as the twin's
    for each in (sim, twin):
        each.step()
    assert_same_state(episode(sim), episode(twin))
    sim.reset()
    twin.reset()
    assert_same_state(episode(sim), episode(twin))


# ---------------------------------------------------------------------------
# Fuel
# ---------------------------------------------------------------------------


def test_reset_does_not_refill_fuel(make_sim):
    # No random walk, wind or current: every particle stays where it is, and
    # the high cap keeps emissions on the source cell.
    sim = make_sim(
        water(9, 9),
        _number_of_sources=1,
        _source_fuel=10,
        _gamma=0.0,
        _max_contamination_value=1000,
    )
    calm = dict(
        _source_points_pos=[[4], [4]],
        _u=np.zeros((9, 9)),
        _v=np.zeros((9, 9)),
        _wind_speed=[0.0, 0.0],
    )
    sim.reset(**calm)
    sim.step()  # 50 attempts, the first 10 spend the fuel
    assert sim.contamination_position.shape == (2, 11)
    assert sim.density[4, 4] == 11

    sim.reset(**calm)
    assert sim.contamination_position.shape == (2, 1)
    sim.step()
    sim.step()
    assert sim.contamination_position.shape == (2, 1)
    assert sim.density.sum() == 1


# ---------------------------------------------------------------------------
# Exhausted memory
# ---------------------------------------------------------------------------

OUT_OF_MEMORY_SCRIPT = r"""
import resource
import numpy as np
import marlume

# A map whose grids fit but whose current fields (16 bytes a cell) do not,
# once the address space is capped just above what is in use.
sim = marlume.marlume(np.ones((3000, 3000), np.int32), _random_seed=4)
with open("/proc/self/statm") as statm:
    in_use = int(statm.read().split()[0]) * resource.getpagesize()
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (in_use + 64 * 2**20, hard))
try:
    sim.reset()
except MemoryError:
    print("refused")
finally:
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
try:
    sim.step()
except RuntimeError as error:
    print(error)
print(sim.density.shape, sim.u.shape, sim.wind_speed.shape, sim.contamination_position.shape)
print(float(sim.get_normalized_density(False).sum()))
"""


@pytest.mark.skipif(os.environ.get("MARLUME_UNDER_SANITIZER") == "1",
                    reason="the sanitizer's allocator aborts instead of failing an allocation")
def test_exhausted_memory_during_reset_changes_nothing():
    # The simulator stays as new: not initiated, nothing installed, and the
    # readout does not read counts that were never sized.
    run = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY_SCRIPT], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == [
        "refused",
        "Environment not initiated!",
        "(0, 0) (0, 0) (0,) (0, 0)",
        "0.0",
    ]
