"""SpillSearch: one vehicle looks for a spill on a map (a Gymnasium environment).

Each step the vehicle moves one cell (or, with `continuous=True`, by up to
`speed` cells along each axis), then the plume advances one step. The vehicle
is rewarded with what it finds in its cell: the cell's particle count over the
cap. The episode terminates once the vehicle has found `goal` in total and is
truncated after `max_episode_steps` steps.

Observation (float32 Box, the same on every map): the Gaussian-smoothed
density in a `window` x `window` square around the vehicle (row i, column j
is the cell (x - r + i, y - r + j), 0 beyond the map), flattened, an
optional coarse view of the whole map, then the vehicle's x and y over the
map's extent.

Example:
    >>> import gymnasium as gym
    >>> import marlume_tools.envs
    >>> env = gym.make("marlume/SpillSearch-v0")
    >>> obs, info = env.reset(seed=3)
    >>> obs, reward, terminated, truncated, info = env.step(1)
"""

from __future__ import annotations

import dataclasses
from typing import Any, Mapping, Sequence

import gymnasium as gym
import numpy as np
from gymnasium import spaces

from marlume_tools.aliases import MapSource
from marlume_tools.checks import is_int
from marlume_tools.envs.episodes import Episode
from marlume_tools.envs._actions import checked_action
from marlume_tools.envs._plume import MOVES, HumanView, Plume, check_episode_settings, render_frame, simulator_seed
from marlume_tools.scenario import Scenario

RESET_OPTIONS = ("start", "map", "randomize")
SEARCH = 5
"""With `detection_probability` set: the action that stays and searches the cell."""
MOVES_AND_SEARCH = np.vstack([MOVES, [0.0, 0.0]])

DIFFICULTIES: dict[str, dict[str, Any]] = {
    # The first defaults: three sources and a goal of 10; random play reaches it in about half the episodes.
    "easy": {"scenario": {"number_of_sources": 3}, "goal": 10.0},
    # One source and a goal of 20 (the defaults): random play reaches it in about one episode in seven.
    "default": {},
    # A goal of 30 seen through a 5 x 5 window.
    "hard": {"goal": 30.0, "window": 5},
}
"""SpillSearch settings by difficulty: `SpillSearch(**DIFFICULTIES["hard"])`; goal rates in docs/environments.md."""


class SpillSearch(gym.Env[np.ndarray, Any]):
    """One search vehicle over a spreading spill.

    ## Description

    A vehicle looks for a pollutant spill that spreads over a raster map
    (`map_source`: a map matrix, a map file or image, or a sample name such
    as "naples"; default: a 32 x 32 bay with a two-cell land border and an
    island). Each step the vehicle moves, then the simulator advances the
    plume one step.

    ## Action Space

    `Discrete(5)`: 0 stay, 1 +x, 2 -x, 3 +y, 4 -y, one cell. With
    `continuous=True`, `Box(-1, 1, (2,), float32)`: the move along x and y
    in units of `speed` cells. A move onto land or off the map is blocked.
    An action outside the space (2.7, "1", NaN, 5, a wrong shape) raises
    ValueError before anything changes.

    ## Observation Space

    `Box(float32)`, the same on every map: the Gaussian-smoothed density
    (count over cap, in [0, 1]) in the `window` x `window` square around the
    vehicle, row i and column j being the cell (x - r + i, y - r + j), 0
    beyond the map, flattened; with `global_view=(gx, gy)` the whole map's
    smoothed density as block means on a gx x gy grid; then the vehicle's x
    and y over the map's extent (`observe_position="normalized"`), as cells
    (`"absolute"`) or not at all (None).

    ## Rewards

    What the vehicle finds in its cell after the plume's step: the cell's
    particle count over the cap `max_contamination_value`.

    ## Starting State

    A fresh simulator each episode, seeded from `reset(seed=...)` (so every
    episode gets the whole fuel), with its sources, wind and currents drawn
    from that seed; the vehicle on a random water cell, or on
    `options={"start": (x, y)}`.

    ## Episode End

    Terminated once the vehicle has found `goal` in total (None: never);
    truncated after `max_episode_steps` steps.

    ## Arguments

    `map_source`, `scenario` (a `Scenario`, or a dict of settings that
    change the defaults below), `window` (odd), `max_episode_steps` (200),
    `goal` (20.0), `continuous`, `speed`, `render_mode` ("rgb_array",
    "human"), `cell_pixels`, `observe_position`, `global_view`,
    `render_overlay` (the step, reward and find above the picture).

    The default scenario is `ENV_SCENARIO`: dt 1, kw 0.25, kc 0.3, gamma 0.2,
    flow 1.5, one source, cap 5, fuel 1000. Why: a particle's drift and random
    walk move it by at most dt (kw + kc) + 2 gamma = 0.95 of a cell along
    each axis (wind and current components lie in [-1, 1]), so the plume
    spreads cell by cell and never jumps a one-cell wall or the map's
    border; only a full cell hands a particle on to the nearest free water
    cell (the cap's relocation). The source emits 1.5 particles a step, so
    the fuel outlasts the episode and the plume is there from the first
    step to the last. One sparse plume and a goal of 20 keep random play
    from the goal in most episodes (`DIFFICULTIES` has easier and harder
    settings).

    Example:
        >>> env = SpillSearch(window=5, max_episode_steps=50, observe_position="absolute")
        >>> obs, info = env.reset(seed=0, options={"start": (10, 10)})
        >>> obs[-2:].tolist()
        [10.0, 10.0]
    """

    metadata: dict[str, Any] = {"render_modes": ["rgb_array", "human"], "render_fps": 8}

    def __init__(
        self,
        map_source: MapSource | None = None,
        scenario: Scenario | Mapping[str, Any] | None = None,
        window: int = 7,
        max_episode_steps: int = 200,
        goal: float | None = 20.0,
        continuous: bool = False,
        speed: float = 1.0,
        render_mode: str | None = None,
        cell_pixels: int = 8,
        observe_position: str | None = "normalized",
        global_view: tuple[int, int] | None = None,
        render_overlay: bool = False,
        map_pool: Sequence[MapSource] | None = None,
        randomize: Mapping[str, Any] | None = None,
        currents: str | None = None,
        winds: str | None = None,
        physics: Any = None,
        detection_probability: float | None = None,
    ) -> None:
        check_episode_settings(self.metadata["render_modes"], render_mode, max_episode_steps, goal)
        if not speed > 0:
            raise ValueError(f"speed must be positive, not {speed!r}")
        if detection_probability is not None and (continuous or not 0 < detection_probability <= 1):
            raise ValueError(f"detection_probability must be in (0, 1] or None, and needs the discrete actions, "
                             f"not {detection_probability!r}{' with continuous=True' if continuous else ''}")
        self.detection_probability = detection_probability
        self.searched = False  # whether the last action was SEARCH
        physical = None
        if currents is not None or winds is not None or physics is not None:
            if map_source is None or scenario is not None:
                raise ValueError("currents, winds and physics need a .nc map_source (with its georeference) and "
                                 "no scenario: the physical plan makes the scenario")
            from marlume_tools.envs.physical import physical_plan

            cells, plan = physical_plan(map_source, physics, currents, winds, max_episode_steps)
            physical, map_source = (cells, plan), cells
        self.plume = Plume(map_source, scenario, window, observe_position, global_view, bool(continuous), map_pool,
                           randomize, physical)
        self.max_episode_steps = max_episode_steps
        self.goal = goal
        self.continuous = bool(continuous)
        self.speed = float(speed)
        self.render_mode = render_mode
        self.cell_pixels = int(cell_pixels)
        self.render_overlay = bool(render_overlay)
        low, high = self.plume.observation_bounds()
        self.observation_space = spaces.Box(low, high, dtype=np.float32)
        if self.continuous:
            self.action_space: spaces.Space[Any] = spaces.Box(-1.0, 1.0, shape=(2,), dtype=np.float32)
        else:
            self.action_space = spaces.Discrete(len(MOVES) + (1 if detection_probability is not None else 0))
        self.position = np.zeros(2)
        self.steps = 0
        self.found = 0.0
        self.reward = 0.0  # the last step's
        self._view = HumanView("SpillSearch", self.metadata["render_fps"])  # opens a window on first show

    def reset(self, *, seed: int | None = None, options: dict[str, Any] | None = None) -> tuple[np.ndarray, dict[str, Any]]:
        unknown = sorted(set(options or {}) - set(RESET_OPTIONS))
        if unknown:
            raise ValueError(f"unknown reset options {unknown}; known: {list(RESET_OPTIONS)}")
        super().reset(seed=seed)
        sim_seed = simulator_seed(seed) if seed is not None else int(self.np_random.integers(0, 2**31 - 1))
        self.plume.start(sim_seed, self._episode(options or {}))
        start = (options or {}).get("start")
        self.position = self.plume.checked_start(start) if start is not None else self.plume.random_cells(self.np_random, 1)[0]
        self.steps = 0
        self.found = 0.0
        self.reward = 0.0
        if self.render_mode == "human":
            self.render()
        return self._observation(), self._info()

    def _episode(self, options: dict[str, Any]) -> Episode:
        """The episode's draws (`randomize` of the options, else the env's), with the pool's map that `map` names."""
        episode = self.plume.draw_episode(self.np_random, options.get("randomize"))
        if "map" in options:
            index = options["map"]
            if not is_int(index) or not 0 <= index < len(self.plume.maps):
                raise ValueError(f"options['map'] is an index into the map pool (0..{len(self.plume.maps) - 1}), "
                                 f"not {index!r}")
            episode = dataclasses.replace(episode, map_index=int(index))
        return episode

    def step(self, action: Any) -> tuple[np.ndarray, float, bool, bool, dict[str, Any]]:
        self.prepare_step(action)
        self.plume.advance()
        return self.conclude_step()

    def prepare_step(self, action: Any) -> None:
        """The first part of a step, in Python: the vehicle moves.

        A step is `prepare_step`, `plume.advance()` (the simulator alone, which
        releases the interpreter lock) and `conclude_step`; the vector env runs
        the middle part of many envs on threads."""
        if self.plume.sim is None:
            raise RuntimeError("call reset before step")
        self._move(action)

    def conclude_step(self, out: np.ndarray | None = None) -> tuple[np.ndarray, float, bool, bool, dict[str, Any]]:
        """The last part of a step: what the vehicle found, the flags and the
        observation (written into `out`, a float32 row, when given)."""
        self.steps += 1
        reward = self.plume.found_at(*self.position)
        if self.detection_probability is not None and not self.counts_find(self.np_random.random()):
            reward = 0.0
        self.reward = reward
        self.found += reward
        terminated = self.goal is not None and self.found >= self.goal
        truncated = not terminated and self.steps >= self.max_episode_steps
        if self.render_mode == "human":
            self.render()
        x, y = self.position
        return self.plume.observe(x, y, out=out), reward, terminated, truncated, self._info()

    def render(self) -> np.ndarray | None:
        return self.frame(self.render_mode)

    def frame(self, mode: str | None = "rgb_array") -> np.ndarray | None:
        """render() in the given mode (the vector env tiles its envs' "rgb_array" frames)."""
        overlay = f"step {self.steps}  reward {self.reward:.2f}  found {self.found:.2f}" if self.render_overlay else None
        return render_frame(self.plume, mode, self._view, self.position[None, :], self.cell_pixels,
                            gym.logger.warn, overlay)

    def close(self) -> None:
        self._view.close()

    def counts_find(self, draw: float) -> bool:
        """With a detection probability: the find counts when the vehicle searched and `draw` (uniform) is below it."""
        assert self.detection_probability is not None
        return self.searched and draw < self.detection_probability

    def _move(self, action: Any) -> None:
        action = checked_action(self.action_space, action)
        if self.continuous:
            delta = np.asarray(action, dtype=np.float64).reshape(2) * self.speed
        else:
            self.searched = int(action) == SEARCH
            delta = MOVES_AND_SEARCH[int(action)]
        target = self.position + delta
        if self.plume.is_open(*target):
            self.position = target

    def _observation(self) -> np.ndarray:
        return self.plume.observe(*self.position)

    def _info(self) -> dict[str, Any]:
        return {"found": self.found, "particles": self.plume.particles(), "step": self.steps,
                "console_lines": self.plume.line_counts()}
