"""Companion tools for the `marlume` simulator: pictures, maps, saved results,
ensembles and reinforcement-learning environments.

The extension module `marlume` stays exactly the simulator; everything users
build around it lives here, in one small module per job.
"""

from pkgutil import extend_path

# The compiled batch layer (`_batch`) is installed with the package; run from a
# source tree, the package also looks in the installed copy for it.
__path__ = extend_path(__path__, __name__)

from marlume_tools.ensemble import ensemble
from marlume_tools.ensemble_reduce import EnsembleResult
from marlume_tools.plan import Outputs, SpillPlan, cell_plan, physical_plan
from marlume_tools.runners import Dask, Threads
from marlume_tools.spill import SpillRun, run

__all__ = ["run", "SpillRun", "ensemble", "EnsembleResult", "SpillPlan", "Outputs", "cell_plan", "physical_plan",
           "Threads", "Dask"]
