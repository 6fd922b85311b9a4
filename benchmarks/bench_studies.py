"""Studies on a cluster of processes and in bounded memory.

Rows:
  - a local multi-process Dask cluster (a `dask scheduler` and two `dask worker`
    processes of 2 threads on 127.0.0.1, pinned to 4 cores) against local threads
    on 4 cores, 10,000 and 1,000 runs of 200 steps on naples (targets >= 0.95 x
    and >= 0.8 x);
  - bytes through the scheduler per run, cell runs and physical runs (what the
    scheduler's TCP comms read and write over the study, counted at its sockets by a
    preload in the scheduler process; target <= 2 KB);
  - a worker's peak memory at 100,000 runs against 1,000 runs (20 steps;
    target <= 1.5 x);
  - the peak memory of a 240-run, 10-day ensemble on trieste with an hourly
    currents file written here (target < 1 GB).
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any

import numpy as np

from marlume_tools import Dask, Threads, cell_plan, ensemble, physical_plan
from marlume_tools.units import Physics

CORES = "0-3"
WORKERS = 2
THREADS_PER_WORKER = 2


COUNTER = """
import distributed

IOStream = __import__("tornado.iostream", fromlist=["IOStream"]).IOStream  # what distributed's TCP comms use

# Dask may run a preload twice: patch once.
if not hasattr(distributed, "_bytes_through"):
    counted = distributed._bytes_through = {"read": 0, "written": 0}
    _read, _write = IOStream.read_from_fd, IOStream.write_to_fd

    def read_from_fd(self, buf):
        n = _read(self, buf)
        counted["read"] += n or 0
        return n

    def write_to_fd(self, data):
        n = _write(self, data)
        counted["written"] += n or 0
        return n

    IOStream.read_from_fd, IOStream.write_to_fd = read_from_fd, write_to_fd
"""


class LocalProcesses:
    """A scheduler and worker processes started with Dask's own commands, on 127.0.0.1 only."""

    def __init__(self, folder: str) -> None:
        self.file = os.path.join(folder, "scheduler.json")
        dask = [sys.executable, "-m", "distributed.cli.dask_scheduler"]
        quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
        counter = os.path.join(folder, "bytes_counter.py")
        Path(counter).write_text(COUNTER)
        self.scheduler = subprocess.Popen(dask + ["--host", "127.0.0.1", "--port", "0", "--no-dashboard",
                                                  "--scheduler-file", self.file, "--preload", counter], **quiet)
        for _ in range(200):
            if os.path.exists(self.file):
                break
            time.sleep(0.05)
        pin = ["taskset", "-c", CORES] if shutil.which("taskset") else []
        self.workers = [subprocess.Popen(pin + [sys.executable, "-m", "distributed.cli.dask_worker", "--scheduler-file",
                                                self.file, "--nthreads", str(THREADS_PER_WORKER), "--no-nanny",
                                                "--no-dashboard", "--host", "127.0.0.1", "--memory-limit", "0"],
                                         **quiet) for _ in range(WORKERS)]
        import distributed

        self.client = distributed.Client(scheduler_file=self.file, timeout=30)
        self.client.wait_for_workers(WORKERS, timeout=60)

    def scheduler_bytes(self) -> int:
        """Bytes the scheduler's TCP comms have read and written so far."""
        def count() -> int:
            import distributed

            return int(sum(distributed._bytes_through.values()))  # type: ignore[attr-defined]

        return int(self.client.run_on_scheduler(count))

    def reset_worker_peaks(self) -> None:
        for worker in self.workers:
            Path(f"/proc/{worker.pid}/clear_refs").write_text("5")

    def worker_peak(self) -> int:
        """The largest peak resident memory of the workers since the last reset, in bytes."""
        peaks = []
        for worker in self.workers:
            for line in Path(f"/proc/{worker.pid}/status").read_text().splitlines():
                if line.startswith("VmHWM:"):
                    peaks.append(int(line.split()[1]) * 1024)
        return max(peaks)

    def close(self) -> None:
        self.client.close()
        for process in self.workers + [self.scheduler]:
            process.terminate()
        for process in self.workers + [self.scheduler]:
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()


def _seconds(call: Any) -> float:
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def _row(name: str, measured: float, floor: float, unit: str, ratio: float, target: str, passed: bool,
         note: str) -> dict[str, Any]:
    return {"name": name, "measured": measured, "floor": floor, "unit": unit, "ratio": ratio, "target": target,
            "passed": passed, "note": note}


def cluster_rows(quick: bool, folder: str) -> list[dict[str, Any]]:
    rows = []
    cluster = LocalProcesses(folder)
    try:
        dask = Dask(client=cluster.client)
        plan = cell_plan("naples", steps=20 if quick else 200)
        for runs, target in ((200, 0.95), (50, 0.8)) if quick else ((10_000, 0.95), (1_000, 0.8)):
            ensemble(plan, runs=8, runner=dask)   # warm: imports on the workers, the scattered map
            threads = _seconds(lambda: ensemble(plan, runs=runs, runner=Threads(4)))
            before = cluster.scheduler_bytes()
            on_dask = _seconds(lambda: ensemble(plan, runs=runs, runner=dask))
            through = (cluster.scheduler_bytes() - before) / runs
            ratio = threads / on_dask
            rows.append(_row(f"ensemble on a local Dask cluster vs threads, {runs} runs", runs / on_dask,
                             runs / threads, "runs/s", ratio, f">= {target} x", ratio >= target,
                             f"{WORKERS} worker processes x {THREADS_PER_WORKER} threads pinned to cores {CORES} "
                             f"vs Threads(4); {plan.steps} steps on naples"))
            if runs == (200 if quick else 10_000):
                rows.append(_row(f"bytes through the scheduler per run, {runs} cell runs", through, 2048.0, "B",
                                 2048.0 / max(through, 1.0), "<= 2 KB", through <= 2048.0,
                                 "what the scheduler's TCP comms read and wrote over the study, over the runs"))
        physics = Physics(releases=((13.6, 45.6),), duration=(2 if quick else 12) * 3600.0, wind=(2.0, 1.0),
                          forcing_every=1800.0)
        forced = physical_plan("trieste", physics)
        runs = 100 if quick else 2_000
        ensemble(forced, runs=4, runner=dask, current_sigma=0.1)
        before = cluster.scheduler_bytes()
        ensemble(forced, runs=runs, runner=dask, current_sigma=0.1, wind_sigma=0.5)
        through = (cluster.scheduler_bytes() - before) / runs
        rows.append(_row(f"bytes through the scheduler per run, {runs} physical runs", through, 2048.0, "B",
                         2048.0 / max(through, 1.0), "<= 2 KB", through <= 2048.0,
                         f"trieste, {forced.steps} steps, {len(forced.physical.forcing.start_steps)} forcing stretches"))
        small = cell_plan("naples", steps=20)
        peaks = {}
        for runs in (1_000, 10_000) if quick else (1_000, 100_000):
            cluster.reset_worker_peaks()
            ensemble(small, runs=runs, runner=dask)
            peaks[runs] = cluster.worker_peak()
        few, many = sorted(peaks)
        ratio = peaks[many] / peaks[few]
        rows.append(_row(f"worker peak memory, {many} vs {few} runs", peaks[many] / 2**20, peaks[few] / 2**20, "MiB",
                         1.5 / ratio, "<= 1.5 x", ratio <= 1.5, "20 steps on naples; VmHWM of the worker processes"))
    finally:
        cluster.close()
    return rows


def hourly_currents(path: str, days: int) -> str:
    """An hourly currents file over the Gulf of Trieste: a slowly turning uniform-ish flow."""
    import xarray as xr

    hours = np.arange(0, 24 * days + 1, dtype=np.float64)
    lat = np.linspace(45.40, 45.90, 26)
    lon = np.linspace(12.95, 13.90, 39)
    t, la, lo = np.meshgrid(hours, lat, lon, indexing="ij")
    east = 0.08 * np.cos(t / 12.0) + 0.01 * (la - 45.6)
    north = 0.05 * np.sin(t / 12.0) + 0.01 * (lo - 13.4)
    times = np.datetime64("2026-01-05T00:00:00", "ns") + (hours * 3600e9).astype("timedelta64[ns]")
    dims = ("time", "latitude", "longitude")
    xr.Dataset({"uo": (dims, east.astype(np.float32), {"standard_name": "eastward_sea_water_velocity", "units": "m s-1"}),
                "vo": (dims, north.astype(np.float32), {"standard_name": "northward_sea_water_velocity", "units": "m s-1"})},
               coords={"time": times, "latitude": ("latitude", lat, {"units": "degrees_north"}),
                       "longitude": ("longitude", lon, {"units": "degrees_east"})}).to_netcdf(path)
    return path


def memory_rows(quick: bool, folder: str) -> list[dict[str, Any]]:
    days, runs = (1, 24) if quick else (10, 240)
    currents = hourly_currents(os.path.join(folder, "currents.nc"), days)
    script = ("import sys\n"
              "from marlume_tools.cli import main\n"
              "status = main(sys.argv[1:])\n"
              # VmHWM, not ru_maxrss: Linux carries the parent's resident set at the fork into the child's ru_maxrss
              "peak = next(int(l.split()[1]) for l in open('/proc/self/status') if l.startswith('VmHWM:'))\n"
              "print(status, peak)\n")
    argv = ["ensemble", "--map", "trieste", "--currents", currents, "--release", "13.6,45.6", "--duration", f"{days}d",
            "--runs", str(runs), "--current-sigma", "0.05", "--workers", "4", "--no-progress",
            "--out", os.path.join(folder, "study")]
    start = time.perf_counter()
    done = subprocess.run([sys.executable, "-c", script, *argv], capture_output=True, text=True)
    seconds = time.perf_counter() - start
    try:
        status, peak_kb = (int(x) for x in done.stdout.split()[-2:])
    except ValueError:
        status, peak_kb = -1, 0
    peak = peak_kb * 1024
    return [_row(f"peak memory, {runs}-run {days}-day ensemble on trieste, hourly currents", peak / 2**20, 1024.0,
                 "MiB", 2**30 / max(peak, 1), "< 1 GB", status == 0 and peak < 2**30,
                 f"marlume ensemble, 4 threads, {seconds:.1f} s, exit {status}"
                 + ("" if status == 0 else f": {done.stderr.strip().splitlines()[-1:]}"))]


def rows(quick: bool) -> list[dict[str, Any]]:
    """Benchmark rows of studies on a cluster of processes and in bounded memory."""
    found: list[dict[str, Any]] = []
    with tempfile.TemporaryDirectory() as folder:
        try:
            import distributed  # noqa: F401
        except ImportError:
            pass
        else:
            found += cluster_rows(quick, folder)
        found += memory_rows(quick, folder)
    return found


if __name__ == "__main__":
    for row in rows("--quick" in sys.argv):
        print(row)
