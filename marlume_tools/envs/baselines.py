"""Baseline policies to measure a trained one against: random moves, and a
greedy vehicle that heads for the densest cell of its window.

Example:
    >>> import numpy as np
    >>> from marlume_tools.envs import SpillSearch
    >>> env = SpillSearch(window=5)
    >>> obs, _ = env.reset(seed=1)
    >>> greedy_action(obs, 5, np.random.default_rng(0)) in range(5)
    True
"""

from __future__ import annotations

from typing import Any, Callable

import numpy as np


def greedy_action(obs: np.ndarray, window: int, rng: np.random.Generator) -> int:
    """A move towards the densest cell of the window (ties: the first, row by row);
    stay when the vehicle's cell is the densest; a random move when the window is empty.

    Example:
        >>> obs = np.zeros(9 + 2, np.float32); obs[5] = 0.4   # the cell at (x, y + 1)
        >>> greedy_action(obs, 3, np.random.default_rng(0))
        3
    """
    cells = window * window
    densities = obs[:cells]
    if not densities.max() > 0:
        return int(rng.integers(0, 5))
    i, j = divmod(int(np.argmax(densities)), window)
    dx, dy = i - window // 2, j - window // 2
    if dx == 0 and dy == 0:
        return 0
    if abs(dx) >= abs(dy):
        return 1 if dx > 0 else 2
    return 3 if dy > 0 else 4


def goal_rate(env: Any, policy: Callable[[np.ndarray], int], seeds: range) -> tuple[float, float]:
    """The share of episodes (one per seed) that reach the env's goal, and their mean length.

    Example:
        >>> from marlume_tools.envs import SpillSearch
        >>> rate, length = goal_rate(SpillSearch(max_episode_steps=20), lambda obs: 0, range(2))
        >>> rate, length
        (0.0, 20.0)
    """
    reached, steps = 0, 0
    for seed in seeds:
        obs, _ = env.reset(seed=seed)
        while True:
            obs, _, terminated, truncated, _ = env.step(policy(obs))
            steps += 1
            if terminated or truncated:
                reached += int(terminated)
                break
    return reached / len(seeds), steps / len(seeds)


def swarm_goal_rate(env: Any, policy: Callable[[np.ndarray], int], seeds: range) -> tuple[float, float]:
    """For a SwarmSearch: the share of episodes that reach the team's goal, each
    vehicle moved by `policy` on its own observation, and their mean length.

    Example:
        >>> from marlume_tools.envs import SwarmSearch
        >>> swarm_goal_rate(SwarmSearch(max_episode_steps=10), lambda obs: 0, range(2))
        (0.0, 10.0)
    """
    reached, steps = 0, 0
    for seed in seeds:
        observations, _ = env.reset(seed=seed)
        while env.agents:
            observations, _, terminations, _, _ = env.step({agent: policy(observations[agent]) for agent in env.agents})
            steps += 1
        reached += int(any(terminations.values()))
    return reached / len(seeds), steps / len(seeds)
