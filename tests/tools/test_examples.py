"""The examples in the companion's docstrings run and show what they say."""

import doctest
import importlib

import pytest

MODULES = ["scenario", "record", "plot", "io", "maps", "forcing", "spill", "cli"]


@pytest.mark.parametrize("name", MODULES)
def test_docstring_examples(name, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    module = importlib.import_module(f"marlume_tools.{name}")
    result = doctest.testmod(module, optionflags=doctest.ELLIPSIS)
    assert result.failed == 0
    assert result.attempted > 0
