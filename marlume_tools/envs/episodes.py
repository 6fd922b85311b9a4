"""Per-episode randomisation: what an episode draws (a map of the pool, the
source count, fuel, flow, wind and current) and the maps of the held-out split.

`ranges` (an env's `randomize=` setting, or `reset(options={"randomize": ...})`)
maps each name of `RANGES` to a (low, high) pair; every name given is drawn
per episode from the env's generator, in the order of `RANGES`, so a seeded
run repeats. Counts are drawn as integers in [low, high], the rest uniformly.

Example:
    >>> import numpy as np
    >>> episode = draw_episode(np.random.default_rng(0), {"sources": (1, 3), "wind": (-0.5, 0.5)}, maps=4)
    >>> episode.map_index in range(4), 1 <= episode.changes["number_of_sources"] <= 3
    (True, True)
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Mapping

import numpy as np

from marlume_tools.checks import is_int

RANGES = ("sources", "fuel", "flow", "wind", "current")
"""The settings an episode may draw: source count, source fuel, flow (particles
a step per source), wind (each of its two components) and a uniform current
(each component)."""

TRAIN_BAYS = range(0, 10**6)
"""Seeds of `random_bay` maps for training."""
HELD_OUT_BAYS = range(10**6, 10**6 + 10**4)
"""Seeds of `random_bay` maps kept for evaluation: no training pool draws from them."""


@dataclass(frozen=True)
class Episode:
    """One episode's draws: the pool's map, the scenario's changes, the wind and current (None: the core's own)."""

    map_index: int = 0
    changes: dict[str, Any] = field(default_factory=dict)
    wind: tuple[float, float] | None = None
    current: tuple[float, float] | None = None


def checked_ranges(ranges: Any) -> dict[str, tuple[float, float]]:
    """The ranges as (low, high) floats, refused with one clear error when a name or a pair is wrong.

    Example:
        >>> checked_ranges({"fuel": (200, 800)})
        {'fuel': (200.0, 800.0)}
        >>> checked_ranges({"fuels": (1, 2)})
        Traceback (most recent call last):
        ...
        ValueError: unknown randomize settings ['fuels']; known: ['sources', 'fuel', 'flow', 'wind', 'current']
    """
    if ranges is None:
        return {}
    if not isinstance(ranges, Mapping):
        raise ValueError(f"randomize must be a dict from {list(RANGES)} to (low, high), not {type(ranges).__name__}")
    unknown = sorted(set(ranges) - set(RANGES))
    if unknown:
        raise ValueError(f"unknown randomize settings {unknown}; known: {list(RANGES)}")
    out: dict[str, tuple[float, float]] = {}
    for name in RANGES:
        if name not in ranges:
            continue
        try:
            low, high = (float(v) for v in ranges[name])
        except (TypeError, ValueError):
            raise ValueError(f"randomize {name!r} must be a pair (low, high), not {ranges[name]!r}") from None
        if not (np.isfinite(low) and np.isfinite(high) and low <= high):
            raise ValueError(f"randomize {name!r} must be finite with low <= high, not {ranges[name]!r}")
        if name in ("sources", "fuel") and (low != int(low) or high != int(high) or low < (1 if name == "sources" else 0)):
            raise ValueError(f"randomize {name!r} takes whole numbers, at least {1 if name == 'sources' else 0}")
        if name == "flow" and low < 0:
            raise ValueError("randomize 'flow' must not be negative")
        if name in ("wind", "current") and (low < -1 or high > 1):
            raise ValueError(f"randomize {name!r} components lie in [-1, 1] cells a time unit")
        out[name] = (low, high)
    return out


def draw_episode(rng: np.random.Generator, ranges: Mapping[str, tuple[float, float]], maps: int) -> Episode:
    """One episode's draws from `rng`: a map index (when the pool holds more than
    one), then each range given, in the order of `RANGES`.

    Example:
        >>> draw_episode(np.random.default_rng(1), {}, maps=1)
        Episode(map_index=0, changes={}, wind=None, current=None)
    """
    index = int(rng.integers(0, maps)) if maps > 1 else 0
    changes: dict[str, Any] = {}
    if "sources" in ranges:
        changes["number_of_sources"] = int(rng.integers(int(ranges["sources"][0]), int(ranges["sources"][1]) + 1))
    if "fuel" in ranges:
        changes["source_fuel"] = int(rng.integers(int(ranges["fuel"][0]), int(ranges["fuel"][1]) + 1))
    if "flow" in ranges:
        changes["flow"] = float(rng.uniform(*ranges["flow"]))
    wind = current = None
    if "wind" in ranges:
        wind = (float(rng.uniform(*ranges["wind"])), float(rng.uniform(*ranges["wind"])))
    if "current" in ranges:
        current = (float(rng.uniform(*ranges["current"])), float(rng.uniform(*ranges["current"])))
    return Episode(index, changes, wind, current)


def random_bay(seed: int, size: int = 32) -> np.ndarray:
    """A `size` x `size` bay: a two-cell land border and one to four rectangular
    islands placed from `seed` (the held-out split: `TRAIN_BAYS`, `HELD_OUT_BAYS`).

    Example:
        >>> bay = random_bay(3)
        >>> bay.shape, int(bay[:2].sum()), bool(bay[2:-2, 2:-2].any())
        ((32, 32), 0, True)
    """
    if not is_int(size) or size < 12:
        raise ValueError(f"a random bay is at least 12 cells wide, not {size!r}")
    rng = np.random.default_rng(np.random.SeedSequence([int(seed), 0x6261]))
    sea = np.zeros((size, size), np.int32)
    sea[2:-2, 2:-2] = 1
    for _ in range(int(rng.integers(1, 5))):
        w, h = (int(v) for v in rng.integers(2, max(3, size // 4), size=2))
        x, y = int(rng.integers(4, size - 4 - w)), int(rng.integers(4, size - 4 - h))
        sea[x : x + w, y : y + h] = 0
    return sea
