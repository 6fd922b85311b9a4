"""The `marlume` command: `marlume run | map | ensemble`.

A command is a thin layer: it parses its options, calls one library function
and prints a short summary. Bad input is one line on standard error and exit
status 2.
"""

from __future__ import annotations

import argparse
import sys
from typing import Sequence


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="marlume", description="Simulate and show pollutant spills.")
    parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    return int(args.handler(args) or 0)


if __name__ == "__main__":
    sys.exit(main())
