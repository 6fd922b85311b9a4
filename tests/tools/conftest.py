"""Shared fixtures of the companion's tests: small maps and scenarios, quick to run."""

import types

import numpy as np
import pytest

from marlume_tools.scenario import Scenario


def harbour_map(width=30, height=40):
    """Water with a coast along the top rows and a short breakwater, map orientation."""
    cells = np.ones((width, height), dtype=np.int32)
    cells[:4, :] = 0
    cells[12:14, 8:20] = 0
    return cells


@pytest.fixture
def harbour():
    return harbour_map()


@pytest.fixture
def calm():
    """Settings under which a small plume stays on a 30 x 40 map for tens of steps."""
    return Scenario(dt=1.0, kw=0.2, kc=0.1, gamma=0.6, flow=3.0, number_of_sources=2,
                    source_fuel=400, random_seed=11)


@pytest.fixture
def twin_densities():
    """Steps a fresh simulator like a recorded one and returns its readouts at the given steps."""

    def replay(scenario, cells, reset_arguments, steps, gaussian=True):
        sim = scenario.build(cells)
        sim.reset(**reset_arguments)
        seen = {0: (sim.get_normalized_density(gaussian), np.array(sim.density))}
        for step in range(1, max(steps) + 1):
            sim.step()
            if step in steps:
                seen[step] = (sim.get_normalized_density(gaussian), np.array(sim.density))
        return seen

    return replay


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


@pytest.fixture(scope="module")
def sea(tmp_path_factory):
    """An all-water map file of the fjord's box in 500 m cells (no coast: the drift alone is measured)."""
    from forcing_files import FJORD
    from marlume_tools import geo

    georef = geo.projected_grid(*FJORD, 500.0)
    path = geo.write_map_file(np.ones(georef.shape, np.int32), georef, tmp_path_factory.mktemp("sea") / "sea.nc")
    return path, georef
