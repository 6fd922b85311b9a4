"""The core's console lines: what each kind means, and a capture of fd 1 that
counts them by kind instead of showing them.

The core writes its diagnostic lines to the C-level standard output (fd 1);
`capture_console` diverts that stream into a pipe for the length of a block.
It diverts the stream of the whole process, so use it from one thread at a
time.

Example:
    >>> from marlume_tools.console import capture_console, line_kind
    >>> line_kind("looked for too long")
    'relocation give-ups'
    >>> with capture_console() as console:
    ...     pass
    >>> sum(console.counts.values())
    0
"""

from __future__ import annotations

import os
import sys
import threading
from collections import Counter
from types import TracebackType
from typing import Optional


# What each diagnostic line of the core means, by a text it contains; the
# first match wins.
LINE_KINDS: tuple[tuple[str, str], ...] = (
    ("looked for too long", "relocation give-ups"),
    ("particle spawned outside map", "spawns outside the map"),
    ("erased particle where should be none", "count repairs"),
    ("no seed specified", "seeds drawn from the system"),
    ("does not exist", "missing map files"),
    ("bad ", "refused resets"),
)
OTHER_LINES = "other lines"
GIVE_UPS = "relocation give-ups"
OUTSIDE_SPAWNS = "spawns outside the map"

# Lines the recorder writes into the diverted stream to learn where one step's
# lines end; never shown and never counted.
_MARK = b"\x1emarlume-step"
_SYNC = b"\x1emarlume-sync"


def line_kind(line: str) -> str:
    """The kind of one diagnostic line of the core.

    Example:
        >>> line_kind("looked for too long")
        'relocation give-ups'
    """
    for text, kind in LINE_KINDS:
        if text in line:
            return kind
    return OTHER_LINES


class ConsoleCapture:
    """Diverts fd 1 into a pipe read by a thread that counts lines by kind.

    Use it as a context manager around simulator calls; `counts` holds the
    lines seen so far by kind. With `verbose` every line is also copied to
    the original standard output. Python's own prints inside the block are
    diverted and counted too, so print after the block.

    Example:
        >>> import numpy as np, marlume
        >>> with capture_console() as console:
        ...     sim = marlume.marlume(np.ones((5, 5), np.int32))  # prints the seed line
        >>> console.counts["seeds drawn from the system"]
        1
    """

    def __init__(self, verbose: bool = False) -> None:
        self.verbose = verbose
        self.counts: Counter[str] = Counter()
        self.marks: list[Counter[str]] = []
        self._synced = threading.Event()
        self._saved_fd = -1
        self._reader: Optional[threading.Thread] = None

    def __enter__(self) -> ConsoleCapture:
        sys.stdout.flush()
        read_end, write_end = os.pipe()
        self._saved_fd = os.dup(1)
        os.dup2(write_end, 1)
        os.close(write_end)
        self._reader = threading.Thread(target=self._read, args=(read_end,), daemon=True)
        self._reader.start()
        return self

    def __exit__(self, kind: Optional[type[BaseException]], error: Optional[BaseException],
                 trace: Optional[TracebackType]) -> None:
        sys.stdout.flush()
        # Putting the saved stream back closes the pipe's last write end, so
        # the reader sees the end of its input and stops.
        os.dup2(self._saved_fd, 1)
        if self._reader is not None:
            self._reader.join()
        os.close(self._saved_fd)

    def mark(self) -> None:
        """Note the counts at this point in the stream (after a step)."""
        os.write(1, _MARK + b"\n")

    def sync(self) -> None:
        """Wait until every line written so far has been counted."""
        self._synced.clear()
        os.write(1, _SYNC + b"\n")
        self._synced.wait()

    def _read(self, read_end: int) -> None:
        pending = b""
        with os.fdopen(read_end, "rb", buffering=0) as stream:
            while chunk := stream.read(65536):
                *lines, pending = (pending + chunk).split(b"\n")
                for line in lines:
                    self._take(line)
        if pending:
            self._take(pending)

    def _take(self, line: bytes) -> None:
        if line == _MARK:
            self.marks.append(Counter(self.counts))
        elif line == _SYNC:
            self._synced.set()
        else:
            self.counts[line_kind(line.decode(errors="replace"))] += 1
            if self.verbose:
                os.write(self._saved_fd, line + b"\n")


def capture_console(verbose: bool = False) -> ConsoleCapture:
    """A `ConsoleCapture`: counts the core's console lines instead of showing them.

    Example:
        >>> with capture_console() as console:
        ...     pass
        >>> sum(console.counts.values())
        0
    """
    return ConsoleCapture(verbose)
