"""The `marlume` command: `marlume run | map | ensemble`.

A command is a thin layer: it parses its options, calls the library and
prints a short summary. Bad input is one line on standard error and exit
status 2, and nothing partial is written.

Example:
    >>> main(["map", "--help"])  # doctest: +SKIP
"""

from __future__ import annotations

import argparse
import ast
import dataclasses
import functools
import inspect
import os
import sys
from pathlib import Path
from typing import Any, NoReturn, Optional, Sequence

from marlume_tools.scenario import Scenario

EXIT_BAD_INPUT = 2


class UsageError(Exception):
    """Bad input to a command: printed as one line, exit status 2."""


class _Parser(argparse.ArgumentParser):
    """An argument parser whose errors are one line and exit status 2."""

    def error(self, message: str) -> NoReturn:
        self.exit(EXIT_BAD_INPUT, f"{self.prog}: error: {message} (see {self.prog} --help)\n")


def add_scenario_options(parser: argparse.ArgumentParser, *, unset_defaults: bool = False) -> None:
    """One option per constructor setting, named after it, with the module's default.

    With `unset_defaults` the options default to None (the help still shows
    the module's default), so that `scenario_from_args` can tell the settings
    given on the command line from the others and take those from its `base`.

    Example:
        >>> parser = argparse.ArgumentParser(); add_scenario_options(parser)
        >>> scenario_from_args(parser.parse_args(["--dt", "2"])).dt
        2.0
    """
    group = parser.add_argument_group("scenario (the simulator's settings)")
    for field in dataclasses.fields(Scenario):
        flag = "--" + field.name.replace("_", "-")
        default = None if unset_defaults else field.default
        doc = _field_doc(field.name) + f" (module default: {field.default})"
        if field.type in ("bool", bool):
            group.add_argument(flag, action=argparse.BooleanOptionalAction, default=default, help=doc)
        else:
            kind = int if field.type in ("int", int) else float
            group.add_argument(flag, type=kind, default=default, metavar=kind.__name__.upper(), help=doc)


def scenario_from_args(args: argparse.Namespace, base: Optional[Scenario] = None) -> Scenario:
    """The scenario that the parsed options describe; settings left unset come from `base`.

    Example:
        >>> parser = argparse.ArgumentParser(); add_scenario_options(parser, unset_defaults=True)
        >>> scenario_from_args(parser.parse_args([]), Scenario(dt=1.0)).dt
        1.0
    """
    start = base if base is not None else Scenario()
    given = {field.name: getattr(args, field.name) for field in dataclasses.fields(Scenario)
             if getattr(args, field.name, None) is not None}
    return start.replace(**given)


@functools.lru_cache(maxsize=None)
def _field_doc(name: str) -> str:
    # The attribute docstrings of Scenario are its settings' help texts.
    tree = ast.parse(inspect.getsource(Scenario))
    body = tree.body[0].body  # type: ignore[attr-defined]
    for node, following in zip(body, body[1:]):
        if isinstance(node, ast.AnnAssign) and getattr(node.target, "id", None) == name:
            if isinstance(following, ast.Expr) and isinstance(following.value, ast.Constant):
                return str(following.value.value).replace("%", "%%")
    return name


# ----------------------------------------------------------------------------
# Shared helpers of the commands


def _non_negative(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, got {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"must not be negative, got {value}")
    return value


def _positive(text: str) -> int:
    value = _non_negative(text)
    if value == 0:
        raise argparse.ArgumentTypeError("must be at least 1")
    return value


def _pair(kind: type) -> Any:
    def parse(text: str) -> tuple[Any, Any]:
        parts = text.replace(";", ",").split(",")
        try:
            if len(parts) != 2:
                raise ValueError
            return kind(parts[0]), kind(parts[1])
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected two {kind.__name__}s as X,Y, got {text!r}") from None

    parse.__name__ = f"{kind.__name__} pair"
    return parse


def _output_file(path: str) -> Path:
    from marlume_tools.spill import output_folder

    target = Path(path)
    output_folder(target.parent)
    if target.is_dir():
        raise UsageError(f"{path!r} is a folder, not a file name")
    return target


def _say(*lines: str) -> None:
    for line in lines:
        print(line, flush=True)


# ----------------------------------------------------------------------------
# marlume run


RUN_DESCRIPTION = """\
Run a spill and show it: steps a simulator with a progress bar, prints a
summary, and writes spill.png (the final smoothed density over the map),
spill.gif (the plume over time) and spill.nc (netCDF; or spill.npz with
--format npz) into the output folder.

Without options it runs on the sample map 'naples' (the Bay of Naples, made
by 'marlume map --bbox'), with sources, wind and settings that keep the plume
on the map. A sample map brings its own settings, sources and wind for every
option you do not give; another map starts from the module's defaults.
"""


def _add_run_command(subparsers: Any) -> None:
    from marlume_tools import maps

    names = ", ".join(sorted(maps.samples()))
    run = subparsers.add_parser("run", help="run a spill and write a picture, an animation and the data",
                                description=RUN_DESCRIPTION, formatter_class=argparse.RawDescriptionHelpFormatter)
    run.add_argument("--map", default="naples", metavar="FILE|NAME",
                     help=f"a map file (integers, 1 = water), an image mask, a .npy array, or a sample: {names} "
                          "(default: %(default)s)")
    run.add_argument("--steps", type=_non_negative, default=200, metavar="N",
                     help="time steps to run (default: %(default)s)")
    run.add_argument("--seed", type=int, default=7, metavar="S",
                     help="seed of the episode, given to reset (and to the constructor unless --random-seed is "
                          "given); -1 draws a fresh one (default: %(default)s)")
    run.add_argument("--every", type=_positive, default=5, metavar="K",
                     help="keep a frame every K steps for the animation and the data file (default: %(default)s)")
    run.add_argument("--out", default=".", metavar="DIR", help="output folder, created if needed (default: %(default)s)")
    run.add_argument("--format", choices=("nc", "npz"), default="nc", help="data file format (default: %(default)s)")
    run.add_argument("--source", type=_pair(int), action="append", metavar="X,Y", dest="sources",
                     help="a source cell (x down, y across); repeat for more sources; sets --number-of-sources")
    run.add_argument("--wind", type=_pair(float), metavar="X,Y",
                     help="the wind along x and along y (default: the sample's, else drawn from the seed)")
    run.add_argument("--no-gif", dest="gif", action="store_false", help="do not write the animation")
    run.add_argument("--verbose", action="store_true",
                     help="show the simulator's console lines instead of only counting them")
    add_scenario_options(run, unset_defaults=True)
    run.set_defaults(handler=_run)


def _run(args: argparse.Namespace) -> int:
    from marlume_tools.spill import run

    given = {f.name: getattr(args, f.name) for f in dataclasses.fields(Scenario) if getattr(args, f.name) is not None}
    done = run(args.map, steps=args.steps, seed=args.seed, every=args.every, out=args.out, format=args.format,
               sources=args.sources, wind=args.wind, settings=given, gif=args.gif, verbose=args.verbose)
    _print_summary(done, verbose=args.verbose)
    _say(*(f"wrote {path.resolve()}" for path in done.files))
    return 0


def _print_summary(done: Any, verbose: bool) -> None:
    from rich.console import Console
    from rich.table import Table

    recording, scenario, counts = done.recording, done.scenario, done.console
    table = Table(title="spill summary", show_header=False, title_justify="left")
    table.add_column("what")
    table.add_column("value", justify="right")
    if recording.base_map is not None:
        width, height = recording.base_map.shape
        table.add_row("map", f"{done.label}, {width} x {height} cells")
    for what, value in recording.summary().items():
        table.add_row(what, "-" if value is None else str(value))
    changed = [f"{f.name}={getattr(scenario, f.name)}" for f in dataclasses.fields(Scenario)
               if getattr(scenario, f.name) != f.default]
    table.add_row("settings", " ".join(changed) if changed else "module defaults")
    shown = {kind: n for kind, n in counts.items() if n}
    if shown:
        hint = "" if verbose else " (--verbose shows them)"
        table.add_row("console lines" + hint, ", ".join(f"{kind}: {n}" for kind, n in sorted(shown.items())))
    Console(soft_wrap=False).print(table)


# ----------------------------------------------------------------------------
# marlume map


MAP_DESCRIPTION = """\
Build a map file the simulator reads (one line per x, comma-separated, 1 =
water, 0 = land) from an image mask, from a latitude/longitude box, or from
an existing map file or .npy array; prints its size and water fraction and
writes a PNG preview beside it.

Orientation: image rows become x (down the map) and image columns y (across).
For a box, x runs from north to south (rows are latitudes, north first) and
y from west to east (columns are longitudes): the map is north up.
"""


def _add_map_command(subparsers: Any) -> None:
    from marlume_tools import maps

    build = subparsers.add_parser("map", help="build a map file from an image or a latitude/longitude box",
                                  description=MAP_DESCRIPTION, formatter_class=argparse.RawDescriptionHelpFormatter)
    source = build.add_mutually_exclusive_group(required=True)
    source.add_argument("--image", metavar="FILE", help="an image mask (PNG, JPEG, ...)")
    source.add_argument("--bbox", nargs=4, type=float, metavar=("SOUTH", "WEST", "NORTH", "EAST"),
                        help="a latitude/longitude box in degrees (longitudes -180..180)")
    source.add_argument("--file", metavar="FILE", help="an existing map file or .npy array, to check and rewrite")
    build.add_argument("--out", default="map.csv", metavar="FILE", help="the map file to write (default: %(default)s)")
    build.add_argument("--preview", metavar="FILE.png", help="the preview picture (default: the map file's name with .png)")
    images = build.add_argument_group("image masks")
    images.add_argument("--threshold", type=int, default=128, metavar="0..255",
                        help="brightness that separates water from land (default: %(default)s)")
    images.add_argument("--dark-water", action="store_true", help="water is darker than the threshold (default: lighter)")
    images.add_argument("--water-color", metavar="#RRGGBB", help="water is this colour instead (within --tolerance)")
    images.add_argument("--tolerance", type=int, default=40, metavar="N",
                        help="how far each colour channel may differ from --water-color (default: %(default)s)")
    boxes = build.add_argument_group("latitude/longitude boxes")
    boxes.add_argument("--cell", type=float, default=0.01, metavar="DEG",
                       help="cell size in degrees of latitude and longitude (default: %(default)s, about 1 km)")
    boxes.add_argument("--mask", choices=maps.LAND_MASKS, default="global",
                       help="land mask: global (global-land-mask, about 1 km) or roaring (roaring-landmask, GSHHG "
                            "coastlines; pip install 'marlume[coasts]') (default: %(default)s)")
    build.set_defaults(handler=_map)


def _map(args: argparse.Namespace) -> int:
    from marlume_tools import maps

    target = _output_file(args.out)
    preview = _output_file(args.preview) if args.preview else target.with_suffix(".png")
    if preview.resolve() == target.resolve():
        raise UsageError("the preview and the map file must have different names")
    if args.image is not None:
        cells = maps.from_image(args.image, threshold=args.threshold, water="dark" if args.dark_water else "light",
                                color=args.water_color, tolerance=args.tolerance)
    elif args.bbox is not None:
        south, west, north, east = args.bbox
        cells = maps.from_bbox(south, west, north, east, args.cell, mask=args.mask)
    else:
        cells = maps.read_map(args.file)
    maps.write_map(cells, target)
    from marlume_tools.io import georef_of_axes
    from marlume_tools.plot import use_file_backend, write_map_preview

    georef = None
    if args.bbox is not None:
        south, west, north, east = args.bbox
        georef = georef_of_axes(*maps.bbox_cell_centres(south, west, north, east, args.cell), *cells.shape)
    use_file_backend()
    write_map_preview(cells, preview, title=f"{target.name}: {maps.describe(cells)}", georef=georef)
    _say(maps.describe(cells), f"wrote {target.resolve()}", f"wrote {preview.resolve()} (preview)")
    return 0


# ----------------------------------------------------------------------------
# marlume ensemble


ENSEMBLE_DESCRIPTION = """\
Run many seeds of one scenario, on threads (--workers) or on a Dask cluster
(--scheduler ADDRESS, or --dask-local N for a cluster of N worker processes
on this machine), and write per-cell maps: the probability of contact, the
mean and maximum normalised density at the end, and the median and an upper
quantile of the first-arrival step (PNG), and every field with the seeds and
the settings (ensemble.npz, ensemble.nc). The result is the same for any
number of workers. A sample map brings its settings and sources as for
'marlume run'.
"""


def _add_ensemble_command(subparsers: Any) -> None:
    parser = subparsers.add_parser("ensemble", help="many seeds of one scenario -> probability of contact and arrival maps",
                                   description=ENSEMBLE_DESCRIPTION, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--map", default="naples", metavar="FILE|NAME",
                        help="a map file, an image mask, a .npy array, or a sample name (default: %(default)s)")
    parser.add_argument("--runs", type=int, default=None, metavar="K", help="number of runs: seeds SEED .. SEED+K-1")
    parser.add_argument("--seed", type=int, default=0, metavar="SEED", help="first seed (default: %(default)s)")
    parser.add_argument("--seeds", type=_seed_list, default=None, metavar="S1,S2,...", help="the seeds, instead of --runs")
    parser.add_argument("--steps", type=int, default=100, metavar="N", help="steps per run (default: %(default)s)")
    parser.add_argument("--workers", type=int, default=None, metavar="T", help="threads (default: the cores)")
    cluster = parser.add_mutually_exclusive_group()
    cluster.add_argument("--scheduler", default=None, metavar="ADDRESS",
                         help="run on the Dask scheduler at ADDRESS, e.g. tcp://10.0.0.5:8786")
    cluster.add_argument("--dask-local", type=int, default=None, metavar="N",
                         help="run on a local Dask cluster of N worker processes")
    parser.add_argument("--connect-timeout", type=float, default=10.0, metavar="S",
                        help="seconds to wait for the scheduler (default: %(default)s)")
    parser.add_argument("--quantile", type=float, default=0.9, metavar="Q",
                        help="upper quantile of the first-arrival step (default: %(default)s)")
    parser.add_argument("--source", type=_pair(int), action="append", metavar="X,Y", dest="sources",
                        help="a fixed source cell for every run; repeat for more; sets --number-of-sources")
    parser.add_argument("--wind", type=_pair(float), metavar="X,Y", help="a fixed wind for every run (default: drawn per run)")
    parser.add_argument("--keep-arrivals", action="store_true", help="also save every run's first-arrival map")
    parser.add_argument("--out", default="ensemble", metavar="DIR", help="output folder (default: %(default)s)")
    parser.add_argument("--no-progress", dest="progress", action="store_false", help="no progress bar")
    add_scenario_options(parser, unset_defaults=True)
    parser.set_defaults(handler=_run_ensemble)


def _seed_list(text: str) -> list[int]:
    try:
        return [int(part) for part in text.split(",") if part.strip()]
    except ValueError:
        raise argparse.ArgumentTypeError(f"seeds are integers separated by commas, not {text!r}") from None


def _run_ensemble(args: argparse.Namespace) -> int:
    from marlume_tools.ensemble import ensemble
    from marlume_tools.spill import plan

    if args.runs is None and args.seeds is None:
        raise UsageError("give --runs K or --seeds S1,S2,...")
    given = {f.name: getattr(args, f.name) for f in dataclasses.fields(Scenario) if getattr(args, f.name) is not None}
    cells, scenario, reset_arguments, label = plan(args.map, sources=args.sources, wind=args.wind, settings=given)
    try:
        result = ensemble(
            scenario, cells, runs=args.runs, steps=args.steps, seed=args.seed, seeds=args.seeds,
            workers=args.workers, scheduler=args.scheduler, dask_local=args.dask_local,
            connect_timeout=args.connect_timeout, quantile=args.quantile, keep_arrivals=args.keep_arrivals,
            sources=reset_arguments.get("_source_points_pos"), wind=reset_arguments.get("_wind_speed"),
            progress=args.progress,
        )
    except RuntimeError as error:
        raise UsageError(str(error)) from None
    paths = result.save(args.out)
    reached = int((result.contact_count > 0).sum())
    _say(f"{label}: {result.runs} runs of {result.steps} steps, {reached} cells reached by at least one run",
         *(f"wrote {os.path.abspath(path)}" for path in paths))
    return 0


# ----------------------------------------------------------------------------


def build_parser() -> argparse.ArgumentParser:
    """The parser of the `marlume` command with its subcommands.

    Example:
        >>> build_parser().parse_args(["run", "--steps", "3"]).steps
        3
    """
    parser = _Parser(prog="marlume", description="Simulate and show pollutant spills on raster maps.")
    subparsers = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    _add_run_command(subparsers)
    _add_map_command(subparsers)
    _add_ensemble_command(subparsers)
    return parser


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Run the `marlume` command; returns the exit status.

    Example:
        >>> main(["run", "--steps", "-1"])  # doctest: +SKIP
        2
    """
    from marlume_tools.maps import MapError

    args = build_parser().parse_args(argv)
    try:
        return int(args.handler(args) or 0)
    except (UsageError, MapError, ValueError) as error:
        print(f"marlume {args.command}: error: {error}", file=sys.stderr)
        return EXIT_BAD_INPUT
    except OSError as error:
        print(f"marlume {args.command}: error: {error.strerror or error}: {error.filename or ''}".rstrip(": "),
              file=sys.stderr)
        return EXIT_BAD_INPUT
    except KeyboardInterrupt:
        print(f"marlume {args.command}: interrupted", file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(main())
