"""The density readout `get_normalized_density`, plain and smoothed.

The smoothed values are checked bit for bit against a small Python
reimplementation that follows the documented operation order: the kernel as
exp(-(r*r)/s2)/den with r = sqrt(dx*dx + dy*dy), the sequential sum, the
qualifying window (x' in 2..width-3, y' in 2..height-2, nonzero map value) and
the renormalised divisor.
"""

import math

import numpy as np
import pytest

from conftest import water


def build_kernel():
    sigma = 1.0
    s2 = (sigma + sigma) * sigma
    den = math.pi * s2
    kernel = [[0.0] * 5 for _ in range(5)]
    total = 0.0
    for i in range(5):
        for j in range(5):
            dx, dy = i - 2, j - 2
            r = math.sqrt(dx * dx + dy * dy)
            kernel[i][j] = math.exp(-(r * r) / s2) / den
            total += kernel[i][j]
    return kernel, total


KERNEL, KERNEL_SUM = build_kernel()


def test_reference_kernel_has_the_documented_weights():
    assert KERNEL[2][2] == 0.15915494309189535
    assert KERNEL_SUM == 0.981814761054374


def reference_readout(base, density, cap, gaussian):
    width, height = base.shape
    cap = float(cap)
    out = np.zeros((width, height))
    for y in range(height):
        for x in range(width):
            if base[x, y] != 1:
                continue
            if not gaussian:
                out[x, y] = float(density[x, y]) / cap
                continue
            s, a = KERNEL_SUM, 0.0
            for dx in range(-2, 3):
                for dy in range(-2, 3):
                    xn, yn = x + dx, y + dy
                    k = KERNEL[dx + 2][dy + 2]
                    if 2 <= xn <= width - 3 and 2 <= yn <= height - 2 and base[xn, yn] != 0:
                        t = float(density[xn, yn]) * k
                        t = t / cap
                        a = a + t
                    else:
                        s = s - k
            out[x, y] = a / s
    return out


def counts_of(base, positions):
    counts = np.zeros(base.shape, dtype=np.int32)
    for px, py in np.asarray(positions, dtype=np.float64).T:
        counts[int(px), int(py)] += 1
    return counts


def irregular_map():
    """8 wide, 7 high, with land, a value-2 and a value-(-1) cell."""
    base = water(8, 7)
    for cell in [(0, 0), (3, 1), (4, 4), (7, 6), (2, 5)]:
        base[cell] = 0
    base[5, 3] = 2
    base[2, 2] = -1
    return base


# Particles spread over the map, on the margins, on land and on the
# value-2 / value-(-1) cells, several to a cell.
SPREAD = np.array(
    [
        [0.5, 1.2, 2.0, 2.9, 3.3, 3.3, 3.7, 4.4, 5.5, 5.5, 5.1, 6.2, 7.9, 5.0, 2.5, 4.5, 1.0, 6.5],
        [0.5, 3.4, 2.0, 2.1, 2.2, 2.8, 2.5, 4.5, 3.5, 3.2, 5.9, 1.5, 6.5, 6.0, 5.5, 4.5, 6.9, 5.2],
    ]
)


@pytest.mark.parametrize("cap", [5, 3, 1])
def test_smoothed_readout_matches_the_documented_formula(make_sim, cap):
    base = irregular_map()
    sim = make_sim(base, _max_contamination_value=cap)
    sim.reset(_contamination_position=SPREAD)
    counts = counts_of(base, SPREAD)
    assert np.array_equal(sim.density, counts)

    expected = reference_readout(base, counts, cap, gaussian=True)
    result = sim.get_normalized_density()
    assert result.shape == (8, 7)
    assert np.array_equal(result, expected)
    assert np.array_equal(
        sim.get_normalized_density(False), reference_readout(base, counts, cap, gaussian=False)
    )


def test_readout_after_steps_matches_the_formula(make_sim):
    base = irregular_map()
    sim = make_sim(base, _number_of_sources=2, _max_contamination_value=4)
    sim.reset(9)
    for _ in range(3):
        sim.step()
    counts = np.array(sim.density)
    for gaussian in (True, False):
        assert np.array_equal(
            sim.get_normalized_density(gaussian), reference_readout(base, counts, 4, gaussian)
        )


# All-water 8 x 7 map: a particle in the cell (x, y) reaches the smoothed
# readout only when 2 <= x <= 5 and 2 <= y <= 5 (two cells off the lower
# edges and the upper x edge, one cell off the upper y edge).
@pytest.mark.parametrize(
    "cell, reaches",
    [
        ((0, 3), False),
        ((1, 3), False),
        ((2, 3), True),
        ((5, 3), True),
        ((6, 3), False),
        ((7, 3), False),
        ((3, 0), False),
        ((3, 1), False),
        ((3, 2), True),
        ((3, 5), True),
        ((3, 6), False),
    ],
)
def test_smoothing_window_margins(make_sim, cell, reaches):
    sim = make_sim(water(8, 7))
    sim.reset(_contamination_position=[[cell[0] + 0.5], [cell[1] + 0.5]])
    smoothed = sim.get_normalized_density()
    assert bool(smoothed.any()) == reaches
    assert np.all(np.isfinite(smoothed))
    assert sim.get_normalized_density(False)[cell] == 0.2


def test_low_x_cells_take_values_from_x2_and_x3_only(make_sim):
    sim = make_sim(water(8, 7))
    sim.reset(_contamination_position=[[0.5, 1.5, 3.5], [3.5, 3.5, 3.5]])
    smoothed = sim.get_normalized_density()
    # x = 0 reads only x' = 2, which is empty; its own count does not count.
    assert not smoothed[0].any()
    # x = 1 reads x' = 2 and 3; the particle at (3, 3) is two cells away along x.
    assert smoothed[1, 3] > 0.0
    # The qualifying neighbours of (1, 3) are x' 2..3 and y' 2..5; only (3, 3) holds anything.
    weights = [KERNEL[xn - 1 + 2][yn - 3 + 2] for xn in (2, 3) for yn in (2, 3, 4, 5)]
    assert smoothed[1, 3] == pytest.approx(KERNEL[4][2] * 0.2 / sum(weights), rel=1e-12)


@pytest.mark.parametrize("value, contributes", [(2, True), (-1, True), (0, False)])
def test_non_water_neighbours_count_when_nonzero(make_sim, value, contributes):
    base = water(8, 7)
    base[4, 3] = value
    sim = make_sim(base)
    sim.reset(_contamination_position=np.full((2, 3), [[4.5], [3.5]]))
    smoothed = sim.get_normalized_density()
    assert smoothed[4, 3] == 0.0  # not visitable: never written
    assert (smoothed[4, 4] > 0.0) == contributes
    assert sim.get_normalized_density(False)[4, 3] == 0.0


def test_full_cells_everywhere_smooth_to_one(make_sim):
    # Every qualifying neighbour reads 1, so the renormalised mean is 1 for
    # every cell with at least one qualifying neighbour.
    sim = make_sim(water(8, 7), _max_contamination_value=2)
    cells = [(x + 0.5, y + 0.5) for x in range(8) for y in range(7)] * 2
    sim.reset(_contamination_position=np.array(cells).T)
    smoothed = sim.get_normalized_density()
    assert smoothed == pytest.approx(np.ones((8, 7)), rel=1e-12)
    assert np.array_equal(sim.get_normalized_density(False), np.ones((8, 7)))


@pytest.mark.parametrize("shape", [(4, 7), (8, 3), (2, 2), (1, 1)])
def test_small_maps_smooth_to_zero(make_sim, shape):
    base = water(*shape)
    sim = make_sim(base, _number_of_sources=1)
    cells = [(x + 0.5, y + 0.5) for x in range(shape[0]) for y in range(shape[1])]
    sim.reset(_contamination_position=np.array(cells).T)
    smoothed = sim.get_normalized_density()
    assert smoothed.shape == shape
    assert np.array_equal(smoothed, np.zeros(shape))  # zero, not NaN
    assert np.array_equal(sim.get_normalized_density(False), np.full(shape, 0.2))


def test_plain_readout_values(make_sim):
    base = water(5, 4)
    base[1, 1] = 0
    base[2, 2] = 2
    sim = make_sim(base, _max_contamination_value=3)
    positions = [[0.5] * 3 + [1.5] * 4 + [2.5] * 2 + [3.5], [0.5] * 3 + [1.5] * 4 + [2.5] * 2 + [0.5]]
    sim.reset(_contamination_position=positions)
    plain = sim.get_normalized_density(False)
    expected = np.zeros((5, 4))
    expected[0, 0] = 1.0  # exactly the cap
    expected[3, 0] = 1.0 / 3.0
    assert np.array_equal(plain, expected)  # land and value-2 cells read 0 whatever their count
    assert sim.density[1, 1] == 4 and sim.density[2, 2] == 2


def test_cap_zero_gives_nan_and_infinity(make_sim):
    base = water(5, 4)
    base[1, 1] = 0
    sim = make_sim(base, _max_contamination_value=0)
    sim.reset(_contamination_position=[[0.5, 1.5], [0.5, 1.5]])
    plain = sim.get_normalized_density(False)
    assert plain[0, 0] == math.inf
    assert plain[1, 1] == 0.0  # land
    visitable = base == 1
    visitable[0, 0] = False
    assert np.all(np.isnan(plain[visitable]))


def test_readout_before_the_first_reset_is_zero(make_sim):
    base = irregular_map()
    sim = make_sim(base)
    for gaussian in (True, False):
        result = sim.get_normalized_density(gaussian)
        assert result.dtype == np.float64
        assert result.shape == (8, 7)
        assert np.array_equal(result, np.zeros((8, 7)))
    assert sim.density.shape == (0, 0)
    with pytest.raises(RuntimeError, match="^Environment not initiated!$"):
        sim.step()


def test_readout_before_reset_on_a_map_without_water(make_sim):
    sim = make_sim(np.zeros((3, 6), dtype=np.int32))
    assert np.array_equal(sim.get_normalized_density(), np.zeros((3, 6)))


# ---------------------------------------------------------------------------
# The returned array and the `gaussian` argument
# ---------------------------------------------------------------------------


def test_result_is_a_new_writeable_array_independent_of_the_simulator(make_sim):
    base = irregular_map()
    sim = make_sim(base)
    sim.reset(_contamination_position=SPREAD)
    density_before = np.array(sim.density)

    first = sim.get_normalized_density()
    assert first.dtype == np.float64
    assert first.flags.f_contiguous
    assert first.flags.writeable
    assert not first.flags.owndata
    assert first.base is not None
    assert first.base is not sim

    expected = first.copy()
    first[...] = 99.0
    second = sim.get_normalized_density()
    assert np.array_equal(second, expected)
    assert not np.shares_memory(first, second)
    assert np.array_equal(sim.density, density_before)


def test_result_outlives_the_simulator(make_sim):
    sim = make_sim(water(6, 5))
    sim.reset(_contamination_position=[[2.5], [2.5]])
    result = sim.get_normalized_density(False)
    del sim
    assert result[2, 2] == 0.2


@pytest.mark.parametrize(
    "call, gaussian",
    [
        (lambda s: s.get_normalized_density(), True),
        (lambda s: s.get_normalized_density(True), True),
        (lambda s: s.get_normalized_density(gaussian=True), True),
        (lambda s: s.get_normalized_density(False), False),
        (lambda s: s.get_normalized_density(gaussian=False), False),
        (lambda s: s.get_normalized_density(None), False),
        (lambda s: s.get_normalized_density(np.bool_(True)), True),
        (lambda s: s.get_normalized_density(0), False),
        (lambda s: s.get_normalized_density(1), True),
    ],
    ids=["default", "True", "kw True", "False", "kw False", "None", "numpy bool", "0", "1"],
)
def test_gaussian_argument_forms(make_sim, call, gaussian):
    base = irregular_map()
    sim = make_sim(base)
    sim.reset(_contamination_position=SPREAD)
    expected = reference_readout(base, counts_of(base, SPREAD), 5, gaussian)
    assert np.array_equal(call(sim), expected)


@pytest.mark.parametrize(
    "call",
    [
        lambda s: s.get_normalized_density("yes"),
        lambda s: s.get_normalized_density([True]),
        lambda s: s.get_normalized_density(True, False),
        lambda s: s.get_normalized_density(smooth=True),
    ],
    ids=["string", "list", "two arguments", "unknown keyword"],
)
def test_bad_gaussian_argument_raises_type_error(make_sim, call):
    sim = make_sim(water(6, 5))
    with pytest.raises(TypeError):
        call(sim)


def reference_readout_ieee(base, density, cap):
    """The smoothed formula in float64 scalars, with IEEE results for a cap of
    0 or less (NaN, infinities, negative zeros) instead of Python's errors."""
    width, height = base.shape
    cap = np.float64(cap)
    out = np.zeros((width, height))
    with np.errstate(all="ignore"):
        for y in range(height):
            for x in range(width):
                if base[x, y] != 1:
                    continue
                s, a = np.float64(KERNEL_SUM), np.float64(0.0)
                for dx in range(-2, 3):
                    for dy in range(-2, 3):
                        xn, yn = x + dx, y + dy
                        k = np.float64(KERNEL[dx + 2][dy + 2])
                        if 2 <= xn <= width - 3 and 2 <= yn <= height - 2 and base[xn, yn] != 0:
                            a = a + (np.float64(density[xn, yn]) * k) / cap
                        else:
                            s = s - k
                out[x, y] = a / s
    return out


def same_bits(a, b):
    return np.array_equal(a, b, equal_nan=True) and np.array_equal(np.signbit(a), np.signbit(b))


# A map large enough for every path of the smoothed readout: rows and windows
# without particles, windows wholly inside the sea, windows at the margins and
# next to land, value-2 and value-(-1) cells, and counts beyond the tabled
# quotients (a cell holding 1500 particles).
@pytest.mark.parametrize("cap", [5, 1, 2000, 0, -3])
def test_smoothed_readout_on_every_path_matches_the_formula(make_sim, cap):
    rng = np.random.default_rng(4)
    base = water(34, 27)
    base[rng.random(base.shape) < 0.07] = 0
    base[rng.random(base.shape) < 0.02] = 2
    base[rng.random(base.shape) < 0.02] = -1
    base[20:, 16:] = 1  # a patch of open sea
    cells = [(x + 0.5, y + 0.5) for x in range(3, 15) for y in range(2, 11)]  # a plume
    cells += [(25.5, 20.5)] * 1500 + [(33.9, 26.9), (0.2, 0.7), (-0.5, 13.5)] * 3
    particles = np.array(cells).T
    sim = make_sim(base, _max_contamination_value=cap)
    sim.reset(_contamination_position=np.repeat(particles, [1 + (i % 4) for i in range(particles.shape[1])], axis=1))
    counts = np.array(sim.density)
    assert counts.max() > 1024 and (counts == 0).mean() > 0.5
    assert same_bits(sim.get_normalized_density(), reference_readout_ieee(base, counts, cap))
    with np.errstate(all="ignore"):
        plain = np.where(base == 1, counts / np.float64(cap), 0.0)
    assert same_bits(sim.get_normalized_density(False), plain)
