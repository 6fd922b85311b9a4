"""Rows of the movement pass: transport against the generator floor, against a
hand-written numpy displacement update, and K instances on K threads (with
what a lock-free compute kernel and a memory kernel got from K threads
between the row's runs, and the steal time over the row:
benchmarks/machine.py; and the page faults and waits of the instances'
threads, which tell whether the process itself holds them back).

The generator floor comes from a small C++ program linking the core
(benchmarks/cpp/generator_floor.cpp), built here with CMake into build/bench:
the four outputs a particle-step takes from the simulator's own block
MT19937, which yields std::mt19937's stream (the program checks that too).
"""

import json
import os
import resource
import shutil
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

import marlume

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from machine import MachineWatch, run_together  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
# getrusage of the calling thread alone (Linux).
RUSAGE_THREAD = resource.RUSAGE_THREAD
BUILD = ROOT / "build" / "bench"
FLOOR_PROGRAM = "marlume_generator_floor"

# The drift of the numpy update and of the simulator: dt 1, kw 0.5, wind (0.1, -0.1).
DT = 1.0
WIND = (0.1, -0.1)
KW = 0.5
GAMMA = 1.0


def row(name, measured, floor, unit, ratio, target, passed, note=""):
    return dict(name=name, measured=measured, floor=floor, unit=unit, ratio=ratio,
                target=target, passed=passed, note=note)


def build_floor_program():
    """Configures and builds the C++ benchmark program; returns its path."""
    cmake = shutil.which("cmake")
    if cmake is None:
        raise RuntimeError("cmake is needed to build the generator floor program")
    configure = [cmake, "-S", str(ROOT), "-B", str(BUILD), "-DCMAKE_BUILD_TYPE=Release",
                 "-DMARLUME_BUILD_PYTHON=OFF", "-DMARLUME_BUILD_BENCH=ON"]
    if shutil.which("ninja") and not (BUILD / "CMakeCache.txt").exists():
        configure += ["-G", "Ninja"]
    for command in (configure, [cmake, "--build", str(BUILD), "--target", FLOOR_PROGRAM,
                                "--parallel", "4"]):
        done = subprocess.run(command, capture_output=True, text=True)
        if done.returncode != 0:
            raise RuntimeError(done.stdout + done.stderr)
    return BUILD / FLOOR_PROGRAM


def generator_floor(particle_steps):
    """ns per particle-step of the four outputs alone, block and std engines."""
    program = build_floor_program()
    done = subprocess.run([str(program), str(particle_steps), "3"], capture_output=True,
                          text=True, check=True)
    figures = json.loads(done.stdout)
    if figures["block_fold"] != figures["std_fold"]:
        raise RuntimeError("the block generator's stream differs from std::mt19937's")
    return figures


def scattered_cloud(size, particles, seed):
    """A simulator on a size x size water map holding `particles` spread
    uniformly, with a cap no cell reaches: nothing relocates."""
    sim = marlume.marlume(np.ones((size, size), dtype=np.int32), _dt=DT, _kw=KW, _flow=0.0,
                          _source_fuel=0, _max_contamination_value=2**31 - 1,
                          _random_seed=seed)
    positions = np.random.default_rng(seed).uniform(0.0, size, size=(2, particles))
    sim.reset(seed, _wind_speed=list(WIND), _contamination_position=positions)
    return sim, positions


def time_steps(sim, steps):
    """(seconds, particle-steps) of `steps` steps."""
    moved = 0
    start = time.perf_counter()
    for _ in range(steps):
        moved += sim.contamination_position.shape[1]
        sim.step()
    return time.perf_counter() - start, moved


def numpy_displacement(positions, steps, seed=1, in_place=False):
    """Seconds of the displacement update alone in vectorised numpy: the
    random walk on [-2, 2) and the wind, no cells, no counts, no land. The
    plain form is what one writes by hand; the in-place form reuses one
    buffer and is numpy at its fastest."""
    rng = np.random.default_rng(seed)
    cloud = positions.copy()
    drift = (DT * KW * np.asarray(WIND)).reshape(2, 1)
    offset = np.empty_like(cloud)
    start = time.perf_counter()
    for _ in range(steps):
        if in_place:
            rng.random(out=offset)
            offset *= 4.0
            offset -= 2.0
            offset += drift
            cloud += offset
        else:
            cloud += rng.uniform(-2.0, 2.0, size=cloud.shape) * GAMMA + drift
    return time.perf_counter() - start


def prefetches_in_movement_pass():
    """How many prefetch instructions the built module's movement pass holds,
    with the local functions it calls (its proposal loops; the module keeps
    no names for them, so each is taken from its address up to the next
    function start: a symbol or any call's target); None without objdump.
    Inlining once dropped them all unnoticed."""
    objdump = shutil.which("objdump")
    if objdump is None:
        return None
    listing = subprocess.run([objdump, "-d", "-C", "--no-show-raw-insn", marlume.__file__],
                             capture_output=True, text=True).stdout.splitlines()
    hex_digits = set("0123456789abcdef")
    code = []  # (address, instruction text) in order
    starts = set()
    for line in listing:
        if line.endswith(">:"):
            starts.add(int(line.split()[0], 16))
            code.append((int(line.split()[0], 16), line))
            continue
        head, _, text = line.partition(":")
        head = head.strip()
        if head and set(head) <= hex_digits and text:
            address = int(head, 16)
            code.append((address, text))
            words = text.split()
            if words and words[0] == "call" and len(words) > 1 and set(words[1]) <= hex_digits:
                starts.add(int(words[1], 16))
    count, inside, callees = 0, False, set()
    for address, text in code:
        if text.endswith(">:"):
            inside = "<SIMULATOR::move_particles()" in text
        elif inside:
            count += "prefetch" in text
            words = text.split()
            if words[0] == "call" and "@plt" not in text and set(words[1]) <= hex_digits:
                callees.add(int(words[1], 16))
    for callee in callees:
        for address, text in code:
            if address > callee and address in starts:
                break
            if address >= callee:
                count += "prefetch" in text
    return count


def transport_rows(quick):
    particles, size, steps = (100_000, 512, 3) if quick else (1_000_000, 512, 10)
    repeats = 1 if quick else 3
    sim, positions = scattered_cloud(size, particles, seed=1)
    time_steps(sim, 1)  # first touch of the cells and the buffers
    # Best of a few rounds, the simulator and numpy in turn, so that a burst
    # of load elsewhere on a shared machine hits neither side alone.
    per_step = numpy_per_step = in_place_per_step = float("inf")
    for _ in range(repeats):
        seconds, moved = time_steps(sim, steps)
        per_step = min(per_step, seconds / moved * 1e9)
        numpy_per_step = min(numpy_per_step,
                             numpy_displacement(positions, steps) / (particles * steps) * 1e9)
        in_place_per_step = min(in_place_per_step,
                                numpy_displacement(positions, steps, in_place=True)
                                / (particles * steps) * 1e9)
    floor = generator_floor(moved)
    ratio = per_step / floor["block_ns"]
    faster = numpy_per_step / per_step
    return [
        row(f"transport, {particles:,} particles, {size}x{size} water, nothing relocates",
            per_step, floor["block_ns"], "ns/particle-step", ratio, "<= 2.5x", ratio <= 2.5,
            f"{1e3 / per_step:.1f} million particle-steps/s; floor = 4 outputs of the block "
            f"MT19937 (std::mt19937 itself: {floor['std_ns']:.2f} ns); prefetch instructions "
            f"in the movement pass: {prefetches_in_movement_pass()}"),
        row(f"marlume vs numpy displacement update, same {particles:,} particles",
            per_step, numpy_per_step, "ns/particle-step", faster, ">= 2x faster", faster >= 2.0,
            "floor column: numpy default_rng draws + array arithmetic, no cells or counts, "
            "written plainly; ratio = numpy time / marlume time; numpy in place, one reused "
            f"buffer: {in_place_per_step:.2f} ns ({in_place_per_step / per_step:.2f}x); "
            f"best of {repeats} rounds of {steps} steps each, in turn"),
    ]


def run_instances(count, particles, size, steps):
    """(wall seconds, mean CPU seconds per thread, page faults, waits) of
    `count` simulators stepping at once, one thread each. CPU time that grows
    with the count means the instances slow each other (shared caches,
    memory); wall time that grows beyond it means the cores were busy
    elsewhere. The page faults and the waits (voluntary context switches:
    for the interpreter lock, or any other) are the threads' own during the
    steps: faults would mean fresh memory per step, waits a lock."""
    sims = [scattered_cloud(size, particles, seed=10 + k)[0] for k in range(count)]
    for sim in sims:
        sim.step()  # first touch
    faults, waits = [0] * count, [0] * count

    def work(k):
        before = resource.getrusage(RUSAGE_THREAD)
        for _ in range(steps):
            sims[k].step()
        after = resource.getrusage(RUSAGE_THREAD)
        faults[k] = after.ru_minflt + after.ru_majflt - before.ru_minflt - before.ru_majflt
        waits[k] = after.ru_nvcsw - before.ru_nvcsw

    wall, cpu = run_together(count, work)
    return wall, cpu, sum(faults), sum(waits)


def thread_rows(quick):
    cores = len(os.sched_getaffinity(0))
    particles, size, steps = (50_000, 256, 10) if quick else (200_000, 256, 30)
    counts = (1, 2) if quick else (1, 2, 4, 8, 16)
    repeats = 1 if quick else 5
    best, watches = {}, {}
    for k in counts:
        # The kernel runs between the instances' runs, on as many threads: the
        # machine's speedup at that moment.
        watch = watches[k] = MachineWatch(k)
        runs = []
        for _ in range(repeats):
            runs.append(run_instances(k, particles, size, steps))
            watch.sample()
        best[k] = min(runs)
    wall_1, cpu_1 = best[1][:2]
    rows = []
    for k in counts:
        wall, cpu, faults, waits = best[k]
        speedup = k * wall_1 / wall
        efficiency = speedup / min(k, cores)
        watch = watches[k]
        rows.append(dict(row(f"{k} instances on {k} threads, {particles:,} particles x {steps} steps, "
                             f"{size}x{size}", wall * 1e3, wall_1 * 1e3, "ms wall", efficiency,
                             ">= 0.8", efficiency >= 0.8,
                             f"speedup {speedup:.2f} over one instance, on {min(k, cores)} of "
                             f"{cores} cores; CPU time per instance {cpu / cpu_1:.2f}x one "
                             f"instance's (best of {repeats}; floor column: one instance); "
                             f"in the {k * steps} steps: {faults} page faults, {waits} waits; "
                             + watch.note(speedup)),
                         **watch.figures(speedup), page_faults=faults, waits=waits))
    return rows


def rows(quick):
    return transport_rows(quick) + thread_rows(quick)


if __name__ == "__main__":
    for r in rows("--quick" in sys.argv):
        print(r)
