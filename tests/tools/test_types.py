"""The stubs describe the built module exactly, and mypy uses them on users' code."""

import ast
import re
import subprocess
import sys
from pathlib import Path

import pytest

import marlume

ROOT = Path(__file__).resolve().parents[2]
STUBS = ROOT / "marlume-stubs" / "__init__.pyi"


def split_parameters(text):
    """Splits a parameter list at its top-level commas."""
    parts, depth, quoted, current = [], 0, False, ""
    for char in text:
        if char == '"':
            quoted = not quoted
        elif not quoted and char in "([":
            depth += 1
        elif not quoted and char in ")]":
            depth -= 1
        if char == "," and depth == 0 and not quoted:
            parts.append(current.strip())
            current = ""
        else:
            current += char
    return parts + ([current.strip()] if current.strip() else [])


def parameter(text):
    """(name, annotation, default) of one rendered parameter; array defaults read as '...'."""
    name, _, rest = text.partition(": ")
    annotation, _, default = rest.partition(" = ")
    if default.startswith("array("):
        default = "..."
    return name, annotation, default or None


def runtime_signatures(function):
    """Every signature that pybind11 renders for a function, as (parameters, return annotation)."""
    found = []
    for line in function.__doc__.splitlines():
        match = re.match(r"^(?:\d+\. )?\w*\((.*)\) -> (.*)$", line.strip())
        if match:
            params = [parameter(p) for p in split_parameters(match.group(1))]
            found.append((params[1:], match.group(2)))   # without self
    return found


def stub_class():
    tree = ast.parse(STUBS.read_text())
    return next(node for node in tree.body if isinstance(node, ast.ClassDef) and node.name == "marlume"), tree


def render(node):
    return None if node is None else ast.unparse(node).replace("'", '"')


def stub_signature(function):
    args = function.args.args[1:]
    defaults = [None] * (len(args) - len(function.args.defaults)) + list(function.args.defaults)
    params = [(a.arg, render(a.annotation), render(d)) for a, d in zip(args, defaults)]
    return params, render(function.returns)


def test_every_signature_of_the_module_is_in_the_stubs_exactly():
    cls, _ = stub_class()
    functions = [node for node in cls.body if isinstance(node, ast.FunctionDef)]
    for name in ("__init__", "step", "reset", "get_normalized_density"):
        in_stubs = [stub_signature(f) for f in functions if f.name == name]
        assert in_stubs == runtime_signatures(getattr(marlume.marlume, name)), name
    for name in ("source_points", "contamination_position", "density", "x", "y", "u", "v", "wind_speed"):
        (getter,) = [f for f in functions if f.name == name]
        assert [render(d) for d in getter.decorator_list] == ["property"]
        (runtime,) = runtime_signatures(getattr(marlume.marlume, name).fget)
        assert stub_signature(getter)[1] == runtime[1], name


def test_the_stubs_name_exactly_what_the_module_has():
    cls, tree = stub_class()
    in_stubs = {node.name for node in cls.body if isinstance(node, ast.FunctionDef)}
    at_runtime = {name for name in vars(marlume.marlume) if not name.startswith("_")} | {"__init__"}
    assert in_stubs == at_runtime
    module_names = {node.target.id for node in tree.body if isinstance(node, ast.AnnAssign)}
    module_names |= {node.name for node in tree.body if isinstance(node, ast.ClassDef)}
    assert module_names == {"__version__", "marlume"}
    assert {"__version__", "marlume"} <= set(vars(marlume))


GOOD_SCRIPT = """
import numpy as np
import marlume
from marlume_tools.record import record
from marlume_tools.forcing import currents_xy

sim = marlume.marlume(np.ones((10, 12), np.int32), _random_seed=1, _triangular=True)
sim.reset(3, **currents_xy(np.zeros((10, 12)), np.zeros((10, 12))))
sim.step()
density = sim.get_normalized_density(gaussian=False)
first = record(sim, 5, every=2).frames[0]
total: float = float(density.sum()) + first.step
"""

BAD_SCRIPT = """
import numpy as np
import marlume
from marlume_tools.record import record

sim = marlume.marlume("sea.csv", _random_seed=1)
sim.stepp()
sim.reset(_sead=3)
record(sim, "ten")
"""


def test_mypy_catches_a_misspelt_method_and_a_wrong_keyword_and_passes_good_code(tmp_path):
    pytest.importorskip("mypy")
    (tmp_path / "good.py").write_text(GOOD_SCRIPT)
    (tmp_path / "bad.py").write_text(BAD_SCRIPT)
    checked = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--cache-dir", str(tmp_path / "cache"),
         "--config-file", str(ROOT / "pyproject.toml"), str(tmp_path / "good.py"), str(tmp_path / "bad.py"),
         str(ROOT / "marlume_tools")],
        capture_output=True, text=True, cwd=ROOT)
    errors = [line for line in checked.stdout.splitlines() if ": error:" in line]
    assert all("bad.py" in line for line in errors), checked.stdout   # the good script and the package are clean
    assert any('has no attribute "stepp"' in line for line in errors), checked.stdout
    assert any('Unexpected keyword argument "_sead"' in line for line in errors), checked.stdout
    assert any('"record" has incompatible type "str"' in line for line in errors), checked.stdout
    assert len(errors) == 3, checked.stdout


def test_the_stubs_explain_the_class_each_method_and_each_property_with_an_example_that_runs():
    # Editors show the stubs' docstrings, the module's own texts being
    # signatures only: each says what it does and shows one example, run here.
    import doctest

    cls, _ = stub_class()
    documented = [cls] + [node for node in cls.body if isinstance(node, ast.FunctionDef)]
    assert len(documented) == 1 + 2 + 3 + 8  # the class, both __init__, three methods, eight properties
    parser = doctest.DocTestParser()
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    for node in documented:
        text = ast.get_docstring(node)
        assert text, f"{node.name} has no docstring"
        examples = parser.get_examples(text)
        assert examples, f"{node.name} has no example"
        runner.run(parser.get_doctest(text, {}, node.name, str(STUBS), node.lineno))
    failed, attempted = runner.summarize(verbose=False)
    assert failed == 0 and attempted >= len(documented)
