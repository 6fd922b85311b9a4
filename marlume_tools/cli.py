"""The `marlume` command: `marlume run | map | ensemble`.

A command is a thin layer: it parses its options, calls one library function
and prints a short summary. Bad input is one line on standard error and exit
status 2.
"""

from __future__ import annotations

import argparse
import dataclasses
import sys
from typing import Sequence

from marlume_tools.scenario import Scenario


def add_scenario_options(parser: argparse.ArgumentParser) -> None:
    """One option per constructor setting, named after it, with the module's default."""
    group = parser.add_argument_group("scenario (the simulator's settings)")
    for field in dataclasses.fields(Scenario):
        flag = "--" + field.name.replace("_", "-")
        doc = _field_doc(field.name) + " (default: %(default)s)"
        if field.type in ("bool", bool):
            group.add_argument(flag, action=argparse.BooleanOptionalAction, default=field.default, help=doc)
        else:
            kind = int if field.type in ("int", int) else float
            group.add_argument(flag, type=kind, default=field.default, metavar=kind.__name__.upper(), help=doc)


def scenario_from_args(args: argparse.Namespace) -> Scenario:
    """The scenario that the parsed options describe."""
    return Scenario(**{field.name: getattr(args, field.name) for field in dataclasses.fields(Scenario)})


def _field_doc(name: str) -> str:
    import ast
    import inspect

    # The attribute docstrings of Scenario are its settings' help texts.
    tree = ast.parse(inspect.getsource(Scenario))
    body = tree.body[0].body  # type: ignore[attr-defined]
    for node, following in zip(body, body[1:]):
        if isinstance(node, ast.AnnAssign) and getattr(node.target, "id", None) == name:
            if isinstance(following, ast.Expr) and isinstance(following.value, ast.Constant):
                return str(following.value.value)
    return name


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="marlume", description="Simulate and show pollutant spills.")
    subparsers = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    _add_ensemble_command(subparsers)
    return parser


def _add_ensemble_command(subparsers: argparse._SubParsersAction) -> None:  # type: ignore[type-arg]
    parser = subparsers.add_parser(
        "ensemble",
        help="many seeds of one scenario -> probability of contact and arrival maps",
        description="Runs many seeds of one scenario on threads or a Dask cluster and writes "
        "per-cell maps (PNG) and every field with the seeds and settings (npz, netCDF).",
    )
    parser.add_argument("--map", required=True, metavar="PATH", help="map file (1 = water)")
    parser.add_argument("--runs", type=int, default=None, metavar="K", help="number of runs (seeds SEED..SEED+K-1)")
    parser.add_argument("--seed", type=int, default=0, metavar="SEED", help="first seed (default: %(default)s)")
    parser.add_argument("--seeds", type=_seed_list, default=None, metavar="S1,S2,...", help="explicit seeds instead of --runs")
    parser.add_argument("--steps", type=int, default=100, metavar="N", help="steps per run (default: %(default)s)")
    parser.add_argument("--workers", type=int, default=None, metavar="T", help="threads (default: the cores)")
    cluster = parser.add_mutually_exclusive_group()
    cluster.add_argument("--scheduler", default=None, metavar="ADDRESS", help="run on the Dask scheduler at ADDRESS")
    cluster.add_argument("--dask-local", type=int, default=None, metavar="N", help="run on a local Dask cluster of N worker processes")
    parser.add_argument("--connect-timeout", type=float, default=10.0, metavar="S", help="seconds to wait for the scheduler (default: %(default)s)")
    parser.add_argument("--quantile", type=float, default=0.9, metavar="Q", help="upper quantile of the first arrival (default: %(default)s)")
    parser.add_argument("--keep-arrivals", action="store_true", help="also save every run's first-arrival map")
    parser.add_argument("--out", required=True, metavar="DIR", help="output folder")
    parser.add_argument("--no-progress", action="store_true", help="no progress bar")
    add_scenario_options(parser)
    parser.set_defaults(handler=_run_ensemble_command)


def _seed_list(text: str) -> list[int]:
    try:
        return [int(part) for part in text.split(",") if part.strip()]
    except ValueError:
        raise argparse.ArgumentTypeError(f"seeds are integers separated by commas, not {text!r}") from None


def _run_ensemble_command(args: argparse.Namespace) -> int:
    from marlume_tools.ensemble import EnsembleError, ensemble

    if args.runs is None and args.seeds is None:
        return _fail("ensemble: give --runs K or --seeds S1,S2,...")
    try:
        result = ensemble(
            scenario_from_args(args),
            args.map,
            runs=args.runs,
            steps=args.steps,
            seed=args.seed,
            seeds=args.seeds,
            workers=args.workers,
            scheduler=args.scheduler,
            dask_local=args.dask_local,
            quantile=args.quantile,
            connect_timeout=args.connect_timeout,
            keep_arrivals=args.keep_arrivals,
            progress=not args.no_progress,
        )
        paths = result.save(args.out)
    except (EnsembleError, OSError, RuntimeError) as error:
        return _fail(f"ensemble: {error}")
    reached = int((result.contact_count > 0).sum())
    print(f"{result.runs} runs of {result.steps} steps: {reached} cells reached; wrote {len(paths)} files to {args.out}")
    return 0


def _fail(message: str) -> int:
    print(message, file=sys.stderr)
    return 2


def main(argv: Sequence[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    return int(args.handler(args) or 0)


if __name__ == "__main__":
    sys.exit(main())
