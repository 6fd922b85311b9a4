"""The settings of one spill scenario: the simulator's constructor arguments,
with their defaults, units and meaning in one place, shared by the commands,
the recorder, the ensembles and the environments.

Example:
    >>> import numpy as np
    >>> from marlume_tools.scenario import Scenario
    >>> sim = Scenario(random_seed=3, source_fuel=500).build(np.ones((40, 30), np.int32))
    >>> sim.reset(); sim.step()
"""

from __future__ import annotations

import dataclasses
from dataclasses import dataclass
from os import PathLike
from typing import Any, Union

import numpy as np
import numpy.typing as npt

import marlume

MapSource = Union[str, "PathLike[str]", npt.ArrayLike]


@dataclass(frozen=True)
class Scenario:
    """Constructor settings of a simulator, with the module's defaults."""

    dt: float = 10.0
    """Length of one time step (time units of the currents and the wind)."""
    kw: float = 0.5
    """Weight of the wind in a particle's drift (cells per time unit per unit of wind)."""
    kc: float = 1.0
    """Weight of the current in a particle's drift (cells per time unit per unit of current)."""
    gamma: float = 1.0
    """Scale of the random walk: each step adds up to 2 * gamma cells per axis; it does not scale with dt."""
    flow: float = 50.0
    """Emission rate of each source (particles per time unit while fuel lasts)."""
    number_of_sources: int = 3
    """Number of point sources."""
    max_contamination_value: int = 5
    """Most particles one cell holds; also the divisor of the normalised density."""
    source_fuel: int = 1000
    """Particles all sources together may emit over the simulator's whole life (reset does not refill it)."""
    random_seed: int = -1
    """Seed of the simulator's generator; -1 draws one from the system."""
    triangular: bool = False
    """Generate the triangular current pattern instead of the wave pattern."""

    def constructor_kwargs(self) -> dict[str, Any]:
        """The settings as the keyword arguments of `marlume.marlume`."""
        return {f"_{field.name}": getattr(self, field.name) for field in dataclasses.fields(self)}

    def build(self, map_source: MapSource) -> marlume.marlume:
        """A new simulator on a map file path or an int matrix in map orientation."""
        if isinstance(map_source, (str, PathLike)):
            return marlume.marlume(str(map_source), **self.constructor_kwargs())
        return marlume.marlume(np.asarray(map_source, dtype=np.int32), **self.constructor_kwargs())

    def replace(self, **changes: Any) -> Scenario:
        """A copy with some settings changed."""
        return dataclasses.replace(self, **changes)
