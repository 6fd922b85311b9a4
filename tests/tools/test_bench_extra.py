"""`pip install ".[bench]"` installs everything `benchmarks/run.py` imports or runs."""

import ast
import importlib.metadata
import re
import sys
from pathlib import Path

import pytest

try:
    import tomllib
except ImportError:  # Python before 3.11
    tomllib = pytest.importorskip("tomli")

ROOT = Path(__file__).resolve().parents[2]
BENCHMARKS = ROOT / "benchmarks"
# Modules of the project itself and the benchmarks' own helpers.
OWN = {"marlume", "marlume_tools"} | {path.stem for path in BENCHMARKS.glob("*.py")}
# The swarm rows' comparator, installed with --no-deps beside the extra (its matplotlib pin
# contradicts the companion's); the extra brings what it imports.
PEERS = {"DSSE"}


def requirement_name(requirement):
    return re.split(r"[\s<>=!~;\[]", requirement, maxsplit=1)[0].lower().replace("_", "-")


def extra_closure(project, extra):
    """The distributions that an extra of this project brings, its own extras followed."""
    names, pending = set(), list(project["optional-dependencies"][extra])
    names |= {requirement_name(r) for r in project["dependencies"]}
    while pending:
        requirement = pending.pop()
        own = re.fullmatch(r"marlume\[([\w,\s-]+)\]", requirement.replace(" ", ""))
        if own:
            pending += [r for name in own.group(1).split(",") for r in project["optional-dependencies"][name]]
        else:
            names.add(requirement_name(requirement))
    return names


def imported_modules(path):
    """Top-level names of every module a benchmark file imports, also inside functions and strings run as scripts."""
    source = path.read_text()
    trees = [ast.parse(source)]
    # Child scripts kept in string constants are Python too.
    for node in ast.walk(trees[0]):
        if isinstance(node, ast.Constant) and isinstance(node.value, str) and "import " in node.value:
            try:
                trees.append(ast.parse(node.value))
            except SyntaxError:
                pass
    found = set()
    for tree in trees:
        for node in ast.walk(tree):
            if isinstance(node, ast.Import):
                found |= {alias.name.split(".")[0] for alias in node.names}
            elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
                found.add(node.module.split(".")[0])
    return found


@pytest.mark.skipif(sys.version_info < (3, 10), reason="needs sys.stdlib_module_names")
def test_the_bench_extra_brings_every_module_and_tool_the_benchmarks_use():
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    bench = extra_closure(project, "bench")
    distributions = importlib.metadata.packages_distributions()
    missing = {}
    for path in sorted(BENCHMARKS.glob("*.py")):
        for module in imported_modules(path) - OWN - PEERS - set(sys.stdlib_module_names):
            providers = {name.lower().replace("_", "-") for name in distributions.get(module, [module])}
            if not providers & bench:
                missing[module] = path.name
    assert missing == {}, f"imported by the benchmarks but not in the bench extra: {missing}"
    # Programs the benchmarks build or call by name.
    assert {"cmake", "ninja", "pybind11", "cmeel-eigen"} <= bench
