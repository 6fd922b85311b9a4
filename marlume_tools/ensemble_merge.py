"""Two studies of one plan with disjoint seeds, merged into the study of both seed sets
(`marlume ensemble --merge A B --out C`).

A study's ``ensemble.npz`` holds its exact integer reduction (contact
counts, count sums and maxima, the arrival histogram, the console lines) and
its record; two studies whose records have the same plan identity
(`ensemble_checkpoint.plan_identity`) and no seed in common add up, in
integers, to the study of A's seeds followed by B's, bit for bit. The merge
puts the sum into a checkpoint that covers every run of that study and
resumes it, so the summaries (probabilities, quantiles, first arrivals at
the coast) come out of the same code as a study's own.

Example:
    >>> import tempfile, os
    >>> from marlume_tools.ensemble import ensemble
    >>> from marlume_tools.plan import cell_plan
    >>> plan = cell_plan("bay", steps=6)
    >>> folder = tempfile.mkdtemp()
    >>> _ = ensemble(plan, runs=3, seed=0).save(os.path.join(folder, "a"), ("npz",))
    >>> _ = ensemble(plan, runs=2, seed=3).save(os.path.join(folder, "b"), ("npz",))
    >>> merged = merge_studies(os.path.join(folder, "a"), os.path.join(folder, "b"))
    >>> merged.seeds.tolist(), bool((merged.contact_count == ensemble(plan, runs=5).contact_count).all())
    ([0, 1, 2, 3, 4], True)
"""

from __future__ import annotations

import json
import tempfile
from pathlib import Path
from typing import TYPE_CHECKING, Any, Optional

import numpy as np

from marlume_tools.aliases import PathLike
from marlume_tools.ensemble_checkpoint import CHECKPOINT_NAME, Checkpoint, plan_identity
from marlume_tools.ensemble_plan import EnsembleError
from marlume_tools.ensemble_reduce import Reducer, storage_order

if TYPE_CHECKING:
    from marlume_tools.ensemble_reduce import EnsembleResult
    from marlume_tools.plan import SpillPlan

NEEDED = ("seeds", "contact_count", "count_sum", "count_max", "first_arrival_histogram", "line_counts",
          "provenance")
"""The keys of ``ensemble.npz`` that a merge reads."""


def study_file(path: PathLike) -> Path:
    """A study's ``ensemble.npz``: the file itself, or the one in a study's folder.

    Example:
        >>> study_file("study")
        PosixPath('study/ensemble.npz')
    """
    where = Path(path)
    return where if where.suffix == ".npz" else where / "ensemble.npz"


def read_study(path: PathLike) -> dict[str, Any]:
    """A study's integer reduction and record from its ``ensemble.npz``, or one line saying what is missing.

    Example:
        >>> read_study("/nowhere")
        Traceback (most recent call last):
        ...
        marlume_tools.ensemble_plan.EnsembleError: no study at /nowhere: its ensemble.npz is not there
    """
    where = study_file(path)
    try:
        with np.load(where, allow_pickle=False) as saved:
            study = {name: saved[name] for name in saved.files}
    except FileNotFoundError:
        raise EnsembleError(f"no study at {path}: its ensemble.npz is not there") from None
    except (OSError, ValueError, EOFError) as error:
        raise EnsembleError(f"{where} cannot be read ({error})") from None
    missing = [name for name in NEEDED if name not in study]
    if missing:
        raise EnsembleError(f"{where} lacks {', '.join(missing)}, which a merge needs (it was written by an "
                            f"older marlume): run that study again")
    study["record"] = json.loads(str(study["provenance"]))
    return study


def merge_studies(first: PathLike, second: PathLike, plan: Optional[SpillPlan] = None) -> EnsembleResult:
    """The study of `first`'s seeds and then `second`'s, from their ``ensemble.npz`` (or their folders).

    Both must be of one plan (the same map, scenario, steps, forcing, sigmas,
    quantile, ...: `ensemble_checkpoint.plan_identity`) and share no seed;
    either is one `EnsembleError` line. The plan is made again from the
    record (`provenance.plan_of`: its map and forcing files must still be
    where they were, with their SHA-256), or given as `plan` (a study on a
    matrix from Python has no file to make it from).

    Example: see the module docstring.
    """
    from marlume_tools.ensemble import ensemble
    from marlume_tools.provenance import plan_of, study_record
    from marlume_tools.runners import Threads

    a, b = read_study(first), read_study(second)
    identity = plan_identity(a["record"])
    if plan_identity(b["record"]) != identity:
        raise EnsembleError(f"{first} and {second} are studies of different plans (map, scenario, steps, forcing, "
                            f"sigmas or quantile differ): they cannot be merged")
    shared = np.intersect1d(a["seeds"], b["seeds"])
    if shared.size:
        shown = ", ".join(str(s) for s in shared[:5].tolist()) + (", ..." if shared.size > 5 else "")
        raise EnsembleError(f"{first} and {second} share {shared.size} seed{'s' if shared.size > 1 else ''} "
                            f"({shown}): a merge needs disjoint seeds")
    study = a["record"]["ensemble"]
    options: dict[str, Any] = dict(wind_sigma=float(study["wind_sigma"]), current_sigma=float(study["current_sigma"]),
                                   quantile=float(study["quantile"]), keep_arrivals=bool(study["keep_arrivals"]))
    if plan is None:
        try:
            plan = plan_of(a["record"])
        except ValueError as error:
            raise EnsembleError(f"cannot make the studies' plan again: {error}") from None
    elif plan_identity(study_record(plan, runs=1, seed=0, **options)) != identity:
        raise EnsembleError("the plan given is not the plan of the studies")
    seeds = [int(s) for s in a["seeds"].tolist() + b["seeds"].tolist()]
    reducer = _summed(a, b, len(seeds), options["keep_arrivals"])
    first_seed = seeds[0]
    # Seeds in one range are that study's run count and first seed, so the record is the same too.
    asked: dict[str, Any] = (dict(runs=len(seeds), seed=first_seed) if seeds == list(range(first_seed,
                             first_seed + len(seeds))) else dict(seeds=seeds))
    with tempfile.TemporaryDirectory(prefix=".marlume-merge-") as folder:
        path = Path(folder) / CHECKPOINT_NAME
        mark = Checkpoint(path, identity, seeds, ranges=[(0, len(seeds))])
        mark.write(reducer)
        return ensemble(plan, **asked, runner=Threads(1), checkpoint=path, resume=True, **options)


def _summed(a: dict[str, Any], b: dict[str, Any], runs: int, keep_arrivals: bool) -> Reducer:
    """The two studies' integer reductions added into one reducer (the runs of `a`, then those of `b`)."""
    hist = a["first_arrival_histogram"]
    steps, shape = hist.shape[0] - 1, (int(hist.shape[1]), int(hist.shape[2]))
    for study in (a, b):
        if study["first_arrival_histogram"].shape != hist.shape:
            raise EnsembleError("the studies' arrival histograms differ in shape: they are of different plans")
    reducer = Reducer(shape, steps, runs, keep_arrivals)
    for study in (a, b):
        reducer.contact += storage_order(study["contact_count"]).astype(np.int32)
        reducer.count_sum += storage_order(study["count_sum"])
        np.maximum(reducer.count_max, storage_order(study["count_max"]), out=reducer.count_max)
        reducer.arrival_hist += study["first_arrival_histogram"].transpose(0, 2, 1).reshape(steps + 1, -1)
        reducer.lines += study["line_counts"]
    if keep_arrivals:
        assert reducer.arrivals_flat is not None
        rows = [study["first_arrivals"].transpose(0, 2, 1).reshape(len(study["seeds"]), -1) for study in (a, b)]
        reducer.arrivals_flat[:] = np.concatenate(rows)
    reducer.done = runs
    return reducer

