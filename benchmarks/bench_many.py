"""Many simulators at once: ensembles on threads, and the threaded vector env.

Rows (each measures its own floor in the same process, so ratios hold on a
busy machine):
  - ensemble on T threads: runs per second against the same ensemble on one
    thread (target: speedup >= 0.8 x min(T, cores)), with the bare speedup of
    the simulators alone on T threads (no reduction) in the note, the share
    of a run spent outside the simulator's lock-free calls and the bound it
    sets on T threads, the waits (voluntary context switches) per run, and what a
    lock-free compute kernel and a memory kernel get from T threads between
    the row's timings (benchmarks/machine.py), with the steal time over the row;
  - vector env at K = 1, 4, 16: env-steps per second of SpillSearchVectorEnv
    against the better of gymnasium's SyncVectorEnv and AsyncVectorEnv over the
    same envs and seeds (target at K >= 4: ahead of both), with the kernel's
    speedup on K threads, the memory kernel's and the steal time in the note.

Workloads are calm plumes that stay on a bay with a land border (dt 1, flow
500, a cap that never relocates), so every run and every env costs about the
same and each step is simulator work of about a millisecond.
"""

from __future__ import annotations

import os
import resource
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from marlume_tools.ensemble import ensemble, run_once
from marlume_tools.scenario import Scenario
from marlume_tools.water import payload_of

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from machine import MachineWatch  # noqa: E402

CORES = os.cpu_count() or 1


def calm_bay(size: int) -> np.ndarray:
    sea = np.zeros((size, size), np.int32)
    sea[4:-4, 4:-4] = 1
    return sea


def calm_scenario(fuel: int) -> Scenario:
    return Scenario(dt=1.0, flow=500.0, source_fuel=fuel, max_contamination_value=1000)


def _bare_runs(scenario: Scenario, sea: np.ndarray, runs: int, steps: int, threads: int) -> tuple[float, float]:
    """(wall seconds, CPU seconds per run) of the simulators alone, no reduction."""
    payload = payload_of(sea)

    def one(seed: int) -> float:
        started = time.thread_time()
        sim = payload.build(**scenario.replace(random_seed=seed).constructor_kwargs())
        sim.reset()
        for _ in range(steps):
            sim.step()
        return time.thread_time() - started

    start = time.perf_counter()
    with ThreadPoolExecutor(threads) as pool:
        cpu = sum(pool.map(one, range(runs)))
    return time.perf_counter() - start, cpu / runs


class _TimedSimulator:
    """A simulator whose step and reset add their time to `inside`: the time
    a run spends without the interpreter lock."""

    def __init__(self, sim, inside: list[float]) -> None:
        self._sim, self._inside = sim, inside

    def step(self) -> None:
        start = time.perf_counter()
        self._sim.step()
        self._inside[0] += time.perf_counter() - start

    def reset(self, **arguments) -> None:
        start = time.perf_counter()
        self._sim.reset(**arguments)
        self._inside[0] += time.perf_counter() - start

    def __getattr__(self, name: str):
        return getattr(self._sim, name)


def _serial_share(scenario: Scenario, sea: np.ndarray, runs: int, steps: int) -> float:
    """The share of an ensemble's runs, on one thread, spent outside the
    simulator's constructor, step and reset (which let the interpreter lock
    go): Python and the calls that keep the lock. No count of threads runs faster than
    1 / (share + (1 - share) / threads) times one thread."""
    payload = payload_of(sea)
    inside = [0.0]

    class Timed:
        def build(self, **arguments):
            start = time.perf_counter()
            sim = payload.build(**arguments)  # the constructor lets the lock go too
            inside[0] += time.perf_counter() - start
            return _TimedSimulator(sim, inside)

    start = time.perf_counter()
    for seed in range(runs):
        run_once(scenario, Timed(), seed, steps)
    total = time.perf_counter() - start
    return 1.0 - inside[0] / total


def _timed_ensemble(scenario: Scenario, sea: np.ndarray, runs: int, steps: int, threads: int) -> tuple[float, float]:
    """(wall seconds, waits per run): the process's voluntary context
    switches, which threads queueing for the interpreter lock make."""
    before = resource.getrusage(resource.RUSAGE_SELF).ru_nvcsw
    start = time.perf_counter()
    ensemble(scenario, sea, runs=runs, steps=steps, workers=threads)
    wall = time.perf_counter() - start
    return wall, (resource.getrusage(resource.RUSAGE_SELF).ru_nvcsw - before) / runs


def ensemble_rows(quick: bool) -> list[dict]:
    size, fuel, steps = (64, 6000, 30) if quick else (128, 30000, 60)
    threads = [4] if quick else [4, 8]
    scenario, sea = calm_scenario(fuel), calm_bay(size)
    rows = []
    for count in threads:
        # Enough runs per thread that the start, the reduction and the last runs' tail stay small.
        runs = 2 * count if quick else 12 * count
        # One thread and T threads in turn, best of two each: the machine's speed drifts
        # by tens of percent within seconds.
        watch = MachineWatch(count)
        ones, manys = [], []
        for _ in range(1 if quick else 2):
            watch.sample()
            ones.append(_timed_ensemble(scenario, sea, runs, steps, 1))
            watch.sample()
            manys.append(_timed_ensemble(scenario, sea, runs, steps, count))
        (one, waits_one), (many, waits_many) = min(ones), min(manys)
        watch.sample()
        bare_one, cpu_one = _bare_runs(scenario, sea, runs, steps, 1)
        watch.sample()
        bare_many, cpu_many = _bare_runs(scenario, sea, runs, steps, count)
        watch.sample()
        share = min(_serial_share(scenario, sea, count, steps) for _ in range(1 if quick else 3))
        bound = 1.0 / (share + (1.0 - share) / count)
        speedup = one / many
        want = 0.8 * min(count, CORES)
        rows.append(dict(
            name=f"ensemble, {count} threads vs 1",
            measured=runs / many, floor=runs / one, unit="runs/s", ratio=speedup,
            target=f">= {want:.1f}", passed=speedup >= want,
            note=f"{runs} runs of {steps} steps on a {size} x {size} bay (best of {len(ones)}), {one / runs * 1e3:.0f} ms "
                 f"per run on one thread; the simulators alone on {count} threads: {bare_one / bare_many:.2f}x, CPU per run "
                 f"{cpu_many / cpu_one:.2f}x one thread's; outside the simulator's constructor, step and reset (Python, most of it "
                 f"under the interpreter lock): {100 * share:.1f} % of a run on one thread, which bounds {count} threads at "
                 f"{bound:.2f}x; waits (voluntary context switches) per run {waits_one:.0f} on one thread, "
                 f"{waits_many:.0f} on {count}; " + watch.note(speedup),
            **watch.figures(speedup), serial_share=share, serial_bound=bound,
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

    size, fuel, steps = (48, 4000, 30) if quick else (96, 30000, 150)
    settings = dict(map_source=calm_bay(size), scenario=calm_scenario(fuel), max_episode_steps=100, goal=None)
    rows = []
    for count in (1, 4, 16):
        def make() -> SpillSearch:
            return SpillSearch(**settings)

        # The three in turn, best of two each: the machine's speed drifts within seconds.
        watch = MachineWatch(min(count, CORES))
        figures: dict[str, list[float]] = {"ours": [], "sync": [], "async": []}
        for _ in range(1 if quick else 2):
            figures["ours"].append(_env_steps_per_second(SpillSearchVectorEnv(num_envs=count, **settings), steps))
            watch.sample()
            figures["sync"].append(_env_steps_per_second(gym.vector.SyncVectorEnv([make] * count), steps))
            watch.sample()
            figures["async"].append(_env_steps_per_second(gym.vector.AsyncVectorEnv([make] * count), steps))
        watch.stop()
        ours, sync, asynchronous = (max(figures[name]) for name in ("ours", "sync", "async"))
        best = max(sync, asynchronous)
        rows.append(dict(
            name=f"vector env, K = {count}",
            measured=ours, floor=best, unit="env-steps/s", ratio=ours / best,
            target=">= 1.0" if count >= 4 else "-", passed=(ours >= best) if count >= 4 else None,
            note=f"SyncVectorEnv {sync:.0f}, AsyncVectorEnv {asynchronous:.0f} env-steps/s "
                 f"({size} x {size} bay, {steps} steps, best of {len(figures['ours'])}); sha256 kernel on {watch.threads} threads "
                 f"{watch.speedup:.2f}x, stream kernel {watch.memory_speedup:.2f}x, steal {watch.steal:.1f} CPU-s "
                 f"over the row's {watch.elapsed:.1f} s",
            machine_speedup=watch.speedup, memory_speedup=watch.memory_speedup, steal_s=watch.steal,
        ))
    return rows


def rows(quick: bool) -> list[dict]:
    """Benchmark rows of ensembles and the vector env."""
    return ensemble_rows(quick) + vector_rows(quick)


if __name__ == "__main__":
    for row in rows("--quick" in sys.argv):
        print(row, file=sys.stderr)
