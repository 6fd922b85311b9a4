"""Speed figures of the simulator: python benchmarks/run.py

Prints, for one run on this machine:
  - particle-steps per second, 1,000,000 particles on a 512 x 512 water map
    with a cap so large that nothing relocates;
  - time per step of a crowded plume: the defaults with a fuel of 200,000 on
    a 256 x 256 water map, 400 steps;
  - time of the smoothed density readout of a 1024 x 1024 water map;
  - the peak resident memory of the whole run.
"""

import argparse
import resource
import time

import numpy as np

import marlume


def water(width, height):
    return np.ones((width, height), dtype=np.int32)


def bench_particle_steps(particles=1_000_000, size=512, steps=10):
    sim = marlume.marlume(water(size, size), _dt=1.0, _flow=0.0, _source_fuel=0,
                          _max_contamination_value=2**31 - 1, _random_seed=1)
    rng = np.random.default_rng(1)
    positions = rng.uniform(0.0, size, size=(2, particles))
    sim.reset(1, _wind_speed=[0.1, -0.1], _contamination_position=positions)
    moved = 0
    start = time.perf_counter()
    for _ in range(steps):
        moved += sim.contamination_position.shape[1]
        sim.step()
    elapsed = time.perf_counter() - start
    return moved / elapsed, moved, elapsed


def bench_crowded_plume(size=256, steps=400, fuel=200_000):
    sim = marlume.marlume(water(size, size), _source_fuel=fuel, _random_seed=3)
    sim.reset()
    start = time.perf_counter()
    for _ in range(steps):
        sim.step()
    elapsed = time.perf_counter() - start
    return elapsed / steps, sim.contamination_position.shape[1], elapsed


def bench_readout(size=1024, repeats=3):
    sim = marlume.marlume(water(size, size), _random_seed=5)
    sim.reset()
    for _ in range(5):
        sim.step()
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        sim.get_normalized_density(True)
        best = min(best, time.perf_counter() - start)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="smaller sizes, for a smoke run")
    args = parser.parse_args()
    if args.quick:
        rate, moved, elapsed = bench_particle_steps(particles=100_000, steps=3)
        per_step, left, total = bench_crowded_plume(steps=40, fuel=20_000)
        readout = bench_readout(size=256, repeats=1)
    else:
        rate, moved, elapsed = bench_particle_steps()
        per_step, left, total = bench_crowded_plume()
        readout = bench_readout()
    print(f"movement: {rate / 1e6:.2f} million particle-steps/s "
          f"({moved} particle-steps in {elapsed:.2f} s)")
    print(f"crowded plume: {per_step * 1e3:.2f} ms per step "
          f"({total:.2f} s in all, {left} particles at the end)")
    print(f"smoothed readout: {readout * 1e3:.1f} ms")
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"peak resident memory of this run: {peak:.0f} MiB")


if __name__ == "__main__":
    main()
