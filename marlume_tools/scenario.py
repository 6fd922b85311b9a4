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
from dataclasses import dataclass, field
from os import PathLike
from typing import Any

import numpy as np

import marlume
from marlume_tools.aliases import MapSource
from marlume_tools.checks import INT32_MAX, INT32_MIN
from marlume_tools.checks import finite_number, whole_in_range

# The least value of each integer setting that makes a run; the most is INT32_MAX.
_INT_MINIMUM = {"number_of_sources": 0, "max_contamination_value": 1, "source_fuel": 0, "random_seed": INT32_MIN}
_INT_WHY = {"max_contamination_value": " (the density readout divides by it)"}


class ScenarioError(ValueError):
    """A setting that makes no run; the message names it and says why in one line."""


def checked_int(name: str, value: Any, low: int = INT32_MIN, high: int = INT32_MAX, why: str = "") -> int:
    """`value` as an int when it is a whole number in low..high, else a `ScenarioError`.

    Example:
        >>> checked_int("seed", 7)
        7
        >>> checked_int("seed", 2**32)
        Traceback (most recent call last):
        ...
        marlume_tools.scenario.ScenarioError: seed must lie in -2147483648..2147483647 (a 32-bit int), not 4294967296
    """
    return whole_in_range(name, value, low, high, why, ScenarioError)


def checked_float(name: str, value: Any) -> float:
    """`value` as a float when it is a finite real number, else a `ScenarioError`.

    Example:
        >>> checked_float("dt", float("nan"))
        Traceback (most recent call last):
        ...
        marlume_tools.scenario.ScenarioError: dt must be a finite number, not nan
    """
    return finite_number(name, value, ScenarioError)


@dataclass(frozen=True)
class Scenario:
    """Constructor settings of a simulator, with the module's defaults; each
    field's `metadata["help"]` says what it means (the commands' help text).

    Example:
        >>> dataclasses.fields(Scenario)[0].metadata["help"].split(":")[0]
        'Length of one time step, in the time unit of the wind and current speeds; scales their drift, not the random walk.'
    """

    dt: float = field(default=10.0, metadata={
        "help": "Length of one time step, in the time unit of the wind and current speeds; scales their drift, not the random walk."})
    kw: float = field(default=0.5, metadata={
        "help": "Wind coefficient: a particle drifts dt * kw * wind cells per step (wind in cells per time unit)."})
    kc: float = field(default=1.0, metadata={
        "help": "Current coefficient: a particle drifts dt * kc * current cells per step, the current taken at its cell."})
    gamma: float = field(default=1.0, metadata={
        "help": "Random walk: each step adds a uniform offset in [-2 gamma, 2 gamma) cells per axis, whatever dt."})
    flow: float = field(default=50.0, metadata={
        "help": "Emission rate: particles each source emits per step on average while fuel lasts (not scaled by dt)."})
    number_of_sources: int = field(default=3, metadata={
        "help": "Number of point sources; each emits from one water cell."})
    max_contamination_value: int = field(default=5, metadata={
        "help": "Cell cap: most particles one cell holds (extra ones go to a nearby free water cell); a full cell reads 1.0."})
    source_fuel: int = field(default=1000, metadata={
        "help": "Fuel: particles all sources together emit over the simulator's whole life; reset does not refill it."})
    random_seed: int = field(default=-1, metadata={
        "help": "Seed of the simulator's generator; -1 draws one from the system (and says so on the console)."})
    triangular: bool = field(default=False, metadata={
        "help": "Generated currents: the triangular pattern (away from the first source) instead of the wave pattern."})

    def check(self) -> Scenario:
        """This scenario when every setting makes a run, else a `ScenarioError` naming the first that does not.

        Numbers must be finite; integers must fit the module's 32-bit int, with
        at least 0 sources and fuel and a cap of at least 1 (the readout
        divides by it). The module itself takes any value; a command, `run()`,
        `ensemble()` and the environments check first.

        Example:
            >>> Scenario(dt=2.0).check().dt
            2.0
            >>> Scenario(max_contamination_value=0).check()
            Traceback (most recent call last):
            ...
            marlume_tools.scenario.ScenarioError: max_contamination_value must be at least 1 (the density readout divides by it), not 0
        """
        for setting in dataclasses.fields(self):
            value = getattr(self, setting.name)
            if setting.type in ("bool", bool):
                if not isinstance(value, (bool, np.bool_)):
                    raise ScenarioError(f"{setting.name} must be True or False, not {value!r}")
            elif setting.type in ("int", int):
                checked_int(setting.name, value, low=_INT_MINIMUM[setting.name], why=_INT_WHY.get(setting.name, ""))
            else:
                checked_float(setting.name, value)
        return self

    def constructor_kwargs(self) -> dict[str, Any]:
        """The settings as the keyword arguments of `marlume.marlume`."""
        return {f"_{setting.name}": getattr(self, setting.name) for setting in dataclasses.fields(self)}

    def build(self, map_source: MapSource) -> marlume.marlume:
        """A new simulator on a map file path or an int matrix in map orientation."""
        if isinstance(map_source, (str, PathLike)):
            return marlume.marlume(str(map_source), **self.constructor_kwargs())
        return marlume.marlume(np.asarray(map_source, dtype=np.int32), **self.constructor_kwargs())

    def replace(self, **changes: Any) -> Scenario:
        """A copy with some settings changed."""
        return dataclasses.replace(self, **changes)
