"""Many simulators at once: ensembles and vector envs on the batch layer.

Rows (each measures its own floor in the same process, so ratios hold on a
busy machine):
  - ensemble on T threads vs one thread (target: >= 0.8 x min(T, cores)) for
    200 runs x 1000 steps on naples and 96 runs x 60 steps on a 128 x 128 bay;
    the default thread count (the usable cores) against 8 threads (target:
    not slower); one thread of the batch layer against the Python-driven
    run of the same ensemble on one thread, each step crossing the
    interpreter (target: >= 1.5x). Notes carry what a lock-free compute
    kernel gets from T threads meanwhile (benchmarks/machine.py) and the
    steal time.
  - vector env at K = 1, 4, 16, 64: env-steps per second of
    SpillSearchVectorEnv against gymnasium's SyncVectorEnv and
    AsyncVectorEnv over the same envs and seeds (target at K = 16: >= 3x
    both; AsyncVectorEnv is left out at K = 64, 64 processes on a shared
    machine).
  - SwarmSearch with 4 vehicles against the pure-Python PettingZoo env
    `dsse` 1.1.9 (DroneSwarmSearch, 4 drones) on 20 x 20 and 64 x 64 grids
    (target: >= 3x; random actions drawn before the clock starts, the same
    table cycled), skipped with the reason when `dsse` is not installed
    (pip install ".[bench]" && pip install --no-deps dsse==1.1.9).
  - `marlume ensemble --runs 1 --steps 1`: its wall time against 2 s, with the
    time to the result and the time the writers take in the note.
"""

from __future__ import annotations

import os
import subprocess
import sys
import tempfile
import time

import numpy as np

from marlume_tools.ensemble import ensemble
from marlume_tools.ensemble_reduce import Reducer
from marlume_tools.ensemble_runners import run_once
from marlume_tools.machine import usable_cores
from marlume_tools.plan import SpillPlan
from marlume_tools.runners import Threads
from marlume_tools.scenario import Scenario
from marlume_tools.water import payload_of

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from machine import MachineWatch  # noqa: E402

CORES = usable_cores()


def calm_bay(size: int) -> np.ndarray:
    sea = np.zeros((size, size), np.int32)
    sea[4:-4, 4:-4] = 1
    return sea


def calm_scenario(fuel: int) -> Scenario:
    return Scenario(dt=1.0, flow=500.0, source_fuel=fuel, max_contamination_value=1000)


def naples() -> np.ndarray:
    """The naples sample's cells (1 = water), as a plan takes them."""
    from marlume_tools.maps import load_map

    return np.asarray(load_map("naples"), np.int32)


def _ensemble_seconds(scenario: Scenario, cells, runs: int, steps: int, threads: int) -> float:
    start = time.perf_counter()
    ensemble(SpillPlan(cells, scenario, steps=steps), runs=runs, runner=Threads(threads))
    return time.perf_counter() - start


def _python_driven_seconds(scenario: Scenario, cells, runs: int, steps: int, workers: int = 1) -> float:
    """The ensemble as it was made before the batch layer (`ensemble(workers=1)`
    on main): each run stepped from Python on a pool thread, its arrivals
    tracked in numpy, two runs per thread in flight, reduced in Python by the
    waiting thread."""
    from concurrent.futures import FIRST_COMPLETED, ThreadPoolExecutor, wait

    payload = payload_of(cells)
    start = time.perf_counter()
    reducer = None
    todo = iter(range(runs))
    with ThreadPoolExecutor(max_workers=workers) as pool:
        pending = {}

        def submit_next() -> None:
            for seed in todo:
                pending[pool.submit(run_once, scenario, payload, seed, steps)] = seed
                return

        for _ in range(2 * workers):
            submit_next()
        while pending:
            done, _ = wait(pending, return_when=FIRST_COMPLETED)
            for future in done:
                seed = pending.pop(future)
                arrival, final = future.result()
                if reducer is None:
                    reducer = Reducer(arrival.shape, steps, runs, keep_arrivals=False)
                reducer.add_run(seed, arrival, final)
                submit_next()
    return time.perf_counter() - start


def _best(times: list[float]) -> float:
    return min(times)


def ensemble_rows(quick: bool) -> list[dict]:
    workloads = [("naples", naples(), Scenario(), 200, 1000), ("128 x 128 bay", calm_bay(128), calm_scenario(30000), 96, 60)]
    if quick:
        workloads = [("naples", naples(), Scenario(), 16, 100), ("64 x 64 bay", calm_bay(64), calm_scenario(6000), 16, 30)]
    repeats = 1 if quick else 2
    rows = []
    for label, cells, scenario, runs, steps in workloads:
        what = f"{runs} runs x {steps} steps on {label}"
        watch = MachineWatch(min(8, CORES))
        times: dict[int, list[float]] = {1: [], 4: [], 8: [], CORES: []}
        for _ in range(repeats):  # in turn, best of each: the machine's speed drifts within seconds
            for threads in times:
                watch.sample()
                times[threads].append(_ensemble_seconds(scenario, cells, runs, steps, threads))
        watch.sample()
        from marlume_tools.console import capture_console

        with capture_console():  # the Python-driven runs print the core's lines
            python_one = _python_driven_seconds(scenario, cells, runs, steps)
        watch.stop()
        one = _best(times[1])
        for threads in (4, 8):
            many = _best(times[threads])
            speedup = one / many
            want = 0.8 * min(threads, CORES)
            rows.append(dict(
                name=f"ensemble {label}, {threads} threads vs 1", measured=runs / many, floor=runs / one, unit="runs/s",
                ratio=speedup, target=f">= {want:.1f}", passed=speedup >= want,
                note=f"{what}, best of {repeats}: {one:.2f} s on one thread, {many:.2f} s on {threads}; "
                     f"{watch.note(speedup)}",
            ))
        default, eight = _best(times[CORES]), _best(times[8])
        rows.append(dict(
            name=f"ensemble {label}, default ({CORES}) threads vs 8", measured=runs / default, floor=runs / eight,
            unit="runs/s", ratio=eight / default, target=">= 1.0", passed=eight / default >= 1.0,
            note=f"{what}: {default:.2f} s on the usable cores ({CORES}), {eight:.2f} s on 8",
        ))
        rows.append(dict(
            name=f"ensemble {label}, batch layer vs Python-driven, 1 thread", measured=runs / one,
            floor=runs / python_one, unit="runs/s", ratio=python_one / one, target=">= 1.5",
            passed=python_one / one >= 1.5,
            note=f"{what}: {one:.2f} s in the batch layer, {python_one:.2f} s the way ensemble(workers=1) ran "
                 f"before it (each run stepped from Python on a pool thread, arrivals tracked in numpy, reduced by the "
                 f"waiting thread)",
        ))
    return rows


def _env_steps_per_second(envs, steps: int) -> float:
    envs.reset(seed=0)
    envs.action_space.seed(0)
    actions = [envs.action_space.sample() for _ in range(steps)]
    start = time.perf_counter()
    for action in actions:
        envs.step(action)
    elapsed = time.perf_counter() - start
    count = envs.num_envs
    envs.close()
    return steps * count / elapsed


def vector_rows(quick: bool) -> list[dict]:
    import gymnasium as gym

    from marlume_tools.envs import SpillSearch, SpillSearchVectorEnv

    steps = 30 if quick else 120
    rows = []
    for count in (1, 4, 16) if quick else (1, 4, 16, 64):
        def make() -> SpillSearch:
            return SpillSearch()  # the default env

        figures: dict[str, list[float]] = {"ours": [], "sync": [], "async": []}
        with_async = count <= 16
        for _ in range(1 if quick else 2):  # in turn, best of each
            figures["ours"].append(_env_steps_per_second(SpillSearchVectorEnv(num_envs=count), steps))
            figures["sync"].append(_env_steps_per_second(gym.vector.SyncVectorEnv([make] * count), steps))
            if with_async:
                figures["async"].append(_env_steps_per_second(gym.vector.AsyncVectorEnv([make] * count), steps))
        ours, sync = max(figures["ours"]), max(figures["sync"])
        asynchronous = max(figures["async"]) if with_async else None
        best = max(sync, asynchronous or 0.0)
        ratio = ours / best
        rows.append(dict(
            name=f"vector env, K = {count}", measured=ours, floor=best, unit="env-steps/s", ratio=ratio,
            target=">= 3.0" if count == 16 else "-", passed=(ratio >= 3.0) if count == 16 else None,
            note=f"the default SpillSearch, {steps} steps; SyncVectorEnv {sync:.0f} ({ours / sync:.2f}x), "
                 + (f"AsyncVectorEnv {asynchronous:.0f} ({ours / asynchronous:.2f}x) env-steps/s"
                    if asynchronous else "AsyncVectorEnv not run (64 processes)"),
        ))
    return rows


def _swarm_steps_per_second(env, actions_of, seconds: float) -> float:
    env.reset(seed=0)
    rng = np.random.default_rng(0)
    # The actions are drawn before the clock starts: the row times the envs' steps, not the draws.
    table = [actions_of(env, rng) for _ in range(256)]
    done, start = 0, time.perf_counter()
    while time.perf_counter() - start < seconds:
        _, _, terminations, truncations, _ = env.step(table[done % 256])
        done += 1
        if not env.agents or any(terminations.values()) or any(truncations.values()):
            env.reset(seed=done)
    return done / (time.perf_counter() - start)


def swarm_rows(quick: bool) -> list[dict]:
    from marlume_tools.envs import SwarmSearch

    seconds = 0.5 if quick else 2.0
    try:
        import contextlib
        import io

        with contextlib.redirect_stdout(io.StringIO()):
            from DSSE import DroneSwarmSearch  # type: ignore[import-not-found]
    except Exception as error:  # not installed, or its own imports fail
        reason = f"dsse 1.1.9 is not importable ({type(error).__name__}: {error}); pip install --no-deps dsse==1.1.9"
        return [dict(name=f"SwarmSearch vs dsse, {n} x {n}, 4 vehicles", measured=None, floor=None, unit="env-steps/s",
                     ratio=None, target=">= 3.0", passed=None, note="skipped: " + reason) for n in (20, 64)]

    def ours_actions(env, rng):
        return {agent: int(rng.integers(0, 5)) for agent in env.agents}

    def theirs_actions(env, rng):
        return {agent: int(rng.integers(0, 9)) for agent in env.agents}

    rows = []
    for size in (20, 64):
        ours_figures, theirs_figures = [], []
        for _ in range(1 if quick else 2):  # in turn, best of each
            ours = SwarmSearch(map_source=np.ones((size, size), np.int32), vehicles=4, max_episode_steps=200, goal=None)
            ours_figures.append(_swarm_steps_per_second(ours, ours_actions, seconds))
            import contextlib
            import io

            with contextlib.redirect_stdout(io.StringIO()):
                theirs = DroneSwarmSearch(grid_size=size, drone_amount=4, timestep_limit=200,
                                          person_initial_position=(size // 2, size // 2))
                theirs_figures.append(_swarm_steps_per_second(theirs, theirs_actions, seconds))
        ours, theirs = max(ours_figures), max(theirs_figures)
        rows.append(dict(
            name=f"SwarmSearch vs dsse, {size} x {size}, 4 vehicles", measured=ours, floor=theirs, unit="env-steps/s",
            ratio=ours / theirs, target=">= 3.0", passed=ours / theirs >= 3.0,
            note=f"SwarmSearch (all water, the default scenario) against DroneSwarmSearch (4 drones, 200-step "
                 f"episodes), random actions, {seconds:.1f} s each, best of {len(ours_figures)}",
        ))
    return rows


def command_rows(quick: bool) -> list[dict]:
    """`marlume ensemble --runs 1 --steps 1` end to end, and where its time goes."""
    with tempfile.TemporaryDirectory() as folder:
        start = time.perf_counter()
        done = subprocess.run([sys.executable, "-m", "marlume_tools", "ensemble", "--runs", "1", "--steps", "1",
                               "--out", os.path.join(folder, "out"), "--no-progress"], capture_output=True, text=True)
        wall = time.perf_counter() - start
        probe = subprocess.run([sys.executable, "-c", (
            "import time; t = time.perf_counter()\n"
            "import importlib; e = importlib.import_module('marlume_tools.ensemble')\n"
            "from marlume_tools.plan import cell_plan\n"
            "r = e.ensemble(cell_plan('naples', steps=1), runs=1)\n"
            "t1 = time.perf_counter(); r.save(%r); t2 = time.perf_counter()\n"
            "print(t1 - t, t2 - t1)\n") % os.path.join(folder, "again")], capture_output=True, text=True)
    try:
        to_result, writing = (float(x) for x in probe.stdout.split()[-2:])
        split = f"imports and the run {to_result:.2f} s, the writers (netCDF, PNGs and their imports) {writing:.2f} s"
    except ValueError:
        split = "split not measured: " + (probe.stderr.strip().splitlines() or ["?"])[-1]
    ok = done.returncode == 0
    return [dict(
        name="marlume ensemble --runs 1 --steps 1", measured=wall, floor=2.0, unit="s", ratio=2.0 / wall,
        target=">= 1.0", passed=ok and wall <= 2.0,
        note=("" if ok else f"exit {done.returncode}: {done.stderr.strip()[-200:]}; ") + split,
    )]


def rows(quick: bool) -> list[dict]:
    """Benchmark rows of ensembles, the vector env, the swarm env and the small-ensemble command."""
    return ensemble_rows(quick) + vector_rows(quick) + swarm_rows(quick) + command_rows(quick)


if __name__ == "__main__":
    for row in rows("--quick" in sys.argv):
        print(row, file=sys.stderr)
