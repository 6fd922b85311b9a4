import types

import numpy as np
import pytest


def bay(width=24, height=20):
    """Water with a land border and an island: emissions never land off the map,
    so the simulator stays quiet, and land shows in every picture."""
    sea = np.zeros((width, height), dtype=np.int32)
    sea[2:-2, 2:-2] = 1
    sea[width // 2 - 2 : width // 2 + 1, height // 2 - 3 : height // 2 + 2] = 0
    return sea


@pytest.fixture
def bay_map():
    return bay()


@pytest.fixture
def bay_file(tmp_path):
    """The bay as a comma-separated map file."""
    path = tmp_path / "bay.csv"
    path.write_text("\n".join(",".join(str(v) for v in row) for row in bay()) + "\n")
    return str(path)


@pytest.fixture(scope="module")
def dask_cluster():
    """One LocalCluster of two worker processes for a whole test module."""
    distributed = pytest.importorskip("distributed")
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0")
    client = distributed.Client(cluster)
    yield types.SimpleNamespace(client=client, address=cluster.scheduler_address)
    client.close()
    cluster.close()
