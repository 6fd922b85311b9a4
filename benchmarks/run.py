"""Speed figures of the simulator against their floors: python benchmarks/run.py

Imports every benchmarks/bench_*.py module and calls its rows(quick), each row
a dict with the keys name, measured, floor, unit, ratio, target, passed and
note. Prints one line per row (measured, floor, ratio, target, PASS or FAIL),
then the peak resident memory of the run, and writes every figure to a JSON
file (benchmarks/results.json unless --json names another). Each row measures
its floor in the same process, so the ratios hold on a loaded machine where
absolute times do not. --quick runs small sizes in seconds, as a smoke test.
"""

import argparse
import importlib.util
import json
import os
import platform
import resource
import sys
import time
import traceback
from pathlib import Path

# No row uses BLAS; idle BLAS worker threads would only take cores from the
# rows that time threads.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

HERE = Path(__file__).resolve().parent
KEYS = ("name", "measured", "floor", "unit", "ratio", "target", "passed", "note")


def bench_modules():
    """The benchmark modules beside this file, in name order."""
    for path in sorted(HERE.glob("bench_*.py")):
        found = importlib.util.spec_from_file_location(path.stem, path)
        module = importlib.util.module_from_spec(found)
        found.loader.exec_module(module)
        yield path.stem, module


def figure(value):
    """A number for the table: four significant digits, '-' for none."""
    if value is None:
        return "-"
    return f"{value:.4g}"


def verdict(passed):
    return {True: "PASS", False: "FAIL", None: "-"}[passed]


def print_table(rows):
    header = ("row", "measured", "unit", "floor", "ratio", "target", "result")
    lines = [header] + [
        (r["name"], figure(r["measured"]), r["unit"], figure(r["floor"]), figure(r["ratio"]),
         r["target"], verdict(r["passed"]))
        for r in rows
    ]
    widths = [max(len(line[c]) for line in lines) for c in range(len(header))]
    for n, line in enumerate(lines):
        print("  ".join(cell.ljust(w) for cell, w in zip(line, widths)).rstrip())
        if n == 0:
            print("  ".join("-" * w for w in widths))
    for r in rows:
        if r["note"]:
            print(f"  {r['name']}: {r['note']}")


def collect(quick):
    """Every module's rows; a module that fails gives one failed row saying why."""
    rows = []
    for stem, module in bench_modules():
        started = time.perf_counter()
        try:
            produced = module.rows(quick)
        except Exception:
            traceback.print_exc()
            produced = [dict(name=f"{stem} (error)", measured=None, floor=None, unit="",
                             ratio=None, target="runs", passed=False,
                             note=traceback.format_exc(limit=1).strip().splitlines()[-1])]
        for row in produced:
            missing = [key for key in KEYS if key not in row]
            if missing:
                raise KeyError(f"{stem}: row {row.get('name')!r} lacks {missing}")
            rows.append(dict(row, module=stem))
        print(f"[{stem}: {time.perf_counter() - started:.1f} s]", file=sys.stderr)
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, for a smoke run")
    parser.add_argument("--json", type=Path, default=HERE / "results.json",
                        help="where to write the figures (default: benchmarks/results.json)")
    args = parser.parse_args()

    rows = collect(args.quick)
    print_table(rows)
    peak_mib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"peak resident memory of this run: {peak_mib:.0f} MiB")

    import numpy

    results = {
        "quick": args.quick,
        "when": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
        "machine": {"cores": len(os.sched_getaffinity(0)), "platform": platform.platform(),
                    "python": platform.python_version(), "numpy": numpy.__version__},
        "peak_resident_mib": peak_mib,
        "rows": rows,
    }
    args.json.write_text(json.dumps(results, indent=2) + "\n")
    print(f"figures written to {args.json}")
    return 1 if any(r["name"].endswith("(error)") for r in rows) else 0


if __name__ == "__main__":
    sys.exit(main())
