"""Every step ends: an emission loop whose attempts all land off the map and
whose credit can no longer bring the loop to its end is stopped, with one
line saying so. Steps that ended before keep their results bit for bit."""

import hashlib
import subprocess
import sys

import numpy as np
import pytest

import marlume

STOPPED = "emission stopped at source {}: an attempt outside the map left the credit no nearer its end"
SPAWN_OUTSIDE = "something really bad happened with simulator, particle spawned outside map"


def run_digest(grid, settings, steps=6, seeds=(5, 9)):
    """A digest of every step of two episodes: positions, counts and the readout."""
    sim = marlume.marlume(np.asarray(grid, np.int32), **settings)
    h = hashlib.sha256()
    for seed in seeds:
        sim.reset(seed)
        for _ in range(steps):
            sim.step()
            for arr in (sim.contamination_position, sim.density, sim.get_normalized_density(False)):
                arr = np.ascontiguousarray(arr)
                h.update(f"{arr.shape};".encode())
                h.update(arr.tobytes())
    return h.hexdigest()[:16]


def island(w, h):
    grid = np.ones((w, h), np.int32)
    grid[w // 3 : w // 2, h // 3 : h // 2] = 0
    grid[0, :] = 2
    return grid


# Ordinary inputs, many with attempts that land off the map, whose steps
# have always ended. Digests recorded on the core before the loop could stop.
ORDINARY = [
    ("defaults", island(12, 9), dict(_random_seed=1), "791346f4dc6a7460"),
    ("wide-walk", island(12, 9), dict(_random_seed=2, _gamma=6.0), "4bf9376ef0aaf632"),
    ("every-attempt-off-map", island(6, 6), dict(_random_seed=3, _gamma=1e3, _flow=20.0), "89dc144cf139530e"),
    ("fractional-credit", island(8, 8), dict(_random_seed=4, _dt=0.5, _flow=5.0), "a24943a2d556cb15"),
    ("small-credit", island(8, 8), dict(_random_seed=4, _flow=0.05), "46cfe9fdd18daeeb"),
    ("fuel-runs-out", island(8, 8), dict(_random_seed=5, _source_fuel=40, _gamma=3.0), "64b8c1cb6c61e818"),
    ("large-credit-counts-down", island(10, 10), dict(_random_seed=6, _flow=1e6, _source_fuel=300), "2a6fb4e5af01d6ab"),
    ("negative-time-step", island(8, 8), dict(_random_seed=7, _dt=-1.0, _flow=1.0), "6c1503b31a1e4f45"),
    ("negative-flow", island(8, 8), dict(_random_seed=8, _flow=-3.0), "4f300021cce2cf5c"),
    ("cap-one", island(8, 8), dict(_random_seed=9, _max_contamination_value=1, _gamma=2.0), "65da46fd61c5c7fa"),
    ("triangular", island(9, 7), dict(_random_seed=10, _triangular=True, _gamma=4.0), "cb84c8e0ddeb9c38"),
    ("nan-walk", island(5, 5), dict(_random_seed=11, _gamma=float("nan"), _flow=2.0, _dt=1.0), "ed0e2c20d6d0c2d8"),
]


@pytest.mark.parametrize("name, grid, settings, digest", ORDINARY, ids=[case[0] for case in ORDINARY])
def test_steps_that_always_ended_keep_their_results(capfd, name, grid, settings, digest):
    assert run_digest(grid, settings) == digest
    assert "emission stopped" not in capfd.readouterr().out


def step_in_a_child(tmp_path, settings, steps=2):
    """Builds, resets and steps in a child process, so that a step that never
    ends fails the test (its output hits a size limit, or the timeout) instead
    of hanging the suite."""
    script = (
        "import resource, numpy as np, marlume\n"
        "resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 24, 1 << 24))\n"
        f"s = marlume.marlume(np.ones((10, 10), np.int32), _random_seed=1, **{settings!r})\n"
        "s.reset()\n"
        f"for _ in range({steps}):\n"
        "    s.step()\n"
        "    print('step done', s.contamination_position.shape[1], flush=True)\n"
    )
    out = tmp_path / "out.txt"
    with open(out, "w") as sink:
        try:
            done = subprocess.run([sys.executable, "-c", script], stdout=sink, stderr=subprocess.PIPE,
                                  text=True, timeout=60)
        except subprocess.TimeoutExpired:
            pytest.fail(f"a step with {settings} did not end within a minute")
    assert done.returncode == 0, f"the child died ({done.returncode}): {done.stderr[-2000:]}"
    return out.read_text().splitlines()


@pytest.mark.parametrize(
    "settings, stopped_sources",
    [
        # A single-precision credit of 5e7: subtracting 1 changes nothing.
        pytest.param(dict(_flow=5e7, _gamma=1e3), [[0, 1, 2], [0, 1, 2]], id="credit-too-large-to-count-down"),
        # A negative time step with a negative credit: every attempt moves the
        # credit further from the end. The first source's credit -1 gives
        # (-1) * (-1) = 1, not above 1, so it makes no attempt in the first
        # step; the credit carried into the second is already below -1.
        pytest.param(dict(_dt=-1.0, _flow=-1.0, _gamma=1e3), [[1, 2], [0, 1, 2]], id="negative-time-step-and-credit"),
    ],
)
def test_a_stalled_emission_loop_is_stopped_with_one_line(tmp_path, settings, stopped_sources):
    out = step_in_a_child(tmp_path, settings)
    steps = [i for i, line in enumerate(out) if line.startswith("step done")]
    assert len(steps) == 2
    for (first, last), stopped in zip(((0, steps[0]), (steps[0] + 1, steps[1])), stopped_sources):
        lines = out[first:last]
        stops = [line for line in lines if line.startswith("emission stopped")]
        assert stops == [STOPPED.format(s) for s in stopped]
        # Each stop follows the one attempt outside the map that showed it.
        assert all(lines[lines.index(stop) - 1] == SPAWN_OUTSIDE for stop in stops)
        assert len(lines) <= 2 * len(stops) + 1


LOST = "emission stopped at source {}: every attempt would land outside the map"


class Code:
    """A value written into the child's script as the code given."""

    def __init__(self, text):
        self.text = text

    def __repr__(self):
        return self.text


# Random walks whose every offset carries a source off the 10 x 10 map: not a
# number, infinite, or finite but with a least step other than 0 (2^-52
# gamma) beyond both edges.
LOST_WALKS = {"nan": "float('nan')", "inf": "float('inf')", "-inf": "-float('inf')", "1e300": "1e300",
              "1e20": "1e20"}


@pytest.mark.parametrize("gamma", list(LOST_WALKS.values()), ids=list(LOST_WALKS))
def test_a_source_whose_every_attempt_leaves_the_map_is_stopped_with_one_line(tmp_path, gamma):
    # A credit just below 2^24 still counts down by 1, so the stop for a
    # stalled credit never comes: before, each source made about 2^24
    # attempts per step, each printing a line.
    out = step_in_a_child(tmp_path, dict(_gamma=Code(gamma), _flow=2.0**24 - 1))
    steps = [i for i, line in enumerate(out) if line.startswith("step done")]
    assert len(steps) == 2
    for first, last in ((0, steps[0]), (steps[0] + 1, steps[1])):
        assert out[first:last] == [LOST.format(s) for s in range(3)]


def test_a_few_attempts_that_all_leave_the_map_are_made_as_always(tmp_path):
    # A credit of a few attempts: each makes its line and costs one unit of
    # credit, as ever (14 in the first step, 15 in the second).
    out = step_in_a_child(tmp_path, dict(_gamma=Code("float('nan')"), _flow=5.0, _dt=1.0))
    steps = [i for i, line in enumerate(out) if line.startswith("step done")]
    assert steps == [14, 30]
    assert all(line == SPAWN_OUTSIDE for i, line in enumerate(out) if i not in steps)
