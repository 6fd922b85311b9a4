"""What a run in physical units adds: the forcing's stretches against one piece.

A day of 10-minute steps on the sample 'naples' in 500 m cells, 5000
particles released at once, with a current that changes every hour (24
stretches, each a reset with the live particles) against the same run with
the forcing held in one piece; and the conversion itself (reading nothing,
sampling the fields, the ground-to-cell Jacobian) against the run it serves.
"""

from __future__ import annotations

import os
import sys
import time
from typing import Any, Callable

from marlume_tools import maps
from marlume_tools.record import record
from marlume_tools.units import Physics, plan_physical

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from machine import best_time  # noqa: E402


def _row(name: str, base: float, measured: float, limit: float, note: str) -> dict[str, Any]:
    ratio = measured / base if base > 0 else float("inf")
    return {"name": name, "measured": measured, "floor": base, "unit": "s", "ratio": ratio,
            "target": f"<= {limit}x", "passed": ratio <= limit, "note": note}


def rows(quick: bool) -> list[dict[str, Any]]:
    cells = maps.load_map("naples")
    georef = maps.georef_of("naples")
    hours = 4 if quick else 24
    physics = Physics(releases=((14.25, 40.75),), duration=hours * 3600.0, dt=600.0, particles=5000,
                      current=(0.1, -0.05), wind=(4.0, 2.0), forcing_every=3600.0)
    hourly = plan_physical(cells, georef, physics)
    whole = plan_physical(cells, georef, Physics(**{**physics.__dict__, "forcing_every": None}))

    def stepped(plan: Any) -> Callable[[], None]:
        def job() -> None:
            sim = plan.scenario.build(cells)
            sim.reset(**plan.reset_arguments)
            record(sim, plan.steps, every=6, stretches=plan.stretches)
        return job

    repeats = 1 if quick else 3
    one_piece = best_time(repeats, stepped(whole))
    in_stretches = best_time(repeats, stepped(hourly))
    converting = best_time(repeats, lambda: plan_physical(cells, georef, physics))
    return [
        _row(f"{len(hourly.stretches)} forcing stretches, naples, {hourly.steps} steps", one_piece, in_stretches, 1.5,
             "a reset per hour with the live particles vs one piece"),
        _row("physical units -> module settings, naples", one_piece, converting, 10.0,
             "one-time setup (ground-to-cell Jacobian, 24 field samplings) vs the day's run it serves"),
    ]


if __name__ == "__main__":
    for row in rows(quick=False):
        print(f"{row['name']}: {row['measured']:.3f} s vs {row['floor']:.3f} s, ratio {row['ratio']:.2f} "
              f"({row['target']}, {'PASS' if row['passed'] else 'FAIL'})")
