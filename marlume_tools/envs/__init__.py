"""Reinforcement-learning environments over the simulator.

Importing this package registers `marlume/SpillSearch-v0` with Gymnasium
(Gymnasium 1.x has no plugin discovery, so an id of the form
"marlume_tools.envs:marlume/SpillSearch-v0" does the import for you).

Example:
    >>> import gymnasium as gym
    >>> env = gym.make("marlume_tools.envs:marlume/SpillSearch-v0")
    >>> envs = gym.make_vec("marlume/SpillSearch-v0", num_envs=4, vectorization_mode="vector_entry_point")
"""

from __future__ import annotations

from typing import Any

from gymnasium.envs.registration import register, registry

from marlume_tools.envs.spill_search import DIFFICULTIES, SpillSearch
from marlume_tools.envs.vector import SpillSearchVectorEnv

ENV_ID = "marlume/SpillSearch-v0"

if ENV_ID not in registry:
    register(
        id=ENV_ID,
        entry_point="marlume_tools.envs.spill_search:SpillSearch",
        vector_entry_point="marlume_tools.envs.vector:SpillSearchVectorEnv",
    )


def __getattr__(name: str) -> Any:
    # PettingZoo is only imported by those who ask for the swarm.
    if name == "SwarmSearch":
        from marlume_tools.envs.swarm_search import SwarmSearch

        return SwarmSearch
    if name == "SwarmSearchVectorEnv":
        from marlume_tools.envs.swarm_vector import SwarmSearchVectorEnv

        return SwarmSearchVectorEnv
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


__all__ = ["DIFFICULTIES", "ENV_ID", "SpillSearch", "SpillSearchVectorEnv", "SwarmSearch", "SwarmSearchVectorEnv"]
