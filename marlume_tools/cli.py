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
    parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    return int(args.handler(args) or 0)


if __name__ == "__main__":
    sys.exit(main())
