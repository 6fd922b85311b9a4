"""Ending a run or a study when asked: SIGINT (Ctrl-C) and SIGTERM.

`stop_on_signals()` (what the `marlume` command runs under) turns both
signals into `Interrupted`, a KeyboardInterrupt that knows its signal, and
also tells the batch layer, whose long calls end at their runs' next step.
A signal that lands where Python drops exceptions (a weakref callback, a
finaliser) is not lost: the request stays noted, and `check()`, called
between steps and between outputs, raises it there. Long batch-layer calls
are made from a helper thread (`call_stoppably`) so that the main thread
stays in Python, where a signal handler can run at once.

Example:
    >>> from marlume_tools.stopping import Interrupted, check, stop_on_signals
    >>> with stop_on_signals():
    ...     check()   # nothing asked: returns
    >>> Interrupted(15).exit_status
    143
"""

from __future__ import annotations

import contextlib
import signal
import sys
import threading
from typing import Any, Callable, Iterator, Optional, TypeVar

T = TypeVar("T")

_requested: Optional[int] = None


class Interrupted(KeyboardInterrupt):
    """A run or study ended by a signal; `signum` says which (SIGINT or SIGTERM)."""

    def __init__(self, signum: int) -> None:
        super().__init__(signal.Signals(signum).name)
        self.signum = int(signum)

    @property
    def exit_status(self) -> int:
        """The shell's status for a process ended by this signal: 128 + its number."""
        return 128 + self.signum


def requested() -> Optional[int]:
    """The signal asked for since `stop_on_signals` began, or None.

    Example:
        >>> requested() is None
        True
    """
    return _requested


def check() -> None:
    """Raise `Interrupted` when a stop was asked (even one whose exception Python dropped).

    Example:
        >>> check()
    """
    if _requested is not None:
        raise Interrupted(_requested)


def _tell_batch_layer(stop: bool) -> None:
    try:
        from marlume_tools import _batch
    except ImportError:  # a source tree without the compiled layer: nothing to tell
        return
    if stop:
        _batch.request_stop()
    else:
        _batch.clear_stop()


_deferred = 0


def _on_signal(signum: int, frame: Any) -> None:
    global _requested
    if _requested is not None:
        return  # already ending: let the cleanup run
    _requested = signum
    _tell_batch_layer(True)
    if not _deferred:
        raise Interrupted(signum)


@contextlib.contextmanager
def deferred() -> Iterator[None]:
    """In the block a signal is only noted (and told to the batch layer); `check()` raises it where
    the block can take it, and the block's end does. For code that an exception must not cut in
    the middle (a Dask client's calls).

    Example:
        >>> with deferred():
        ...     check()
    """
    global _deferred
    _deferred += 1
    try:
        yield
    finally:
        _deferred -= 1
    check()


def _quiet_unraisable(previous: Callable[[Any], Any]) -> Callable[[Any], Any]:
    """An unraisable hook that keeps quiet about a dropped `Interrupted` (`check` raises it later)."""

    def hook(unraisable: Any) -> None:
        if isinstance(unraisable.exc_value, KeyboardInterrupt) and _requested is not None:
            return
        previous(unraisable)

    return hook


@contextlib.contextmanager
def stop_on_signals() -> Iterator[None]:
    """SIGINT and SIGTERM raise `Interrupted` in the block and stop the batch layer.

    Only the main thread can take signals; elsewhere the block runs as it is.

    Example:
        >>> with stop_on_signals():
        ...     pass
    """
    global _requested
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    _requested = None
    _tell_batch_layer(False)
    previous = {number: signal.signal(number, _on_signal) for number in (signal.SIGINT, signal.SIGTERM)}
    hook = sys.unraisablehook
    sys.unraisablehook = _quiet_unraisable(hook)
    try:
        yield
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)
        sys.unraisablehook = hook
        _requested = None
        _tell_batch_layer(False)


def call_stoppably(call: Callable[[], T]) -> T:
    """`call()` (a long batch-layer call) on a helper thread, the main thread waiting in Python.

    An interrupt of the wait (a signal's exception, or Ctrl-C without
    `stop_on_signals`) tells the batch layer to stop, waits for the call to
    end at its next step, and is raised; the call's own error is raised as it is.

    Example:
        >>> call_stoppably(lambda: 6 * 7)
        42
    """
    if threading.current_thread() is not threading.main_thread():
        return call()
    outcome: list[Any] = []
    # An Event, not Thread.join: a join that an exception interrupts may leave the thread taken for ended.
    done = threading.Event()

    def body() -> None:
        try:
            outcome.append((True, call()))
        except BaseException as error:  # handed over to the waiting thread
            outcome.append((False, error))
        finally:
            done.set()

    helper = threading.Thread(target=body, name="marlume-batch", daemon=True)
    try:
        helper.start()  # a signal may land while it starts: the helper is then waited for below
        while not done.wait(0.05):
            check()
    except BaseException:
        _tell_batch_layer(True)
        if helper.ident is not None:
            _wait_through_signals(done)
        if _requested is None:
            _tell_batch_layer(False)  # a plain Ctrl-C: the next call may run again
        raise
    ok, value = outcome[0]
    if not ok:
        raise value
    check()
    return value  # type: ignore[no-any-return]


def _wait_through_signals(done: threading.Event) -> None:
    """Wait for `done`, whatever further signals arrive meanwhile (the call ends at its next step)."""
    while True:
        try:
            if done.wait(0.05):
                return
        except KeyboardInterrupt:
            continue
