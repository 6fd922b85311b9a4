"""What this machine offers a batch of runs: its usable cores and memory.

Example:
    >>> from marlume_tools.machine import usable_cores
    >>> usable_cores() >= 1
    True
"""

from __future__ import annotations

import os


def usable_cores() -> int:
    """The cores this process may run on (its affinity), the default thread count.

    Example:
        >>> usable_cores() >= 1
        True
    """
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # platforms without affinity
        return os.cpu_count() or 1


def usable_memory() -> int:
    """Half of this machine's memory in bytes (at least 512 MiB): the most one
    reduction may hold.

    Example:
        >>> usable_memory() >= 1 << 29
        True
    """
    try:
        total = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    except (AttributeError, ValueError, OSError):
        total = 16 << 30
    return max(total, 1 << 30) // 2


def size_text(count: int) -> str:
    """A byte count for people: bytes, KiB, MiB, ...

    Example:
        >>> size_text(3 << 20)
        '3.0 MiB'
    """
    value = float(count)
    for unit in ("bytes", "KiB", "MiB", "GiB", "TiB", "PiB"):
        if value < 1024 or unit == "PiB":
            return f"{value:.0f} {unit}" if unit == "bytes" else f"{value:.1f} {unit}"
        value /= 1024
    return f"{count} bytes"
