"""The `marlume` command: `marlume run | map | ensemble`.

A command is a thin layer: it parses its options, calls the library and
prints a short summary. Bad input is one line on standard error and exit
status 2, and nothing partial is written.

Example:
    >>> main(["map", "--help"])  # doctest: +SKIP
"""

from __future__ import annotations

import argparse
import dataclasses
import math
import os
import re
import signal
import sys
import warnings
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
        # argparse reads "%" as a format character in help texts.
        doc = field.metadata["help"].replace("%", "%%") + f" (module default: {field.default})"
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


def _interval(text: str) -> Any:
    """A frame interval: a whole number of steps (at least 1) or a duration such as 1h (kept as given)."""
    from marlume_tools.record import frame_interval

    if text.strip().lstrip("-").isdigit():
        return _positive(text)
    try:
        frame_interval(text, 1.0)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None
    return text.strip()


def _clouds(text: str) -> str:
    from marlume_tools.clouds import CloudChoice

    try:
        CloudChoice.parse(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None
    return text.strip().lower()


def _finite_positive(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number, got {text!r}") from None
    if not value > 0 or value == float("inf"):
        raise argparse.ArgumentTypeError(f"must be a positive finite number, got {text!r}")
    return value


PAIR_HELP = ("a pair is written X,Y without blanks; a negative first value works as it is (--wind -0.3,0) "
             "or after '=' (--wind=-0.3,0)")

# A value that starts with '-' and holds a comma is a number pair, never an option.
_NEGATIVE_PAIR = re.compile(r"-[0-9.][^\s]*[,;].*")


def join_negative_pairs(argv: Sequence[str]) -> list[str]:
    """The arguments with each option followed by a negative pair joined to it
    by '=', so that argparse does not take "-0.3,0" for an option.

    Example:
        >>> join_negative_pairs(["run", "--wind", "-0.3,0", "--steps", "5"])
        ['run', '--wind=-0.3,0', '--steps', '5']
    """
    joined: list[str] = []
    for text in argv:
        previous = joined[-1] if joined else ""
        if (_NEGATIVE_PAIR.fullmatch(text) and previous.startswith("--") and "=" not in previous
                and previous != "--"):
            joined[-1] = f"{previous}={text}"
        else:
            joined.append(text)
    return joined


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
# Physical units, for maps in metres (a .nc map file from `marlume map --bbox ... --cell 500m`)

PHYSICAL_HELP = """On a map in metres with its georeference (a .nc map file made by 'marlume map --bbox ... --cell
500m'), any of these options makes the run one in physical units: --dt is seconds, speeds are m/s,
and the run lasts --duration. See the conversion table in the README."""
_PHYSICAL_OPTIONS = ("currents", "winds", "start", "duration", "releases", "rate", "particles", "windage",
                     "current_factor", "diffusivity", "wind_ms", "wind_from", "current_ms", "forcing_every",
                     "release_area", "backward")
_LOADING_OPTIONS = ("mass", "volume", "density", "threshold")


def _float_pair(text: str) -> tuple[float, float]:
    parts = text.replace(";", ",").split(",")
    try:
        if len(parts) != 2:
            raise ValueError
        first, second = float(parts[0]), float(parts[1])
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected two numbers as A,B, got {text!r}") from None
    if not (math.isfinite(first) and math.isfinite(second)):
        raise argparse.ArgumentTypeError(f"expected two finite numbers, got {text!r}")
    return first, second


def _seconds(text: str) -> float:
    from marlume_tools.units import UnitsError, parse_duration

    try:
        return parse_duration(text)
    except UnitsError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def _rate(text: str) -> float:
    from marlume_tools.units import UnitsError, parse_rate

    try:
        return parse_rate(text)
    except UnitsError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def _seconds_or_auto(text: str) -> Any:
    if text.strip().lower() == "auto":
        return "auto"
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number or 'auto', got {text!r}") from None


def add_physical_options(parser: argparse.ArgumentParser, *, ensemble: bool = False) -> None:
    """The options of a run in physical units (and, for ensembles, the forcing's perturbation).

    Example:
        >>> parser = argparse.ArgumentParser(); add_scenario_options(parser, unset_defaults=True)
        >>> add_physical_options(parser)
        >>> physics_from_args(parser.parse_args(["--release", "10.6,59.7", "--dt", "auto"])).dt
        'auto'
    """
    group = parser.add_argument_group("physical units (maps in metres)", PHYSICAL_HELP)
    group.add_argument("--currents", metavar="FILE.nc", help="currents in m/s (CF netCDF: uo/vo, water_u/water_v, u/v "
                       "or the eastward/northward_sea_water_velocity standard names, or along a curvilinear grid's "
                       "axes); FILE.nc:east=U,north=V names the variables")
    group.add_argument("--winds", metavar="FILE.nc", help="10-m winds in m/s (CF netCDF: u10/v10, u/v or the "
                       "eastward/northward_wind standard names); FILE.nc:east=U,north=V names the variables")
    group.add_argument("--start", metavar="ISO", help="start time, ISO 8601 UTC (default: the forcing's first time)")
    group.add_argument("--duration", type=_seconds, metavar="TIME",
                       help="how long the run lasts: 48h, 90min, 1h30min (default: 24h)")
    group.add_argument("--release", type=_float_pair, action="append", dest="releases", metavar="LON,LAT",
                       help="a release point in degrees; repeat for more (default: the sample's sources)")
    group.add_argument("--release-area", metavar="FILE.geojson",
                       help="release over the water cells of a GeoJSON Polygon or MultiPolygon in lon/lat (a slick's "
                            "outline), instead of --release points")
    group.add_argument("--backward", action="store_true", default=None,
                       help="run back in time from --start (the drift reversed, the same diffusion): where did an "
                            "observed slick come from?")
    group.add_argument("--rate", type=_rate, metavar="N/TIME",
                       help="release rate of all releases together, e.g. 500/h (default: all particles at once)")
    group.add_argument("--particles", type=int, metavar="N", help="particles released in all (default: 1000)")
    group.add_argument("--windage", type=float, metavar="SHARE",
                       help="share of the 10-m wind a particle drifts with (default: 0.03)")
    group.add_argument("--current-factor", type=float, metavar="F",
                       help="factor on the current a particle drifts with (default: 1)")
    group.add_argument("--diffusivity", type=float, metavar="M2/S",
                       help="horizontal diffusivity K in m^2/s, the random walk's spread (default: 1)")
    group.add_argument("--wind-ms", type=_float_pair, metavar="EAST,NORTH",
                       help="a uniform 10-m wind in m/s, without a winds file (e.g. --wind-ms -3,0)")
    group.add_argument("--wind-from", type=_float_pair, metavar="SPEED,DEG",
                       help="a uniform 10-m wind of SPEED m/s blowing FROM DEG degrees (0 north, 90 east)")
    group.add_argument("--current-ms", type=_float_pair, metavar="EAST,NORTH",
                       help="a uniform current in m/s, without a currents file")
    group.add_argument("--forcing-every", type=_seconds, metavar="TIME",
                       help="how often the currents and winds change in the run (default: the files' own step)")
    group.add_argument("--mass", type=_quantity("parse_mass"), metavar="MASS",
                       help="the spill's mass, e.g. 20t or 500kg, shared by the particles: densities in kg/m2")
    group.add_argument("--volume", type=_quantity("parse_volume"), metavar="VOLUME",
                       help="the spill's volume, e.g. 25m3 or 2500L, with --density instead of --mass")
    group.add_argument("--density", type=_quantity("parse_density"), metavar="RHO",
                       help="the oil's density with --volume: tonnes per m3 (0.9) or 900kg/m3")
    group.add_argument("--threshold", type=_quantity("parse_threshold"), metavar="KG/M2",
                       help="with a mass, a cell counts as reached once its surface concentration reaches this, "
                            "e.g. 0.1kg/m2 (default: one particle)")
    if ensemble:
        group.add_argument("--wind-sigma", type=float, default=0.0, metavar="M/S",
                           help="per run, a wind offset drawn with this standard deviation (default: 0)")
        group.add_argument("--current-sigma", type=float, default=0.0, metavar="M/S",
                           help="per run, a current offset drawn with this standard deviation (default: 0)")
    for action in parser._actions:
        if action.dest == "dt":
            # On a run in physical units --dt is seconds, or 'auto' for the longest step within one cell.
            action.type = _seconds_or_auto
            action.metavar = "FLOAT|auto"


def _quantity(parser: str) -> Any:
    def parse(text: str) -> float:
        from marlume_tools import concentration

        try:
            return float(getattr(concentration, parser)(text))
        except concentration.ConcentrationError as error:
            raise argparse.ArgumentTypeError(str(error)) from None

    parse.__name__ = parser.replace("parse_", "")
    return parse


def loading_from_args(args: argparse.Namespace) -> tuple[Optional[float], Optional[float]]:
    """The spill's mass (kg) and the concentration threshold (kg/m2) the options give, for `physical_plan`.

    Example:
        >>> parser = argparse.ArgumentParser(); add_scenario_options(parser, unset_defaults=True)
        >>> add_physical_options(parser)
        >>> loading_from_args(parser.parse_args(["--volume", "25m3", "--density", "0.9"]))
        (22500.0, None)
    """
    mass, volume, density = getattr(args, "mass", None), getattr(args, "volume", None), getattr(args, "density", None)
    if mass is not None and (volume is not None or density is not None):
        raise UsageError("give the spill as --mass, or as --volume with --density, not both")
    if (volume is None) != (density is None):
        raise UsageError("--volume and --density go together (the mass is their product)")
    if volume is not None and density is not None:
        mass = volume * density
    return mass, getattr(args, "threshold", None)


def physics_from_args(args: argparse.Namespace) -> Any:
    """The `units.Physics` that the parsed options describe, or None when no physical option is given.

    Example: see `add_physical_options`.
    """
    from marlume_tools.units import Physics, parse_start, wind_from

    chosen = {name: getattr(args, name, None) for name in _PHYSICAL_OPTIONS}
    if all(value is None for value in chosen.values()) and getattr(args, "dt", None) != "auto":
        if getattr(args, "wind_sigma", 0.0) or getattr(args, "current_sigma", 0.0):
            raise UsageError("--wind-sigma and --current-sigma perturb a run in physical units: give its forcing")
        if any(getattr(args, name, None) is not None for name in _LOADING_OPTIONS):
            raise UsageError("--mass, --volume, --density and --threshold belong to a run in physical units: "
                             "give its releases (--release LON,LAT) or forcing")
        return None
    if args.wind_ms is not None and args.wind_from is not None:
        raise UsageError("give the wind either as --wind-ms EAST,NORTH or as --wind-from SPEED,DEG")
    if args.wind_from is not None and args.wind_from[0] < 0:
        raise UsageError(f"a wind speed must not be negative, got {args.wind_from[0]:g}")
    wind = args.wind_ms if args.wind_ms is not None else (wind_from(*args.wind_from) if args.wind_from else (0.0, 0.0))
    fields: dict[str, Any] = {
        "releases": tuple(args.releases or ()), "wind": tuple(wind),
        "current": tuple(args.current_ms) if args.current_ms is not None else (0.0, 0.0),
        "currents": args.currents, "winds": args.winds, "rate": args.rate, "forcing_every": args.forcing_every,
        "release_area": args.release_area, "backward": bool(args.backward),
        "start": parse_start(args.start) if args.start else None,
    }
    if args.dt is not None:
        fields["dt"] = args.dt
    if getattr(args, "steps", None) is not None and args.duration is None:
        fields["duration"], fields["steps"] = None, args.steps
    elif args.duration is not None:
        fields["duration"] = args.duration
    for name in ("particles", "windage", "current_factor", "diffusivity"):
        if getattr(args, name) is not None:
            fields[name] = getattr(args, name)
    if getattr(args, "max_contamination_value", None) is not None:
        fields["max_per_cell"] = args.max_contamination_value
    return Physics(**fields)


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
    run.add_argument("--steps", type=_non_negative, default=None, metavar="N",
                     help="time steps to run (default: 200; on a run in physical units, --duration)")
    run.add_argument("--seed", type=int, default=7, metavar="S",
                     help="seed of the episode, given to reset (and to the constructor unless --random-seed is "
                          "given); -1 draws a fresh one (default: %(default)s)")
    run.add_argument("--every", type=_interval, default=5, metavar="K|TIME",
                     help="keep a frame every K steps for the animation and the data file, or every TIME of the run "
                          "(1h, 30min: rounded to whole steps of --dt seconds) (default: %(default)s)")
    run.add_argument("--clouds", type=_clouds, default="every", metavar="every|N|none",
                     help="which kept frames keep their particle cloud in spill.nc: every one, every N-th (and the "
                          "last), or none; see docs/outputs.md for the cost of each (default: %(default)s)")
    run.add_argument("--out", default=".", metavar="DIR", help="output folder, created if needed (default: %(default)s)")
    add_extent_option(run)
    run.add_argument("--format", choices=("nc", "npz"), default="nc", help="data file format (default: %(default)s)")
    run.add_argument("--source", type=_pair(int), action="append", metavar="X,Y", dest="sources",
                     help="a source cell (x down, y across); repeat for more sources; sets --number-of-sources")
    run.add_argument("--wind", type=_pair(float), metavar="X,Y",
                     help="the wind along x and along y, e.g. -0.3,0 (default: the sample's, else drawn from the "
                          "seed); " + PAIR_HELP)
    run.add_argument("--no-gif", dest="gif", action="store_false", help="do not write the animation")
    run.add_argument("--verbose", action="store_true",
                     help="show the simulator's console lines instead of only counting them")
    add_scenario_options(run, unset_defaults=True)
    add_physical_options(run)
    run.set_defaults(handler=_run)


def _run(args: argparse.Namespace) -> int:
    from marlume_tools.plan import Outputs, cell_plan, physical_plan
    from marlume_tools.plan import SpillError
    from marlume_tools.spill import StepWarning, run

    import warnings

    physics = physics_from_args(args)
    given = {f.name: getattr(args, f.name) for f in dataclasses.fields(Scenario) if getattr(args, f.name) is not None}
    outputs = Outputs(every=args.every, format=args.format, gif=args.gif, verbose=args.verbose, extent=extent_of(args),
                      clouds=args.clouds)
    with warnings.catch_warnings():
        warnings.simplefilter("always")
        # A warning is one line on standard error, shown before the run starts.
        warnings.showwarning = lambda message, *rest: print(f"marlume run: warning: {message}", file=sys.stderr,
                                                             flush=True)
        if physics is not None:
            if args.wind is not None:
                raise SpillError("on a run in physical units give the wind in m/s (--wind-ms or --wind-from), "
                                 "not in cells")
            # The physical options say dt, and the cell cap, themselves.
            given = {k: v for k, v in given.items() if k not in ("dt", "max_contamination_value")}
            mass, threshold = loading_from_args(args)
            plan = physical_plan(args.map, physics, seed=args.seed, sources=args.sources, settings=given,
                                 mass=mass, threshold=threshold)
        else:
            plan = cell_plan(args.map, steps=200 if args.steps is None else args.steps, seed=args.seed,
                             sources=args.sources, wind=args.wind, settings=given)
        done = run(plan, out=args.out, outputs=outputs)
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
        if what == "particles alive" and recording.base_map is not None and recording.frames:
            from marlume_tools.shoreline import at_the_coast

            at_coast, at_sea = at_the_coast(recording.frames[-1].counts, recording.base_map)
            table.add_row("  at the coast", str(at_coast))
            table.add_row("  at sea", str(at_sea))
    physical = getattr(done, "physical", None)
    if physical is not None:
        start = "" if physical.start is None else f" from {str(physical.start)[:16]} UTC"
        table.add_row("time", f"{physical.steps} steps of {physical.dt:g} s = {physical.steps * physical.dt / 3600:g} h"
                              f"{start}, {len(physical.stretches)} forcing stretches")
        table.add_row("largest step", f"{physical.largest_step:.2f} cells of {physical.georef.cell_m:g} m")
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
    from marlume_tools.map_checks import DEFAULT_MASK, LAND_MASKS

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
    boxes.add_argument("--cell", default="0.01", metavar="SIZE",
                       help="cell size: metres (500m, 2km) cut the box into cells square on the ground in a local "
                            "transverse Mercator projection; degrees (0.005deg, or a plain number) keep cells of "
                            "equal latitude and longitude steps (default: %(default)s degrees, about 1 km)")
    boxes.add_argument("--mask", choices=LAND_MASKS, default=DEFAULT_MASK,
                       help="land mask: roaring (roaring-landmask, GSHHG coastlines at full resolution, about 100 m; "
                            "falls back to global when not installed) or global (global-land-mask, about 1 km) "
                            "(default: %(default)s)")
    build.set_defaults(handler=_map)


def _map(args: argparse.Namespace) -> int:
    from marlume_tools import maps
    from marlume_tools.map_checks import MASK_NAMES, from_array, resolved_mask
    from marlume_tools.spill import writable_folder

    from marlume_tools import geo

    # Checked first, created only once the map is built: bad input writes nothing.
    for name in (args.out, args.preview):
        if name:
            writable_folder(Path(name).parent)
    with_georef = Path(args.out).suffix.lower() in geo.MAP_FILE_SUFFIXES
    georef: Optional[geo.Georef] = None
    used = ""
    if with_georef and args.bbox is None and not (args.file and Path(args.file).suffix.lower() in geo.MAP_FILE_SUFFIXES):
        raise UsageError("a map file with its georeference (.nc) is made from --bbox; write .csv for other maps")
    if args.image is not None:
        cells = maps.from_image(args.image, threshold=args.threshold, water="dark" if args.dark_water else "light",
                                color=args.water_color, tolerance=args.tolerance)
    elif args.bbox is not None:
        south, west, north, east = args.bbox
        used = resolved_mask(args.mask)
        cells, georef = geo.box_map(south, west, north, east, geo.parse_cell(args.cell), mask=used)
    elif Path(args.file).suffix.lower() in geo.MAP_FILE_SUFFIXES:
        cells, georef = geo.read_map_file(args.file)
        cells = from_array(cells, what=f"the map {args.file!r}")
    else:
        cells = maps.read_map(args.file)
    target = _output_file(args.out)
    preview = _output_file(args.preview) if args.preview else target.with_suffix(".png")
    if preview.resolve() == target.resolve():
        raise UsageError("the preview and the map file must have different names")
    if with_georef and georef is not None:
        import shlex

        command = "marlume " + " ".join(shlex.quote(a) for a in getattr(args, "argv", ["map"]))
        geo.write_map_file(cells, georef, target, history=command,
                           land_mask=MASK_NAMES[used] if used else "")
    else:
        maps.write_map(cells, target)
    from marlume_tools.plot import use_file_backend, write_map_preview

    use_file_backend()
    write_map_preview(cells, preview, title=f"{target.name}: {maps.describe(cells)}", georef=georef)
    coast = [f"coast: {MASK_NAMES[used]}"] if used else []
    _say(maps.describe(cells), *coast, f"wrote {target.resolve()}", f"wrote {preview.resolve()} (preview)")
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

A study keeps the runs it has made in DIR/.marlume-study.ckpt as it goes;
one that stops early (Ctrl-C, a failed run, a lost cluster) continues with
the same command and --resume, with the bits of a study never stopped.
--merge A B --out C merges two studies of one plan with disjoint seeds.
"""


def _add_ensemble_command(subparsers: Any) -> None:
    parser = subparsers.add_parser("ensemble", help="many seeds of one scenario -> probability of contact and arrival maps",
                                   description=ENSEMBLE_DESCRIPTION, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--map", default="naples", metavar="FILE|NAME",
                        help="a map file, an image mask, a .npy array, or a sample name (default: %(default)s)")
    parser.add_argument("--runs", type=_non_negative, default=None, metavar="K",
                        help="number of runs: seeds SEED .. SEED+K-1")
    parser.add_argument("--seed", type=int, default=0, metavar="SEED", help="first seed (default: %(default)s)")
    parser.add_argument("--seeds", type=_seed_list, default=None, metavar="S1,S2,...", help="the seeds, instead of --runs")
    parser.add_argument("--steps", type=_non_negative, default=None, metavar="N",
                        help="steps per run (default: 100; on a run in physical units, --duration)")
    parser.add_argument("--workers", "--threads", type=_positive, default=None, metavar="T",
                        help="threads (default: the usable cores)")
    cluster = parser.add_mutually_exclusive_group()
    cluster.add_argument("--scheduler", default=None, metavar="ADDRESS",
                         help="run on the Dask scheduler at ADDRESS, e.g. tcp://10.0.0.5:8786")
    cluster.add_argument("--dask-local", type=_positive, default=None, metavar="N",
                         help="run on a local Dask cluster of N worker processes")
    parser.add_argument("--connect-timeout", type=_finite_positive, default=10.0, metavar="S",
                        help="seconds to wait for the scheduler (default: %(default)s)")
    parser.add_argument("--quantile", type=float, default=0.9, metavar="Q",
                        help="upper quantile of the first-arrival step (default: %(default)s)")
    parser.add_argument("--source", type=_pair(int), action="append", metavar="X,Y", dest="sources",
                        help="a fixed source cell for every run; repeat for more; sets --number-of-sources")
    parser.add_argument("--wind", type=_pair(float), metavar="X,Y",
                        help="a fixed wind for every run, e.g. -0.3,0 (default: drawn per run); " + PAIR_HELP)
    parser.add_argument("--keep-arrivals", action="store_true", help="also save every run's first-arrival map")
    add_extent_option(parser)
    parser.add_argument("--out", default="ensemble", metavar="DIR", help="output folder (default: %(default)s)")
    parser.add_argument("--no-progress", dest="progress", action="store_false", help="no progress bar")
    parser.add_argument("--verbose", action="store_true",
                        help="print the simulator's console lines (default: only their counts)")
    parser.add_argument("--resume", action="store_true",
                        help="continue the study stopped early whose checkpoint is in --out (give the same options)")
    parser.add_argument("--merge", nargs=2, default=None, metavar=("A", "B"),
                        help="merge two studies (folders or their ensemble.npz) of one plan with disjoint seeds "
                             "into --out, instead of running one")
    add_scenario_options(parser, unset_defaults=True)
    add_physical_options(parser, ensemble=True)
    parser.set_defaults(handler=_run_ensemble)


def add_extent_option(parser: argparse.ArgumentParser) -> None:
    """``--extent auto | full | SOUTH WEST NORTH EAST``: what the pictures show.

    Example:
        >>> parser = argparse.ArgumentParser(); add_extent_option(parser)
        >>> extent_of(parser.parse_args([])), extent_of(parser.parse_args(["--extent", "40", "14", "41", "15"]))
        ('auto', (40.0, 14.0, 41.0, 15.0))
    """
    parser.add_argument("--extent", nargs="+", default="auto", type=_extent_word, metavar="auto|full|S W N E",
                        help="what the pictures show: auto (the area the plume reached with a margin, a few km at "
                             "least), full (the whole map) or a box SOUTH WEST NORTH EAST in degrees "
                             "(default: %(default)s)")


def _extent_word(text: str) -> Any:
    if text in ("auto", "full"):
        return text
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected auto, full or four numbers, got {text!r}") from None


def extent_of(args: argparse.Namespace) -> Any:
    """The parsed --extent as `plot.view_of` takes it, refused in one line when it is neither a word nor four numbers."""
    given = args.extent
    if isinstance(given, str):
        return given
    if len(given) == 1 and isinstance(given[0], str):
        return given[0]
    if len(given) == 4 and all(isinstance(v, float) for v in given):
        return tuple(given)
    raise UsageError("--extent takes auto, full or SOUTH WEST NORTH EAST")


def checked_extent(args: argparse.Namespace, plan: Any) -> Any:
    """The --extent of a plan's pictures, refused before any run when it cannot be shown on the plan's map."""
    import numpy as np

    from marlume_tools.plot import view_of

    extent = extent_of(args)
    view_of(extent, np.zeros(plan.cells.shape, bool), plan.georef)
    return extent


def _seed_list(text: str) -> list[int]:
    try:
        return [int(part) for part in text.split(",") if part.strip()]
    except ValueError:
        raise argparse.ArgumentTypeError(f"seeds are integers separated by commas, not {text!r}") from None


def _run_ensemble(args: argparse.Namespace) -> int:
    from marlume_tools.ensemble import ensemble, runner_of
    from marlume_tools.shoreline import shoreline_line
    from marlume_tools.plan import cell_plan

    from marlume_tools.spill import writable_folder

    if args.merge is not None:
        return _merge_studies(args)
    if args.runs is None and args.seeds is None:
        raise UsageError("give --runs K or --seeds S1,S2,...")
    # The output folder is checked before any work, and named as given.
    writable_folder(args.out)
    args.checkpoint = _checkpoint_of(args)
    given = {f.name: getattr(args, f.name) for f in dataclasses.fields(Scenario) if getattr(args, f.name) is not None}
    runner = runner_of(args.workers, args.scheduler, args.dask_local, args.connect_timeout)
    physics = physics_from_args(args)
    if physics is not None:
        return _run_physical_ensemble(args, physics, given, runner)
    plan = cell_plan(args.map, steps=100 if args.steps is None else args.steps, sources=args.sources, wind=args.wind,
                     settings=given)
    extent = checked_extent(args, plan)
    with _kept_on_failure(args.checkpoint):
        result = ensemble(plan, runs=args.runs, seed=args.seed, seeds=args.seeds, runner=runner,
                          quantile=args.quantile, keep_arrivals=args.keep_arrivals, progress=args.progress,
                          verbose=args.verbose, checkpoint=args.checkpoint, resume=args.resume)
        paths = _save_study(args, result, extent)
    reached = int((result.contact_count > 0).sum())
    shown = {kind: n for kind, n in result.console_lines.items() if n}
    hint = "" if args.verbose else " (--verbose shows them)"
    lines = [f"console lines{hint}: " + ", ".join(f"{kind}: {n}" for kind, n in sorted(shown.items()))] if shown else []
    _say(f"{plan.label}: {result.runs} runs of {result.steps} steps, {reached} cells reached by at least one run",
         shoreline_line(result), *lines, *args.resumed, *(f"wrote {os.path.abspath(path)}" for path in paths))
    return 0


def _checkpoint_of(args: argparse.Namespace) -> Path:
    """The study's checkpoint in its output folder, checked against --resume: one line when a study would
    lose the runs another one kept there, or when there is nothing to resume."""
    from marlume_tools.ensemble_checkpoint import CHECKPOINT_NAME, checkpoint_runs

    checkpoint = Path(args.out) / CHECKPOINT_NAME
    args.resumed = []
    if checkpoint.exists():
        try:
            done, runs = checkpoint_runs(checkpoint)
        except (OSError, ValueError, KeyError, EOFError) as error:
            raise UsageError(f"{checkpoint} cannot be read ({error}): remove it to start the study afresh") from None
        if not args.resume:
            raise UsageError(f"{args.out} holds the checkpoint of a study stopped after {done} of {runs} runs: "
                             f"add --resume to continue it, or remove {checkpoint}")
        args.resumed = [f"resumed from {checkpoint}: {done} of {runs} runs were made before"]
    elif args.resume:
        raise UsageError(f"nothing to resume: no checkpoint at {checkpoint}")
    return checkpoint


class _kept_on_failure:
    """A study that stops early says in its one line where its runs are kept and how to continue it."""

    def __init__(self, checkpoint: Path) -> None:
        self.checkpoint = checkpoint

    def __enter__(self) -> None:
        return None

    def kept(self) -> str:
        from marlume_tools.ensemble_checkpoint import checkpoint_runs

        try:
            done, runs = checkpoint_runs(self.checkpoint)
        except (OSError, ValueError, KeyError, EOFError):
            return ""
        return (f"; {done} of {runs} runs are kept in {self.checkpoint}: the same command with --resume "
                "continues the study")

    def __exit__(self, kind: Any, error: Any, trace: Any) -> None:
        from marlume_tools.ensemble_checkpoint import CheckpointError

        if error is None or isinstance(error, CheckpointError):
            return
        if isinstance(error, KeyboardInterrupt):
            setattr(error, "detail", self.kept())  # read by main's one line
            return
        if isinstance(error, (RuntimeError, ValueError, MemoryError)):
            text = "out of memory" if isinstance(error, MemoryError) else str(error)
            raise UsageError(text + self.kept()) from None


def _save_study(args: argparse.Namespace, result: Any, extent: Any) -> list[str]:
    """The study's files in --out; its checkpoint, which they supersede, removed."""
    paths = result.save(args.out, extent=extent)
    args.checkpoint.unlink(missing_ok=True)
    return list(paths)


def _merge_studies(args: argparse.Namespace) -> int:
    """`marlume ensemble --merge A B --out C`."""
    import numpy as np

    from marlume_tools.ensemble_merge import merge_studies
    from marlume_tools.plot import view_of
    from marlume_tools.shoreline import shoreline_line
    from marlume_tools.spill import writable_folder

    given = [name for name, value in (("--runs", args.runs), ("--seeds", args.seeds), ("--steps", args.steps),
                                      ("--resume", args.resume or None)) if value is not None]
    if given:
        raise UsageError(f"--merge takes its plan and seeds from the two studies: leave out {', '.join(given)}")
    writable_folder(args.out)
    first, second = args.merge
    result = merge_studies(first, second)
    extent = extent_of(args)
    view_of(extent, np.zeros(np.asarray(result.water).shape, bool), result.georef)
    paths = result.save(args.out, extent=extent)
    reached = int((result.contact_count > 0).sum())
    _say(f"merged {first} and {second}: {result.runs} runs of {result.steps} steps, {reached} cells reached by at "
         "least one run", shoreline_line(result), *(f"wrote {os.path.abspath(path)}" for path in paths))
    return 0


def _run_physical_ensemble(args: argparse.Namespace, physics: Any, given: dict[str, Any], runner: Any) -> int:
    import warnings

    from marlume_tools.ensemble import ensemble
    from marlume_tools.plan import check_sigmas, physical_plan
    from marlume_tools.shoreline import shoreline_line

    if args.wind is not None:
        raise UsageError("on a run in physical units give the wind in m/s (--wind-ms or --wind-from), not in cells")
    given = {k: v for k, v in given.items() if k not in ("dt", "max_contamination_value")}
    with warnings.catch_warnings(), _kept_on_failure(args.checkpoint):
        warnings.simplefilter("always")
        warnings.showwarning = lambda message, *rest: print(f"marlume ensemble: warning: {message}",
                                                             file=sys.stderr, flush=True)
        check_sigmas(args.wind_sigma, args.current_sigma)
        mass, threshold = loading_from_args(args)
        plan = physical_plan(args.map, physics, seed=args.seed, sources=args.sources, settings=given,
                             mass=mass, threshold=threshold)
        extent = checked_extent(args, plan)
        for line in plan.warnings:
            warnings.warn(line)
        result = ensemble(plan, runs=args.runs, seed=args.seed, seeds=args.seeds, wind_sigma=args.wind_sigma,
                          current_sigma=args.current_sigma, runner=runner, quantile=args.quantile,
                          keep_arrivals=args.keep_arrivals, progress=args.progress,
                          checkpoint=args.checkpoint, resume=args.resume)
        paths = _save_study(args, result, extent)
    assert plan.physical is not None and plan.physics is not None
    reached = int((result.contact_count > 0).sum())
    start, end = result.time_span()
    files = [f"{role} {os.path.basename(path)}" for role, path in (("currents", plan.physics.currents),
                                                                    ("winds", plan.physics.winds)) if path]
    _say(f"{args.map}: {result.runs} runs of {plan.steps} steps of {plan.physical.dt:g} s, {reached} cells reached "
         "by at least one run",
         f"from {start:%Y-%m-%d %H:%M} to {end:%Y-%m-%d %H:%M} UTC; forcing: {', '.join(files) or 'uniform fields'}",
         shoreline_line(result), *args.resumed,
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


def program() -> int:
    """The `marlume` program (the console script and ``python -m marlume_tools``): `main`, with a
    SIGINT or SIGTERM that lands outside the command's work (while it starts, or once it has
    returned and the interpreter ends) ending the process at once with 130 or 143. Inside the
    work, `main` takes such signals itself and cleans up.

    Example: ``marlume run`` calls it; a program of your own calls `main` instead.
    """
    for number in (signal.SIGINT, signal.SIGTERM):
        signal.signal(number, _end_at_once)
    return main()


def _end_at_once(signum: int, frame: Any) -> None:
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except (OSError, ValueError):
            pass
    os._exit(128 + signum)


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Run the `marlume` command; returns the exit status.

    Example:
        >>> main(["run", "--steps", "-1"])  # doctest: +SKIP
        2
    """
    from marlume_tools.map_checks import MapError
    from marlume_tools.map_checks import MapWarning

    given = list(sys.argv[1:] if argv is None else argv)
    args = build_parser().parse_args(join_negative_pairs(given))
    args.argv = given
    from marlume_tools.provenance import set_command_line

    set_command_line(["marlume", *given])

    def warn_in_one_line(message: Any, category: Any, *rest: Any, **named: Any) -> None:
        print(f"marlume {args.command}: warning: {message}", file=sys.stderr, flush=True)

    from marlume_tools.stopping import Interrupted, stop_on_signals

    try:
        with warnings.catch_warnings(), stop_on_signals():
            warnings.simplefilter("always", MapWarning)
            warnings.showwarning = warn_in_one_line
            return int(args.handler(args) or 0)
    except Interrupted as stop:
        print(f"marlume {args.command}: {'terminated' if stop.signum == signal.SIGTERM else 'interrupted'}"
              f"{getattr(stop, 'detail', '')}", file=sys.stderr)
        return stop.exit_status
    except (UsageError, MapError, ValueError, OverflowError) as error:
        print(f"marlume {args.command}: error: {error}", file=sys.stderr)
        return EXIT_BAD_INPUT
    except MemoryError:
        print(f"marlume {args.command}: error: out of memory", file=sys.stderr)
        return EXIT_BAD_INPUT
    except OSError as error:
        print(f"marlume {args.command}: error: {error.strerror or error}: {error.filename or ''}".rstrip(": "),
              file=sys.stderr)
        return EXIT_BAD_INPUT
    except KeyboardInterrupt as stop:
        print(f"marlume {args.command}: interrupted{getattr(stop, 'detail', '')}", file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(main())
