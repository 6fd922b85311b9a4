"""Companion tools for the `marlume` simulator: pictures, maps, saved results,
ensembles and reinforcement-learning environments.

The extension module `marlume` stays exactly the simulator; everything users
build around it lives here, in one small module per job.

The names below are imported on first use, so that `import marlume_tools`
(and the `marlume` command's start) loads none of the modules a task does
not need.
"""

from __future__ import annotations

import importlib
import sys
import types
from pkgutil import extend_path
from typing import TYPE_CHECKING, Any

# The compiled batch layer (`_batch`) is installed with the package; run from a
# source tree, the package also looks in the installed copy for it.
__path__ = extend_path(__path__, __name__)

if TYPE_CHECKING:
    from marlume_tools.ensemble import ensemble
    from marlume_tools.ensemble_reduce import EnsembleResult
    from marlume_tools.plan import Outputs, SpillPlan, cell_plan, physical_plan
    from marlume_tools.runners import Dask, Threads
    from marlume_tools.spill import SpillRun, run

_HOMES = {"run": "spill", "SpillRun": "spill", "ensemble": "ensemble", "EnsembleResult": "ensemble_reduce",
          "SpillPlan": "plan", "Outputs": "plan", "cell_plan": "plan", "physical_plan": "plan",
          "Threads": "runners", "Dask": "runners"}

__all__ = ["run", "SpillRun", "ensemble", "EnsembleResult", "SpillPlan", "Outputs", "cell_plan", "physical_plan",
           "Threads", "Dask"]


def __getattr__(name: str) -> Any:
    home = _HOMES.get(name)
    if home is None:
        raise AttributeError(f"module 'marlume_tools' has no attribute {name!r}")
    value = getattr(importlib.import_module(f"marlume_tools.{home}"), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(__all__))


class _Package(types.ModuleType):
    """The package, whose `ensemble` stays the function when the module of that name is imported
    (the import system sets the package's attribute to a submodule once it has loaded it)."""

    def __setattr__(self, name: str, value: Any) -> None:
        if name == "ensemble" and isinstance(value, types.ModuleType):
            value = value.ensemble
        super().__setattr__(name, value)


sys.modules[__name__].__class__ = _Package
