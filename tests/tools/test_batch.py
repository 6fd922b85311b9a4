"""The compiled batch layer: ensembles and console sinks, against the module used one simulator at a time."""

import importlib
import os
import threading

import time

import numpy as np
import pytest

import marlume
from marlume_tools import _batch
from marlume_tools.ensemble import ensemble
from marlume_tools.ensemble_plan import EnsembleError
from marlume_tools.ensemble_reduce import NEVER
from marlume_tools.ensemble_runners import run_once
from marlume_tools.forcing import Stretch, apply_stretch, uniform_currents, wind_xy
from marlume_tools.console import LINE_KINDS, line_kind
from marlume_tools.scenario import Scenario
from marlume_tools.water import payload_of

runners_module = importlib.import_module("marlume_tools.ensemble_runners")  # the batch layer's caller
# Wide spawns on a small bay: particles land outside the map, so the core prints.
NOISY = Scenario(source_fuel=400, number_of_sources=2, gamma=3.0, flow=20.0)


def by_hand(base, scenario, seed, steps, stretches=()):
    """One run on the module with its stretches applied by `apply_stretch`: first arrivals and final counts."""
    sim = marlume.marlume(base, **scenario.replace(random_seed=seed).constructor_kwargs())
    todo = list(stretches)
    if todo and todo[0].start_step == 0:
        sim.reset(**todo.pop(0).reset_arguments())
    else:
        sim.reset()
    arrival = np.where(sim.density > 0, 0, NEVER)
    for step in range(1, steps + 1):
        while todo and todo[0].start_step == step - 1:
            apply_stretch(sim, todo.pop(0))
        sim.step()
        arrival[(arrival == NEVER) & (sim.density > 0)] = step
    return arrival, np.array(sim.density)


@pytest.mark.parametrize("workers", [1, 3, 8])
def test_batch_runs_equal_runs_made_one_by_one_for_any_thread_count(bay_map, workers):
    seeds = [2, 3, 5, 7, 11, 13, 17]
    result = ensemble(NOISY, bay_map, seeds=seeds, steps=25, workers=workers, keep_arrivals=True)
    for index, seed in enumerate(seeds):
        arrival, _ = by_hand(bay_map, NOISY, seed, 25)
        assert np.array_equal(result.first_arrivals[index], arrival), seed
    finals = np.array([by_hand(bay_map, NOISY, seed, 25)[1] for seed in seeds])
    cap = NOISY.max_contamination_value
    assert np.array_equal(result.mean_density, np.where(bay_map == 1, finals.sum(axis=0) / (len(seeds) * cap), 0.0))
    assert np.array_equal(result.max_density, np.where(bay_map == 1, finals.max(axis=0) / cap, 0.0))


def test_a_file_map_gives_the_runs_of_its_matrix(bay_map, bay_file):
    from_file = ensemble(NOISY, bay_file, runs=4, steps=10, workers=2, keep_arrivals=True)
    from_matrix = ensemble(NOISY, bay_map, runs=4, steps=10, workers=2, keep_arrivals=True)
    assert np.array_equal(from_file.first_arrivals, from_matrix.first_arrivals)
    assert np.array_equal(from_file.mean_density, from_matrix.mean_density)


def stretch_plan(base):
    """Per run: a stretch at step 0, one later, one that each run perturbs."""
    width, height = base.shape

    def plan(run):
        calm = uniform_currents(width, height, 0.0, 0.0)
        drift = uniform_currents(width, height, 0.4, -0.2 * run)
        return [
            Stretch(0, v=calm["_v"], u=calm["_u"], wind=wind_xy(0.1, 0.0)),
            Stretch(4, v=drift["_v"], u=drift["_u"], wind=wind_xy(0.0, 0.3 * run)),
            Stretch(9, v=calm["_v"], u=calm["_u"], wind=wind_xy(-0.5, 0.0)),
        ]

    return plan


def test_stretches_continue_each_run_as_apply_stretch_does(bay_map):
    plan = stretch_plan(bay_map)
    result = ensemble(NOISY, bay_map, runs=5, seed=30, steps=14, workers=3, keep_arrivals=True, stretches=plan)
    for run in range(5):
        arrival, _ = by_hand(bay_map, NOISY, 30 + run, 14, plan(run))
        assert np.array_equal(result.first_arrivals[run], arrival), run
        python_arrival, _ = run_once(NOISY, payload_of(bay_map), 30 + run, 14, stretches=plan(run))
        assert np.array_equal(python_arrival, arrival), run


def test_a_stretch_after_the_plume_is_gone_restarts_it_on_the_sources(bay_map):
    # No fuel: the first reset puts one particle per source, a strong current
    # sweeps them off the map, and the stretch's reset, given no particle,
    # puts one on each source again (what apply_stretch does too).
    scenario = Scenario(source_fuel=0, number_of_sources=1, gamma=0.0)
    width, height = bay_map.shape
    away = uniform_currents(width, height, 30.0, 0.0)
    calm = uniform_currents(width, height, 0.0, 0.0)
    plan = [Stretch(0, v=away["_v"], u=away["_u"], wind=wind_xy(0, 0)), Stretch(3, v=calm["_v"], u=calm["_u"], wind=wind_xy(0, 0))]
    result = ensemble(scenario, bay_map, seeds=[4], steps=6, workers=1, keep_arrivals=True, stretches=lambda run: plan)
    arrival, final = by_hand(bay_map, scenario, 4, 6, plan)
    assert np.array_equal(result.first_arrivals[0], arrival)
    assert final.sum() == 1


@pytest.mark.parametrize("bad, message", [
    (lambda run: [Stretch(0, v=np.zeros((3, 3)), u=np.zeros((3, 3)), wind=np.zeros(2))], "height x width"),
    (lambda run: [Stretch(5, **_fields()), Stretch(2, **_fields())], "ascending"),
    (lambda run: [Stretch(-1, **_fields())], "ascending"),
])
def test_bad_stretches_are_refused_before_any_run(bay_map, bad, message):
    with pytest.raises(EnsembleError, match=message):
        ensemble(NOISY, bay_map, runs=3, steps=5, stretches=bad)


def _fields():
    width, height = 24, 20  # bay_map's shape
    c = uniform_currents(width, height, 0.1, 0.0)
    return {"v": c["_v"], "u": c["_u"], "wind": wind_xy(0.0, 0.0)}


def test_wind_and_a_first_stretch_together_are_refused(bay_map):
    with pytest.raises(EnsembleError, match="not both"):
        ensemble(NOISY, bay_map, runs=2, steps=3, wind=(0.1, 0.1), stretches=lambda run: [Stretch(0, **_fields())])


def test_console_lines_are_counted_not_printed(bay_map, capfd):
    result = ensemble(NOISY, bay_map, runs=6, steps=20, workers=4)
    out = capfd.readouterr().out
    assert out == ""
    assert result.console_lines["spawns outside the map"] > 0
    assert result.settings["console_lines_spawns_outside_the_map"] == result.console_lines["spawns outside the map"]
    assert set(result.console_lines) == {kind for _, kind in LINE_KINDS} | {"other lines"}


def test_verbose_prints_every_line_whole(bay_map, capfd):
    quiet = ensemble(NOISY, bay_map, runs=6, steps=20, workers=4)
    capfd.readouterr()
    ensemble(NOISY, bay_map, runs=6, steps=20, workers=4, verbose=True)
    lines = capfd.readouterr().out.splitlines()
    assert len(lines) == sum(quiet.console_lines.values()) > 0
    # Whole lines, never two run together: every one is exactly a line the core writes.
    assert set(lines) == {"something really bad happened with simulator, particle spawned outside map"}
    assert all(line_kind(line) == "spawns outside the map" for line in lines)


def os_threads():
    """Threads of this process, the pool's C++ threads included (Linux)."""
    return len(os.listdir("/proc/self/task")) if os.path.isdir("/proc/self/task") else threading.active_count()


def test_a_run_that_fails_stops_the_batch_and_every_thread_ends(bay_map, monkeypatch, tmp_path):
    before = os_threads()
    monkeypatch.setattr(runners_module, "_FAULT_AT", (5, 7))
    with pytest.raises(MemoryError):
        ensemble(NOISY, bay_map, runs=24, steps=40, workers=6).save(tmp_path / "out")
    assert not (tmp_path / "out").exists()
    monkeypatch.setattr(runners_module, "_FAULT_AT", (-1, -1))
    # The pool's threads are gone and the layer works as before. Threads of other
    # libraries may still be winding down on a busy machine, so the count may take
    # a moment to settle; one the pool left running never does.
    deadline = time.monotonic() + 5.0
    while os_threads() > before and time.monotonic() < deadline:
        time.sleep(0.05)
    assert os_threads() <= before
    again = ensemble(NOISY, bay_map, runs=4, steps=5, workers=6)
    assert again.runs == 4


def test_an_impossible_request_fails_cleanly(bay_map):
    with pytest.raises(EnsembleError):
        ensemble(NOISY, bay_map, runs=0, steps=5)
    with pytest.raises(EnsembleError, match="outside the simulator's range"):
        ensemble(NOISY, bay_map, seeds=[1, 2**31], steps=5)
    with pytest.raises(EnsembleError, match="arrival histogram"):
        # An arrival histogram of 2**31 steps cannot be held: refused before any run.
        ensemble(NOISY, bay_map, runs=2, steps=2**31 - 1, workers=2)


def test_console_sink_counts_by_kind_and_leaves_the_module_printing(capfd):
    sim = marlume.marlume(np.ones((8, 8), np.int32), _random_seed=1, _gamma=4.0, _flow=5.0)
    sim.reset()
    console = _batch.Console([text for text, _ in LINE_KINDS])
    for _ in range(5):
        _batch.step(sim, console)
    assert capfd.readouterr().out == ""
    counts = console.counts
    assert counts.sum() == counts[1] > 0
    # The same simulator stepped by the module prints to standard output again.
    for _ in range(5):
        sim.step()
    assert "particle spawned outside map" in capfd.readouterr().out


# ---- env steps ---------------------------------------------------------------

from gymnasium.vector import SyncVectorEnv  # noqa: E402

from marlume_tools.envs import SpillSearch, SpillSearchVectorEnv  # noqa: E402
from marlume_tools.envs._plume import Plume  # noqa: E402


def crowded_sea():
    """Water with a few cells of value 2 (sea that the smoothing counts) and land, 26 x 21."""
    sea = np.ones((26, 21), np.int32)
    sea[:, :2] = 0
    sea[10:14, 8:12] = 0
    sea[3, 5] = sea[20, 15] = 2
    return sea


@pytest.mark.parametrize("window", [1, 5, 9])
def test_windows_equal_the_cells_of_the_whole_smoothed_density(window):
    plume = Plume(crowded_sea(), dict(source_fuel=3000, number_of_sources=3, max_contamination_value=2, flow=30.0), window)
    plume.start(8)
    for _ in range(12):
        plume.advance()
    whole = plume.sim.get_normalized_density(True)
    assert (whole > 0).sum() > 50
    width, height = whole.shape
    positions = np.array([(x, y) for x in range(width) for y in range(height)], np.float64)
    out = np.zeros((len(positions), window * window + 2), np.float32)
    found = np.zeros(len(positions))
    _batch.observe(plume.sim, positions, window, float(plume.density_high), out, found)
    plume._smoothed = whole
    for row, (x, y) in zip(out, positions):
        assert np.array_equal(row[:-2], plume.window_at(x, y)), (x, y)
        assert row[-2:].tolist() == [x, y]
    assert np.array_equal(found, np.array(plume.sim.density, np.float64)[positions[:, 0].astype(int), positions[:, 1].astype(int)] / 2)


CROWDED_ENV = dict(scenario=dict(source_fuel=4000, number_of_sources=2, max_contamination_value=1, flow=40.0, gamma=2.0),
                   window=5, max_episode_steps=7, goal=None)


def test_vector_env_is_quiet_counts_lines_and_equals_sync(capfd):
    sea = crowded_sea()
    ours = SpillSearchVectorEnv(num_envs=6, max_workers=4, map_source=sea, **CROWDED_ENV)
    theirs = SyncVectorEnv([lambda: SpillSearch(sea, **CROWDED_ENV) for _ in range(6)])
    a, b = ours.reset(seed=3), theirs.reset(seed=3)
    assert np.array_equal(a[0], b[0])
    rng = np.random.default_rng(0)
    seen = 0
    for _ in range(16):  # two autoresets on the way
        actions = rng.integers(0, 5, size=6)
        a, b = ours.step(actions), theirs.step(actions)
        for u, v in zip(a[:-1], b[:-1]):
            assert u.dtype == v.dtype and np.array_equal(u, v)
        for kind, counts in a[-1]["console_lines"].items():
            if not kind.startswith("_"):
                assert np.array_equal(counts, b[-1]["console_lines"][kind]), kind
        seen += int(a[-1]["console_lines"]["spawns outside the map"].sum())
        for name in ("position", "found", "steps"):  # the envs' own state follows the batch's
            assert np.array_equal(np.array(ours.get_attr(name)), np.array(theirs.get_attr(name))), name
    assert seen > 0
    assert capfd.readouterr().out == ""
    ours.close()
    theirs.close()


def test_no_envs_is_refused():
    with pytest.raises(ValueError, match="num_envs"):
        SpillSearchVectorEnv(num_envs=0)


@pytest.mark.parametrize("verbose", [False, True])
def test_the_command_counts_the_lines_and_prints_them_only_when_verbose(bay_file, tmp_path, capfd, verbose):
    from marlume_tools.cli import main

    argv = ["ensemble", "--map", bay_file, "--runs", "4", "--steps", "15", "--threads", "2", "--gamma", "3",
            "--flow", "20", "--source-fuel", "400", "--number-of-sources", "2", "--no-progress",
            "--out", str(tmp_path / "out")]
    assert main(argv + (["--verbose"] if verbose else [])) == 0
    out = capfd.readouterr().out.splitlines()
    spawned = [line for line in out if line == "something really bad happened with simulator, particle spawned outside map"]
    summary = next(line for line in out if line.startswith("console lines"))
    count = int(summary.split("spawns outside the map: ")[1].split(",")[0])
    assert count > 0 and len(spawned) == (count if verbose else 0)
    saved = np.load(tmp_path / "out" / "ensemble.npz")
    import json

    assert json.loads(str(saved["settings"]))["console_lines_spawns_outside_the_map"] == count


def test_dask_batches_with_stretches_equal_the_threads(bay_map, dask_cluster):
    plan = stretch_plan(bay_map)
    on_threads = ensemble(NOISY, bay_map, runs=6, steps=12, workers=3, keep_arrivals=True, stretches=plan)
    on_dask = ensemble(NOISY, bay_map, runs=6, steps=12, scheduler=dask_cluster.address, keep_arrivals=True, stretches=plan)
    for name, field in on_threads.fields().items():
        assert np.array_equal(field, on_dask.fields()[name]), name
    assert on_threads.console_lines == on_dask.console_lines


@pytest.mark.parametrize("contact_count", [1, 4])
def test_a_contact_count_makes_a_cell_reached_once_it_holds_that_many_particles(bay_map, contact_count):
    from marlume_tools.ensemble_runners import run_batch

    scenario = Scenario(source_fuel=600, number_of_sources=1, gamma=0.5, flow=8.0, max_contamination_value=50)
    seeds, steps = [3, 4], 30
    part = run_batch(scenario, payload_of(bay_map), seeds, steps, threads=2, contact_count=contact_count)
    for k, seed in enumerate(seeds):
        sim = marlume.marlume(bay_map, **scenario.replace(random_seed=seed).constructor_kwargs())
        sim.reset()
        arrival = np.where(sim.density >= contact_count, 0, NEVER)
        for step in range(1, steps + 1):
            sim.step()
            arrival[(arrival == NEVER) & (sim.density >= contact_count)] = step
        np.testing.assert_array_equal(part["arrivals"][k], arrival)
    assert (part["arrivals"] >= 0).any()
    with pytest.raises(ValueError, match="contact_count must be at least 1"):
        run_batch(scenario, payload_of(bay_map), seeds, steps, contact_count=0)
