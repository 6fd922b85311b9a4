"""A run repeats bit for bit from its seed: within a process, across processes,
and against a recorded trace, so that no later change to the step (speed work
included) can alter a result unnoticed.

The recorded digests cover the state after every step of each scenario
(particles may all have drifted off the map by the end). They were taken
once the behavioural tests of the step, the relocation and the reset
passed, and the scenarios themselves are checked against the independent
model of the step below. A changed digest means changed simulation results
and needs a reason.
"""

import hashlib
import json
import os
import subprocess
import sys

import numpy as np
import pytest

import marlume

ARRAYS = ("contamination_position", "density", "u", "v", "wind_speed", "source_points")


def digest(sim):
    """sha256 over the shape, type and bytes of every property and both readouts."""
    h = hashlib.sha256()
    arrays = [(name, getattr(sim, name)) for name in ARRAYS]
    arrays.append(("plain", sim.get_normalized_density(False)))
    arrays.append(("smoothed", sim.get_normalized_density(True)))
    for name, arr in arrays:
        arr = np.asarray(arr)
        h.update(("%s %s %s;" % (name, arr.dtype.str, arr.shape)).encode())
        h.update(np.ascontiguousarray(arr).tobytes())
    return h.hexdigest()


def island_map(w, h):
    """A fixed map with land islands and a few cells of value 2 (no random source)."""
    grid = np.ones((w, h), np.int32)
    xs, ys = np.meshgrid(np.arange(w), np.arange(h), indexing="ij")
    grid[(xs * 7 + ys * 3) % 11 == 0] = 0
    grid[w // 3 : w // 3 + 4, h // 2 : h // 2 + 3] = 0
    grid[(xs * 5 + ys * 2) % 17 == 1] = 2
    return grid


def single_episode(grid, steps, **params):
    """A scenario: build, reset with every default, step; `trace` sees each step."""

    def run(trace):
        sim = marlume.marlume(grid, **params)
        sim.reset()
        for _ in range(steps):
            sim.step()
            trace(sim)
        return sim

    run.setup = grid, steps, params
    return run


def _crowded_map():
    grid = np.ones((14, 12), np.int32)
    grid[6, 2:10] = 0
    return grid


run_default = single_episode(np.ones((40, 30), np.int32), 50, _random_seed=7)
run_triangular = single_episode(
    island_map(36, 28), 40, _random_seed=11, _triangular=True, _number_of_sources=2, _gamma=0.6
)
run_crowded = single_episode(
    _crowded_map(), 30, _random_seed=5, _max_contamination_value=2, _flow=20.0, _dt=1.0, _source_fuel=2000
)


def run_two_episodes(trace):
    # Fractional credit and spent fuel carry into the second episode, which
    # reseeds the generator.
    sim = marlume.marlume(island_map(25, 25), _random_seed=9, _flow=0.35, _source_fuel=40, _kc=0.5)
    sim.reset()
    for _ in range(12):
        sim.step()
        trace(sim)
    sim.reset(123)
    for _ in range(20):
        sim.step()
        trace(sim)
    return sim


SCENARIOS = {
    "default": run_default,
    "triangular": run_triangular,
    "crowded": run_crowded,
    "two_episodes": run_two_episodes,
}

GOLDEN = {
    "default": "c6559f6dae0edfd270c1c1a3d4c31801541a713b883df04bf8a2f43e686d8c7d",
    "triangular": "855daf019ccfa7a7e113261ef3401f4e64a8f029775d18f90cbc2aa57089041c",
    "crowded": "4f859f9b6cedfdb33bba441e5315dd85dcf7d676be0f6e35acac57f6f7a29171",
    "two_episodes": "a015321b8f15088164008dcb4b302827678abc56a15402eef063ff95cba75e96",
}


def trace_digest(name):
    """One digest over the states after every step of a scenario."""
    steps = []
    SCENARIOS[name](lambda sim: steps.append(digest(sim)))
    return hashlib.sha256(" ".join(steps).encode()).hexdigest()


def trace_digests():
    return {name: trace_digest(name) for name in SCENARIOS}


@pytest.mark.parametrize("name", sorted(SCENARIOS))
def test_the_same_seed_repeats_every_step_in_one_process(name):
    first, second = [], []
    SCENARIOS[name](lambda sim: first.append(digest(sim)))
    SCENARIOS[name](lambda sim: second.append(digest(sim)))
    assert first == second
    assert len(set(first)) > 1  # the state did change from step to step


def test_another_seed_gives_another_run():
    def run(seed):
        sim = marlume.marlume(np.ones((40, 30), np.int32), _random_seed=seed)
        sim.reset()
        for _ in range(5):
            sim.step()
        return digest(sim)

    assert run(7) != run(8)


def test_the_same_seed_repeats_across_processes():
    here = os.path.dirname(os.path.abspath(__file__))
    script = (
        "import json, sys\n"
        "sys.path.insert(0, %r)\n"
        "import test_reproducibility as t\n"
        "print(json.dumps(t.trace_digests()))\n" % here
    )
    result = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, check=True, env=dict(os.environ)
    )
    # The simulator's own console lines come first; the digests are the last line.
    theirs = json.loads(result.stdout.splitlines()[-1])
    assert theirs == trace_digests()


@pytest.mark.parametrize("name", sorted(SCENARIOS))
def test_golden_trace(name):
    assert trace_digest(name) == GOLDEN[name]


@pytest.mark.parametrize("name", ["default", "triangular", "crowded"])
def test_recorded_scenarios_follow_the_step_model(name):
    # What the golden trace records is itself checked: from the state that the
    # reset left, every step agrees with the independent model of the step.
    from test_relocation import Model
    from test_step import outputs_used, positions

    grid, steps, params = SCENARIOS[name].setup
    seed = params["_random_seed"]
    probe = marlume.marlume(grid, **params)
    probe.reset()
    used_by_reset = outputs_used(probe, seed)

    sim = marlume.marlume(grid, **params)
    sim.reset()
    model = Model(
        grid, seed, params.get("_dt", 10.0), params.get("_kw", 0.5), params.get("_kc", 1.0),
        params.get("_gamma", 1.0), params.get("_flow", 50.0), params.get("_max_contamination_value", 5),
        params.get("_source_fuel", 1000), [tuple(int(c) for c in col) for col in sim.source_points.T],
        tuple(sim.wind_speed), np.array(sim.u), np.array(sim.v), sim.contamination_position.T.tolist(),
    )
    for _ in range(used_by_reset):
        model.rng.next()
    for step in range(steps):
        sim.step()
        model.step()
        assert positions(sim) == model.pos, step
        assert np.array_equal(sim.density, model.density), step
    assert model.events["relocated"] > 0
