"""The batch layer: many simulators of the core on a C++ thread pool, the
interpreter lock let go once per call, each simulator's console lines counted
by kind (the texts of `console.LINE_KINDS`, first match wins, then "other")."""

from typing import Any, Sequence

import numpy as np
import numpy.typing as npt

import marlume

class Console:
    """One simulator's console: its lines counted by kind; with `echo` also printed, a whole line at a time."""

    def __init__(self, kinds: Sequence[str], echo: bool = False) -> None: ...
    @property
    def counts(self) -> npt.NDArray[np.int64]: ...
    @property
    def total(self) -> int: ...
    def clear(self) -> None: ...

class Pool:
    """Threads kept for repeated calls (the caller's thread is one of them)."""

    def __init__(self, threads: int) -> None: ...
    @property
    def threads(self) -> int: ...

def simulator_map(sim: marlume.marlume) -> npt.NDArray[np.int32]: ...
def set_currents(sim: marlume.marlume, v: npt.ArrayLike, u: npt.ArrayLike) -> None: ...
def step(sim: marlume.marlume, console: Console) -> int: ...
def observe(
    sim: marlume.marlume,
    positions: npt.ArrayLike,
    window: int,
    high: float,
    observations: npt.NDArray[np.float32],
    rewards: npt.NDArray[np.float64],
) -> None: ...
def step_swarm(
    sim: marlume.marlume,
    console: Console,
    actions: npt.NDArray[np.int64],
    positions: npt.NDArray[np.float64],
    window: int,
    high: float,
    position_mode: int,
    extent_x: float,
    extent_y: float,
    teammates: bool,
    observations: npt.NDArray[np.float32],
    found: npt.NDArray[np.float64],
    masks: npt.NDArray[np.int8],
) -> int: ...
def step_swarms(
    pool: Pool,
    sims: Sequence[marlume.marlume],
    consoles: Sequence[Console],
    which: npt.ArrayLike,
    actions: npt.NDArray[np.int64],
    positions: npt.NDArray[np.float64],
    window: int,
    high: float,
    position_mode: int,
    extents: npt.NDArray[np.float32],
    teammates: bool,
    observations: npt.NDArray[np.float32],
    found: npt.NDArray[np.float64],
    masks: npt.NDArray[np.int8],
    particles: npt.NDArray[np.int64],
) -> None: ...
def step_envs(
    pool: Pool,
    sims: Sequence[marlume.marlume],
    consoles: Sequence[Console],
    which: npt.ArrayLike,
    deltas: npt.ArrayLike,
    positions: npt.NDArray[np.float64],
    found: npt.NDArray[np.float64],
    steps: npt.NDArray[np.int64],
    goal: float,
    max_steps: int,
    window: int,
    high: float,
    observations: npt.NDArray[np.float32],
    rewards: npt.NDArray[np.float64],
    particles: npt.NDArray[np.int64],
    terminated: npt.NDArray[np.bool_],
    truncated: npt.NDArray[np.bool_],
    lines: npt.NDArray[np.int64],
) -> None: ...
def run_ensemble(
    model: marlume.marlume,
    seeds: npt.ArrayLike,
    steps: int,
    sources: npt.ArrayLike,
    wind: npt.ArrayLike,
    particles: npt.ArrayLike,
    stretches: list[list[tuple[int, npt.NDArray[np.float64], npt.NDArray[np.float64], npt.NDArray[np.float64]]]],
    kinds: Sequence[str],
    echo: bool,
    threads: int,
    contact: npt.NDArray[np.int32],
    count_sum: npt.NDArray[np.int64],
    count_max: npt.NDArray[np.int32],
    arrival_hist: npt.NDArray[np.int32] | None,
    arrivals: npt.NDArray[np.int32] | None,
    lines: npt.NDArray[np.int64],
    fault_at: tuple[int, int] = (-1, -1),
    contact_count: int = 1,
    shared: tuple[Any, ...] | None = None,
) -> None: ...
def request_stop() -> None: ...
def clear_stop() -> None: ...
def stop_requested() -> bool: ...
def source_fuel(sim: marlume.marlume) -> int: ...
