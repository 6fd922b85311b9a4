"""K swarms stepped together: a vector env for multi-agent trainers.

Arrays instead of dicts: observations (K, vehicles, size), rewards (K,
vehicles), one terminated and one truncated flag per swarm (its vehicles end
together), and in the infos the action masks (K, vehicles, actions), the
`found` and `step` per swarm; `state()` gives the global states (K, state size). Each swarm's
step is one call of the batch layer (`SwarmSearch`). Seeding and autoreset
are Gymnasium's NEXT_STEP rules: swarm i gets seed + i, and the step after a
swarm's episode ends resets it (its rewards 0, both flags false).

Example:
    >>> from marlume_tools.envs.swarm_vector import SwarmSearchVectorEnv
    >>> swarms = SwarmSearchVectorEnv(num_envs=2, vehicles=3, window=5)
    >>> obs, infos = swarms.reset(seed=0)
    >>> obs.shape, infos["action_mask"].shape
    ((2, 3, 52), (2, 3, 5))
    >>> obs, rewards, terminated, truncated, infos = swarms.step(np.zeros((2, 3), np.int64))
    >>> rewards.shape, terminated.shape
    ((2, 3), (2,))
"""

from __future__ import annotations

from typing import Any, Sequence

import numpy as np
from gymnasium import spaces

from marlume_tools import _batch
from marlume_tools.checks import is_int, is_whole
from marlume_tools.machine import usable_cores
from marlume_tools.envs.swarm_search import SwarmSearch


class SwarmSearchVectorEnv:
    """`num_envs` SwarmSearch swarms; every other keyword goes to SwarmSearch.

    Example:
        >>> SwarmSearchVectorEnv(num_envs=3, vehicles=2).single_action_space
        Discrete(5)
    """

    def __init__(self, num_envs: int = 1, max_workers: int | None = None, **swarm_kwargs: Any) -> None:
        if not is_int(num_envs) or num_envs < 1:
            raise ValueError(f"num_envs must be a positive integer, not {num_envs!r}")
        self.num_envs = num_envs
        self.envs = [SwarmSearch(**swarm_kwargs) for _ in range(num_envs)]
        first = self.envs[0]
        self.agents = list(first.possible_agents)
        self.vehicles = len(self.agents)
        self.single_observation_space = first.observation_space(self.agents[0])
        self.single_action_space = first.action_space(self.agents[0])
        self.state_space = first.state_space
        shape = (num_envs, self.vehicles)
        self.action_space = spaces.MultiDiscrete(np.full(shape, int(self.single_action_space.n)))  # type: ignore[attr-defined]
        box = self.single_observation_space
        assert isinstance(box, spaces.Box)
        self.observation_space = spaces.Box(np.broadcast_to(box.low, shape + box.shape),
                                            np.broadcast_to(box.high, shape + box.shape), dtype=np.float32)
        self._autoreset = np.zeros(num_envs, np.bool_)
        # Without a global view every swarm steps in one call of the batch layer, on its thread pool.
        self._batched = first._in_one_call
        self._pool = _batch.Pool(max(1, min(num_envs, max_workers or usable_cores())))
        self._threads = self._pool.threads
        self._positions = np.zeros((num_envs, self.vehicles, 2))
        self._extents = np.array([env.plume._extent for env in self.envs], np.float32)
        self._observations = np.zeros(shape + box.shape, np.float32)
        self._masks = np.zeros(shape + (int(self.single_action_space.n),), np.int8)  # type: ignore[attr-defined]

    def reset(self, *, seed: int | Sequence[int | None] | None = None,
              options: dict[str, Any] | None = None) -> tuple[np.ndarray, dict[str, Any]]:
        """Resets every swarm (swarm i with seed + i, or the i-th of a list of seeds)."""
        if seed is None:
            seeds: list[int | None] = [None] * self.num_envs
        elif is_whole(seed):
            seeds = [int(seed) + i for i in range(self.num_envs)]
        else:
            seeds = list(seed)  # type: ignore[arg-type]
            if len(seeds) != self.num_envs:
                raise ValueError(f"expected {self.num_envs} seeds, got {len(seeds)}")
        for i, env in enumerate(self.envs):
            self._take_reset(i, *env.reset(seed=seeds[i], options=options))
        self._autoreset[:] = False
        return self._observations.copy(), self._infos()

    def step(self, actions: Any) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, dict[str, Any]]:
        """Every swarm's vehicles move by their row of `actions` (shape (num_envs, vehicles))."""
        chosen = np.asarray(actions)
        if chosen.shape != (self.num_envs, self.vehicles) or chosen.dtype.kind not in "iu":
            raise ValueError(f"actions must be integers of shape ({self.num_envs}, {self.vehicles}), "
                             f"not {getattr(chosen, 'dtype', type(actions))} of shape {chosen.shape}")
        rows = chosen.tolist()
        for row in rows:  # every action checked before any swarm moves
            bad = [a for a in row if not 0 <= a < int(self.single_action_space.n)]  # type: ignore[attr-defined]
            if bad:
                raise ValueError(f"actions {bad} are not in the action space {self.single_action_space}")
        rewards = np.zeros((self.num_envs, self.vehicles))
        terminated = np.zeros(self.num_envs, np.bool_)
        truncated = np.zeros(self.num_envs, np.bool_)
        if self._batched:
            self._step_batched(chosen.astype(np.int64), rewards, terminated, truncated)
            self._autoreset = terminated | truncated
            return self._observations.copy(), rewards, terminated, truncated, self._infos()
        for i, env in enumerate(self.envs):
            if self._autoreset[i]:
                self._take_reset(i, *env.reset())
                continue
            observations, found, terms, truncs, infos = env.step(dict(zip(self.agents, rows[i])))
            for v, agent in enumerate(self.agents):
                self._observations[i, v] = observations[agent]
                self._masks[i, v] = infos[agent]["action_mask"]
                rewards[i, v] = found[agent]
            terminated[i] = terms[self.agents[0]]
            truncated[i] = truncs[self.agents[0]]
        self._autoreset = terminated | truncated
        return self._observations.copy(), rewards, terminated, truncated, self._infos()

    def _step_batched(self, codes: np.ndarray, rewards: np.ndarray, terminated: np.ndarray,
                      truncated: np.ndarray) -> None:
        """Every swarm not resetting steps in one call of the batch layer; the resetting ones reset."""
        which = np.flatnonzero(~self._autoreset)
        first = self.envs[0]
        plume = first.plume
        count = len(self.agents)
        rows = np.empty((self.num_envs, count, first._full_size), np.float32)
        found = np.zeros((self.num_envs, count))
        masks = np.empty((self.num_envs, count, first._actions), np.int8)
        particles = np.zeros(self.num_envs, np.int64)
        _batch.step_swarms(self._pool, [env.plume.sim for env in self.envs], [env.plume.console for env in self.envs],
                           which, np.ascontiguousarray(codes), self._positions, plume.window, float(plume.density_high),
                           first._position_mode, self._extents, first.observe_teammates, rows, found, masks, particles)
        for i in which.tolist():
            env = self.envs[i]
            env.positions = self._positions[i].copy()
            env.plume.stepped_once(int(particles[i]))
            rewards[i], over, cut = env.conclude_step(codes[i], found[i])
            terminated[i], truncated[i] = over, cut
            if over or cut:
                env.agents = []
            self._observations[i] = rows[i]
            self._masks[i] = masks[i]
        for i in np.flatnonzero(self._autoreset).tolist():
            self._take_reset(i, *self.envs[i].reset())

    def state(self) -> np.ndarray:
        """Every swarm's global state (`state_space`), one row each (worked out when asked: it reads the whole map)."""
        return np.stack([env.state() for env in self.envs])

    def close(self) -> None:
        for env in self.envs:
            env.close()

    def __getstate__(self) -> dict[str, Any]:
        state = dict(self.__dict__)
        state.pop("_pool")  # rebuilt; each swarm replays its episode (see SwarmSearch)
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.__dict__.update(state)
        self._pool = _batch.Pool(self._threads)

    def _take_reset(self, i: int, observations: dict[str, np.ndarray], infos: dict[str, dict[str, Any]]) -> None:
        self._positions[i] = self.envs[i].positions
        self._extents[i] = self.envs[i].plume._extent
        for v, agent in enumerate(self.agents):
            self._observations[i, v] = observations[agent]
            self._masks[i, v] = infos[agent]["action_mask"]

    def _infos(self) -> dict[str, Any]:
        return {"action_mask": self._masks.copy(), "found": np.array([env.found for env in self.envs]),
                "step": np.array([env.steps for env in self.envs], np.int64)}
