"""Where an ensemble's runs are made: `Threads` on this machine, or `Dask` on a cluster.

``ensemble(plan, runs=..., runner=Threads(8))`` or ``runner=Dask(scheduler="tcp://host:8786")``,
``Dask(local=4)`` (a LocalCluster of 4 worker processes, made and closed by the ensemble) or
``Dask(client=...)`` (a `distributed.Client` or a cluster object such as a LocalCluster or a
dask-jobqueue cluster, left open). The runner never changes the result.

Example:
    >>> from marlume_tools.runners import Dask, Threads
    >>> Threads(4).workers, Dask(local=2).local
    (4, 2)
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Optional, Union

DASK_CONNECT_TIMEOUT = 10.0
"""Seconds to wait for a Dask scheduler (and its first worker) before giving up."""


@dataclass(frozen=True)
class Threads:
    """The batch layer on this machine's threads.

    Example:
        >>> Threads().workers is None
        True
    """

    workers: Optional[int] = None
    """Threads (default: the usable cores)."""


@dataclass(frozen=True)
class Dask:
    """Batches of runs as tasks on a Dask cluster: give one of `scheduler`, `local` or `client`.

    Example:
        >>> Dask(scheduler="tcp://10.0.0.5:8786").connect_timeout
        10.0
    """

    scheduler: Optional[str] = None
    """The scheduler's address, e.g. "tcp://10.0.0.5:8786"."""
    local: Optional[int] = None
    """A LocalCluster of this many worker processes, made and closed by the ensemble."""
    client: Any = None
    """An existing `distributed.Client`, or a cluster object to make one on; left open."""
    connect_timeout: float = DASK_CONNECT_TIMEOUT
    """Seconds to wait for the scheduler and its first worker."""


Runner = Union[Threads, Dask]
"""Either runner."""
