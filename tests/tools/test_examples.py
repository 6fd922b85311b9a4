"""The examples in the companion's docstrings and in the README run and show what they say."""

import doctest
import importlib
from pathlib import Path

import pytest

PACKAGE = Path(__file__).resolve().parents[2] / "marlume_tools"
# Every module of the companion but the command's entry point: each public function shows an example.
MODULES = sorted(".".join(path.relative_to(PACKAGE).with_suffix("").parts).removesuffix(".__init__")
                 for path in PACKAGE.rglob("*.py") if path.name not in ("__main__.py", "__init__.py")
                 or path.parent != PACKAGE)


@pytest.mark.parametrize("name", MODULES)
def test_docstring_examples(name, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    module = importlib.import_module(f"marlume_tools.{name}")
    result = doctest.testmod(module, optionflags=doctest.ELLIPSIS)
    assert result.failed == 0
    assert result.attempted > 0


def test_the_readme_example_of_the_companion_runs(tmp_path, monkeypatch, capfd):
    readme = (Path(__file__).resolve().parents[2] / "README.md").read_text()
    after = readme[readme.index("The pieces behind it"):]
    code = after[after.index("```python") + len("```python"):]
    code = code[:code.index("```")]
    monkeypatch.chdir(tmp_path)
    exec(compile(code, "README.md", "exec"), {})
    assert "particles alive" in capfd.readouterr().out
    assert sorted(p.name for p in tmp_path.iterdir()) == ["final.png", "plume.gif", "spill.nc", "spill.npz"]
