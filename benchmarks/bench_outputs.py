"""What keeping a physical run's frames and particle clouds costs.

The case of `physical_case.py` (a 224 x 189 map of 500-m cells, hourly CF
currents and winds, particles released at once, 24 h in 144 steps of
600 s, diffusivity 10 m^2/s), written at run time:

- the default run (a frame every 5 steps, 30 frames with their clouds) from
  the first step until spill.nc is complete, against the same steps and
  stretches through `marlume.marlume` alone (target <= 2x);
- the whole `marlume run` command of that case, warm, in a fresh process
  (imports, forcing, the run, spill.nc, spill.png; target <= 2.5 s);
- the same run with 1,000,000 particles against its own steps alone
  (target <= 2x).
"""

from __future__ import annotations

import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any, Callable

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from machine import best_time  # noqa: E402
from physical_case import RELEASE, START, Case, write_case  # noqa: E402


def _plan(case: Case, particles: int, hours: int) -> Any:
    from marlume_tools.plan import physical_plan
    from marlume_tools.units import Physics, parse_start

    physics = Physics(releases=(RELEASE,), dt=600.0, duration=hours * 3600.0, start=parse_start(START),
                      particles=particles, diffusivity=10.0, currents=str(case.currents), winds=str(case.winds))
    return physical_plan(str(case.map), physics)


def _jobs(plan: Any, folder: Path, every: int) -> tuple[Callable[[], None], Callable[[], Any]]:
    """The steps alone, and the run that keeps its frames in spill.nc as `marlume run` does."""
    from marlume_tools.forcing import StretchSchedule
    from marlume_tools.io import SpillFile
    from marlume_tools.console import capture_console
    from marlume_tools.record import record

    def bare() -> None:
        sim = plan.scenario.build(plan.cells)
        sim.reset(**plan.reset_arguments)
        schedule = StretchSchedule(plan.stretches)
        for step in range(plan.steps):
            schedule.before_step(sim, step)
            sim.step()

    def kept() -> Any:
        with SpillFile(folder / "spill.nc", plan.cells.shape, dt=float(plan.scenario.dt), start=plan.start,
                       georef=plan.georef, base_map=plan.cells) as data:
            with capture_console() as console:
                sim = plan.scenario.build(plan.cells)
                sim.reset(**plan.reset_arguments)
                recording = record(sim, plan.steps, every=every, scenario=plan.scenario, console=console,
                                   base_map=plan.cells, seed=plan.seed, stretches=plan.stretches, sink=data)
            data.finish(recording)
        return recording

    return bare, kept


def _row(name: str, base: float, measured: float, limit: float, note: str) -> dict[str, Any]:
    ratio = measured / base if base > 0 else float("inf")
    return {"name": name, "measured": measured, "floor": base, "unit": "s", "ratio": ratio,
            "target": f"<= {limit}x", "passed": ratio <= limit, "note": note}


def _run_row(plan: Any, folder: Path, repeats: int, label: str) -> dict[str, Any]:
    bare, kept = _jobs(plan, folder, every=5)
    bare()
    kept()
    floor = best_time(repeats, bare)
    seconds = []
    for _ in range(repeats):
        started = time.perf_counter()
        recording = kept()
        seconds.append((time.perf_counter() - started, recording.wall_time))
    total, stepping = min(seconds)
    size = (folder / "spill.nc").stat().st_size / 1e6
    return _row(label, floor, total, 2.0,
                f"first step to spill.nc complete ({stepping:.3f} s of it in record, the rest the writer's tail); "
                f"{plan.steps} steps, a frame every 5 with its cloud, spill.nc {size:.0f} MB; "
                "floor: the same steps and stretches through marlume.marlume alone")


def _command_row(case: Case, folder: Path, repeats: int, particles: int, hours: int,
                 floor: float) -> dict[str, Any]:
    arguments = case.arguments(particles, folder / "out")
    arguments[arguments.index("--duration") + 1] = f"{hours}h"
    command = [sys.executable, "-m", "marlume_tools", *arguments]
    environment = dict(os.environ, COLUMNS="100")

    def job() -> None:
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=environment)

    job()   # warm: the disk cache, the byte-code files
    seconds = best_time(repeats, job)
    return {"name": f"marlume run, physical case, {particles:,} particles, whole command", "measured": seconds,
            "floor": floor, "unit": "s", "ratio": seconds / floor if floor > 0 else float("inf"),
            "target": "<= 2.5 s", "passed": seconds <= 2.5,
            "note": "warm, a fresh process: imports, forcing, the run, spill.nc, spill.png (--no-gif); "
                    "floor: the steps alone"}


def rows(quick: bool) -> list[dict[str, Any]]:
    hours = 4 if quick else 24
    repeats = 1 if quick else 3
    small, large = (20_000, 100_000) if quick else (100_000, 1_000_000)
    with tempfile.TemporaryDirectory() as where:
        folder = Path(where)
        case = write_case(folder / "case")
        plan = _plan(case, small, hours)
        first = _run_row(plan, folder, repeats, f"physical run, {small:,} particles, frames and clouds kept")
        result = [first, _command_row(case, folder, repeats, small, hours, first["floor"])]
        plan = _plan(case, large, hours)
        result.append(_run_row(plan, folder, 1 if quick else 2,
                               f"physical run, {large:,} particles, frames and clouds kept"))
    return result


if __name__ == "__main__":
    for row in rows(quick="--quick" in sys.argv):
        print(f"{row['name']}: {row['measured']:.3f} s vs {row['floor']:.3f} s, ratio {row['ratio']:.2f} "
              f"({row['target']}, {'PASS' if row['passed'] else 'FAIL'}); {row['note']}")
