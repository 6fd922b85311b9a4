"""What the machine itself gives T threads at the moment a thread row runs.

A shared VM does not scale linearly even for work that never touches the
interpreter lock: its cores are stolen by other guests (steal time in
/proc/stat) and share caches and memory. So each thread row also times a
lock-free compute kernel (sha256 over an L2-resident buffer; hashlib lets the
lock go while it hashes) on 1 and on T threads between its own timings, and
reports its speedup against the kernel's as well as against linear.

That kernel is bound by the latency of its own instructions, which the
cores' sharing hides best; the rows' simulators stream their particles and
look up scattered cells, so the watch also times a memory kernel (a numpy
sum over one value in every cache line of a 64 MiB array, far beyond the
shared L3; numpy lets the lock go while it sums) the same way: what the
machine's memory gave T threads at that moment.

Example:
    >>> watch = MachineWatch(4)
    >>> watch.sample()
    >>> watch.speedup > 0
    True
"""

from __future__ import annotations

import hashlib
import os
import threading
import time

import numpy as np

BUFFER = os.urandom(256 * 1024)
_rounds_cache: list[int] = []
STREAM_MIB = 64
STREAM_PASSES = 4
_stream_cache: list[np.ndarray] = []


def best_time(repeats: int, job) -> float:
    """The least wall time of `repeats` calls of `job`, in seconds."""
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        job()
        times.append(time.perf_counter() - start)
    return min(times)


def steal_seconds() -> float | None:
    """CPU seconds stolen from this guest since boot, summed over its CPUs; None off Linux."""
    try:
        with open("/proc/stat") as stat:
            fields = stat.readline().split()
    except OSError:
        return None
    if fields[0] != "cpu" or len(fields) < 9:
        return None
    return int(fields[8]) / os.sysconf("SC_CLK_TCK")


def kernel_rounds(seconds: float = 0.04) -> int:
    """Hashes of the buffer that take one thread about `seconds`, measured once per process."""
    if not _rounds_cache:
        start, rounds = time.perf_counter(), 0
        while time.perf_counter() - start < 0.02:
            hashlib.sha256(BUFFER).digest()
            rounds += 1
        _rounds_cache.append(max(1, round(rounds * seconds / (time.perf_counter() - start))))
    return _rounds_cache[0]


def run_together(threads: int, work) -> tuple[float, float]:
    """(wall seconds, mean CPU seconds per thread) of `threads` threads each
    calling work(k), all started at once from a barrier."""
    start_line = threading.Barrier(threads + 1)
    cpu = [0.0] * threads

    def timed(k: int) -> None:
        start_line.wait()
        started = time.thread_time()
        work(k)
        cpu[k] = time.thread_time() - started

    workers = [threading.Thread(target=timed, args=(k,)) for k in range(threads)]
    for worker in workers:
        worker.start()
    start_line.wait()
    start = time.perf_counter()
    for worker in workers:
        worker.join()
    return time.perf_counter() - start, sum(cpu) / threads


def run_kernel(threads: int, rounds: int) -> tuple[float, float]:
    """(wall seconds, mean CPU seconds per thread) of `threads` threads each
    hashing the buffer `rounds` times, all started at once."""

    def hash_rounds(_: int) -> None:
        for _ in range(rounds):
            hashlib.sha256(BUFFER).digest()

    return run_together(threads, hash_rounds)


def stream_lines() -> np.ndarray:
    """One double of every cache line of a 64 MiB array, made once per process
    (written, so that its pages are real memory and not the shared zero page)."""
    if not _stream_cache:
        _stream_cache.append(np.ones(STREAM_MIB * 1024 * 1024 // 8)[::8])
    return _stream_cache[0]


def run_stream(threads: int, passes: int = STREAM_PASSES) -> tuple[float, float]:
    """(wall seconds, mean CPU seconds per thread) of `threads` threads each
    reading the whole array `passes` times, all started at once. Every thread
    starts at its own share of the array, so that none reads lines another
    has just brought into the cache."""
    lines = stream_lines()

    def read_lines(k: int) -> None:
        start = lines.size * k // threads
        for _ in range(passes):
            lines[start:].sum()
            lines[:start].sum()

    return run_together(threads, read_lines)


class MachineWatch:
    """The kernels on 1 and on `threads` threads back to back, wherever a row
    calls `sample`, and the steal time from this watch's start to its end.

    The machine's speedup is threads x (best one-thread wall) / (best
    `threads`-thread wall), the statistic of the rows, which also take the
    best of their runs: every thread does the one thread's work, so a machine
    that scaled perfectly would give `threads`. The memory kernel's speedup
    is taken the same way."""

    def __init__(self, threads: int) -> None:
        self.threads = threads
        self.rounds = kernel_rounds()
        self.walls: dict[int, list[float]] = {1: [], threads: []}
        self.cpus: dict[int, list[float]] = {1: [], threads: []}
        self.stream_walls: dict[int, list[float]] = {1: [], threads: []}
        self.started = time.perf_counter()
        self.steal_start = steal_seconds()
        self.steal = 0.0
        self.elapsed = 0.0

    def sample(self) -> None:
        if self.threads > 1:
            for threads in (1, self.threads):
                wall, cpu = run_kernel(threads, self.rounds)
                self.walls[threads].append(wall)
                self.cpus[threads].append(cpu)
            for threads in (1, self.threads):
                self.stream_walls[threads].append(run_stream(threads)[0])
        self.stop()

    def stop(self) -> None:
        """Ends the steal-time window here (each sample also moves it)."""
        self.elapsed = time.perf_counter() - self.started
        now = steal_seconds()
        if now is not None and self.steal_start is not None:
            self.steal = now - self.steal_start

    @property
    def speedup(self) -> float:
        if self.threads == 1 or not self.walls[1]:
            return 1.0
        return self.threads * min(self.walls[1]) / min(self.walls[self.threads])

    @property
    def memory_speedup(self) -> float:
        if self.threads == 1 or not self.stream_walls[1]:
            return 1.0
        return self.threads * min(self.stream_walls[1]) / min(self.stream_walls[self.threads])

    def memory_note(self, speedup: float) -> str:
        """The memory kernel's speedup and the row's share of it."""
        if self.threads == 1:
            return ""
        one = STREAM_PASSES * STREAM_MIB / 1024 / min(self.stream_walls[1])
        return (f"memory: stream kernel on {self.threads} threads {self.memory_speedup:.2f}x right then "
                f"({one:.1f} GiB/s on one thread), so {speedup / self.memory_speedup:.2f} of what the memory gave")

    def figures(self, speedup: float) -> dict:
        """Extra row keys: the machine's speedup, the row's share of it, the
        steal seconds, and the memory kernel's speedup and the row's share of it."""
        return dict(machine_speedup=self.speedup, of_machine=speedup / self.speedup, steal_s=self.steal,
                    memory_speedup=self.memory_speedup, of_memory=speedup / self.memory_speedup)

    def note(self, speedup: float) -> str:
        cores = os.cpu_count() or 1
        steal = (f"steal {self.steal:.1f} CPU-s over the row's {self.elapsed:.1f} s "
                 f"({100 * self.steal / max(self.elapsed * cores, 1e-9):.0f} % of {cores} cores)")
        if self.threads == 1:
            return steal
        cpu = min(self.cpus[self.threads]) / min(self.cpus[1])
        return (f"machine: sha256 kernel on {self.threads} threads {self.speedup:.2f}x right then "
                f"(best of {len(self.walls[1])}; CPU per thread {cpu:.2f}x one thread's), "
                f"so {speedup / self.speedup:.2f} of what the machine gave; {self.memory_note(speedup)}; {steal}")
