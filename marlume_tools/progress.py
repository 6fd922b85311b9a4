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


class RunsBar:
    """A progress bar of finished runs, or nothing; entering it gives the
    function that advances it by a number of runs.

    Example:
        >>> with RunsBar(False, 10) as advance:
        ...     advance(3)
    """

    def __init__(self, shown: bool, total: int) -> None:
        self.shown = shown
        self.total = total
        self.bar: Any = None

    def __enter__(self) -> Callable[[int], None]:
        if not self.shown:
            return lambda count: None
        from rich.console import Console
        from rich.progress import Progress

        self.bar = Progress(console=Console(stderr=True), transient=True)
        self.bar.start()
        task = self.bar.add_task("runs", total=self.total)
        return lambda count: self.bar.advance(task, count)

    def __exit__(self, *exc: object) -> None:
        if self.bar is not None:
            self.bar.stop()
