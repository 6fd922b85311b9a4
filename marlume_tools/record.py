"""Step a simulator and keep what it looked like every K steps.

The public pieces, with stable signatures:

- ``record(sim, steps, *, every=10, scenario=None, gaussian=True,
  progress=False, console=None, base_map=None, seed=-1, stretches=None,
  sink=None) -> Recording``
  steps an already reset simulator and keeps a `Frame` every `every` steps
  (and at step 0 and at the last step); with `stretches` it gives the
  simulator new currents and wind at their start steps; with a `sink` every
  frame goes to the sink as it is made and only the last one stays in memory.
- ``Frame(step, density, counts, particles, positions=None)``: one kept moment.
- ``FrameSink``: anything with ``add(frame)``; ``frame_steps(steps, every)``:
  the steps at which `record` keeps a frame, known before the run, and
  ``frame_count(steps, every)`` how many.
- ``Recording``: the frames plus the episode's sources, wind and currents,
  the particle accounting (alive, left the map, fuel left), the console
  line counts and the wall time.
- `console.capture_console(verbose=False) -> ConsoleCapture` (in `console`)
  diverts the C-level standard output (fd 1), where the core writes its
  diagnostic lines, and counts those lines by kind; `record` takes it.
- ``EmissionLedger(scenario)``: replays the core's emission credit to tell how
  many particles the sources emitted, hence how much fuel is left (`record`
  reads the fuel from the core itself when the batch layer is there).

Example:
    >>> import numpy as np
    >>> from marlume_tools.scenario import Scenario
    >>> from marlume_tools.record import record
    >>> scenario = Scenario(random_seed=1, kw=0.05, kc=0.05, source_fuel=300)
    >>> sim = scenario.build(np.ones((40, 50), np.int32))
    >>> sim.reset(1)
    >>> rec = record(sim, 20, every=5, scenario=scenario)
    >>> [frame.step for frame in rec.frames]
    [0, 5, 10, 15, 20]
    >>> rec.frames[-1].density.shape
    (40, 50)
"""

from __future__ import annotations

import math
import time
from collections import Counter
from dataclasses import dataclass, field
from typing import Any, Callable, Optional, Protocol, Sequence, Union

import numpy as np
import numpy.typing as npt

import marlume
from marlume_tools.aliases import FloatArray, IntArray
from marlume_tools.console import GIVE_UPS, OUTSIDE_SPAWNS, ConsoleCapture
from marlume_tools.stretches import Stretch, StretchSchedule
from marlume_tools import stopping
from marlume_tools.progress import step_numbers
from marlume_tools.scenario import Scenario


class EmissionLedger:
    """Replays the core's emission credit, one step at a time, from the settings alone.

    The credit arithmetic is fixed (single-precision credit shared by the
    sources, `flow` added per source, one attempt per unit while
    credit * dt > 1, the loop ending when the fuel does), so the number of
    emission attempts of each step is known, and every attempt that does not
    land outside the map (the core prints a line for those) emits one
    particle. A credit that counts down exactly is counted down in one
    subtraction, and one that single precision cannot count down (above
    2**24) ends with the fuel, as the core's loop does; so a step costs a few
    operations whatever the credit. Valid for a simulator that has not
    stepped before (its credit starts at 0); what the replay cannot see (a
    source whose every attempt lands off the map, which the core stops) is
    why `record` reads the fuel from the core instead when it can.

    Example:
        >>> ledger = EmissionLedger(Scenario(dt=10.0, flow=50.0, number_of_sources=1, source_fuel=120))
        >>> ledger.step(), ledger.step(), ledger.step()
        (50, 50, 20)
        >>> ledger.fuel
        0
    """

    def __init__(self, scenario: Scenario) -> None:
        self.dt = float(scenario.dt)
        self.flow = float(scenario.flow)
        self.sources = int(scenario.number_of_sources)
        self.fuel = int(scenario.source_fuel)
        self.emitted = 0
        self._credit = np.float32(0.0)

    def step(self, outside_spawns: int = 0) -> int:
        """Account for one step; returns the particles emitted in it."""
        if self.fuel <= 0 or self.sources <= 0:
            return 0
        attempts = 0
        # Past this many attempts the fuel has run out whatever the order of the misses.
        most = self.fuel + max(outside_spawns, 0)
        for _ in range(self.sources):
            if attempts >= most:
                break
            self._credit = np.float32(float(self._credit) + self.flow)
            made, self._credit = credit_attempts(self._credit, self.dt, most - attempts)
            attempts += made
        # Fuel never runs out within this step when the successes fit; when it
        # does run out, emission stops at that very attempt for good.
        emitted = min(self.fuel, max(attempts - outside_spawns, 0))
        self.fuel -= emitted
        self.emitted += emitted
        return emitted


_EXACT = float(2**24)  # below this a single-precision credit counts down by 1 exactly


def credit_attempts(credit: np.float32, dt: float, most: int) -> tuple[int, np.float32]:
    """The emission attempts that a source's credit allows (at most `most`) and the credit after them.

    The core attempts while credit * dt > 1 (in double precision), taking 1
    from the single-precision credit each time. Below 2**24 each subtraction
    is exact, so many are made in one; a credit that 1 cannot lower goes on
    until `most` (the core's loop then ends with the fuel).

    Example:
        >>> credit_attempts(np.float32(50.0), 10.0, 1000)
        (50, np.float32(0.0))
        >>> credit_attempts(np.float32(3e7), 1.0, 12)[0]
        12
    """
    made = 0
    value = float(credit)
    while made < most and value * dt > 1.0:
        if dt > 0 and 1.0 <= value < _EXACT:
            # Stop two short of the end: the last few go one by one, as the core's test rounds.
            jump = min(most - made, int(math.floor(value - 1.0 / dt)) - 2)
            if jump > 0:
                value -= jump
                made += jump
                continue
        lower = float(np.float32(value - 1.0))
        made += 1
        if lower == value or (dt <= 0 and lower * dt >= value * dt):
            return most, np.float32(value)  # the credit cannot count down: the fuel ends the loop
        value = lower
    return made, np.float32(value)


@dataclass
class Frame:
    """One kept moment of an episode.

    `density` is the normalised density readout (smoothed unless the
    recording was made with `gaussian=False`), `counts` the particles per
    cell; both in map orientation (`width` x `height`, element [x, y]).
    `positions` are the live particles' positions in cells (2 x particles,
    row 0 x, row 1 y), in the simulator's storage order: the core keeps no
    particle identity, so a column is not the same particle from one frame
    to the next.
    """

    step: int
    density: FloatArray
    counts: IntArray
    particles: int
    positions: Optional[FloatArray] = None


class FrameSink(Protocol):
    """Where `record` sends each frame as it is made (a data file, an animation)."""

    def add(self, frame: Frame) -> None:
        """Take one frame; frames come in step order."""


@dataclass
class Recording:
    """What `record` kept of an episode.

    `frames` holds every kept frame, or only the last one when the frames
    went to a sink. Sources, wind and currents are copies taken when
    recording started:
    `source_points` is 2 x sources (row 0 x, row 1 y); `wind_speed` is
    (along x, along y); `v` and `u` are the current along x and along y in
    grid orientation (`height` x `width`), exactly as the simulator holds them.
    `emitted`, `left_map` and `fuel_left` are None without a scenario;
    they are read from the core's fuel (exact); without the compiled batch
    layer they are replayed (`EmissionLedger`), and `accounting_exact` is
    False when no console capture told the spawns outside the map (they are
    then taken as none). `console` counts the
    core's lines written while recording, by kind.
    """

    frames: list[Frame]
    steps: int
    every: int
    wall_time: float
    particles: int
    source_points: IntArray
    wind_speed: FloatArray
    v: FloatArray
    u: FloatArray
    scenario: Optional[Scenario] = None
    base_map: Optional[IntArray] = None
    seed: int = -1
    emitted: Optional[int] = None
    left_map: Optional[int] = None
    fuel_left: Optional[int] = None
    accounting_exact: bool = False
    console: dict[str, int] = field(default_factory=dict)

    @property
    def steps_per_second(self) -> float:
        """Steps per second of wall time (stepping and keeping frames)."""
        return self.steps / self.wall_time if self.wall_time > 0 else float("inf")

    @property
    def give_ups(self) -> int:
        """Relocation searches that found no free cell ("looked for too long")."""
        return int(self.console.get(GIVE_UPS, 0))

    def summary(self) -> dict[str, Any]:
        """The figures of the run summary, by label, in display order.

        Example:
            >>> rec = Recording([], 0, 1, 0.5, 0, *(np.zeros((0, 0)),) * 4)
            >>> list(rec.summary())[:3]
            ['steps', 'particles alive', 'left the map']
        """
        return {
            "steps": self.steps,
            "particles alive": self.particles,
            "left the map": self.left_map,
            "fuel left": self.fuel_left,
            "relocation give-ups": self.give_ups,
            "wall time (s)": round(self.wall_time, 3),
            "steps/s": round(self.steps_per_second, 1),
        }


def take_frame(sim: marlume.marlume, step: int, gaussian: bool = True) -> Frame:
    """The simulator's state now, as a `Frame` that owns copies of its arrays.

    Example:
        >>> import numpy as np, marlume
        >>> sim = marlume.marlume(np.ones((6, 6), np.int32), _random_seed=2); sim.reset()
        >>> take_frame(sim, 0).particles
        3
    """
    positions = np.array(sim.contamination_position, dtype=np.float64, copy=True)
    return Frame(
        step=step,
        density=np.asarray(sim.get_normalized_density(gaussian)),
        counts=np.array(sim.density, dtype=np.int32, copy=True),
        particles=int(positions.shape[1]),
        positions=positions,
    )


def frame_steps(steps: int, every: int) -> list[int]:
    """The steps at which `record` keeps a frame: 0, every multiple of `every`, and `steps`.

    Example:
        >>> frame_steps(12, 5)
        [0, 5, 10, 12]
    """
    kept = list(range(0, steps + 1, every))
    if kept[-1] != steps:
        kept.append(steps)
    return kept


def frame_interval(every: Union[int, str], dt: Optional[float] = None) -> int:
    """The steps between kept frames: `every` steps, or a duration (``1h``, ``30min``, ``600s``) in steps of
    `dt` seconds, rounded to the nearest whole step (at least 1). A plain number is a count of steps.

    Example:
        >>> frame_interval(5), frame_interval("12"), frame_interval("1h", 600.0), frame_interval("1h", 547.0)
        (5, 12, 6, 7)
    """
    from marlume_tools.units import UnitsError, parse_duration

    if isinstance(every, str) and every.strip().isdigit():
        every = int(every.strip())
    if not isinstance(every, str):
        if isinstance(every, bool) or int(every) != every or every < 1:
            raise ValueError(f"the frame interval must be a whole number of steps (at least 1) or a duration, "
                             f"got {every!r}")
        return int(every)
    if not any(c.isalpha() for c in every):
        raise ValueError(f"the frame interval is a whole number of steps or a duration with its unit (1h, 30min), "
                         f"got {every!r}")
    try:
        seconds = parse_duration(every)
    except UnitsError as error:
        raise ValueError(f"the frame interval is a number of steps or a duration such as 1h: {error}") from None
    if dt is None or not dt > 0:
        raise ValueError(f"a frame interval of {every!r} needs the step's length in seconds")
    if seconds <= 0:
        raise ValueError(f"the frame interval must be longer than 0, got {every!r}")
    return max(1, round(seconds / dt))


def frame_count(steps: int, every: int) -> int:
    """How many frames `record` keeps: ``len(frame_steps(steps, every))``, without listing them.

    Example:
        >>> frame_count(12, 5), frame_count(10, 5), frame_count(0, 5)
        (4, 3, 1)
    """
    return steps // every + 1 + (1 if steps % every else 0)


def _stretch_table(stretches: Optional[Sequence[Stretch]], steps: int) -> Sequence[Stretch]:
    """The stretches, checked: start steps distinct and within the run. A lazy list (`forcing.StretchList`)
    is checked by its start steps and stays lazy, so a run holds only the stretch it is in."""
    starts = getattr(stretches, "start_steps", None)
    if stretches is not None and starts is not None:
        seen: set[int] = set()
        for start in starts:
            if not 0 <= start <= steps:
                raise ValueError(f"a stretch starts at step {start}, outside the run's steps 0..{steps}")
            if start in seen:
                raise ValueError(f"two stretches start at step {start}")
            seen.add(start)
        return stretches
    table: dict[int, Stretch] = {}
    for stretch in stretches or ():
        start = int(stretch.start_step)
        if not 0 <= start <= steps:
            raise ValueError(f"a stretch starts at step {start}, outside the run's steps 0..{steps}")
        if start in table:
            raise ValueError(f"two stretches start at step {start}")
        table[start] = stretch
    return list(table.values())


def record(sim: marlume.marlume, steps: int, *, every: int = 10, scenario: Optional[Scenario] = None,
           gaussian: bool = True, progress: bool = False, console: Optional[ConsoleCapture] = None,
           base_map: Optional[npt.ArrayLike] = None, seed: int = -1,
           stretches: Optional[Sequence[Stretch]] = None, sink: Optional[FrameSink] = None) -> Recording:
    """Step a reset simulator `steps` times, keeping a frame every `every` steps.

    Frames are kept at step 0, at every multiple of `every` and at the last
    step. Give the `scenario` the simulator was built with to get the
    particle accounting (read from the core's fuel); give an active `console`
    capture to count the core's lines per step. `progress` draws a bar on standard error. `base_map` and
    `seed` are only kept in the recording for the writers and the plots.
    `stretches` change the currents and wind during the run: before the
    simulator makes the step that leaves step `start_step`, `apply_stretch`
    gives it that stretch's fields (a stretch at step 0 before the first
    step), keeping its particles, generator, fuel and emission credit; a
    stretch that starts while no particle is alive waits for one (see
    `forcing.StretchSchedule`). The recording's `v`, `u` and `wind_speed` are
    the first stretch's.
    With a `sink`, each frame is handed to `sink.add` as soon as it is made
    and `frames` keeps only the last one, so memory holds one frame whatever
    the number of steps.

    Example:
        >>> import numpy as np
        >>> from marlume_tools.scenario import Scenario
        >>> scenario = Scenario(random_seed=4, source_fuel=200)
        >>> sim = scenario.build(np.ones((30, 30), np.int32)); sim.reset()
        >>> rec = record(sim, 6, every=4, scenario=scenario)
        >>> [f.step for f in rec.frames], rec.fuel_left
        ([0, 4, 6], 0)
    """
    if steps < 0:
        raise ValueError(f"the number of steps must not be negative, got {steps}")
    if every < 1:
        raise ValueError(f"the frame interval must be at least 1, got {every}")
    schedule = StretchSchedule(_stretch_table(stretches, steps))
    core_fuel = _fuel_reader() if scenario is not None else None
    fuel_at_start = core_fuel(sim) if core_fuel is not None else 0
    ledger = EmissionLedger(scenario) if scenario is not None and core_fuel is None else None
    schedule.before_step(sim, 0)
    start_particles = int(sim.contamination_position.shape[1])
    frames: list[Frame] = []
    keep = _keeper(frames, sink)
    keep(take_frame(sim, 0, gaussian))
    recording = Recording(
        frames=frames, steps=steps, every=every, wall_time=0.0,
        particles=start_particles,
        source_points=np.array(sim.source_points, copy=True),
        wind_speed=np.array(sim.wind_speed, copy=True),
        v=np.array(sim.v, copy=True), u=np.array(sim.u, copy=True), scenario=scenario,
        base_map=None if base_map is None else np.asarray(base_map, dtype=np.int32), seed=seed,
    )
    tally = _SpawnTally(console, ledger)
    started = time.perf_counter()
    give_ups: Optional[Callable[[], int]] = None
    if console is not None:
        counts = console.counts
        give_ups = lambda: counts[GIVE_UPS]  # noqa: E731
    for step in step_numbers(steps, progress, give_ups):
        stopping.check()  # a signal whose exception Python dropped ends the run here
        schedule.before_step(sim, step - 1)
        sim.step()
        tally.stepped()
        if step % every == 0 or step == steps:
            keep(take_frame(sim, step, gaussian))
    tally.drain()
    recording.wall_time = time.perf_counter() - started
    recording.particles = int(sim.contamination_position.shape[1])
    if console is not None:
        before = tally.before
        recording.console = {kind: int(n - before[kind]) for kind, n in console.counts.items() if n > before[kind]}
    if core_fuel is not None:
        # The core's own count: exact whatever the credit, the misses or the console.
        recording.fuel_left = core_fuel(sim)
        recording.emitted = fuel_at_start - recording.fuel_left
        recording.left_map = start_particles + recording.emitted - recording.particles
        recording.accounting_exact = True
    elif ledger is not None:
        recording.emitted = ledger.emitted
        recording.fuel_left = ledger.fuel
        recording.left_map = start_particles + ledger.emitted - recording.particles
        recording.accounting_exact = console is not None
    return recording


def _fuel_reader() -> Optional[Callable[[marlume.marlume], int]]:
    """The batch layer's reading of a simulator's fuel left, or None without the compiled layer."""
    try:
        from marlume_tools import _batch
    except ImportError:
        return None
    return _batch.source_fuel


# Steps between two readings of the console capture's per-step marks.
_DRAIN_EVERY = 1024


class _SpawnTally:
    """Feeds the ledger each step's spawns outside the map, read from the capture's per-step marks.

    The marks are read and dropped every `_DRAIN_EVERY` steps, so a long run
    never piles them up; without a capture every step counts none."""

    def __init__(self, console: Optional[ConsoleCapture], ledger: Optional[EmissionLedger]) -> None:
        self.console = console
        self.ledger = ledger
        self.unread = 0
        # Lines written before this recording (the constructor's, the reset's) are not its own.
        self.before: Counter[str] = Counter()
        self.first_mark = 0
        if console is not None:
            console.sync()
            self.before = Counter(console.counts)
            self.first_mark = len(console.marks)
        self.total = self.before[OUTSIDE_SPAWNS]

    def stepped(self) -> None:
        """Note one step."""
        if self.console is None:
            if self.ledger is not None:
                self.ledger.step(0)
            return
        self.console.mark()
        self.unread += 1
        if self.unread >= _DRAIN_EVERY:
            self.drain()

    def drain(self) -> None:
        """Read the marks written so far, step by step, into the ledger."""
        if self.console is None:
            return
        self.console.sync()
        marks = self.console.marks
        for mark in marks[self.first_mark:]:
            if self.ledger is not None:
                self.ledger.step(mark[OUTSIDE_SPAWNS] - self.total)
            self.total = mark[OUTSIDE_SPAWNS]
        del marks[self.first_mark:]
        self.unread = 0


def _keeper(frames: list[Frame], sink: Optional[FrameSink]) -> Any:
    """The function that keeps one frame: in `frames`, or through `sink` with only the last kept."""
    if sink is None:
        return frames.append

    def hand_over(frame: Frame) -> None:
        sink.add(frame)
        frames[:] = [frame]

    return hand_over
