"""Hardening figures: python benchmarks/bench_hardening.py [--quick]

- What the in-use guard costs one thread that calls methods one after
  another: per-call time of a module built with the guard over one built
  without it (the same sources, the same flags), measured alternately in
  child processes, best of several rounds.
- Peak memory of reading a large map file, over the file's bytes plus the
  bytes of the map that the reader builds (its grid and its visitable list),
  measured in a child process around the map reader alone.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build"


def cmake_build(build, target=None, **defines):
    cmake = shutil.which("cmake")
    if cmake is None:
        raise RuntimeError("cmake is needed (pip install '.[test]')")
    configure = [cmake, "-S", str(ROOT), "-B", str(build), f"-DPython_EXECUTABLE={sys.executable}",
                 "-DCMAKE_BUILD_TYPE=Release"]
    configure += [f"-D{name}={value}" for name, value in defines.items()]
    if shutil.which("ninja"):
        configure += ["-G", "Ninja"]
    command = [cmake, "--build", str(build), "--parallel", "4"]
    if target:
        command += ["--target", target]
    for step in (configure, command):
        done = subprocess.run(step, capture_output=True, text=True)
        if done.returncode != 0:
            raise RuntimeError(done.stdout[-2000:] + done.stderr[-2000:])


# --- the in-use guard --------------------------------------------------------------

CALLS = {
    "step (nothing to move)": "sim.step()",
    "property read": "sim.density",
    "plain readout (1 x 1 map)": "sim.get_normalized_density(False)",
}

TIMER = """
import sys, time, json
import numpy as np
import marlume
assert marlume.__file__.startswith(sys.argv[1]), marlume.__file__
sim = marlume.marlume(np.ones((1, 1), np.int32), _random_seed=1, _number_of_sources=0, _source_fuel=0)
sim.reset()
calls, n = json.loads(sys.argv[2]), int(sys.argv[3])
best = {}
for name, code in calls.items():
    run = compile(f"for _ in range({n}):\\n    {code}", name, "exec")
    times = []
    for _ in range(5):
        start = time.perf_counter()
        exec(run, {"sim": sim})
        times.append((time.perf_counter() - start) / n)
    best[name] = min(times)
print(json.dumps(best))
"""


def time_calls(module_dir, n):
    env = dict(os.environ, PYTHONPATH=str(module_dir))
    done = subprocess.run([sys.executable, "-c", TIMER, str(module_dir), json.dumps(CALLS), str(n)],
                          capture_output=True, text=True, env=env, check=True)
    return json.loads(done.stdout)


def guard_rows(quick):
    if quick:
        return [dict(name=f"guard cost: {name}", measured=float("nan"), floor=None, unit="ns/call",
                     ratio=None, target="<= 1.05x", passed=None,
                     note="not measured in --quick: needs two module builds") for name in CALLS]
    import pybind11

    builds = {}
    for guard in ("ON", "OFF"):
        build = BUILD / f"bench-guard-{guard.lower()}"
        cmake_build(build, target="marlume", MARLUME_IN_USE_GUARD=guard,
                    pybind11_DIR=pybind11.get_cmake_dir())
        builds[guard] = build
    best = {guard: {name: float("inf") for name in CALLS} for guard in builds}
    for _ in range(4):  # alternate, so that a slow spell of the machine hits both
        for guard, build in builds.items():
            for name, seconds in time_calls(build, 200_000).items():
                best[guard][name] = min(best[guard][name], seconds)
    rows = []
    for name in CALLS:
        guarded, bare = best["ON"][name] * 1e9, best["OFF"][name] * 1e9
        ratio = guarded / bare
        rows.append(dict(name=f"guard cost: {name}", measured=guarded, floor=bare, unit="ns/call",
                         ratio=ratio, target="<= 1.05x", passed=ratio <= 1.05,
                         note="floor: the same module built without the guard"))
    return rows


# --- reading a map file -----------------------------------------------------------


def coast_map(width, height, seed=1):
    """A sea with a coast and islands: about two thirds water."""
    rng = np.random.default_rng(seed)
    grid = np.ones((width, height), np.int8)
    grid[: width // 5, :] = 0
    grid[rng.random((width, height)) < 0.12] = 0
    grid[rng.random((width, height)) < 0.02] = 2
    return grid


def write_map(path, grid):
    with open(path, "w") as f:
        for row in grid:
            f.write(",".join(map(str, row.tolist())))
            f.write("\n")


def map_peak(tool, path):
    done = subprocess.run([str(tool), str(path)], capture_output=True, text=True, check=True)
    return {key: int(value) for key, value in (line.split("=") for line in done.stdout.split())}


def map_rows(quick):
    tool_build = BUILD / "bench-tools"
    cmake_build(tool_build, target="marlume_map_peak", MARLUME_BUILD_PYTHON="OFF",
                MARLUME_BUILD_BENCH="ON")
    tool = tool_build / "marlume_map_peak"
    cases = {
        "sea with coast": coast_map(*((400, 400) if quick else (4000, 4000))),
        "all water": np.ones((400, 400) if quick else (4000, 4000), np.int8),
        "one long line": np.ones((1, 200_000 if quick else 4_000_000), np.int8),
    }
    rows = []
    with tempfile.TemporaryDirectory() as scratch:
        for name, grid in cases.items():
            path = Path(scratch) / "map.csv"
            write_map(path, grid)
            got = map_peak(tool, path)
            path.unlink()
            mb = 1 << 20
            transient = got["peak_resident"] - got["resident_before"]
            built = got["grid_bytes"] + got["visitable_bytes"]
            floor = got["file_bytes"] + built
            ratio = transient / floor
            rows.append(dict(
                name=f"map file read peak: {name} ({got['width']} x {got['height']})",
                measured=transient / mb, floor=floor / mb, unit="MiB", ratio=ratio, target="<= 1.5x",
                passed=ratio <= 1.5,
                note=(f"file {got['file_bytes'] / mb:.1f} MiB, grid {got['grid_bytes'] / mb:.1f} MiB, "
                      f"visitable {got['visitable_bytes'] / mb:.1f} MiB; peak over file + grid alone "
                      f"{transient / (got['file_bytes'] + got['grid_bytes']):.2f}x; the map kept after "
                      f"reading {(got['resident_after'] - got['resident_before']) / mb:.1f} MiB")))
    return rows


def rows(quick: bool) -> list:
    return guard_rows(quick) + map_rows(quick)


if __name__ == "__main__":
    quick = "--quick" in sys.argv[1:]
    for row in rows(quick):
        ratio = "" if row["ratio"] is None else f"{row['ratio']:.3f}"
        floor = "" if row["floor"] is None else f"{row['floor']:.1f}"
        verdict = {True: "PASS", False: "FAIL", None: "-"}[row["passed"]]
        print(f"{row['name']:<58} {row['measured']:>9.1f} {floor:>9} {row['unit']:<8} "
              f"{ratio:>7} {row['target']:<9} {verdict:<5} {row['note']}")
