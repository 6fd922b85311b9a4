"""The batch layer's guards: vehicles off the map are refused before any cell
is read, and a forked child can drop a vector env (and its pool) that it
inherited."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from marlume_tools.envs import SpillSearch, SpillSearchVectorEnv, SwarmSearch

OFF_MAP = [(1e7, 1e7), (5000.0, -3.0), (-0.5, 2.0), (2.0, 20.0), (float("nan"), 1.0), (1e300, 1.0)]


@pytest.mark.parametrize("where", OFF_MAP, ids=[f"{x}-{y}" for x, y in OFF_MAP])
def test_a_vehicle_off_the_map_is_refused(bay_map, capfd, where):
    # Before, (1e7, 1e7) crashed the swarm's observation and (5000, -3) gave
    # a reward read from arbitrary memory; the vector env's step likewise.
    swarm = SwarmSearch(bay_map, vehicles=2)
    swarm.reset(seed=1)
    swarm.positions = np.array([[3.0, 3.0], where])
    with pytest.raises(IndexError, match="outside the map"):
        swarm.step({agent: 0 for agent in swarm.agents})
    swarm.close()
    envs = SpillSearchVectorEnv(num_envs=2, map_source=bay_map)
    envs.reset(seed=1)
    envs._positions[1] = where
    with pytest.raises(IndexError, match="vehicle 1 .* outside the map"):
        envs.step(np.zeros(2, np.int64))
    envs.close()
    # The single env reads in Python: a negative index would wrap to the map's far end.
    single = SpillSearch(map_source=bay_map)
    single.reset(seed=1)
    single.position = np.array(where)
    with pytest.raises(IndexError, match="outside the map"):
        single.step(4)
    single.close()
    capfd.readouterr()


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork on this platform")
def test_a_forked_child_drops_an_inherited_vector_env(bay_map):
    # The pool's destructor joined threads that exist only in the parent: the
    # child crashed. Now the child leaves them be, and can even step.
    script = textwrap.dedent("""
        import os, sys, gc
        import numpy as np
        from marlume_tools.envs import SpillSearchVectorEnv
        grid = np.load(sys.argv[1])
        envs = SpillSearchVectorEnv(num_envs=4, max_workers=4, map_source=grid)
        envs.reset(seed=1)
        envs.step(np.zeros(4, np.int64))
        pid = os.fork()
        if pid == 0:
            envs.step(np.zeros(4, np.int64))  # on the child's one thread
            del envs
            gc.collect()
            os._exit(0)
        _, status = os.waitpid(pid, 0)
        print("child", os.waitstatus_to_exitcode(status), flush=True)
        envs.step(np.zeros(4, np.int64))
        del envs
        print("parent done", flush=True)
        """)
    path = os.path.join(os.environ.get("PYTEST_TMP", "/tmp"), f"bay-{os.getpid()}.npy")
    np.save(path, np.asarray(bay_map))
    try:
        done = subprocess.run([sys.executable, "-c", script, path], capture_output=True, text=True, timeout=120)
    finally:
        os.remove(path)
    assert done.returncode == 0, done.stderr[-3000:]
    assert "child 0" in done.stdout and "parent done" in done.stdout, done.stdout + done.stderr[-3000:]
