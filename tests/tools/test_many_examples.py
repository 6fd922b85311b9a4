"""The docstring examples of the ensembles and the environments run and show what they say."""

import doctest
import importlib

import pytest

MODULES = ["ensemble", "water", "envs", "envs._plume", "envs.spill_search", "envs.vector", "envs.swarm_search"]


@pytest.mark.parametrize("name", MODULES)
def test_docstring_examples(name, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    module = importlib.import_module(f"marlume_tools.{name}")
    result = doctest.testmod(module, optionflags=doctest.ELLIPSIS)
    assert result.failed == 0
    assert result.attempted > 0
