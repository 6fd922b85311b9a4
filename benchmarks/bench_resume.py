"""What checkpoints cost a study, and what a resume and a merge cost.

Rows:
  - a study on threads with its checkpoint (`ensemble(..., checkpoint=PATH)`, as `marlume ensemble` runs)
    against the same study without (target: >= 0.9 of its speed);
  - a checkpoint's file against the study's (bytes), and the time of one write;
  - `merge_studies` of two halves against making the whole study (target: the merge in <= 0.2 of its time).
"""

from __future__ import annotations

import os
import sys
import tempfile
import time
from pathlib import Path
from typing import Any

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from marlume_tools import Threads, cell_plan, ensemble  # noqa: E402
from marlume_tools.ensemble_checkpoint import Checkpoint  # noqa: E402
from marlume_tools.ensemble_merge import merge_studies  # noqa: E402
from marlume_tools.ensemble_reduce import Reducer  # noqa: E402

THREADS = 4


def _best(call: Any, repeats: int) -> float:
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return min(times)


def rows(quick: bool) -> list[dict[str, Any]]:
    """The rows of the module docstring."""
    runs, steps = (400, 100) if quick else (6000, 200)
    plan = cell_plan("naples", steps=steps)
    with tempfile.TemporaryDirectory() as folder:
        counter = iter(range(1000))

        def checkpointed() -> None:
            ensemble(plan, runs=runs, runner=Threads(THREADS),
                     checkpoint=os.path.join(folder, f"c{next(counter)}", ".marlume-study.ckpt"))

        plain = _best(lambda: ensemble(plan, runs=runs, runner=Threads(THREADS)), 3)
        kept = _best(checkpointed, 3)
        whole = ensemble(plan, runs=runs, runner=Threads(THREADS))
        assert whole.first_arrival_histogram is not None and whole.count_sum is not None
        width, height = whole.water.shape
        # The whole study's sums, as its checkpoint holds them at the end.
        reducer = Reducer((width, height), steps, runs, keep_arrivals=False)
        reducer.arrival_hist[:] = whole.first_arrival_histogram.transpose(0, 2, 1).reshape(steps + 1, -1)
        reducer.count_sum[:] = whole.count_sum.T.ravel()
        mark = Checkpoint(os.path.join(folder, "w", "c"), "plan", list(range(runs)), ranges=[(0, runs)])
        write = _best(lambda: (setattr(mark, "written", []), mark.write(reducer)), 3)
        whole.save(os.path.join(folder, "whole"), ("npz",))
        ensemble(plan, runs=runs // 2, runner=Threads(THREADS)).save(os.path.join(folder, "a"), ("npz",))
        ensemble(plan, runs=runs - runs // 2, seed=runs // 2, runner=Threads(THREADS)).save(
            os.path.join(folder, "b"), ("npz",))
        merge = _best(lambda: merge_studies(os.path.join(folder, "a"), os.path.join(folder, "b")), 3)
        checkpoint_bytes = os.path.getsize(os.path.join(folder, "w", "c"))
        study_bytes = os.path.getsize(os.path.join(folder, "whole", "ensemble.npz"))
    label = f"{runs} runs x {steps} steps on naples, {THREADS} threads"
    return [
        dict(name=f"ensemble with its checkpoint vs without, {label}", measured=runs / kept, floor=runs / plain,
             unit="runs/s", ratio=plain / kept, target=">= 0.9", passed=plain / kept >= 0.9,
             note=f"{kept:.2f} s with, {plain:.2f} s without (best of 3); chunks grow to about 1 s of runs"),
        dict(name=f"checkpoint write, {label}", measured=write, floor=None, unit="s", ratio=None, target="-",
             passed=True, note=f"{checkpoint_bytes / 1e3:.0f} kB a checkpoint of the whole study, its "
                               f"ensemble.npz {study_bytes / 1e3:.0f} kB"),
        dict(name=f"merge of two halves vs the whole study, {label}", measured=merge, floor=plain, unit="s",
             ratio=plain / merge / 5, target=">= 1.0 (merge <= 0.2 x study)", passed=merge <= 0.2 * plain,
             note=f"merge {merge:.2f} s, study {plain:.2f} s"),
    ]


if __name__ == "__main__":
    for row in rows("--quick" in sys.argv):
        print(row, file=sys.stderr)
