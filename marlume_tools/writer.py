"""A writer thread: blocks of work done in order, off the thread that makes them.

`BlockWriter(write)` calls ``write(block)`` on a thread of its own for every
block `put` to it, in order, so that the simulator steps while the previous
block is written (the netCDF library and numpy let the interpreter lock go
while they work). The queue holds at most `blocks` blocks, so memory stays
bounded when the writer is the slower; an error in the writer is raised in
the thread that puts, drains or finishes, and no later block is written. The
thread is a daemon and every wait is in short slices, so Ctrl-C ends a run
at once; `abandon` stops the writer after the block it is on.

Example:
    >>> done = []
    >>> writer = BlockWriter(done.append)
    >>> for block in range(3):
    ...     writer.put(block)
    >>> writer.finish(); done
    [0, 1, 2]
"""

from __future__ import annotations

import queue
import threading
from typing import Any, Callable, Optional

# How long one wait lasts before the waiting thread looks again (an error, an interrupt).
_SLICE = 0.05
_DONE = object()


class BlockWriter:
    """Runs `write` on each block put to it, in order, on a daemon thread (see the module docstring)."""

    def __init__(self, write: Callable[[Any], None], blocks: int = 2, name: str = "marlume-writer") -> None:
        self._write = write
        self._queue: queue.Queue[Any] = queue.Queue(maxsize=max(1, blocks))
        self._error: Optional[BaseException] = None
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._loop, name=name, daemon=True)
        self._thread.start()

    @property
    def stopping(self) -> bool:
        """Whether the writer was told to stop (a block's `write` may look at it between its parts)."""
        return self._stop.is_set()

    def _loop(self) -> None:
        while True:
            block = self._queue.get()
            try:
                if block is _DONE:
                    return
                if self._error is None and not self._stop.is_set():
                    self._write(block)
            except BaseException as error:  # handed to the putting thread, which raises it
                self._error = error
            finally:
                self._queue.task_done()

    def check(self) -> None:
        """Raise the writer's error, if it had one."""
        if self._error is not None:
            raise self._error

    def put(self, block: Any) -> None:
        """Hand a block to the writer; waits while the queue is full, raising the writer's error if it fails."""
        self.check()
        if not self._thread.is_alive():
            raise RuntimeError("the writer has finished: no block can be added")
        while True:
            try:
                self._queue.put(block, timeout=_SLICE)
                return
            except queue.Full:
                self.check()

    def drain(self) -> None:
        """Wait until every block put so far is written; raises the writer's error."""
        done = self._queue.all_tasks_done
        with done:
            while self._queue.unfinished_tasks:
                done.wait(_SLICE)
        self.check()

    def finish(self) -> None:
        """Write every block put so far, then end the thread; raises the writer's error."""
        if self._thread.is_alive():
            self.put(_DONE)
            while self._thread.is_alive():
                self._thread.join(_SLICE)
        self.check()

    def abandon(self, timeout: float = 1.0) -> None:
        """Stop after the block being written (the rest are dropped) and wait at most `timeout` s for the thread."""
        self._stop.set()
        while True:
            try:
                self._queue.get_nowait()
                self._queue.task_done()
            except queue.Empty:
                break
        try:
            self._queue.put_nowait(_DONE)
        except queue.Full:
            pass
        self._thread.join(timeout)
