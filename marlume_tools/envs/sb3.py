"""SpillSearch for stable-baselines3: an sb3 `VecEnv` over the batch layer.

`make_vec_env` gives what sb3's own `make_vec_env` gives for a Gymnasium id
(episodes reset on the step that ends them, the last observation in
`info["terminal_observation"]`, `info["TimeLimit.truncated"]` for an episode
cut by the step limit, `info["episode"]` with its return, length and time as
sb3's `Monitor` writes it), but K envs step in one call of the batch layer.
It needs the `train` extra (`pip install ".[train]"`).

Example:
    >>> from stable_baselines3 import PPO
    >>> from marlume_tools.envs.sb3 import make_vec_env
    >>> envs = make_vec_env("marlume/SpillSearch-v0", n_envs=4, seed=0)
    >>> model = PPO("MlpPolicy", envs, n_steps=32, batch_size=64, n_epochs=1)
    >>> _ = model.learn(128)
"""

from __future__ import annotations

import time
from typing import Any, Iterable, Sequence

import numpy as np
from gymnasium.vector import AutoresetMode
from stable_baselines3.common.vec_env import VecEnv

from marlume_tools.envs.vector import SpillSearchVectorEnv

ENV_IDS = ("marlume/SpillSearch-v0", "marlume_tools.envs:marlume/SpillSearch-v0")


class SpillSearchVecEnv(VecEnv):
    """sb3's view of a `SpillSearchVectorEnv` in SAME_STEP autoreset mode.

    Example:
        >>> envs = SpillSearchVecEnv(SpillSearchVectorEnv(num_envs=2, autoreset_mode="SameStep", window=5))
        >>> envs.reset().shape
        (2, 27)
    """

    def __init__(self, vector: SpillSearchVectorEnv) -> None:
        if vector.autoreset_mode != AutoresetMode.SAME_STEP:
            raise ValueError("sb3 needs a vector env that resets on the step that ends an episode "
                             "(autoreset_mode=AutoresetMode.SAME_STEP)")
        self.vector = vector
        super().__init__(vector.num_envs, vector.single_observation_space, vector.single_action_space)
        self._actions: np.ndarray | None = None
        self._returns = np.zeros(vector.num_envs)
        self._lengths = np.zeros(vector.num_envs, np.int64)
        self._started = time.time()

    def reset(self) -> np.ndarray:
        seeds = list(self._seeds)
        options = [dict(option) for option in self._options]
        if all(option == options[0] for option in options):
            seed = None if all(s is None for s in seeds) else seeds
            obs, infos = self.vector.reset(seed=seed, options=options[0] or None)
        else:  # different options per env: one reset each
            for i in range(self.num_envs):
                mask = np.arange(self.num_envs) == i
                obs, infos = self.vector.reset(seed=seeds, options=dict(options[i], reset_mask=mask))
        self.reset_infos = [_env_info(infos, i) for i in range(self.num_envs)]
        self._reset_seeds()
        self._reset_options()
        self._returns[:] = 0
        self._lengths[:] = 0
        return obs

    def step_async(self, actions: np.ndarray) -> None:
        self._actions = actions

    def step_wait(self) -> tuple[np.ndarray, np.ndarray, np.ndarray, list[dict[str, Any]]]:
        if self._actions is None:
            raise RuntimeError("step_wait without step_async")
        actions, self._actions = self._actions, None
        obs, rewards, terminated, truncated, infos = self.vector.step(actions)
        self._returns += rewards
        self._lengths += 1
        dones = terminated | truncated
        finals = infos.get("final_info", {})
        out = []
        for i in range(self.num_envs):
            if dones[i]:
                info = _env_info(finals, i)
                info["terminal_observation"] = infos["final_obs"][i]
                info["episode"] = {"r": float(self._returns[i]), "l": int(self._lengths[i]),
                                   "t": round(time.time() - self._started, 6)}
                self.reset_infos[i] = _env_info(infos, i)
                self._returns[i], self._lengths[i] = 0.0, 0
            else:
                info = _env_info(infos, i)
            info["TimeLimit.truncated"] = bool(truncated[i] and not terminated[i])
            out.append(info)
        return obs, rewards.astype(np.float32), dones, out

    def close(self) -> None:
        self.vector.close()

    def get_attr(self, attr_name: str, indices: Any = None) -> list[Any]:
        return [self.vector.get_attr(attr_name)[i] for i in self._indices(indices)]

    def set_attr(self, attr_name: str, value: Any, indices: Any = None) -> None:
        chosen = self._indices(indices)
        values = list(self.vector.get_attr(attr_name))
        for i in chosen:
            values[i] = value
        self.vector.set_attr(attr_name, values)

    def env_method(self, method_name: str, *method_args: Any, indices: Any = None, **method_kwargs: Any) -> list[Any]:
        self.vector.get_attr(method_name)  # brings the envs up to date
        return [getattr(self.vector.envs[i], method_name)(*method_args, **method_kwargs) for i in self._indices(indices)]

    def env_is_wrapped(self, wrapper_class: type, indices: Any = None) -> list[bool]:
        return [False for _ in self._indices(indices)]

    def get_images(self) -> Sequence[np.ndarray | None]:
        return list(self.vector.call("render"))

    def _indices(self, indices: None | int | Iterable[int]) -> list[int]:
        if indices is None:
            return list(range(self.num_envs))
        if isinstance(indices, (int, np.integer)):
            return [int(indices)]
        return [int(i) for i in indices]


def _env_info(infos: dict[str, Any], i: int) -> dict[str, Any]:
    """Env i's own info out of a batched info dict (keys whose mask holds i)."""
    out: dict[str, Any] = {}
    for key, value in infos.items():
        if key.startswith("_") or key in ("final_obs", "final_info") or not infos.get(f"_{key}", np.ones(i + 1, bool))[i]:
            continue
        if isinstance(value, dict):
            out[key] = _env_info(value, i)
        else:
            item = value[i]
            out[key] = item.item() if isinstance(item, np.generic) else item
    return out


def make_vec_env(env_id: str = ENV_IDS[0], n_envs: int = 1, seed: int | None = None, max_workers: int | None = None,
                 env_kwargs: dict[str, Any] | None = None) -> SpillSearchVecEnv:
    """`n_envs` SpillSearch envs as an sb3 `VecEnv` (env i seeded with seed + i at the first reset);
    `env_kwargs` are SpillSearch's settings.

    Example:
        >>> envs = make_vec_env(n_envs=2, seed=3, env_kwargs={"window": 5})
        >>> envs.reset().shape
        (2, 27)
    """
    if env_id not in ENV_IDS:
        raise ValueError(f"make_vec_env builds {ENV_IDS[0]!r}, not {env_id!r}")
    vector = SpillSearchVectorEnv(num_envs=n_envs, max_workers=max_workers, autoreset_mode=AutoresetMode.SAME_STEP,
                                  **(env_kwargs or {}))
    envs = SpillSearchVecEnv(vector)
    if seed is not None:
        envs.seed(seed)
    return envs
