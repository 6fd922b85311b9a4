"""SIGINT and SIGTERM end `marlume run` and `marlume ensemble` at any moment: exit 130 / 143, and no
partial output or staging folder left behind (a signal after the set is in place may leave the whole set)."""

import os
import random
import signal
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
import pytest

from marlume_tools import SpillPlan, Threads, ensemble
from marlume_tools.ensemble_checkpoint import CHECKPOINT_NAME
from marlume_tools.scenario import Scenario

ROOT = Path(__file__).resolve().parents[2]
RUN = ["run", "--map", "bay", "--steps", "3000"]
RUN_SET = {"spill.nc", "spill.png", "spill.gif"}
# Runs of many particles: a single batch-layer call of about 20 s on one thread.
ENSEMBLE = ["ensemble", "--map", "bay", "--runs", "2", "--steps", "20000", "--workers", "1", "--source-fuel",
            "1000000", "--flow", "20"]
# The same on a local Dask cluster of two worker processes, from its start-up on.
ON_DASK = ["ensemble", "--map", "bay", "--runs", "40", "--steps", "20000", "--dask-local", "2", "--source-fuel",
           "1000000", "--flow", "20"]
STATUS = {signal.SIGINT: 130, signal.SIGTERM: 143}


def signalled(argv, out, number, after):
    """The command's exit status and stderr after `number` is sent to it `after` seconds in."""
    process = subprocess.Popen([sys.executable, "-m", "marlume_tools", *argv, "--out", str(out)], cwd=ROOT,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    time.sleep(after)
    process.send_signal(number)
    try:
        _, err = process.communicate(timeout=15)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        pytest.fail(f"{' '.join(argv[:1])} still running 15 s after signal {number} sent at {after:.2f} s")
    return process.returncode, err


@pytest.mark.slow
@pytest.mark.parametrize("argv, whole, latest, count", [(RUN, RUN_SET, 3.2, 10), (ENSEMBLE, None, 2.5, 10),
                                                        (ON_DASK, None, 6.0, 4)], ids=["run", "ensemble", "dask"])
def test_signals_in_a_row_at_random_moments_end_the_command_cleanly(tmp_path, argv, whole, latest, count):
    if argv is ON_DASK:
        pytest.importorskip("distributed")
    chance = random.Random()
    trials = [(tmp_path / f"out{k}", (signal.SIGINT, signal.SIGTERM)[k % 2], chance.uniform(0.4, latest))
              for k in range(count)]
    with ThreadPoolExecutor(4) as pool:
        outcomes = list(pool.map(lambda trial: signalled(argv, *trial), trials))
    for (out, number, after), (status, err) in zip(trials, outcomes):
        moment = f"signal {number} at {after:.2f} s: exit {status}, stderr {err[-300:]!r}"
        # A study keeps the runs it finished in its checkpoint, the one file a stopped study leaves.
        kept = sorted(os.listdir(out)) if out.exists() else []
        left = sorted(p.name for p in tmp_path.glob(".*")) + [name for name in kept if name != CHECKPOINT_NAME]
        assert not [name for name in left if name.startswith(".")], moment   # no staging folder
        if status == 0:
            assert whole is not None and set(left) == whole, moment    # the signal came after the run ended
            continue
        assert status == STATUS[number], moment
        assert "Traceback" not in err and "Exception ignored" not in err, moment
        assert not left or (whole is not None and set(left) == whole), moment


def test_ctrl_c_in_a_long_batch_layer_call_ends_it_and_the_next_call_runs(bay_map):
    plan = SpillPlan(bay_map, Scenario(source_fuel=1_000_000, flow=20.0), steps=20000)
    timer = threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT))
    started = time.perf_counter()
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        ensemble(plan, runs=2, runner=Threads(1))
    assert time.perf_counter() - started < 15   # about 20 s unstopped
    timer.join()
    small = SpillPlan(bay_map, Scenario(source_fuel=100), steps=5)
    assert ensemble(small, runs=2).runs == 2
    assert np.array_equal(ensemble(small, runs=2).contact_count, ensemble(small, runs=2, runner=Threads(2)).contact_count)


@pytest.mark.slow
def test_a_lost_scheduler_ends_the_study_in_one_line(tmp_path):
    pytest.importorskip("distributed")
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    where = tmp_path / "scheduler.json"
    scheduler = subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
                                  "--port", "0", "--no-dashboard", "--scheduler-file", str(where)], **quiet)
    worker = None
    try:
        for _ in range(200):
            if where.exists() and where.stat().st_size:
                break
            time.sleep(0.05)
        import json

        address = json.loads(where.read_text())["address"]
        worker = subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_worker", address, "--nthreads", "1",
                                   "--no-dashboard", "--host", "127.0.0.1"], **quiet)
        study = subprocess.Popen([sys.executable, "-m", "marlume_tools", "ensemble", "--map", "bay", "--runs", "4000",
                                  "--steps", "5000", "--scheduler", address, "--connect-timeout", "30", "--out",
                                  str(tmp_path / "out")], cwd=ROOT, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE, text=True)
        time.sleep(5)
        scheduler.kill()
        _, err = study.communicate(timeout=90)
    finally:
        for process in (scheduler, worker):
            if process is not None:
                process.kill()
    assert study.returncode not in (0, None)
    assert err.strip().splitlines() == [err.strip()] and "lost the Dask scheduler" in err, err
    assert not (tmp_path / "out").exists() or os.listdir(tmp_path / "out") == [CHECKPOINT_NAME]
