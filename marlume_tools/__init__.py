"""Companion tools for the `marlume` simulator: pictures, maps, saved results,
ensembles and reinforcement-learning environments.

The extension module `marlume` stays exactly the simulator; everything users
build around it lives here, in one small module per job.
"""

from marlume_tools.ensemble import EnsembleResult, ensemble
from marlume_tools.spill import SpillRun, run

__all__ = ["run", "SpillRun", "ensemble", "EnsembleResult"]
