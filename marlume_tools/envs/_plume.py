"""What the search environments share: a plume on a map seen by vehicles.

One `Plume` is one episode's simulator (fresh per episode, so every episode
gets the scenario's whole fuel), its readouts, and the vehicles' windows,
bounds, moves and pictures. The simulator steps through the batch layer
(`marlume_tools._batch`), which counts its console lines by kind instead of
printing them and works out the vehicles' windows for their cells only.

Example:
    >>> from marlume_tools.envs._plume import Plume, simulator_seed
    >>> plume = Plume(None, None, window=5)
    >>> plume.start(simulator_seed(7))
    >>> plume.window_at(10.0, 10.0).shape
    (25,)
"""

from __future__ import annotations

from typing import Any, Callable, Mapping, Sequence

import numpy as np

from marlume_tools import _batch
from marlume_tools.aliases import MapSource
from marlume_tools.checks import is_int, is_whole
from marlume_tools.console import LINE_KINDS, OTHER_LINES
from marlume_tools.envs.episodes import Episode, checked_ranges, draw_episode
from marlume_tools.scenario import Scenario
from marlume_tools.water import MapPayload, payload_of, water_mask

SEED_SPACE = 2**32 - 1
"""Distinct simulator seeds: every 32-bit value but the one that asks for a random seed."""

# One cell per action: stay, +x, -x, +y, -y.
MOVES = np.array([[0, 0], [1, 0], [-1, 0], [0, 1], [0, -1]], dtype=np.float64)

VEHICLE = np.array([255, 220, 0], np.uint8)
# One colour per vehicle (the first is VEHICLE), in turn; each cell drawn with a black outline.
VEHICLE_COLOURS = np.array([[255, 220, 0], [255, 40, 40], [0, 230, 80], [240, 0, 240], [255, 140, 0],
                            [255, 255, 255], [0, 230, 230], [150, 90, 255]], np.uint8)
OUTLINE = np.array([0, 0, 0], np.uint8)
OVERLAY_ROWS = 12

LINE_PATTERNS = [text for text, _ in LINE_KINDS]
LINE_NAMES = [kind for _, kind in LINE_KINDS] + [OTHER_LINES]


def line_counts(counts: np.ndarray) -> dict[str, int]:
    """Console line counts by kind, from the batch layer's counts (one per pattern, then the rest).

    Example:
        >>> line_counts(np.arange(len(LINE_NAMES)))["relocation give-ups"]
        0
    """
    named: dict[str, int] = {kind: 0 for kind in LINE_NAMES}
    for kind, count in zip(LINE_NAMES, counts.tolist()):
        named[kind] += int(count)
    return named


def default_map() -> np.ndarray:
    """A 32 x 32 bay: a land border two cells wide and an island.

    Example:
        >>> int(default_map().sum())
        748
    """
    sea = np.zeros((32, 32), np.int32)
    sea[2:-2, 2:-2] = 1
    sea[12:18, 14:20] = 0
    return sea


def simulator_seed(seed: int) -> int:
    """The simulator's 32-bit seed for a Python seed: 0 <= seed < 2**31 maps to
    itself, 2**31 <= seed < 2**32 - 1 to the negative int32 of the same bits
    (no two seeds below 2**32 - 1 collide), larger seeds are hashed.

    Example:
        >>> simulator_seed(5), simulator_seed(2**32 - 2)
        (5, -2)
    """
    if not is_whole(seed) or seed < 0:
        raise ValueError(f"a seed is a non-negative integer, not {seed!r}")
    seed = int(seed)
    if seed >= SEED_SPACE:
        seed = int(np.random.SeedSequence(seed).generate_state(1, np.uint64)[0]) % SEED_SPACE
    return seed if seed < 2**31 else seed - 2**32


ENV_SCENARIO = Scenario(dt=1.0, kw=0.25, kc=0.3, gamma=0.2, flow=1.5, number_of_sources=1,
                        max_contamination_value=5, source_fuel=1000)
"""The environments' default settings. A step moves a particle by at most
dt * (kw + kc) + 2 * gamma = 0.95 of a cell along each axis (wind and current
components lie in [-1, 1]), so a plume spreads cell by cell and never jumps a
one-cell wall or the default map's two-cell border; one source emitting
flow * dt = 1.5 particles a step outlasts the default episode of 200 steps
on its 1000 of fuel, and one sparse plume keeps random play from the goal
in most episodes."""


def scenario_of(scenario: Scenario | Mapping[str, Any] | None) -> Scenario:
    """A checked Scenario from a Scenario, a dict of settings that change
    `ENV_SCENARIO`, or None (`ENV_SCENARIO` itself).

    Example:
        >>> scenario_of({"source_fuel": 400}).dt
        1.0
    """
    if scenario is None:
        return ENV_SCENARIO
    if isinstance(scenario, Scenario):
        return scenario.check()
    if isinstance(scenario, Mapping):
        known = set(Scenario.__dataclass_fields__)
        unknown = sorted(set(scenario) - known)
        if unknown:
            raise ValueError(f"unknown scenario settings {unknown}; known: {sorted(known)}")
        return ENV_SCENARIO.replace(**scenario).check()
    raise ValueError(f"scenario must be a Scenario or a dict of its settings, not {type(scenario).__name__}")


class MapEntry:
    """A map of the pool, read once: its payload, water and water cells."""

    def __init__(self, payload: MapPayload) -> None:
        self.payload = payload
        self.water = water_mask(payload)
        self.width, self.height = self.water.shape
        self.water_cells = np.argwhere(self.water)
        if self.water_cells.size == 0:
            raise ValueError("the map has no water cell")
        self.open_cells = {(float(x), float(y)) for x, y in self.water_cells.tolist()}

    @classmethod
    def of(cls, map_source: MapSource) -> MapEntry:
        return cls(payload_of(map_source))


class Plume:
    """The map, the scenario and the current episode's simulator."""

    def __init__(self, map_source: MapSource | None, scenario: Scenario | Mapping[str, Any] | None, window: int,
                 observe_position: str | None = "normalized", global_view: tuple[int, int] | None = None,
                 continuous: bool = False, map_pool: Sequence[MapSource] | None = None,
                 randomize: Mapping[str, Any] | None = None, physical: Any = None) -> None:
        self.scenario = scenario_of(scenario)
        # A physical plan (envs.physical) brings its own scenario, first reset and stretches.
        self.reset_arguments: dict[str, Any] = {}
        self.stretch_at: dict[int, Any] = {}
        if physical is not None:
            if map_pool is not None or randomize:
                raise ValueError("a map with forcing files takes no map_pool or randomize")
            map_source, plan = physical
            self.scenario = plan.scenario
            self.reset_arguments = dict(plan.reset_arguments)
            self.stretch_at = {s.start_step: s for s in plan.stretches if s.start_step > 0}
        if not is_int(window) or window < 1 or window % 2 == 0:
            raise ValueError(f"window must be an odd positive number of cells, not {window!r}")
        if map_pool is not None and map_source is not None:
            raise ValueError("give map_source or map_pool, not both")
        if map_pool is not None and (isinstance(map_pool, (str, bytes)) or len(map_pool) == 0):
            raise ValueError("map_pool must be a non-empty list of maps (names, files or arrays)")
        sources = [default_map() if map_source is None else map_source] if map_pool is None else list(map_pool)
        self.maps = [MapEntry.of(source) for source in sources]
        self.ranges = checked_ranges(randomize)
        self.episode = Episode()
        self.window = window
        self.radius = window // 2
        self.cap = float(self.scenario.max_contamination_value)
        # A full cell holds the cap (the core hands any further particle on to a free
        # cell), so a smoothed value, a weighted mean of cells, is at most 1; the rare
        # cell that stays over the cap (every cell around it full) is seen as full.
        self.density_high = np.float32(1.0)
        self.observe_position = _checked_position_mode(observe_position)
        self.global_view = _checked_global_view(global_view)
        self.continuous = bool(continuous)
        self.cells = window * window
        self.view_cells = 0 if self.global_view is None else self.global_view[0] * self.global_view[1]
        self.observation_size = self.cells + self.view_cells + (0 if self.observe_position is None else 2)
        self._raw = np.zeros((1, self.cells + 2), np.float32)
        for entry in self.maps:
            if self.global_view is not None and (self.global_view[0] > entry.width or self.global_view[1] > entry.height):
                raise ValueError(f"global_view {self.global_view} has more blocks than the {entry.width} x "
                                 f"{entry.height} map has cells")
        if self.observe_position == "absolute" and len({(m.width, m.height) for m in self.maps}) > 1:
            raise ValueError("absolute positions on a pool of maps of different sizes have no fixed bounds: "
                             "use observe_position='normalized' or None")
        self.use_map(0)
        self.sim: Any = None
        # The simulator is rebuilt from these on unpickling: its seed and how often it stepped.
        self.sim_seed: int | None = None
        self.sim_steps = 0
        self.console = _batch.Console(LINE_PATTERNS)
        self._lines, self._lines_total = line_counts(self.console.counts), 0
        self._particles = 0
        self._smoothed: np.ndarray | None = np.zeros(self.water.shape)
        self._found = np.zeros(1)

    def use_map(self, index: int) -> None:
        """Makes the pool's map `index` the episode's map."""
        entry = self.maps[index]
        self.payload, self.water, self.water_cells, self.open_cells = entry.payload, entry.water, entry.water_cells, entry.open_cells
        self.width, self.height = entry.width, entry.height
        # What a position is divided by: the largest x and y a vehicle may take.
        extent = (self.width, self.height) if self.continuous else (max(self.width - 1, 1), max(self.height - 1, 1))
        self._extent = np.array(extent, np.float32)
        self._smoothed = np.zeros(self.water.shape)

    def draw_episode(self, rng: np.random.Generator, ranges: Mapping[str, Any] | None = None) -> Episode:
        """The next episode's draws from `rng` (none without a pool or ranges, so such envs draw as before)."""
        chosen = self.ranges if ranges is None else checked_ranges(ranges)
        if len(self.maps) == 1 and not chosen:
            return Episode()
        return draw_episode(rng, chosen, len(self.maps))

    def __getstate__(self) -> dict[str, Any]:
        # The simulator and its console live in C++: a copy replays the episode from its seed instead.
        state = dict(self.__dict__)
        for name in ("sim", "console", "_smoothed", "_lines", "_lines_total"):
            state.pop(name)
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.__dict__.update(state)
        self.sim = None
        self.console = _batch.Console(LINE_PATTERNS)
        self._lines, self._lines_total = line_counts(self.console.counts), 0
        self._smoothed = np.zeros(self.water.shape)
        if self.sim_seed is not None:
            steps, particles = self.sim_steps, self._particles
            self.start(self.sim_seed, self.episode)
            for _ in range(steps):
                self.advance()
            if self._particles != particles:
                raise RuntimeError("the copied episode did not replay as it ran (the simulator was changed from outside)")

    @property
    def smoothed(self) -> np.ndarray:
        """The whole smoothed density (worked out when asked: steps need only the windows)."""
        if self._smoothed is None:
            self._smoothed = self.sim.get_normalized_density(True)
        return self._smoothed

    def start(self, sim_seed: int, episode: Episode | None = None) -> None:
        """A new episode: a fresh simulator with its full fuel, reset from the seed,
        on the episode's map with its drawn settings."""
        episode = episode or Episode()
        if len(self.maps) > 1:
            self.use_map(episode.map_index)
        scenario = self.scenario.replace(**episode.changes) if episode.changes else self.scenario
        self.sim = self.payload.build(**scenario.replace(random_seed=sim_seed).constructor_kwargs())
        self.sim_seed, self.sim_steps, self.episode = sim_seed, 0, episode
        self.console.clear()
        self._lines_total = -1
        forcing: dict[str, Any] = {}
        if episode.wind is not None:
            forcing["_wind_speed"] = list(episode.wind)
        if episode.current is not None:
            along_x, along_y = episode.current  # the core takes the current along x first, in grid orientation
            forcing["_v"] = np.full((self.height, self.width), along_x)
            forcing["_u"] = np.full((self.height, self.width), along_y)
        self.sim.reset(**(self.reset_arguments or forcing))
        self._particles = int(self.sim.contamination_position.shape[1])
        self._smoothed = None

    def take_stretch(self) -> None:
        """The forcing's fields of the stretch that starts at this step, if one does."""
        if self.sim_steps in self.stretch_at:
            from marlume_tools.forcing import apply_stretch

            apply_stretch(self.sim, self.stretch_at[self.sim_steps])

    def advance(self) -> None:
        if self.stretch_at:
            self.take_stretch()
        self._particles = _batch.step(self.sim, self.console)
        self.sim_steps += 1
        self._smoothed = None

    def stepped_once(self, particles: int) -> None:
        """The simulator stepped once more through a call of the batch layer that counted `particles`."""
        self._particles = particles
        self.sim_steps += 1
        self._smoothed = None

    def stepped_elsewhere(self, steps: int) -> None:
        """The simulator was stepped by a caller of the batch layer (the vector env), `steps` times since its start."""
        self.sim_steps = steps
        self._smoothed = None
        self._particles = int(self.sim.contamination_position.shape[1])

    def line_counts(self) -> dict[str, int]:
        """The episode's console lines so far, by kind (a new dict each call)."""
        total = self.console.total
        if total != self._lines_total:  # most steps print nothing: the counts are kept
            self._lines, self._lines_total = line_counts(self.console.counts), total
        return dict(self._lines)

    def found_at(self, x: float, y: float) -> float:
        """What a vehicle at (x, y) finds: its cell's count over the cap."""
        if not (0 <= x < self.width and 0 <= y < self.height):
            # numpy would read a negative index from the map's far end
            raise IndexError(f"vehicle at ({x:g}, {y:g}) is outside the map")
        return float(self.sim.density[int(x), int(y)]) / self.cap

    def particles(self) -> int:
        """Particles in the simulator, as of its last step or reset."""
        return self._particles

    def window_at(self, x: float, y: float) -> np.ndarray:
        """The smoothed density in the window around (x, y), 0 beyond the map, flattened."""
        out = np.empty(self.window * self.window, np.float32)
        self._window_into(out.reshape(self.window, self.window), x, y)
        return out

    def _window_into(self, out: np.ndarray, x: float, y: float) -> None:
        cx, cy, r = int(x), int(y), self.radius
        if r <= cx < self.width - r and r <= cy < self.height - r:
            out[...] = self.smoothed[cx - r : cx + r + 1, cy - r : cy + r + 1]
        else:
            out.fill(0)
            x0, x1 = max(cx - r, 0), min(cx + r + 1, self.width)
            y0, y1 = max(cy - r, 0), min(cy + r + 1, self.height)
            out[x0 - cx + r : x1 - cx + r, y0 - cy + r : y1 - cy + r] = self.smoothed[x0:x1, y0:y1]
        np.minimum(out, self.density_high, out=out)

    def observation_bounds(self) -> tuple[np.ndarray, np.ndarray]:
        """Low and high of an observation: the window, the global view, then x and y."""
        low = np.zeros(self.observation_size, np.float32)
        high = np.ones(self.observation_size, np.float32)
        if self.observe_position == "absolute":
            high[-2:] = self._extent
        return low, high

    def observe(self, x: float, y: float, out: np.ndarray | None = None) -> np.ndarray:
        """The observation at (x, y) (see `finish_rows`); written into `out` (a
        float32 row of the observation's length) when given."""
        if out is None:
            out = np.empty(self.observation_size, np.float32)
        self.observe_all(np.array([[x, y]], np.float64), out.reshape(1, -1))
        return out

    def observe_all(self, positions: np.ndarray, out: np.ndarray) -> np.ndarray:
        """Every vehicle's observation (rows of `out`) and what it finds (returned), in one call."""
        count = positions.shape[0]
        if self._found.shape[0] != count:
            self._found = np.zeros(count)
        if self._raw.shape[0] != count:
            self._raw = np.zeros((count, self.cells + 2), np.float32)
        raw = out if self.is_raw_layout() else self._raw
        _batch.observe(self.sim, np.ascontiguousarray(positions, np.float64), self.window, float(self.density_high),
                       raw, self._found)
        if raw is not out:
            self.finish_rows(raw, out)
        return self._found

    def is_raw_layout(self) -> bool:
        """The observation is the batch layer's row as it is: the window, then absolute x and y."""
        return self.observe_position == "absolute" and self.global_view is None

    def finish_rows(self, raw: np.ndarray, out: np.ndarray) -> None:
        """Observations from the batch layer's rows (window, x, y): the window; the
        global view (the whole smoothed density, block means on a fixed grid); then
        x and y as asked (absolute, over the largest x and y, or left out)."""
        out[:, : self.cells] = raw[:, : self.cells]
        if self.global_view is not None:
            out[:, self.cells : self.cells + self.view_cells] = self.coarse_view()
        if self.observe_position == "normalized":
            np.divide(raw[:, self.cells :], self._extent, out=out[:, -2:])
        elif self.observe_position == "absolute":
            out[:, -2:] = raw[:, self.cells :]

    def coarse_view(self) -> np.ndarray:
        """The whole map's smoothed density as means over a `global_view` grid of blocks, flattened."""
        assert self.global_view is not None
        gx, gy = self.global_view
        xs = (np.arange(gx + 1) * self.width) // gx
        ys = (np.arange(gy + 1) * self.height) // gy
        sums: np.ndarray = np.add.reduceat(np.add.reduceat(self.smoothed, xs[:-1], axis=0), ys[:-1], axis=1)
        means: np.ndarray = np.minimum(sums / np.outer(np.diff(xs), np.diff(ys)), 1.0)
        return means.astype(np.float32).ravel()

    def is_open(self, x: float, y: float) -> bool:
        """A vehicle may be at (x, y): inside the map, on water."""
        return 0 <= x < self.width and 0 <= y < self.height and bool(self.water[int(x), int(y)])

    def random_cells(self, rng: np.random.Generator, count: int) -> np.ndarray:
        """`count` distinct water cells, uniformly."""
        if count > len(self.water_cells):
            raise ValueError(f"{count} vehicles do not fit on {len(self.water_cells)} water cells")
        picks = rng.choice(len(self.water_cells), size=count, replace=False)
        return self.water_cells[picks].astype(np.float64)

    def checked_start(self, start: Any) -> np.ndarray:
        cell = np.asarray(start, dtype=np.float64)
        if cell.shape != (2,) or not self.is_open(cell[0], cell[1]):
            raise ValueError(f"start {start!r} is not a water cell (x, y) of the {self.width} x {self.height} map")
        return cell

    def picture(self, vehicles: np.ndarray, pixels: int, overlay: str | None = None) -> np.ndarray:
        """RGB picture, map orientation (x down, y across), as the companion's
        other pictures: land, water, the smoothed density; vehicle k's cell in
        `VEHICLE_COLOURS[k]` (in turn) with a black outline once a cell has 3
        pixels or more; with `overlay`, a strip above the map with that text."""
        from marlume_tools.plot import render_rgb

        rgb = render_rgb(self.smoothed, self.water.astype(np.int32))
        picture = np.repeat(np.repeat(rgb, pixels, axis=0), pixels, axis=1)
        for k, (x, y) in enumerate(vehicles):
            block = picture[int(x) * pixels : (int(x) + 1) * pixels, int(y) * pixels : (int(y) + 1) * pixels]
            block[...] = VEHICLE_COLOURS[k % len(VEHICLE_COLOURS)]
            if pixels >= 3:
                block[[0, -1], :] = OUTLINE
                block[:, [0, -1]] = OUTLINE
        return picture if overlay is None else with_overlay(picture, overlay)


def with_overlay(picture: np.ndarray, text: str) -> np.ndarray:
    """The picture under a dark strip of `OVERLAY_ROWS` rows with `text` in white.

    Example:
        >>> with_overlay(np.zeros((20, 40, 3), np.uint8), "step 3").shape
        (32, 40, 3)
    """
    from PIL import Image, ImageDraw

    strip = Image.new("RGB", (picture.shape[1], OVERLAY_ROWS), (20, 20, 20))
    ImageDraw.Draw(strip).text((2, 0), text, fill=(255, 255, 255))
    return np.concatenate([np.asarray(strip, np.uint8), picture], axis=0)


def tiled(frames: list[np.ndarray], gap: int = 2) -> np.ndarray:
    """Frames of one size in a grid (as many columns as the square root
    rounds up to), `gap` black pixels apart, row by row.

    Example:
        >>> tiled([np.zeros((4, 6, 3), np.uint8)] * 3).shape
        (10, 14, 3)
    """
    columns = int(np.ceil(np.sqrt(len(frames))))
    rows = -(-len(frames) // columns)
    height, width = frames[0].shape[:2]
    out = np.zeros((rows * height + (rows - 1) * gap, columns * width + (columns - 1) * gap, 3), np.uint8)
    for k, frame in enumerate(frames):
        r, c = divmod(k, columns)
        out[r * (height + gap) : r * (height + gap) + height, c * (width + gap) : c * (width + gap) + width] = frame
    return out


POSITION_MODES = ("normalized", "absolute", None)


def _checked_position_mode(mode: Any) -> str | None:
    if mode is False:
        return None
    if mode not in POSITION_MODES:
        raise ValueError(f"observe_position must be one of {list(POSITION_MODES)} (or False), not {mode!r}")
    return str(mode) if mode is not None else None


def _checked_global_view(shape: Any) -> tuple[int, int] | None:
    if shape is None:
        return None
    try:
        gx, gy = shape
    except (TypeError, ValueError):
        gx = gy = None
    if not (is_int(gx) and is_int(gy) and gx >= 1 and gy >= 1):
        raise ValueError(f"global_view must be None or a pair of positive integers (blocks along x and y), not {shape!r}")
    return int(gx), int(gy)


def check_episode_settings(render_modes: list[str], render_mode: str | None, max_episode_steps: int, goal: float | None) -> None:
    """Refuses the settings that both environments share with one clear error each.

    Example:
        >>> check_episode_settings(["rgb_array"], None, 200, None)
        >>> check_episode_settings(["rgb_array"], "human", 200, None)
        Traceback (most recent call last):
        ValueError: render_mode must be one of ['rgb_array'] or None, not 'human'
    """
    if render_mode is not None and render_mode not in render_modes:
        raise ValueError(f"render_mode must be one of {render_modes} or None, not {render_mode!r}")
    if not is_int(max_episode_steps) or max_episode_steps < 1:
        raise ValueError(f"max_episode_steps must be a positive integer, not {max_episode_steps!r}")
    if goal is not None and not goal > 0:
        raise ValueError(f"goal must be positive or None, not {goal!r}")


def render_frame(
    plume: Plume, mode: str | None, view: HumanView, vehicles: np.ndarray, pixels: int, warn: Callable[[str], object],
    overlay: str | None = None,
) -> np.ndarray | None:
    """What an environment's render() gives: the picture for "rgb_array",
    shown in the window for "human", a warning and None without a mode.

    Example:
        >>> plume = Plume(None, None, window=5)
        >>> plume.start(simulator_seed(7))
        >>> render_frame(plume, "rgb_array", HumanView("t", 4), np.array([[3.0, 3.0]]), 2, print).shape
        (64, 64, 3)
    """
    if mode is None:
        warn("render() without a render_mode: pass render_mode='rgb_array' or 'human'")
        return None
    if plume.sim is None:
        raise RuntimeError("call reset before render")
    picture = plume.picture(vehicles, pixels, overlay)
    if mode == "rgb_array":
        return picture
    view.show(picture)
    return None


class HumanView:
    """A matplotlib window that shows the latest picture."""

    def __init__(self, title: str, fps: float) -> None:
        self.title = title
        self.fps = fps
        self.figure: Any = None
        self.image: Any = None

    def __getstate__(self) -> dict[str, Any]:
        # A copy opens its own window when it first shows a picture.
        return {"title": self.title, "fps": self.fps, "figure": None, "image": None}

    def show(self, rgb: np.ndarray) -> None:
        import matplotlib.pyplot as plt

        if self.figure is None:
            plt.ion()
            self.figure, axes = plt.subplots()
            axes.set_title(self.title)
            axes.set_axis_off()
            self.image = axes.imshow(rgb)
        else:
            self.image.set_data(rgb)
        self.figure.canvas.draw_idle()
        plt.pause(1.0 / self.fps)

    def close(self) -> None:
        if self.figure is not None:
            import matplotlib.pyplot as plt

            plt.close(self.figure)
            self.figure = None
