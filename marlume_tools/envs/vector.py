"""K SpillSearch environments stepped on a thread pool.

The simulator releases the interpreter lock while it steps and reads out, so
K simulators advance at once in one process, without the pickling of
process-based vector environments. Seeding and autoreset follow
`gymnasium.vector.SyncVectorEnv` exactly (env i gets seed + i; NEXT_STEP
autoreset: the step after an episode ends resets that env and returns its
first observation with reward 0), so both give the same observations,
rewards, flags and infos step for step.

Example:
    >>> import gymnasium as gym
    >>> import marlume_tools.envs
    >>> envs = gym.make_vec("marlume/SpillSearch-v0", num_envs=4, vectorization_mode="vector_entry_point")
    >>> obs, infos = envs.reset(seed=42)
    >>> obs, rewards, terminations, truncations, infos = envs.step(envs.action_space.sample())
    >>> envs.close()
"""

from __future__ import annotations

import itertools
import math
import os
import threading
import time
from typing import Any, Callable, Sequence

import numpy as np
from gymnasium.vector import AutoresetMode, VectorEnv
from gymnasium.vector.utils import batch_space, iterate

from marlume_tools.envs._actions import checked_batch
from marlume_tools.envs.spill_search import SpillSearch


class SpillSearchVectorEnv(VectorEnv[np.ndarray, Any, np.ndarray]):
    """`num_envs` SpillSearch environments on `max_workers` threads (default:
    one per env, at most the cores); every other keyword goes to SpillSearch.

    Example:
        >>> envs = SpillSearchVectorEnv(num_envs=2, window=5)
        >>> envs.reset(seed=1)[0].shape
        (2, 27)
    """

    def __init__(self, num_envs: int = 1, max_workers: int | None = None, **env_kwargs: Any) -> None:
        if isinstance(num_envs, bool) or not isinstance(num_envs, int) or num_envs < 1:
            raise ValueError(f"num_envs must be a positive integer, not {num_envs!r}")
        self.envs = [SpillSearch(**env_kwargs) for _ in range(num_envs)]
        self.num_envs = num_envs
        self.metadata = dict(SpillSearch.metadata, autoreset_mode=AutoresetMode.NEXT_STEP)
        self.render_mode = self.envs[0].render_mode
        self.single_observation_space = self.envs[0].observation_space
        self.single_action_space = self.envs[0].action_space
        self.observation_space = batch_space(self.single_observation_space, num_envs)
        self.action_space = batch_space(self.single_action_space, num_envs)
        self._team = _Team(max(1, min(num_envs, max_workers or os.cpu_count() or 1)))
        self._autoreset = np.zeros(num_envs, dtype=np.bool_)

    def reset(
        self, *, seed: int | Sequence[int | None] | None = None, options: dict[str, Any] | None = None
    ) -> tuple[np.ndarray, dict[str, Any]]:
        seeds = _seeds_for(seed, self.num_envs)
        options = dict(options) if options is not None else None
        mask = np.ones(self.num_envs, dtype=np.bool_)
        if options is not None and "reset_mask" in options:
            mask = _checked_mask(options.pop("reset_mask"), self.num_envs)
        chosen = [i for i in range(self.num_envs) if mask[i]]
        results = {i: self.envs[i].reset(seed=seeds[i], options=options) for i in chosen}
        self._autoreset[mask] = False
        infos: dict[str, Any] = {}
        for i in chosen:
            infos = self._add_info(infos, results[i][1], i)
        if not hasattr(self, "_observations"):
            self._observations: np.ndarray = np.zeros(self.observation_space.shape or (), dtype=np.float32)
        for i in chosen:
            self._observations[i] = results[i][0]
        return self._observations.copy(), infos

    def step(self, actions: Any) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, dict[str, Any]]:
        per_env = list(iterate(self.action_space, actions))
        if len(per_env) != self.num_envs:
            raise ValueError(f"expected {self.num_envs} actions, got {len(per_env)}")
        # Every action is checked before any env moves: a bad one leaves the batch as it was.
        per_env = checked_batch(self.single_action_space, per_env)
        stepping = [i for i in range(self.num_envs) if not self._autoreset[i]]
        for i in stepping:
            self.envs[i].prepare_step(per_env[i])
        # Only the simulators run on the threads: Python work there would make them
        # queue for the interpreter lock.
        self._team.run([self.envs[i].plume.advance for i in stepping])
        rewards = [0.0] * self.num_envs
        terminations = [False] * self.num_envs
        truncations = [False] * self.num_envs
        infos: list[dict[str, Any]] = [{}] * self.num_envs
        for i in range(self.num_envs):
            if self._autoreset[i]:
                obs, infos[i] = self.envs[i].reset()
                self._observations[i] = obs
            else:
                # The observation goes straight into its row of the batch.
                _, rewards[i], terminations[i], truncations[i], infos[i] = self.envs[i].conclude_step(self._observations[i])
        ended_by_goal = np.array(terminations, dtype=np.bool_)
        ended_by_limit = np.array(truncations, dtype=np.bool_)
        self._autoreset = ended_by_goal | ended_by_limit
        return (self._observations.copy(), np.array(rewards, dtype=np.float64), ended_by_goal, ended_by_limit,
                self._batched_infos(infos))

    def _batched_infos(self, infos: list[dict[str, Any]]) -> dict[str, Any]:
        """The envs' infos as `_add_info` batches them, built a key at a time
        when every env gives the same keys with plain numbers of the same types."""
        keys = list(infos[0])
        kinds = [type(value) for value in infos[0].values()]
        plain = all(kind in (int, float, bool) for kind in kinds) and all(
            list(info) == keys and [type(value) for value in info.values()] == kinds for info in infos
        )
        batched: dict[str, Any] = {}
        if not plain:
            for i, info in enumerate(infos):
                batched = self._add_info(batched, info, i)
            return batched
        for key, kind in zip(keys, kinds):
            batched[key] = np.array([info[key] for info in infos], dtype=kind)
            batched[f"_{key}"] = np.ones(self.num_envs, dtype=np.bool_)
        return batched

    def render(self) -> tuple[Any, ...]:
        return tuple(env.render() for env in self.envs)

    def call(self, name: str, *args: Any, **kwargs: Any) -> tuple[Any, ...]:
        results = []
        for env in self.envs:
            attribute = getattr(env, name)
            results.append(attribute(*args, **kwargs) if callable(attribute) else attribute)
        return tuple(results)

    def get_attr(self, name: str) -> tuple[Any, ...]:
        return tuple(getattr(env, name) for env in self.envs)

    def set_attr(self, name: str, values: Any) -> None:
        if not isinstance(values, (list, tuple)):
            values = [values] * self.num_envs
        if len(values) != self.num_envs:
            raise ValueError(f"expected {self.num_envs} values for {name}, got {len(values)}")
        for env, value in zip(self.envs, values):
            setattr(env, name, value)

    def close_extras(self, **kwargs: Any) -> None:
        self._team.close()
        for env in self.envs:
            env.close()



class _Team:
    """Runs batches of independent jobs on up to `limit` threads.

    Waking a thread costs tens of microseconds (more on a busy machine), and
    every return from the simulator queues for the interpreter lock, so a
    light batch is faster on fewer threads: the team starts with all threads
    and now and then (often at first) tries the next count up or down
    (doubling steps: one, two, four, ... all), moving there when that round
    was faster per job than the round before it. Each thread claims the next
    job left until none is: on a machine whose cores are now and then taken
    away, the others take over a held-back thread's share. Which thread runs a
    job never changes what the job computes. The hand-off is a bare lock per
    thread: the least Python that a woken thread has to run before it calls
    the simulator."""

    def __init__(self, limit: int) -> None:
        self.limit = limit
        self._current = limit
        self._last = float("inf")
        self._rounds = 0
        self._jobs: Sequence[Callable[[], Any]] = ()
        self._claims = itertools.count()
        self._errors: list[BaseException | None] = [None] * limit
        self._go = [threading.Lock() for _ in range(limit)]
        self._done = [threading.Lock() for _ in range(limit)]
        self._closing = False
        self._threads = []
        for index in range(1, limit):
            self._go[index].acquire()
            self._done[index].acquire()
            thread = threading.Thread(target=self._serve, args=(index,), name=f"marlume-env-{index}", daemon=True)
            thread.start()
            self._threads.append(thread)

    def run(self, jobs: Sequence[Callable[[], Any]]) -> None:
        threads = self._threads_for(len(jobs))
        self._jobs = jobs
        self._claims = itertools.count()
        start = time.perf_counter()
        for index in range(1, threads):
            self._go[index].release()
        # The calling thread takes jobs too: one hand-off fewer.
        error = self._take_jobs()
        for index in range(1, threads):
            self._done[index].acquire()
        wall = time.perf_counter() - start
        self._jobs = ()
        for index in range(1, threads):
            error, self._errors[index] = error or self._errors[index], None
        if error is not None:
            raise error
        self._learn(len(jobs), threads, wall)

    def _take_jobs(self) -> BaseException | None:
        """Runs the next unclaimed job until none is left; a thread that a busy
        machine holds back takes fewer. A job that fails stops this thread only."""
        jobs, claims = self._jobs, self._claims
        count = len(jobs)
        try:
            for index in claims:  # a claim under the interpreter lock: no job runs twice
                if index >= count:
                    return None
                jobs[index]()
        except BaseException as error:
            return error
        return None

    def _serve(self, index: int) -> None:
        while True:
            self._go[index].acquire()
            if self._closing:
                return
            self._errors[index] = self._take_jobs()
            self._done[index].release()

    def _threads_for(self, jobs: int) -> int:
        most = min(self.limit, jobs)
        if most <= 1:
            return 1
        # Thread counts in doubling steps up to all, so that a few trials find the best.
        choices = sorted({min(1 << k, most) for k in range(most.bit_length() + 1)})
        if self._current not in choices:
            self._current = most
        self._rounds += 1
        # Early on every other round tries a neighbour, later every sixteenth, up and down in turn.
        every = 2 if self._rounds <= 24 else 16
        if self._rounds % every == 0:
            at = choices.index(self._current) + (1 if (self._rounds // every) % 2 else -1)
            return choices[max(0, min(len(choices) - 1, at))]
        return self._current

    def _learn(self, jobs: int, threads: int, wall: float) -> None:
        if jobs == 0:
            return
        per_job = wall / jobs
        if threads == self._current:
            self._last = per_job
        elif per_job < 0.95 * self._last:
            # Compared with the round just before, so that costs drifting as plumes
            # grow do not favour whichever count was tried when jobs were cheap.
            self._current, self._last = threads, per_job

    def close(self) -> None:
        self._closing = True
        for index in range(1, self.limit):
            self._go[index].release()
        for thread in self._threads:
            thread.join()
        self._threads = []


def _seeds_for(seed: int | Sequence[int | None] | None, count: int) -> list[int | None]:
    if seed is None:
        return [None] * count
    if isinstance(seed, (int, np.integer)) and not isinstance(seed, bool):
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
