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
    """Length of one time step, in the time unit of the wind and current speeds; scales their drift, not the random walk."""
    kw: float = 0.5
    """Wind coefficient: a particle drifts dt * kw * wind cells per step (wind in cells per time unit)."""
    kc: float = 1.0
    """Current coefficient: a particle drifts dt * kc * current cells per step, the current taken at its cell."""
    gamma: float = 1.0
    """Random walk: each step adds a uniform offset in [-2 gamma, 2 gamma) cells per axis, whatever dt."""
    flow: float = 50.0
    """Emission rate: particles each source emits per step on average while fuel lasts (not scaled by dt)."""
    number_of_sources: int = 3
    """Number of point sources; each emits from one water cell."""
    max_contamination_value: int = 5
    """Cell cap: most particles one cell holds (extra ones go to a nearby free water cell); a full cell reads 1.0."""
    source_fuel: int = 1000
    """Fuel: particles all sources together emit over the simulator's whole life; reset does not refill it."""
    random_seed: int = -1
    """Seed of the simulator's generator; -1 draws one from the system (and says so on the console)."""
    triangular: bool = False
    """Generated currents: the triangular pattern (away from the first source) instead of the wave pattern."""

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
