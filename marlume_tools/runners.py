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

import importlib.util
import os
import sys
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


def _dask_config_files() -> bool:
    """Whether a dask config file may exist (where dask looks for them), so that dask is only imported then."""
    folders = ["/etc/dask", os.path.join(sys.prefix, "etc", "dask"), os.path.expanduser("~/.config/dask"),
               os.environ.get("DASK_CONFIG", "")]
    return any(folder and os.path.isdir(folder) and os.listdir(folder) for folder in folders)


def default_runner(connect_timeout: float = DASK_CONNECT_TIMEOUT) -> Runner:
    """Threads on this machine, or the Dask scheduler that Dask's own configuration
    names (DASK_SCHEDULER_ADDRESS, or `scheduler-address` in a dask config file),
    as `distributed.Client()` would take it.

    Example:
        >>> import os
        >>> os.environ.pop("DASK_SCHEDULER_ADDRESS", None) and None
        >>> isinstance(default_runner(), (Threads, Dask))
        True
    """
    address = os.environ.get("DASK_SCHEDULER_ADDRESS")
    # dask is imported only when it is already, or when a config file of its may name a scheduler.
    known = "dask" in sys.modules or (_dask_config_files() and importlib.util.find_spec("dask") is not None)
    if not address and known:
        import dask.config

        address = dask.config.get("scheduler-address", None)
    if address:
        return Dask(scheduler=str(address), connect_timeout=connect_timeout)
    return Threads()
