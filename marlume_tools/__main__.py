"""`python -m marlume_tools ...` is the `marlume` command."""

from marlume_tools.cli import program

raise SystemExit(program())
