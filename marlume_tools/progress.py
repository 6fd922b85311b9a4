"""Progress bars on standard error (rich), or nothing when not asked for:
steps of one run, runs of an ensemble.

Example:
    >>> from marlume_tools.progress import step_numbers
    >>> list(step_numbers(3, show=False))
    [1, 2, 3]
"""

from __future__ import annotations

from typing import Any, Callable, Iterator, Optional


def step_numbers(steps: int, show: bool, give_ups: Optional[Callable[[], int]] = None) -> Iterator[int]:
    """Step numbers 1..steps, with a progress bar when `show`; `give_ups()`, when
    given, is the number of relocation give-ups so far, shown beside the bar.

    Example:
        >>> sum(step_numbers(4, show=False))
        10
    """
    if not show:
        yield from range(1, steps + 1)
        return
    from rich.console import Console
    from rich.progress import BarColumn, MofNCompleteColumn, Progress, TextColumn, TimeRemainingColumn

    columns = (TextColumn("stepping"), BarColumn(), MofNCompleteColumn(), TimeRemainingColumn(),
               TextColumn("{task.fields[give_ups]}"))
    with Progress(*columns, console=Console(stderr=True)) as bar:
        task = bar.add_task("steps", total=steps, give_ups="")
        for step in range(1, steps + 1):
            yield step
            count = give_ups() if give_ups is not None else 0
            bar.update(task, advance=1, give_ups=f"give-ups {count}" if count else "")


LINE_EVERY = 10.0
"""Seconds between two progress lines in a log (standard error not a terminal)."""


class RunsBar:
    """A progress bar of finished runs, or nothing; entering it gives the
    function that advances it by a number of runs.

    On a terminal it is a bar; otherwise (a batch job's log) it is a line at
    most every `LINE_EVERY` seconds and one at the end, e.g.
    ``runs 1200/10000 (12%) after 3.4 s, about 25 s left``.

    Example:
        >>> with RunsBar(False, 10) as advance:
        ...     advance(3)
    """

    def __init__(self, shown: bool, total: int) -> None:
        self.shown = shown
        self.total = total
        self.bar: Any = None
        self.done = 0
        self.started = 0.0
        self.said = 0.0

    def __enter__(self) -> Callable[[int], None]:
        if not self.shown:
            return lambda count: None
        import sys
        import time

        if not sys.stderr.isatty():
            self.started = self.said = time.monotonic()
            return self._line
        from rich.console import Console
        from rich.progress import Progress

        self.bar = Progress(console=Console(stderr=True), transient=True)
        self.bar.start()
        task = self.bar.add_task("runs", total=self.total)
        return lambda count: self.bar.advance(task, count)

    def _line(self, count: int) -> None:
        import sys
        import time

        self.done += count
        now = time.monotonic()
        if now - self.said < LINE_EVERY and self.done < self.total:
            return
        self.said = now
        spent = now - self.started
        left = spent / self.done * (self.total - self.done) if self.done else 0.0
        rest = f", about {left:.0f} s left" if self.done < self.total else ""
        print(f"runs {self.done}/{self.total} ({100 * self.done // max(1, self.total)}%) after {spent:.1f} s{rest}",
              file=sys.stderr, flush=True)

    def __exit__(self, *exc: object) -> None:
        if self.bar is not None:
            self.bar.stop()
