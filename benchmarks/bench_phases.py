"""Rows for the relocation search, the density readout and the reset.

Each figure is measured together with its floor in the same process:
  - crowded plume: time of its first steps against moving the same number of
    particles on the same map with nothing relocating;
  - smoothed readout against the plain readout, and the plain readout against
    a numpy copy of an array of its shape;
  - triangular reset against numpy filling arrays of the fields' sizes;
  - peak memory of a reset given many particles (in a fresh interpreter, so
    nothing else of the run counts) against the bytes its state needs.

Run alone with `python benchmarks/bench_phases.py [--quick]`.
"""

import json
import subprocess
import sys
import time

import numpy as np

import marlume

HUGE_CAP = 2**31 - 1


def water(width, height):
    return np.ones((width, height), dtype=np.int32)


def best_time(action, repeats):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        action()
        best = min(best, time.perf_counter() - start)
    return best


def best_times_in_turn(actions, repeats):
    """The best time of each action, the actions run one after the other per round."""
    best = [float("inf")] * len(actions)
    for _ in range(repeats):
        for k, action in enumerate(actions):
            start = time.perf_counter()
            action()
            best[k] = min(best[k], time.perf_counter() - start)
    return best


def row(name, measured, floor, unit, target, limit, note=""):
    ratio = measured / floor if floor else None
    passed = None if ratio is None else ratio <= limit
    return dict(name=name, measured=measured, floor=floor, unit=unit, ratio=ratio,
                target=target, passed=passed, note=note)


def crowded_plume(quick):
    """Step time of a crowded plume against plain transport of its particles."""
    size, steps, fuel = (128, 40, 40_000) if quick else (256, 150, 200_000)
    settings = dict(_flow=500.0, _random_seed=3)
    sim = marlume.marlume(water(size, size), _source_fuel=fuel, **settings)
    sim.reset()
    particle_steps = 0
    start = time.perf_counter()
    for _ in range(steps):
        particle_steps += sim.contamination_position.shape[1]
        sim.step()
    plume = time.perf_counter() - start

    # The same map, currents and wind (same seed, same draws at reset), the
    # plume's last particles, and a cap nothing reaches.
    calm = marlume.marlume(water(size, size), _source_fuel=0,
                           _max_contamination_value=HUGE_CAP, **settings)
    calm.reset(_contamination_position=np.array(sim.contamination_position))
    moved = 0
    start = time.perf_counter()
    for _ in range(5):
        moved += calm.contamination_position.shape[1]
        calm.step()
    per_particle = (time.perf_counter() - start) / max(moved, 1)
    floor = per_particle * particle_steps
    return row(f"crowded plume {size}x{size}, {steps} steps", plume, floor, "s", "<= 2x", 2.0,
               f"{particle_steps} particle-steps, transport {per_particle * 1e9:.0f} ns each")


def readouts(quick):
    size = 256 if quick else 1024
    repeats = 5 if quick else 15
    sim = marlume.marlume(water(size, size), _random_seed=5)
    sim.reset()
    for _ in range(5):
        sim.step()
    # The three in turn, best of each, so that a burst of load elsewhere on a
    # shared machine hits none of them alone; the copy is of the result
    # itself, an array in memory (a fresh np.zeros would be read from the
    # kernel's shared zero page).
    result = sim.get_normalized_density(False)
    smoothed, plain, copy = best_times_in_turn(
        [lambda: sim.get_normalized_density(True), lambda: sim.get_normalized_density(False),
         lambda: np.copy(result)], repeats)

    # A dense state: every cell holds particles, so no window is skipped.
    dense = marlume.marlume(water(size, size), _random_seed=5, _max_contamination_value=7)
    cells = np.argwhere(np.ones((size, size), bool)).T.astype(float) + 0.5
    dense.reset(_contamination_position=np.repeat(cells, 3, axis=1))
    dense_smoothed, dense_plain = best_times_in_turn(
        [lambda: dense.get_normalized_density(True), lambda: dense.get_normalized_density(False)],
        repeats)

    # Every cell occupied again, but by 1 to 7 particles drawn for each cell:
    # hardly any window holds one count, so every window is summed.
    varied = marlume.marlume(water(size, size), _random_seed=5, _max_contamination_value=7)
    counts = np.random.default_rng(5).integers(1, 8, size * size)
    varied.reset(_contamination_position=np.repeat(cells, counts, axis=1))
    varied_smoothed, varied_plain = best_times_in_turn(
        [lambda: varied.get_normalized_density(True),
         lambda: varied.get_normalized_density(False)], repeats)
    return [
        row(f"smoothed readout {size}x{size} vs plain", smoothed, plain, "s", "<= 2x", 2.0,
            "after 5 steps of the defaults"),
        row(f"plain readout {size}x{size} vs np.copy", plain, copy, "s", "<= 1.5x", 1.5),
        row(f"smoothed readout {size}x{size}, every cell occupied, vs plain",
            dense_smoothed, dense_plain, "s", "<= 3x", 3.0,
            "no window skipped; every cell holds 3, so every window holds one count"),
        row(f"smoothed readout {size}x{size}, every cell occupied by 1 to 7, vs plain",
            varied_smoothed, varied_plain, "s", "<= 3x", 3.0,
            "every window summed: its 25 shares from the quotient planes, in order"),
    ]


def triangular_reset(quick):
    size = 256 if quick else 1024
    repeats = 5 if quick else 15
    sim = marlume.marlume(water(size, size), _triangular=True, _random_seed=2)
    sim.reset()
    reset = best_time(sim.reset, repeats)
    u, v = np.empty((size, size)), np.empty((size, size))
    counts = np.empty((size, size), np.int32)

    def fill():
        u.fill(0.0)
        v.fill(0.0)
        counts.fill(0)

    fill()
    floor = best_time(fill, repeats)
    return row(f"triangular reset {size}x{size} vs numpy fill", reset, floor, "s", "<= 1.5x", 1.5)


MEMORY_SCRIPT = r"""
import resource, sys
import numpy as np
import marlume

def resident():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * resource.getpagesize()

width, height, particles = (int(a) for a in sys.argv[1:4])
before = resident()
sim = marlume.marlume(np.ones((width, height), np.int32), _random_seed=1)
positions = np.random.default_rng(1).uniform(0.0, min(width, height), (2, particles))
sim.reset(_contamination_position=positions)
# The high-water mark of this process's own memory: ru_maxrss would carry over
# the resident size of the process that started this one (kept across exec).
with open("/proc/self/status") as status:
    peak = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmHWM:"))
print(peak - before)
"""


def reset_memory(quick):
    width = height = 256 if quick else 1024
    particles = 1_000_000 if quick else 10_000_000
    run = subprocess.run([sys.executable, "-c", MEMORY_SCRIPT, str(width), str(height),
                          str(particles)], capture_output=True, text=True, check=True)
    used = float(run.stdout.split()[-1])
    ideal = 16.0 * particles + 40.0 * width * height
    return row(f"peak memory of a reset given {particles:.0e} particles, {width}x{height}",
               used / 2**20, ideal / 2**20, "MiB", "<= 2x", 2.0,
               "growth of the resident set over a fresh interpreter, the caller's array included")


def rows(quick):
    return [crowded_plume(quick), *readouts(quick), triangular_reset(quick), reset_memory(quick)]


if __name__ == "__main__":
    results = rows("--quick" in sys.argv)
    for r in results:
        ratio = "" if r["ratio"] is None else f"{r['ratio']:.2f}x"
        verdict = {True: "PASS", False: "FAIL", None: ""}[r["passed"]]
        print(f"{r['name']:<62} {r['measured']:>10.4g} {r['floor'] or 0:>10.4g} {r['unit']:<4}"
              f" {ratio:>7} {r['target']:>7} {verdict:<4} {r['note']}")
    if "--json" in sys.argv:
        print(json.dumps(results, indent=1))
