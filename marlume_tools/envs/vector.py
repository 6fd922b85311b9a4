"""K SpillSearch environments stepped together by the batch layer.

One call of `marlume_tools._batch` steps every env's simulator on a C++
thread pool (the interpreter lock let go once per batch step) and writes
each env's observation (its window of the smoothed density, worked out for
the window's cells only) and reward into preallocated arrays; the vehicles'
moves, the flags and the infos are whole-array numpy calls. Seeding and
autoreset follow `gymnasium.vector.SyncVectorEnv` exactly (env i gets
seed + i; NEXT_STEP autoreset: the step after an episode ends resets that
env and returns its first observation with reward 0), so both give the same
observations, rewards, flags and infos step for step.

Example:
    >>> import gymnasium as gym
    >>> import marlume_tools.envs
    >>> envs = gym.make_vec("marlume/SpillSearch-v0", num_envs=4, vectorization_mode="vector_entry_point")
    >>> obs, infos = envs.reset(seed=42)
    >>> obs, rewards, terminations, truncations, infos = envs.step(envs.action_space.sample())
    >>> envs.close()
"""

from __future__ import annotations

from typing import Any, Sequence

import numpy as np
from gymnasium import logger as gym_logger
from gymnasium.spaces import Box
from gymnasium.vector import AutoresetMode, VectorEnv
from gymnasium.vector.utils import batch_space, iterate

from marlume_tools import _batch
from marlume_tools.checks import is_int, is_whole
from marlume_tools.envs._actions import checked_batch
from marlume_tools.envs._plume import LINE_NAMES, MOVES, HumanView, check_episode_settings, line_counts, tiled
from marlume_tools.envs.spill_search import MOVES_AND_SEARCH, SEARCH, SpillSearch
from marlume_tools.machine import usable_cores


class SpillSearchVectorEnv(VectorEnv[np.ndarray, Any, np.ndarray]):
    """`num_envs` SpillSearch environments on `max_workers` threads (default:
    one per env, at most the usable cores); every other keyword goes to SpillSearch.

    Example:
        >>> envs = SpillSearchVectorEnv(num_envs=2, window=5)
        >>> envs.reset(seed=1)[0].shape
        (2, 27)
    """

    def __init__(self, num_envs: int = 1, max_workers: int | None = None,
                 autoreset_mode: AutoresetMode | str = AutoresetMode.NEXT_STEP, batch_size: int | None = None,
                 **env_kwargs: Any) -> None:
        if not is_int(num_envs) or num_envs < 1:
            raise ValueError(f"num_envs must be a positive integer, not {num_envs!r}")
        if max_workers is not None and (not is_int(max_workers) or max_workers < 1):
            raise ValueError(f"max_workers must be a positive integer or None, not {max_workers!r}")
        self.autoreset_mode = _checked_autoreset_mode(autoreset_mode)
        if batch_size is not None and (not is_int(batch_size) or not 1 <= batch_size <= num_envs):
            raise ValueError(f"batch_size must be an integer 1..num_envs ({num_envs}), not {batch_size!r}")
        self.batch_size = num_envs if batch_size is None else int(batch_size)
        self._queue: list[tuple[int, tuple[np.ndarray, float, bool, bool, float, int, int]]] = []  # for recv
        self.envs = [SpillSearch(**env_kwargs) for _ in range(num_envs)]
        self.num_envs = num_envs
        self.metadata = dict(SpillSearch.metadata, autoreset_mode=self.autoreset_mode)
        first = self.envs[0]
        self.render_mode = first.render_mode
        self.single_observation_space = first.observation_space
        self.single_action_space = first.action_space
        self.observation_space = batch_space(self.single_observation_space, num_envs)
        self.action_space = batch_space(self.single_action_space, num_envs)
        self._threads = max(1, min(num_envs, max_workers or usable_cores()))
        self._pool = _batch.Pool(self._threads)
        self._autoreset = np.zeros(num_envs, dtype=np.bool_)
        plume = first.plume
        self._window, self._high = plume.window, float(plume.density_high)
        self._positions = np.zeros((num_envs, 2))
        self._found = np.zeros(num_envs)
        self._steps = np.zeros(num_envs, np.int64)
        self._rewards = np.zeros(num_envs)
        self._particles = np.zeros(num_envs, np.int64)
        self._observations: np.ndarray = np.zeros(self.observation_space.shape or (), dtype=np.float32)
        # The batch layer writes each env's window, x and y; other layouts are finished from these rows.
        self._raw = self._observations if plume.is_raw_layout() else np.zeros((num_envs, plume.cells + 2), np.float32)
        self._terminated = np.zeros(num_envs, np.bool_)
        self._truncated = np.zeros(num_envs, np.bool_)
        self._lines = np.zeros((num_envs, len(LINE_NAMES)), np.int64)
        self._consoles = [env.plume.console for env in self.envs]
        self._stale = False  # the envs' own state lags behind the batch's
        self._searched = np.zeros(num_envs, np.bool_)  # which of the last actions were SEARCH
        self._view = HumanView(f"SpillSearch x {num_envs}", SpillSearch.metadata["render_fps"])

    def __getstate__(self) -> dict[str, Any]:
        # The thread pool and the consoles are rebuilt; each env replays its episode (see SpillSearch).
        self._sync_envs()
        state = dict(self.__dict__)
        for name in ("_pool", "_consoles"):
            state.pop(name)
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.__dict__.update(state)
        self._pool = _batch.Pool(self._threads)
        self._consoles = [env.plume.console for env in self.envs]

    def reset(
        self, *, seed: int | Sequence[int | None] | None = None, options: dict[str, Any] | None = None
    ) -> tuple[np.ndarray, dict[str, Any]]:
        seeds = _seeds_for(seed, self.num_envs)
        options = dict(options) if options is not None else None
        mask = np.ones(self.num_envs, dtype=np.bool_)
        if options is not None and "reset_mask" in options:
            mask = _checked_mask(options.pop("reset_mask"), self.num_envs)
        chosen = [i for i in range(self.num_envs) if mask[i]]
        infos: dict[str, Any] = {}
        self._sync_envs()
        for i in chosen:
            obs, info = self.envs[i].reset(seed=seeds[i], options=options)
            self._take_reset(i, obs)
            self._lines[i] = self._consoles[i].counts
            infos = self._add_info(infos, info, i)
        self._autoreset[mask] = False
        self._queue = [(i, result) for i, result in self._queue if not mask[i]]  # results of old episodes
        return self._observations.copy(), infos

    def _take_reset(self, i: int, obs: np.ndarray) -> None:
        env = self.envs[i]
        self._observations[i] = obs
        self._positions[i] = env.position
        self._found[i] = 0.0
        self._steps[i] = 0

    def step(self, actions: Any) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, dict[str, Any]]:
        deltas = self._deltas(actions, self.num_envs)
        self._mark_search(np.arange(self.num_envs))
        infos = self._advance(np.ones(self.num_envs, np.bool_), deltas)
        return (self._observations.copy(), self._rewards.copy(), self._terminated.copy(), self._truncated.copy(),
                infos)

    def _advance(self, chosen: np.ndarray, deltas: np.ndarray) -> dict[str, Any]:
        """Steps the `chosen` envs (a mask; env i moves by deltas[i]) in one call of the
        batch layer, with their autoresets; the others keep their episodes. The
        batched infos (of every env)."""
        which = np.flatnonzero(chosen & ~self._autoreset)
        sims = [env.plume.sim for env in self.envs]
        if any(sim is None for sim in sims):
            raise RuntimeError("call reset before step")
        first = self.envs[0]
        found_before = self._found.copy() if first.detection_probability is not None else None
        if first.plume.stretch_at:  # forcing that changes: each env takes its stretch before the batch steps it
            for i in which.tolist():
                plume = self.envs[i].plume
                plume.sim_steps = int(self._steps[i])
                plume.take_stretch()
        goal = float("nan") if first.goal is None else float(first.goal)
        _batch.step_envs(self._pool, sims, self._consoles, which, deltas, self._positions, self._found, self._steps,
                         goal, first.max_episode_steps, self._window, self._high, self._raw, self._rewards,
                         self._particles, self._terminated, self._truncated, self._lines)
        self._stale = True
        if found_before is not None:
            self._detect(which, found_before, first.goal, first.max_episode_steps)
        if self._raw is not self._observations:
            self._finish_rows(which)
        resetting = np.flatnonzero(chosen & self._autoreset).tolist()
        if resetting:
            self._sync_envs()
        for i in resetting:
            obs, _ = self.envs[i].reset()
            self._take_reset(i, obs)
            self._particles[i] = self.envs[i].plume.particles()
            self._lines[i] = self._consoles[i].counts
        if self.autoreset_mode == AutoresetMode.SAME_STEP:
            return self._reset_ended()
        self._autoreset[chosen] = (self._terminated | self._truncated)[chosen]
        return self._infos()

    # ---- envpool-style asynchronous steps: send and recv ----------------------------------------

    def async_reset(self, seed: int | Sequence[int | None] | None = None) -> None:
        """Resets every env (as `reset`) and queues their first observations for `recv`, env 0 first."""
        obs, _ = self.reset(seed=seed)
        self._queue = [(i, self._result_of(i)) for i in range(self.num_envs)]

    def send(self, actions: Any, env_ids: Any = None) -> None:
        """Steps the envs `env_ids` (default: every env) by `actions` (one each, in that
        order), with their autoresets, and queues their results for `recv`. An env
        whose result has not been taken by `recv` yet cannot be sent again."""
        ids = np.arange(self.num_envs) if env_ids is None else np.asarray(env_ids)
        if ids.ndim != 1 or ids.dtype.kind not in "iu" or len(np.unique(ids)) != len(ids) or \
                (ids.size and (ids.min() < 0 or ids.max() >= self.num_envs)):
            raise ValueError(f"env_ids must be distinct env indices 0..{self.num_envs - 1}, not {env_ids!r}")
        waiting = sorted(set(ids.tolist()) & {i for i, _ in self._queue})
        if waiting:
            raise ValueError(f"envs {waiting} have results that recv has not given yet")
        moves = self._deltas(actions, len(ids))
        self._mark_search(ids)
        deltas = np.zeros((self.num_envs, 2))
        deltas[ids] = moves
        chosen = np.zeros(self.num_envs, np.bool_)
        chosen[ids] = True
        self._advance(chosen, deltas)
        self._queue.extend((int(i), self._result_of(int(i))) for i in ids)

    def recv(self) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, dict[str, Any]]:
        """The next `batch_size` results in the order they were sent: observations,
        rewards, terminated, truncated and infos of those envs only, with
        `info["env_id"]` (which env each row is) and `info["elapsed_step"]`."""
        if len(self._queue) < self.batch_size:
            raise RuntimeError(f"recv needs {self.batch_size} results and {len(self._queue)} are waiting: send first")
        taken, self._queue = self._queue[: self.batch_size], self._queue[self.batch_size :]
        ids = np.array([i for i, _ in taken], np.int64)
        results = [result for _, result in taken]
        steps = np.array([r[5] for r in results], np.int64)
        infos = {"env_id": ids, "elapsed_step": steps, "found": np.array([r[4] for r in results]),
                 "particles": np.array([r[6] for r in results], np.int64), "step": steps.copy()}
        return (np.stack([r[0] for r in results]), np.array([r[1] for r in results]),
                np.array([r[2] for r in results], np.bool_), np.array([r[3] for r in results], np.bool_), infos)

    def _result_of(self, i: int) -> tuple[np.ndarray, float, bool, bool, float, int, int]:
        return (self._observations[i].copy(), float(self._rewards[i]), bool(self._terminated[i]),
                bool(self._truncated[i]), float(self._found[i]), int(self._steps[i]), int(self._particles[i]))

    def _mark_search(self, ids: np.ndarray) -> None:
        """Tells the envs `ids` whether their vehicle searches this step (from the last `_deltas`)."""
        if self.envs[0].detection_probability is None:
            return
        for k, i in enumerate(ids.tolist()):
            self.envs[i].searched = bool(self._searched[k])

    def _detect(self, which: np.ndarray, found_before: np.ndarray, goal: float | None, max_steps: int) -> None:
        """SEARCH with a detection probability: a find counts only when the env's vehicle
        searched and its draw (from the env's generator, one a step) came under the
        probability; otherwise its reward is 0 and its episode's finds stay as they were."""
        for i in which.tolist():
            env = self.envs[i]
            if env.counts_find(env.np_random.random()):
                continue
            self._rewards[i] = 0.0
            self._found[i] = found_before[i]
            self._terminated[i] = goal is not None and self._found[i] >= goal
            self._truncated[i] = not self._terminated[i] and self._steps[i] >= max_steps

    def _finish_rows(self, which: np.ndarray) -> None:
        """The stepped envs' observations from the batch layer's rows, as SpillSearch finishes them."""
        plume = self.envs[0].plume
        if plume.global_view is None and len(plume.maps) == 1:
            rows = self._observations[which]
            plume.finish_rows(self._raw[which], rows)
            self._observations[which] = rows
            return
        for i in which.tolist():
            env_plume = self.envs[i].plume
            env_plume.stepped_elsewhere(int(self._steps[i]))
            env_plume.finish_rows(self._raw[i : i + 1], self._observations[i : i + 1])

    def _reset_ended(self) -> dict[str, Any]:
        """SAME_STEP autoreset: an env whose episode ended now is reset at once; its
        last observation and info go to `final_obs` and `final_info`, as SyncVectorEnv gives them."""
        ended = np.flatnonzero(self._terminated | self._truncated).tolist()
        if not ended:
            return self._infos()
        self._sync_envs()
        finals: dict[str, Any] = {}
        for i in ended:
            final = {"final_obs": self._observations[i].copy(), "final_info": self._info_of(i)}
            finals = self._add_info(finals, final, i)
            obs, _ = self.envs[i].reset()
            self._take_reset(i, obs)
            self._particles[i] = self.envs[i].plume.particles()
            self._lines[i] = self._consoles[i].counts
        infos = self._infos()
        infos.update(finals)
        return infos

    def _info_of(self, i: int) -> dict[str, Any]:
        """Env i's own info, as SpillSearch gives it, from the batch's arrays."""
        return {"found": float(self._found[i]), "particles": int(self._particles[i]), "step": int(self._steps[i]),
                "console_lines": line_counts(self._lines[i])}

    def _sync_envs(self) -> None:
        """Gives the envs their vehicles' state after batch steps (for render, call and the attributes)."""
        if not self._stale:
            return
        for i, env in enumerate(self.envs):
            env.position = self._positions[i].copy()
            env.found = float(self._found[i])
            env.steps = int(self._steps[i])
            env.reward = float(self._rewards[i])
            env.plume.stepped_elsewhere(env.steps)
        self._stale = False

    def _deltas(self, actions: Any, count: int) -> np.ndarray:
        """Each env's move (`count` of them), as SpillSearch makes it from its action; every
        action is checked before any env moves, so a bad one leaves the batch as it was."""
        first, space = self.envs[0], self.single_action_space
        chosen = None if isinstance(actions, (str, bytes)) else np.asarray(actions)
        if chosen is not None and chosen.dtype.kind in "biuf":
            # Whole-array checks for the common batches; anything else goes action by action below.
            if first.continuous and isinstance(space, Box) and chosen.shape == (count, 2):
                with np.errstate(over="ignore", invalid="ignore"):
                    moves = chosen.astype(space.dtype)
                if (moves >= space.low).all() and (moves <= space.high).all():
                    return moves.astype(np.float64) * first.speed
            elif not first.continuous and chosen.dtype.kind in "iu" and chosen.shape == (count,):
                if ((chosen >= 0) & (chosen < int(space.n))).all():  # type: ignore[attr-defined]
                    self._searched = chosen == SEARCH
                    return MOVES_AND_SEARCH[chosen.astype(np.intp)]
        batch = self.action_space if count == self.num_envs else batch_space(space, count)
        per_env = list(iterate(batch, actions))
        if len(per_env) != count:
            raise ValueError(f"expected {count} actions, got {len(per_env)}")
        checked = checked_batch(space, per_env)
        if first.continuous:
            return np.array([np.asarray(a, dtype=np.float64).reshape(2) for a in checked]) * first.speed
        codes = np.array([int(a) for a in checked], dtype=np.intp)
        self._searched = codes == SEARCH
        return MOVES_AND_SEARCH[codes]

    def _infos(self) -> dict[str, Any]:
        """The envs' infos as gymnasium batches them (`_add_info`), a key at a time."""
        every = np.ones(self.num_envs, dtype=np.bool_)
        counts = self._lines.T.astype(int)
        lines: dict[str, Any] = {}
        for k, kind in enumerate(LINE_NAMES):
            lines[kind] = counts[k]
            lines[f"_{kind}"] = every.copy()
        return {"found": self._found.copy(), "_found": every.copy(), "particles": self._particles.astype(int),
                "_particles": every.copy(), "step": self._steps.astype(int), "_step": every.copy(),
                "console_lines": lines, "_console_lines": every.copy()}

    def render(self) -> np.ndarray | None:  # type: ignore[override]  # one tiled picture, not a tuple
        """One picture of every env's frame, tiled row by row (`call("render")` gives them one by one)."""
        self._sync_envs()
        if self.render_mode is None:
            gym_logger.warn("render() without a render_mode: pass render_mode='rgb_array' or 'human'")
            return None
        picture = tiled([env.frame("rgb_array") for env in self.envs])  # type: ignore[misc]
        if self.render_mode == "human":
            self._view.show(picture)
            return None
        return picture

    def call(self, name: str, *args: Any, **kwargs: Any) -> tuple[Any, ...]:
        self._sync_envs()
        results = []
        for env in self.envs:
            attribute = getattr(env, name)
            results.append(attribute(*args, **kwargs) if callable(attribute) else attribute)
        return tuple(results)

    def get_attr(self, name: str) -> tuple[Any, ...]:
        self._sync_envs()
        return tuple(getattr(env, name) for env in self.envs)

    def set_attr(self, name: str, values: Any) -> None:
        """Sets one of `SETTABLE` on every env (one value, or a list of one per env);
        the batch steps on from it. `goal` and `max_episode_steps` are the batch's:
        one value for all. Any other name is refused."""
        if name not in SETTABLE:
            raise AttributeError(f"set_attr sets only {list(SETTABLE)}, not {name!r}")
        self._sync_envs()
        if not isinstance(values, (list, tuple)) or (name == "position" and _is_cell(values)):
            values = [values] * self.num_envs
        if len(values) != self.num_envs:
            raise ValueError(f"expected {self.num_envs} values for {name}, got {len(values)}")
        if name in ("goal", "max_episode_steps"):
            if any(value != values[0] for value in values):
                raise ValueError(f"{name} is one for the whole batch: give every env the same value")
            first = self.envs[0]
            check_episode_settings(first.metadata["render_modes"], None,
                                   values[0] if name == "max_episode_steps" else first.max_episode_steps,
                                   values[0] if name == "goal" else first.goal)
        checked = [_checked_value(env, name, value) for env, value in zip(self.envs, values)]
        for i, (env, value) in enumerate(zip(self.envs, checked)):
            setattr(env, name, value)
            self._positions[i] = env.position
            self._found[i] = env.found

    def close_extras(self, **kwargs: Any) -> None:
        for env in self.envs:
            env.close()
        self._view.close()


SETTABLE = ("position", "found", "goal", "max_episode_steps", "render_overlay", "cell_pixels")
"""The env attributes that `set_attr` sets; the batch steps on from them."""


def _is_cell(value: Any) -> bool:
    return np.ndim(value) == 1 and len(value) == 2 and all(np.ndim(v) == 0 for v in value)


def _checked_value(env: SpillSearch, name: str, value: Any) -> Any:
    if name == "position":
        return env.plume.checked_start(value)
    if name == "found":
        if isinstance(value, (bool, str, bytes)) or not (np.ndim(value) == 0 and np.isfinite(value) and value >= 0):
            raise ValueError(f"found must be a finite non-negative number, not {value!r}")
        return float(value)
    if name == "render_overlay":
        return bool(value)
    if name == "cell_pixels" and (not is_int(value) or value < 1):
        raise ValueError(f"cell_pixels must be a positive integer, not {value!r}")
    return value


def _checked_autoreset_mode(mode: Any) -> AutoresetMode:
    try:
        chosen = AutoresetMode(mode)
    except ValueError:
        chosen = None
    if chosen not in (AutoresetMode.NEXT_STEP, AutoresetMode.SAME_STEP):
        raise ValueError(f"autoreset_mode must be AutoresetMode.NEXT_STEP or AutoresetMode.SAME_STEP, not {mode!r}")
    return chosen


def _seeds_for(seed: int | Sequence[int | None] | None, count: int) -> list[int | None]:
    if seed is None:
        return [None] * count
    if is_whole(seed):
        return [int(seed) + i for i in range(count)]
    seeds = list(seed)  # type: ignore[arg-type]
    if len(seeds) != count:
        raise ValueError(f"If seeds are passed as a list the length must match num_envs={count} but got length={len(seeds)}.")
    return seeds


def _checked_mask(mask: Any, count: int) -> np.ndarray:
    if not isinstance(mask, np.ndarray) or mask.dtype != np.bool_ or mask.shape != (count,):
        raise ValueError(f"options['reset_mask'] must be a numpy bool array of shape ({count},)")
    if not mask.any():
        raise ValueError("options['reset_mask'] must hold at least one True value")
    return mask
