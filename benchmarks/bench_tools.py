"""What the companion adds to the cost of a run.

- recording: stepping through `record` (a smoothed readout and a copy of the
  counts every 5 steps, the emission ledger) against the same steps and
  readouts called directly, on the sample 'naples' with its own settings:
  what the recorder itself adds;
- console capture: stepping with the core's console diverted into a counting
  pipe (one marker line per step) against stepping alone, on a map where
  every placement prints a line;
- the animation of the default run (41 frames of 'naples'): the figure drawn
  once and each frame painted in by a colour-map lookup, against Pillow
  alone writing the same palette pictures;
- the whole default `marlume run` (map, simulation, netCDF, PNG, GIF), warm,
  in seconds (target 3 s), against its own simulation (`record` of the same
  steps) as the floor;
- the start-up of `marlume ensemble --runs 1 --steps 1` (the command in
  process, warm: the plan, one run, the data files, the CSV and the seven
  pictures) in seconds (target 2 s), against the same study writing its data
  files alone.
"""

from __future__ import annotations

import os
import sys
import tempfile
import time
from typing import Any, Callable

import numpy as np

from marlume_tools import plot, spill
from marlume_tools.console import capture_console
from marlume_tools.record import record
from marlume_tools.plan import Outputs, cell_plan
from marlume_tools.scenario import Scenario

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from machine import best_time  # noqa: E402


def _naples(steps: int) -> tuple[Callable[[], None], Callable[[], None]]:
    made = cell_plan("naples")
    cells, scenario, reset_arguments = made.cells, made.scenario, made.reset_arguments

    def bare() -> None:
        sim = scenario.build(cells)
        sim.reset(**reset_arguments)
        sim.get_normalized_density()
        for step in range(1, steps + 1):
            sim.step()
            if step % 5 == 0 or step == steps:
                sim.get_normalized_density()

    def recorded() -> None:
        sim = scenario.build(cells)
        sim.reset(**reset_arguments)
        record(sim, steps, every=5, scenario=scenario)

    return bare, recorded


def _chatty(steps: int) -> tuple[Callable[[], None], Callable[[], None]]:
    # A cap of 0: every move and emission searches in vain and prints a line.
    scenario = Scenario(max_contamination_value=0, source_fuel=2000, flow=10.0, random_seed=1)
    cells = np.ones((40, 40), np.int32)

    def bare() -> None:
        sim = scenario.build(cells)
        with capture_console():   # the lines must go somewhere in both cases
            sim.reset(1)
            for _ in range(steps):
                sim.step()

    def captured() -> None:
        sim = scenario.build(cells)
        with capture_console() as console:
            sim.reset(1)
            for _ in range(steps):
                sim.step()
                console.mark()
            console.sync()

    return bare, captured


def _ratio_row(name: str, base: float, measured: float, limit: float, note: str) -> dict[str, Any]:
    ratio = measured / base if base > 0 else float("inf")
    return {"name": name, "measured": measured, "floor": base, "unit": "s", "ratio": ratio,
            "target": f"<= {limit}x", "passed": ratio <= limit, "note": note}


def rows(quick: bool) -> list[dict[str, Any]]:
    steps = 40 if quick else 200
    repeats = 1 if quick else 3
    bare, recorded = _naples(steps)
    result = [_ratio_row(f"record every 5 steps, naples, {steps} steps", best_time(repeats, bare),
                         best_time(repeats, recorded), 1.3, "vs the same steps and readouts called directly")]
    bare, captured = _chatty(steps // 4)
    result.append(_ratio_row(f"console capture, {steps // 4} chatty steps", best_time(repeats, bare),
                             best_time(repeats, captured), 1.5, "a marker per step and a sync vs the pipe alone"))
    result.append(_gif_row(steps, repeats))
    with tempfile.TemporaryDirectory() as folder:
        quiet = Outputs(progress=False)
        spill.run(cell_plan(steps=steps), out=folder, outputs=quiet)   # warm: imports, fonts, caches
        start = time.perf_counter()
        done = spill.run(cell_plan(steps=steps), out=folder, outputs=quiet)
        seconds = time.perf_counter() - start
    simulation = best_time(repeats, recorded)
    result.append({"name": f"marlume run end to end, {steps} steps", "measured": seconds, "floor": simulation,
                   "unit": "s", "ratio": seconds / simulation, "target": "<= 3 s", "passed": seconds <= 3.0,
                   "note": f"warm; map, simulation, netCDF, PNG, GIF ({len(done.files)} files); "
                           "floor: the simulation alone"})
    result.append(_ensemble_start_row())
    return result


def _ensemble_start_row() -> dict[str, Any]:
    """`marlume ensemble --runs 1 --steps 1`, warm, against the same study's data files alone."""
    import contextlib
    import io

    from marlume_tools.cli import main
    from marlume_tools.ensemble import ensemble

    with tempfile.TemporaryDirectory() as folder:
        argv = ["ensemble", "--runs", "1", "--steps", "1", "--no-progress", "--out", folder]
        with contextlib.redirect_stdout(io.StringIO()):
            main(argv)                                  # warm: imports, fonts, caches
            start = time.perf_counter()
            main(argv)
            seconds = time.perf_counter() - start
        plan = cell_plan("naples", steps=1)

        def data_alone() -> None:
            ensemble(plan, runs=1).save(folder, formats=("npz", "nc"))

        floor = best_time(3, data_alone)
    return {"name": "marlume ensemble --runs 1 --steps 1", "measured": seconds, "floor": floor, "unit": "s",
            "ratio": seconds / 2.0, "target": "<= 2 s", "passed": seconds <= 2.0,
            "note": "warm, in process; 2 data files, the CSV, 7 pictures from one laid-out figure; "
                    "floor: the data files alone"}


def _gif_row(steps: int, repeats: int) -> dict[str, Any]:
    """The default run's animation against Pillow writing the same pictures."""
    made = cell_plan("naples")
    cells, scenario, reset_arguments, label = made.cells, made.scenario, made.reset_arguments, made.label
    sim = scenario.build(cells)
    sim.reset(**reset_arguments)
    frames = record(sim, steps, every=5, scenario=scenario).frames
    with tempfile.TemporaryDirectory() as folder:
        def animation() -> None:
            plot.animate(frames, f"{folder}/a.gif", cells, sources=sim.source_points, label=label)

        top = max(float(np.max(f.density)) for f in frames)
        canvas = plot._GifCanvas(cells.shape, cells, sim.source_points, top, 80, None, "title")
        pictures = [canvas.picture(f.density, f"step {f.step}") for f in frames]

        def pillow() -> None:
            pictures[0].save(f"{folder}/b.gif", format="GIF", save_all=True, append_images=pictures[1:],
                             duration=125, loop=0, optimize=False)

        return _ratio_row(f"GIF of the default run, {len(frames)} frames", best_time(repeats, pillow),
                          best_time(repeats, animation), 15.0, "figure drawn once, frames by colour lookup, "
                          "vs Pillow writing the same pictures")


if __name__ == "__main__":
    for row in rows(quick=False):
        print(row)
