"""SwarmSearch: several vehicles look for one spill together (a PettingZoo
parallel environment).

One agent per vehicle ("vehicle_0", "vehicle_1", ...), all on one shared
plume. Each step the vehicles move in agent order, one cell each; a move onto
land, off the map or onto a cell another vehicle holds is blocked, so no two
vehicles ever share a cell. Then the plume advances one step and every vehicle
is rewarded with what it finds in its cell (count over cap). Observations are
SpillSearch's: the smoothed density around the vehicle, then its x and y. All
agents terminate once the team has found `goal` in total, and are truncated
after `max_episode_steps` steps.

Example:
    >>> from marlume_tools.envs import SwarmSearch
    >>> env = SwarmSearch(vehicles=3)
    >>> observations, infos = env.reset(seed=1)
    >>> sorted(observations)
    ['vehicle_0', 'vehicle_1', 'vehicle_2']
"""

from __future__ import annotations

import warnings
from typing import Any, Mapping

import numpy as np
from gymnasium import spaces
from gymnasium.utils import seeding
from pettingzoo import ParallelEnv  # type: ignore[import-untyped]

from marlume_tools import _batch
from marlume_tools.aliases import MapSource
from marlume_tools.checks import is_int
from marlume_tools.envs._actions import checked_agent_actions
from marlume_tools.envs._plume import MOVES, HumanView, Plume, check_episode_settings, render_frame, simulator_seed
from marlume_tools.scenario import Scenario

RESET_OPTIONS = ("starts",)
SEARCH = 5
"""The SEARCH action (with `detection_probability` set): stay and search the cell."""
_STEPS = [(float(dx), float(dy)) for dx, dy in MOVES.tolist()] + [(0.0, 0.0)]  # MOVES as plain floats; SEARCH stays


class SwarmSearch(ParallelEnv):  # type: ignore[misc]
    """Vehicles searching one plume together.

    Its map, observations, rewards and default scenario (`ENV_SCENARIO`: a
    plume that lives the whole episode and moves cell by cell) are those of
    `SpillSearch`. A step takes a dict with one action in `Discrete(5)` for
    every live agent and no other; anything else raises ValueError before
    any vehicle moves.

    Example:
        >>> env = SwarmSearch(vehicles=2, window=5)
        >>> _ = env.reset(seed=0, options={"starts": [(5, 5), (5, 6)]})
        >>> env.positions.tolist()
        [[5.0, 5.0], [5.0, 6.0]]
    """

    metadata: dict[str, Any] = {"render_modes": ["rgb_array", "human"], "name": "marlume_swarm_search_v0", "render_fps": 8}

    def __init__(
        self,
        map_source: MapSource | None = None,
        scenario: Scenario | Mapping[str, Any] | None = None,
        vehicles: int = 3,
        window: int = 7,
        max_episode_steps: int = 200,
        goal: float | None = 60.0,
        render_mode: str | None = None,
        cell_pixels: int = 8,
        observe_position: str | None = "normalized",
        global_view: tuple[int, int] | None = None,
        render_overlay: bool = False,
        observe_teammates: bool = True,
        detection_probability: float | None = None,
        unknown_options: str = "raise",
    ) -> None:
        check_episode_settings(self.metadata["render_modes"], render_mode, max_episode_steps, goal)
        if not is_int(vehicles) or vehicles < 1:
            raise ValueError(f"vehicles must be a positive integer, not {vehicles!r}")
        if detection_probability is not None and not 0 < detection_probability <= 1:
            raise ValueError(f"detection_probability must be in (0, 1] or None, not {detection_probability!r}")
        if unknown_options not in ("raise", "warn"):
            raise ValueError(f"unknown_options must be 'raise' or 'warn', not {unknown_options!r}")
        self.observe_teammates = bool(observe_teammates)
        self.detection_probability = detection_probability
        self.unknown_options = unknown_options
        self.plume = Plume(map_source, scenario, window, observe_position, global_view)
        if vehicles > len(self.plume.water_cells):
            raise ValueError(f"{vehicles} vehicles do not fit on {len(self.plume.water_cells)} water cells")
        self.possible_agents = [f"vehicle_{i}" for i in range(vehicles)]
        self.agents: list[str] = []
        self.max_episode_steps = max_episode_steps
        self.goal = goal
        self.render_mode = render_mode
        self.cell_pixels = int(cell_pixels)
        self.render_overlay = bool(render_overlay)
        self.rewards = np.zeros(vehicles)  # the last step's
        low, high = self.plume.observation_bounds()
        cells = window * window
        if self.observe_teammates:  # a window of teammates after SpillSearch's observation: 1 where one is
            low, high = np.concatenate([low, np.zeros(cells, np.float32)]), np.concatenate([high, np.ones(cells, np.float32)])
        self._observation_space = spaces.Box(low, high, dtype=np.float32)
        self._observation_size = self.plume.observation_size
        self._full_size = len(low)
        self._actions = len(MOVES) + (1 if detection_probability is not None else 0)
        self._action_spaces = {agent: spaces.Discrete(self._actions) for agent in self.possible_agents}
        # The global state: the whole smoothed density, then every vehicle's x and y over the map's extent.
        size = self.plume.width * self.plume.height + 2 * vehicles
        self.state_space = spaces.Box(np.zeros(size, np.float32), np.ones(size, np.float32), dtype=np.float32)
        self._extent = np.array([max(self.plume.width - 1, 1), max(self.plume.height - 1, 1)], np.float64)
        # Without a global view the batch layer writes the whole row, teammates and masks included, in one call.
        self._in_one_call = self.plume.global_view is None
        self._position_mode = {None: 0, "absolute": 1, "normalized": 2}[self.plume.observe_position]
        self._no_actions = np.zeros(0, np.int64)
        self._observation_spaces = {agent: self._observation_space for agent in self.possible_agents}
        self.positions = np.zeros((vehicles, 2))
        self.steps = 0
        self.found = 0.0
        self._np_random: np.random.Generator | None = None
        self._view = HumanView("SwarmSearch", self.metadata["render_fps"])  # opens a window on first show

    def observation_space(self, agent: str) -> spaces.Space[Any]:
        return self._observation_spaces[agent]

    def action_space(self, agent: str) -> spaces.Space[Any]:
        return self._action_spaces[agent]

    def reset(
        self, seed: int | None = None, options: dict[str, Any] | None = None
    ) -> tuple[dict[str, np.ndarray], dict[str, dict[str, Any]]]:
        options = options or {}
        unknown = sorted(set(options) - set(RESET_OPTIONS))
        if unknown and self.unknown_options == "raise":
            raise ValueError(f"unknown reset options {unknown}; known: {list(RESET_OPTIONS)}")
        if unknown:
            # PettingZoo's own API test passes options of its own: with unknown_options="warn" they are ignored.
            warnings.warn(f"SwarmSearch ignores unknown reset options {unknown}; known: {list(RESET_OPTIONS)}")
        if seed is not None or self._np_random is None:
            self._np_random, _ = seeding.np_random(seed)
        rng = self._np_random
        sim_seed = simulator_seed(seed) if seed is not None else int(rng.integers(0, 2**31 - 1))
        self.plume.start(sim_seed)
        starts = options.get("starts")
        cells = self._checked_starts(starts) if starts is not None else self.plume.random_cells(rng, len(self.possible_agents))
        self.positions = np.ascontiguousarray(cells, np.float64)
        self.agents = list(self.possible_agents)
        self.steps = 0
        self.rewards = np.zeros(len(self.possible_agents))
        self.found = 0.0
        if self.render_mode == "human":
            self.render()
        observations, masks = self._observations()
        return observations, {agent: dict(self._info(), action_mask=masks[i]) for i, agent in enumerate(self.agents)}

    def step(self, actions: dict[str, Any]) -> tuple[dict[str, Any], ...]:
        if not self.agents:
            raise RuntimeError("the episode is over: call reset")
        codes = self._codes(actions)
        if self._in_one_call:
            rows, found, masks = self._observe(codes)
        else:
            self._move_all(codes)
            self.plume.advance()
            rows, found = self._observe_in_parts()
            masks = self.action_masks()
        found, over, cut = self.conclude_step(codes, found)
        rewards = dict(zip(self.possible_agents, found.tolist()))
        observations = {agent: rows[i] for i, agent in enumerate(self.possible_agents) if agent in self.agents}
        terminations = {agent: over for agent in self.agents}
        truncations = {agent: cut for agent in self.agents}
        info = self._info()
        infos = {agent: dict(info, console_lines=dict(info["console_lines"]), action_mask=masks[i])
                 for i, agent in enumerate(self.agents)}
        if over or cut:
            self.agents = []
        if self.render_mode == "human":
            self.render()
        return observations, rewards, terminations, truncations, infos

    def conclude_step(self, codes: np.ndarray, found: np.ndarray) -> tuple[np.ndarray, bool, bool]:
        """After the vehicles moved and the plume stepped: the finds that count (with a
        detection probability, only a searching vehicle's, drawn from the env's generator),
        the team's total, and whether the episode terminates or is truncated."""
        self.steps += 1
        if self.detection_probability is not None:
            searching = codes == SEARCH
            assert self._np_random is not None
            detected = self._np_random.random(len(searching)) < self.detection_probability
            found = np.where(searching & detected, found, 0.0)
        self.rewards = found.copy()
        self.found += sum(found.tolist())
        over = self.goal is not None and self.found >= self.goal
        cut = not over and self.steps >= self.max_episode_steps
        return found, over, cut

    def state(self) -> np.ndarray:
        """The global state (`state_space`): the whole smoothed density (at most 1) row by
        row, then every vehicle's x and y over the map's extent, in agent order."""
        if self.plume.sim is None:
            raise RuntimeError("call reset before state")
        density = np.minimum(self.plume.smoothed, 1.0).ravel()
        return np.concatenate([density, (self.positions / self._extent).ravel()]).astype(np.float32)

    def action_masks(self) -> np.ndarray:
        """One row per vehicle, one int8 per action: 1 where the action would move the
        vehicle (or stay, or search), 0 where land, the map's edge or a teammate blocks it."""
        targets = self.positions[:, None, :] + MOVES[None, :, :]
        inside = (targets[..., 0] >= 0) & (targets[..., 0] < self.plume.width) & \
                 (targets[..., 1] >= 0) & (targets[..., 1] < self.plume.height)
        cells = np.where(inside[..., None], targets, 0).astype(np.intp)
        water = inside & self.plume.water[cells[..., 0], cells[..., 1]]
        held = (targets[:, :, None, :] == self.positions[None, None, :, :]).all(axis=3)
        held[np.arange(len(self.positions)), 0, np.arange(len(self.positions))] = False  # staying is never blocked
        masks: np.ndarray = (water & ~held.any(axis=2)).astype(np.int8)
        if self._actions > len(MOVES):
            masks = np.concatenate([masks, np.ones((len(masks), 1), np.int8)], axis=1)
        return masks

    def render(self) -> np.ndarray | None:
        overlay = (f"step {self.steps}  rewards {' '.join(f'{r:.2f}' for r in self.rewards)}  team {self.found:.2f}"
                   if self.render_overlay else None)
        return render_frame(self.plume, self.render_mode, self._view, self.positions, self.cell_pixels, warnings.warn,
                            overlay)

    def close(self) -> None:
        self._view.close()

    def _codes(self, actions: Any) -> np.ndarray:
        """Every vehicle's action as an int64, in agent order, checked against its space."""
        count = len(self.possible_agents)
        if type(actions) is dict and len(actions) == count:
            # The common case in one pass: a plain int in range for every agent.
            values = [actions.get(agent) for agent in self.possible_agents]
            if all(type(v) is int and 0 <= v < self._actions for v in values):
                return np.array(values, np.int64)
        checked = checked_agent_actions(self._action_spaces, self.agents, actions)
        return np.array([int(checked[agent]) for agent in self.possible_agents], np.int64)

    def _move_all(self, codes: np.ndarray) -> None:
        """The vehicles move in agent order, each by its checked action; a move onto
        land, off the map or onto a cell another vehicle holds is blocked."""
        held = [(float(x), float(y)) for x, y in self.positions.tolist()]
        open_cells = self.plume.open_cells  # whole cells: a vehicle only ever moves by whole cells
        for index, code in enumerate(codes.tolist()):
            dx, dy = _STEPS[code]
            target = (held[index][0] + dx, held[index][1] + dy)
            if target not in held and (target in open_cells or self.plume.is_open(*target)):
                held[index] = target
        self.positions = np.array(held, np.float64)

    def _checked_starts(self, starts: Any) -> np.ndarray:
        cells = np.array([self.plume.checked_start(cell) for cell in starts])
        if len(cells) != len(self.possible_agents):
            raise ValueError(f"starts needs one cell per vehicle ({len(self.possible_agents)}), not {len(cells)}")
        if len({tuple(cell) for cell in cells}) != len(cells):
            raise ValueError("no two vehicles may start on one cell")
        return cells

    def _observations(self) -> tuple[dict[str, np.ndarray], np.ndarray]:
        if self._in_one_call:
            rows, _, masks = self._observe(self._no_actions)
        else:
            rows, masks = self._observe_in_parts()[0], self.action_masks()
        return {agent: rows[i] for i, agent in enumerate(self.possible_agents) if agent in self.agents}, masks

    def _observe(self, codes: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        """With actions: the vehicles move, the plume steps; then every row, find and mask, in one call."""
        count, plume = len(self.possible_agents), self.plume
        rows = np.empty((count, self._full_size), np.float32)
        found = np.empty(count)
        masks = np.empty((count, self._actions), np.int8)
        particles = _batch.step_swarm(plume.sim, plume.console, codes, self.positions, plume.window,
                                      float(plume.density_high), self._position_mode, float(plume._extent[0]),
                                      float(plume._extent[1]), self.observe_teammates, rows, found, masks)
        if codes.size:
            plume.stepped_once(particles)
        return rows, found, masks

    def _observe_in_parts(self) -> tuple[np.ndarray, np.ndarray]:
        """Every vehicle's observation row and find: the plume's part from one call of
        the batch layer, then the teammates' window."""
        count = len(self.possible_agents)
        rows = np.empty((count, self._full_size), np.float32)
        if not self.observe_teammates:
            return rows, self.plume.observe_all(self.positions, rows)
        part = np.empty((count, self._observation_size), np.float32)
        found = self.plume.observe_all(self.positions, part)
        rows[:, : self._observation_size] = part
        rows[:, self._observation_size :] = self._teammate_windows()
        return rows, found

    def _teammate_windows(self) -> np.ndarray:
        """1 in vehicle i's window at each cell a teammate holds, row by row as the density window."""
        count, window, r = len(self.positions), self.plume.window, self.plume.radius
        out = np.zeros((count, window * window), np.float32)
        offsets = (self.positions[None, :, :] - self.positions[:, None, :]).astype(np.intp) + r
        seen = np.logical_and((offsets >= 0).all(axis=2), (offsets < window).all(axis=2))
        seen[np.arange(count), np.arange(count)] = False
        i, j = np.nonzero(seen)
        out[i, offsets[i, j, 0] * window + offsets[i, j, 1]] = 1.0
        return out

    def _info(self) -> dict[str, Any]:
        return {"found": self.found, "particles": self.plume.particles(), "step": self.steps,
                "console_lines": self.plume.line_counts()}
