"""Memory of a single run's forcing: peak resident memory of a 48-h run on 'trieste' in 10-minute steps.

Two forcing files that used to make the run hold every stretch at once: a
currents file whose shortest step is 1 s (times t0, t0 + 1 s, t0 + 2 d), so
that every step is a stretch (288 of them), and hourly currents and winds
(48 stretches). Each run is made in a child process, whose peak resident
memory is the figure; the floor is the same run on uniform forcing (one
stretch), and the target bounds what the forcing may add.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile
import textwrap
from typing import Any

CHILD = """
import json, sys
import numpy as np
import xarray as xr
from marlume_tools import maps
from marlume_tools.plan import Outputs, physical_plan
from marlume_tools.spill import run
from marlume_tools.units import Physics, parse_start

case, folder, hours, writing = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4] == "write"
georef = maps.georef_of("trieste")
lat = np.linspace(georef.lat.min() - 0.1, georef.lat.max() + 0.1, 40)
lon = np.linspace(georef.lon.min() - 0.1, georef.lon.max() + 0.1, 50)
t0 = np.datetime64("2026-01-05T00:00:00", "ns")


def write(path, names, times):
    if not writing:
        return path
    shape = (len(times), len(lat), len(lon))
    ramp = (np.arange(len(times), dtype=np.float64) / max(len(times) - 1, 1))[:, None, None]
    east = np.broadcast_to(0.05 + 0.05 * ramp, shape).copy()
    north = np.broadcast_to(0.02 + 0 * ramp, shape).copy()
    dims = ("time", "latitude", "longitude")
    xr.Dataset({names[0]: (dims, east, {"units": "m s-1"}), names[1]: (dims, north, {"units": "m s-1"})},
               coords={"time": times, "latitude": lat, "longitude": lon}).to_netcdf(path, engine="h5netcdf")
    return path


seconds = lambda values: t0 + (np.asarray(values, np.float64) * 1e9).astype("timedelta64[ns]")
files = {}
if case == "one-second":
    files["currents"] = write(folder + "/three.nc", ("uo", "vo"), seconds([0, 1, 2 * 86400]))
elif case == "wide":
    # Ten days of hourly currents over a box 40 times the map's, compressed float32: the run reads its window.
    if writing:
        import h5netcdf

        with h5netcdf.File(folder + "/wide.nc", "w") as f:
            f.dimensions = {"time": 241, "latitude": 600, "longitude": 600}
            axes = {"time": (np.arange(241.0), {"units": "hours since 2026-01-05 00:00:00"}),
                    "latitude": (np.linspace(georef.lat.min() - 3.0, georef.lat.max() + 3.0, 600), {}),
                    "longitude": (np.linspace(georef.lon.min() - 4.0, georef.lon.max() + 4.0, 600), {})}
            for name, (values, attrs) in axes.items():
                axis = f.create_variable(name, (name,), np.float64)
                axis[:] = values
                axis.attrs.update(attrs)
            for name, value in (("uo", 0.05), ("vo", 0.02)):
                part = f.create_variable(name, ("time", "latitude", "longitude"), np.float32, chunks=(1, 600, 600),
                                         compression="gzip")
                part.attrs["units"] = "m s-1"
                for k in range(241):
                    part[k] = np.full((600, 600), value, np.float32)
    files["currents"] = folder + "/wide.nc"
elif case == "hourly":
    files["currents"] = write(folder + "/cur.nc", ("uo", "vo"), seconds(np.arange(0, 49) * 3600.0))
    files["winds"] = write(folder + "/wind.nc", ("u10", "v10"), seconds(np.arange(0, 49) * 3600.0))
if writing:
    sys.exit(0)
physics = Physics(releases=((13.6, 45.6),), start=parse_start("2026-01-05T00:00"), duration=hours * 3600.0,
                  dt=600.0, particles=1000, current=(0.0, 0.0) if files else (0.05, 0.02), **files)
plan = physical_plan("trieste", physics)
import time
started = time.perf_counter()
run(plan, out=folder + "/out-" + case, outputs=Outputs(gif=False, progress=False, every=36))
# VmHWM is this process's own peak: ru_maxrss may carry over the peak of the process that started it.
peak_kb = next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmHWM"))
print(json.dumps({"peak_mb": peak_kb / 1024.0,
                  "stretches": len(plan.physical.stretches), "cells": int(np.prod(plan.cells.shape)),
                  "seconds": time.perf_counter() - started}))
"""

TARGET_MB = 150.0
"""What the forcing may add to a single run's peak memory, whatever the run's length."""


def _child(case: str, folder: str, hours: float) -> dict[str, Any]:
    # The files are written by one child, the run is made (and measured) by another.
    for mode in ("write", "run"):
        done = subprocess.run([sys.executable, "-c", textwrap.dedent(CHILD), case, folder, str(hours), mode],
                              capture_output=True, text=True, timeout=900)
        if done.returncode != 0:
            raise RuntimeError(done.stderr.strip().splitlines()[-1] if done.stderr.strip() else "child failed")
    return json.loads(done.stdout.strip().splitlines()[-1])  # type: ignore[no-any-return]


def rows(quick: bool) -> list[dict[str, Any]]:
    hours = 6.0 if quick else 48.0
    with tempfile.TemporaryDirectory() as folder:
        base = _child("uniform", folder, hours)
        found = []
        for case, what in (("one-second", "currents file of times t0, t0 + 1 s, t0 + 2 d"),
                           ("hourly", "hourly currents and winds files"),
                           ("wide", "10-day hourly float32 file over 40x the map's box (0.7 GB declared)")):
            figures = _child(case, folder, hours)
            added = figures["peak_mb"] - base["peak_mb"]
            found.append({"name": f"peak memory, {hours:g}-h run on trieste, {what}", "measured": figures["peak_mb"],
                          "floor": base["peak_mb"], "unit": "MB", "ratio": figures["peak_mb"] / base["peak_mb"],
                          "target": f"floor + {TARGET_MB:g} MB", "passed": added <= TARGET_MB,
                          "note": f"{figures['stretches']} stretches on {figures['cells']} cells, run in "
                                  f"{figures['seconds']:.1f} s; floor: uniform forcing; the forcing adds {added:.0f} MB"})
    return found


if __name__ == "__main__":
    for row in rows(quick="--quick" in sys.argv):
        print(row)
