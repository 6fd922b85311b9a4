"""Checks of whole numbers and finite numbers, shared by the settings, the
ensembles, the commands and the environments: one rule for what counts as an
integer (a Python or numpy integer, never a bool) and for the module's
32-bit range.

Example:
    >>> from marlume_tools.checks import is_whole, INT32_MAX
    >>> is_whole(3), is_whole(True), is_whole(2.0)
    (True, False, False)
    >>> INT32_MAX
    2147483647
"""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Any

import numpy as np

if TYPE_CHECKING:
    from typing import TypeGuard

INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1
"""The range of the module's integer arguments (C++ int)."""


def is_whole(value: Any) -> TypeGuard[int | np.integer[Any]]:
    """True for a Python or numpy integer; a bool is no number here.

    Example:
        >>> import numpy as np
        >>> is_whole(np.int64(5)), is_whole(False)
        (True, False)
    """
    return not isinstance(value, bool) and isinstance(value, (int, np.integer))


def is_int(value: Any) -> TypeGuard[int]:
    """True for a Python int that is not a bool (settings that take no numpy scalar).

    Example:
        >>> is_int(4), is_int(np.int32(4))
        (True, False)
    """
    return isinstance(value, int) and not isinstance(value, bool)


def whole_in_range(name: str, value: Any, low: int, high: int, why: str, error: type[Exception]) -> int:
    """`value` as an int when it is a whole number in low..high, else `error` with a
    one-line message naming `name` (`why` says why the bound is there).

    Example:
        >>> whole_in_range("seed", 7, INT32_MIN, INT32_MAX, "", ValueError)
        7
        >>> whole_in_range("cap", 0, 1, INT32_MAX, " (it divides)", ValueError)
        Traceback (most recent call last):
        ...
        ValueError: cap must be at least 1 (it divides), not 0
    """
    if not is_whole(value):
        raise error(f"{name} must be a whole number, not {value!r}")
    number = int(value)
    if (low, high) == (INT32_MIN, INT32_MAX) and not low <= number <= high:
        raise error(f"{name} must lie in {low}..{high} (a 32-bit int), not {number}")
    if number < low:
        raise error(f"{name} must be at least {low}{why}, not {number}")
    if number > high:
        why = why or (" (a 32-bit int)" if high == INT32_MAX else "")
        raise error(f"{name} must be at most {high}{why}, not {number}")
    return number


def finite_number(name: str, value: Any, error: type[Exception]) -> float:
    """`value` as a float when it is a finite real number, else `error`.

    Example:
        >>> finite_number("dt", 2, ValueError)
        2.0
    """
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise error(f"{name} must be a number, not {value!r}")
    number = float(value)
    if not math.isfinite(number):
        raise error(f"{name} must be a finite number, not {number}")
    return number


def integer(name: str, value: Any, error: type[Exception]) -> int:
    """`value` as an int when it is a Python or numpy integer, else `error`.

    Example:
        >>> integer("seed", 1.5, ValueError)
        Traceback (most recent call last):
        ...
        ValueError: seed must be an integer, not 1.5
    """
    if not is_whole(value):
        raise error(f"{name} must be an integer, not {value!r}")
    return int(value)


def counted(name: str, value: Any, minimum: int, error: type[Exception]) -> int:
    """`value` as an int of at least `minimum` (a count: runs, steps, threads), else `error`.

    Example:
        >>> counted("runs", 3, 0, ValueError)
        3
        >>> counted("workers", 0, 1, ValueError)
        Traceback (most recent call last):
        ...
        ValueError: workers must be at least 1, not 0
    """
    count = integer(name, value, error)
    if count < minimum:
        raise error(f"{name} must be at least {minimum}, not {count}")
    return count
