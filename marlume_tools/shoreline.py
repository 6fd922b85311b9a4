"""The shoreline at risk: the coastal water cells of a map and what reaches them.

A coastal cell is a water cell with land among its eight neighbours (the
map's edge is open sea, not land). The simulator knows no coast; this is the
companion's reading of the counts it gives:

- in a run, the particles in coastal cells are "at the coast", the others
  "at sea" (`at_the_coast`);
- in an ensemble, per coastal cell, the probability of contact and the
  median first arrival over the runs that reached it (`median_arrival`,
  from the reduction's arrival histogram), written to ``ensemble.nc``
  (`shoreline_contact_probability`, `shoreline_first_arrival`), to
  ``shoreline.csv`` (the cells hit, earliest first, `shoreline_rows`) and
  drawn in ``shoreline.png``.

Example:
    >>> import numpy as np
    >>> sea = np.ones((4, 3), np.int32); sea[3] = 0          # land along the last row
    >>> coastal_cells(sea).astype(int).tolist()
    [[0, 0, 0], [0, 0, 0], [1, 1, 1], [0, 0, 0]]
"""

from __future__ import annotations

import csv
import io
from pathlib import Path
from typing import TYPE_CHECKING, Any, Optional

import numpy as np
import numpy.typing as npt

from marlume_tools.aliases import PathLike

if TYPE_CHECKING:
    from marlume_tools.ensemble_reduce import EnsembleResult
    from marlume_tools.geo import Georef

NOT_REACHED = -1


def coastal_cells(cells: npt.ArrayLike) -> npt.NDArray[np.bool_]:
    """True on the water cells (1) that have a land cell (any other value) among their eight neighbours.

    Example: see the module docstring.
    """
    water = np.asarray(cells) == 1
    land = np.pad(~water, 1, constant_values=False)
    width, height = water.shape
    near = np.zeros_like(water)
    for dx in (-1, 0, 1):
        for dy in (-1, 0, 1):
            if dx or dy:
                near |= land[1 + dx:1 + dx + width, 1 + dy:1 + dy + height]
    return np.asarray(water & near)


def at_the_coast(counts: npt.ArrayLike, cells: npt.ArrayLike) -> tuple[int, int]:
    """Particles in coastal cells and particles elsewhere on the water, from a frame's counts.

    Example:
        >>> sea = np.ones((4, 3), np.int32); sea[3] = 0
        >>> counts = np.zeros((4, 3), np.int32); counts[2, 1] = 5; counts[0, 0] = 2
        >>> at_the_coast(counts, sea)
        (5, 2)
    """
    grid = np.asarray(counts, np.int64)
    coast = coastal_cells(cells)
    return int(grid[coast].sum()), int(grid[~coast].sum())


def median_arrival(hist: npt.NDArray[Any], contact: npt.NDArray[Any], where: npt.NDArray[np.bool_]) -> npt.NDArray[np.int32]:
    """Per cell flagged in `where` (flat), the median first-arrival step over the runs that reached it.

    `hist[s, c]` counts the runs that first reached cell c at step s and
    `contact[c]` the runs that reached it at all (the reduction's arrays, in
    one flat cell order); the median is the least step by which half of
    those runs (rounded up) had come, `NOT_REACHED` where none did or off
    `where`. Only the flagged cells are read, so a coast costs its length.

    Example:
        >>> hist = np.array([[1, 0], [0, 0], [2, 1]], np.int32)   # cell 0: steps 0, 2, 2; cell 1: step 2
        >>> median_arrival(hist, np.array([3, 1]), np.array([True, True])).tolist()
        [2, 2]
    """
    chosen = np.flatnonzero(where)
    out = np.full(where.shape, NOT_REACHED, np.int32)
    if chosen.size == 0:
        return out
    need = (np.asarray(contact, np.int64)[chosen] + 1) // 2
    reached = np.zeros(chosen.size, np.int64)
    found = np.full(chosen.size, NOT_REACHED, np.int32)
    for step, row in enumerate(hist):
        reached += row[chosen]
        fresh = (found == NOT_REACHED) & (need > 0) & (reached >= need)
        found[fresh] = step
    out[chosen] = found
    return out


def shoreline_rows(result: EnsembleResult, georef: Optional[Georef] = None) -> list[dict[str, Any]]:
    """The coastal cells some run reached, earliest median first arrival first (then the likelier first).

    Each row: x, y, lon and lat of the cell centre (with a georeference),
    the probability of contact, the median first arrival over the runs that
    reached the cell in steps, in hours after the start and as a UTC time.

    Example:
        >>> from marlume_tools.ensemble import ensemble
        >>> from marlume_tools.plan import cell_plan
        >>> rows = shoreline_rows(ensemble(cell_plan("bay", steps=60), runs=4))
        >>> sorted(rows[0])[:4], rows[0]["first_arrival_step"] <= rows[-1]["first_arrival_step"]
        (['contact_probability', 'first_arrival_hours', 'first_arrival_step', 'first_arrival_utc'], True)
    """
    georef = georef if georef is not None else result.georef
    if result.shoreline_arrival is None:
        return []
    arrival = result.shoreline_arrival
    xs, ys = np.nonzero(coastal_cells(result.water.astype(np.int32)) & (result.contact_count > 0))
    start, _ = result.time_span()
    dt = result.step_seconds()
    rows = []
    for x, y in zip(xs.tolist(), ys.tolist()):
        step = int(arrival[x, y])
        row: dict[str, Any] = {"x": x, "y": y}
        if georef is not None:
            row["lon"] = round(float(georef.lon[x, y]), 6)
            row["lat"] = round(float(georef.lat[x, y]), 6)
        row["contact_probability"] = float(result.contact_probability[x, y])
        row["first_arrival_step"] = step
        row["first_arrival_hours"] = round(step * dt / 3600.0, 4)
        when = start.timestamp() + step * dt
        from datetime import datetime, timezone

        row["first_arrival_utc"] = datetime.fromtimestamp(when, timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
        rows.append(row)
    rows.sort(key=lambda r: (r["first_arrival_step"], -r["contact_probability"], r["x"], r["y"]))
    return rows


def shoreline_line(result: EnsembleResult) -> str:
    """One line for a summary: how much of the coast some run reached, and when the first of it.

    Example:
        >>> from marlume_tools.ensemble import ensemble
        >>> from marlume_tools.plan import cell_plan
        >>> shoreline_line(ensemble(cell_plan("bay", steps=2), runs=1))
        'shoreline: no coastal cell reached'
    """
    rows = shoreline_rows(result)
    if not rows:
        return "shoreline: no coastal cell reached"
    first = rows[0]
    likely = sum(1 for row in rows if row["contact_probability"] >= 0.5)
    when = (f"{first['first_arrival_utc'][:16].replace('T', ' ')} UTC (+{first['first_arrival_hours']:.1f} h)"
            if result.dt is not None else f"step {first['first_arrival_step']}")
    return (f"shoreline: {len(rows)} coastal cells reached ({likely} by at least half the runs), "
            f"the first at {when}")


def write_shoreline_csv(result: EnsembleResult, path: PathLike, georef: Optional[Georef] = None) -> Path:
    """The coastal cells hit (`shoreline_rows`) as a CSV table with a header line.

    Example:
        >>> import tempfile, os
        >>> from marlume_tools.ensemble import ensemble
        >>> from marlume_tools.plan import cell_plan
        >>> path = write_shoreline_csv(ensemble(cell_plan("bay", steps=60), runs=2), os.path.join(tempfile.mkdtemp(), "s.csv"))
        >>> open(path).readline().strip()
        'x,y,contact_probability,first_arrival_step,first_arrival_hours,first_arrival_utc'
    """
    rows = shoreline_rows(result, georef)
    with_place = (georef if georef is not None else result.georef) is not None
    names = ["x", "y"] + (["lon", "lat"] if with_place else []) + [
        "contact_probability", "first_arrival_step", "first_arrival_hours", "first_arrival_utc"]
    text = io.StringIO()
    writer = csv.DictWriter(text, fieldnames=names, lineterminator="\n")
    writer.writeheader()
    writer.writerows(rows)
    target = Path(path)
    target.write_text(text.getvalue())
    return target
