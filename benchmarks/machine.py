"""What the machine itself gives T threads at the moment a thread row runs.

A shared VM does not scale linearly even for work that never touches the
interpreter lock: its cores are stolen by other guests (steal time in
/proc/stat) and share caches and memory. So each thread row also times a
lock-free compute kernel (sha256 over an L2-resident buffer; hashlib lets the
lock go while it hashes) on 1 and on T threads between its own timings, and
reports its speedup against the kernel's as well as against linear.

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

BUFFER = os.urandom(256 * 1024)
_rounds_cache: list[int] = []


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


class MachineWatch:
    """The kernel on 1 and on `threads` threads back to back, wherever a row
    calls `sample`, and the steal time from this watch's start to its end.

    The machine's speedup is threads x (best one-thread wall) / (best
    `threads`-thread wall), the statistic of the rows, which also take the
    best of their runs: every thread does the one thread's work, so a machine
    that scaled perfectly would give `threads`."""

    def __init__(self, threads: int) -> None:
        self.threads = threads
        self.rounds = kernel_rounds()
        self.walls: dict[int, list[float]] = {1: [], threads: []}
        self.cpus: dict[int, list[float]] = {1: [], threads: []}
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

    def figures(self, speedup: float) -> dict:
        """Extra row keys: the machine's speedup, the row's share of it, the steal seconds."""
        return dict(machine_speedup=self.speedup, of_machine=speedup / self.speedup, steal_s=self.steal)

    def note(self, speedup: float) -> str:
        cores = os.cpu_count() or 1
        steal = (f"steal {self.steal:.1f} CPU-s over the row's {self.elapsed:.1f} s "
                 f"({100 * self.steal / max(self.elapsed * cores, 1e-9):.0f} % of {cores} cores)")
        if self.threads == 1:
            return steal
        cpu = min(self.cpus[self.threads]) / min(self.cpus[1])
        return (f"machine: sha256 kernel on {self.threads} threads {self.speedup:.2f}x right then "
                f"(best of {len(self.walls[1])}; CPU per thread {cpu:.2f}x one thread's), "
                f"so {speedup / self.speedup:.2f} of what the machine gave; {steal}")
