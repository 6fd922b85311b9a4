"""Building a simulator: seeding, the seed line, the source matrix size and the
order in which construction fails.

Seeding is checked against a small pure-Python MT19937 (the standard
single-value seed routine) so that a seed is shown to reach the engine as its
unsigned 32-bit value, not merely to behave the same in two code paths.
"""

import numpy as np
import pytest

import marlume
from conftest import water
from mt19937_model import MT19937

SEED_LINE = "no seed specified (-1), using random seed\n"


def mt19937(seed):
    """Outputs of MT19937 seeded with the standard single-value routine."""
    return MT19937(seed).outputs()


def first_episode(seed):
    """Sources and wind of the first default reset on an all-water 4 x 4 map.

    16 visitable cells: each source index is one output masked to 4 bits, and
    entry k of the visitable list is (k mod 4, k div 4). Then each wind
    component is a canonical draw from two outputs scaled to [-1, 1).
    """
    outputs = mt19937(seed)
    sources = [[], []]
    for _ in range(3):
        k = next(outputs) & 15
        sources[0].append(k % 4)
        sources[1].append(k // 4)
    wind = []
    for _ in range(2):
        low, high = next(outputs), next(outputs)
        c = float(high * 2**32 + low) * 2.0**-64
        wind.append(2.0 * c + -1.0)
    return np.array(sources), np.array(wind)


@pytest.mark.parametrize("seed", [7, 0, 1, -2, 2**31 - 1, -(2**31)])
def test_seed_reaches_the_engine_as_unsigned(make_sim, capfd, seed):
    sim = make_sim(water(4, 4), _random_seed=seed)
    assert capfd.readouterr().out == ""
    sim.reset()
    sources, wind = first_episode(seed & 0xFFFFFFFF)
    np.testing.assert_array_equal(sim.source_points, sources)
    np.testing.assert_array_equal(sim.wind_speed, wind)


def snapshot(sim):
    return [
        np.array(getattr(sim, name))
        for name in ("source_points", "contamination_position", "density", "u", "v", "wind_speed")
    ]


def test_seed_minus_two_at_construction_equals_reseeding_with_it(make_sim):
    built = make_sim(water(5, 7), _random_seed=-2)
    built.reset()
    reseeded = make_sim(water(5, 7), _random_seed=5)
    reseeded.reset(-2)
    for a, b in zip(snapshot(built), snapshot(reseeded)):
        np.testing.assert_array_equal(a, b)


def test_same_seed_same_episodes(make_sim):
    first, second = make_sim(water(6, 5), _random_seed=99), make_sim(water(6, 5), _random_seed=99)
    for _ in range(3):  # consecutive resets keep drawing from the same sequence
        first.reset()
        second.reset()
        for a, b in zip(snapshot(first), snapshot(second)):
            np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("source", ["matrix", "file"])
def test_random_seed_prints_the_seed_line_once(map_file, capfd, source):
    base = map_file("1,1,1\n1,1,1\n") if source == "file" else water(2, 3)
    capfd.readouterr()
    sims = [marlume.marlume(base, _random_seed=-1), marlume.marlume(base)]  # -1 is the default
    assert capfd.readouterr().out == SEED_LINE * 2
    # Each draws its own seed from the random device, so their first episodes
    # differ (the wind is two 53-bit doubles; a coincidence is out of reach).
    for sim in sims:
        sim.reset()
    assert capfd.readouterr().out == ""
    assert not np.array_equal(sims[0].wind_speed, sims[1].wind_speed)


def test_zero_sources(make_sim):
    sim = make_sim(water(3, 3), _number_of_sources=0)
    assert sim.source_points.shape == (2, 0)
    assert sim.source_points.dtype == np.int32


@pytest.mark.parametrize("count", [1, 3, 8])
def test_source_points_sized_by_count(make_sim, count):
    assert make_sim(water(3, 3), _number_of_sources=count).source_points.shape == (2, count)


@pytest.mark.parametrize("count", [-1, -5, -(2**31)])
@pytest.mark.parametrize("source", ["matrix", "file"])
def test_negative_source_count_fails_after_the_map(map_file, capfd, source, count):
    base = map_file("1,1\n1,1\n") if source == "file" else water(2, 2)
    capfd.readouterr()
    with pytest.raises(MemoryError):
        # Seed -1: sizing the sources comes before seeding, so no seed line.
        marlume.marlume(base, _number_of_sources=count, _random_seed=-1)
    assert capfd.readouterr().out == ""


def test_map_failure_comes_before_the_source_count(tmp_path, map_file, capfd):
    missing = str(tmp_path / "gone.csv")
    capfd.readouterr()
    with pytest.raises(RuntimeError, match="^Could not open file$"):
        marlume.marlume(missing, _number_of_sources=-1)
    assert capfd.readouterr().out == '\x1b[1;31mmap "gone.csv" does not exist\x1b[0m\n'

    bad = map_file("1\t1\n")
    with pytest.raises(RuntimeError, match="^Could not recognise delimiter in map$"):
        marlume.marlume(bad, _number_of_sources=-1)
    assert capfd.readouterr().out == ""
