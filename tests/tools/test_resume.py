"""A study stopped early keeps its runs in a checkpoint and resumes to the bits of one never stopped;
two studies of one plan with disjoint seeds merge into the study of both seed sets."""

import json
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

from marlume_tools import Dask, Threads, cell_plan, ensemble
from marlume_tools import ensemble_runners as runners_module
from marlume_tools.cli import main
from marlume_tools.ensemble_checkpoint import CHECKPOINT_NAME, CheckpointError, checkpoint_runs
from marlume_tools.ensemble_merge import merge_studies
from marlume_tools.ensemble_plan import EnsembleError

ROOT = Path(__file__).resolve().parents[2]
PLAN = cell_plan("bay", steps=25, settings={"source_fuel": 400})


def assert_same(a, b):
    fields_a, fields_b = a.fields(), b.fields()
    assert fields_a.keys() == fields_b.keys()
    for name in fields_a:
        assert fields_a[name].dtype == fields_b[name].dtype, name
        assert np.array_equal(fields_a[name], fields_b[name]), name
    assert a.settings == b.settings and a.console_lines == b.console_lines


def assert_same_files(a, b):
    """Every array of two studies' ensemble.npz and ensemble.nc, bit for bit (the record but its command line)."""
    one, other = np.load(a / "ensemble.npz"), np.load(b / "ensemble.npz")
    assert sorted(one.files) == sorted(other.files)
    for name in one.files:
        if name == "provenance":
            ours, theirs = (json.loads(str(f[name])) for f in (one, other))
            ours.pop("command_line"), theirs.pop("command_line")
            assert ours == theirs
        else:
            assert np.array_equal(one[name], other[name]), name
    h5netcdf = pytest.importorskip("h5netcdf")
    with h5netcdf.File(a / "ensemble.nc", "r") as x, h5netcdf.File(b / "ensemble.nc", "r") as y:
        assert sorted(x.variables) == sorted(y.variables)
        for name in x.variables:
            assert np.array_equal(x.variables[name][...], y.variables[name][...], equal_nan=True), name


class Stop(Exception):
    """What a test raises from `on_done` to stop a study after some batches."""


def stop_at_once(done):
    raise Stop()


@pytest.mark.parametrize("keep_arrivals", [False, True])
def test_a_failed_run_keeps_the_runs_before_it_and_resume_gives_the_whole_study(tmp_path, monkeypatch,
                                                                                keep_arrivals):
    whole = ensemble(PLAN, runs=40, runner=Threads(3), keep_arrivals=keep_arrivals)
    path = tmp_path / "study" / CHECKPOINT_NAME

    def fail_in_the_second_batch(done):
        monkeypatch.setattr(runners_module, "_FAULT_AT", (3, 4))

    with pytest.raises(MemoryError):
        ensemble(PLAN, runs=40, runner=Threads(1), keep_arrivals=keep_arrivals, checkpoint=path,
                 on_done=fail_in_the_second_batch)
    monkeypatch.setattr(runners_module, "_FAULT_AT", (-1, -1))
    assert checkpoint_runs(path) == (16, 40)   # the first batch of 16 runs; the failed one is not half in it
    assert [p.name for p in path.parent.iterdir()] == [CHECKPOINT_NAME]
    resumed = ensemble(PLAN, runs=40, runner=Threads(2), keep_arrivals=keep_arrivals, checkpoint=path, resume=True)
    assert_same(whole, resumed)
    assert checkpoint_runs(path) == (40, 40)   # whole, until the caller removes it


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(plan=cell_plan("bay", steps=26, settings={"source_fuel": 400}), runs=40), CheckpointError,
     "is of another plan"),
    (dict(runs=40, quantile=0.8), CheckpointError, "is of another plan"),
    (dict(runs=41), CheckpointError, "same plan with other seeds"),
    (dict(runs=40, resume=False), EnsembleError, "holds a checkpoint of an unfinished study"),
])
def test_a_checkpoint_of_another_study_is_refused_in_one_line(tmp_path, kwargs, error, message):
    path = tmp_path / CHECKPOINT_NAME
    with pytest.raises(Stop):
        ensemble(PLAN, runs=40, runner=Threads(1), checkpoint=path, on_done=stop_at_once)
    before = path.read_bytes()
    options = {"resume": True, **kwargs}
    with pytest.raises(error, match=message) as refused:
        ensemble(options.pop("plan", PLAN), runner=Threads(1), checkpoint=path, **options)
    assert "\n" not in str(refused.value) and path.read_bytes() == before


def test_a_study_stopped_on_dask_resumes_on_threads_and_the_other_way(tmp_path, monkeypatch, dask_cluster):
    whole = ensemble(PLAN, runs=64, runner=Threads(4))
    monkeypatch.setattr("marlume_tools.ensemble_checkpoint.CHECKPOINT_SECONDS", 0.0)
    client = Dask(client=dask_cluster.client)
    for first, then, name in ((client, Threads(2), "dask-then-threads"), (Threads(1), client, "threads-then-dask")):
        path = tmp_path / name / CHECKPOINT_NAME
        seen = []

        def stop_in_the_second_batch(done):
            seen.append(done)
            if len(seen) == 2:
                raise Stop()

        with pytest.raises(Stop):
            ensemble(PLAN, runs=64, runner=first, checkpoint=path, on_done=stop_in_the_second_batch)
        done, runs = checkpoint_runs(path)
        assert 0 < done < runs == 64
        assert_same(whole, ensemble(PLAN, runs=64, runner=then, checkpoint=path, resume=True))


def test_ctrl_c_keeps_a_checkpoint_that_resume_finishes_bit_for_bit(tmp_path, capfd):
    args = ["ensemble", "--map", "bay", "--runs", "320", "--steps", "300", "--workers", "1", "--no-progress"]
    out = tmp_path / "study"
    process = subprocess.Popen([sys.executable, "-m", "marlume_tools", *args, "--out", str(out)], cwd=ROOT,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 20
    while not (out / CHECKPOINT_NAME).exists() and process.poll() is None and time.monotonic() < deadline:
        time.sleep(0.02)
    process.send_signal(signal.SIGINT)
    _, err = process.communicate(timeout=15)
    assert process.returncode == 130, err
    done, runs = checkpoint_runs(out / CHECKPOINT_NAME)
    assert err.strip().splitlines() == [f"marlume ensemble: interrupted; {done} of 320 runs are kept in "
                                        f"{out / CHECKPOINT_NAME}: the same command with --resume continues the study"]
    assert sorted(p.name for p in out.iterdir()) == [CHECKPOINT_NAME] and 0 < done < runs
    assert [p.name for p in tmp_path.iterdir()] == ["study"]   # no staging folder

    # Without --resume the kept runs are not lost; with it the study ends as one never stopped.
    assert main([*args, "--out", str(out)]) == 2
    assert "add --resume to continue it" in capfd.readouterr().err
    assert main([*args, "--out", str(out), "--resume"]) == 0
    assert f"{done} of 320 runs were made before" in capfd.readouterr().out
    assert main([*args, "--out", str(tmp_path / "whole")]) == 0
    assert not (out / CHECKPOINT_NAME).exists()
    assert_same_files(out, tmp_path / "whole")


def test_resume_without_a_checkpoint_is_one_line(tmp_path, capfd):
    assert main(["ensemble", "--map", "bay", "--runs", "2", "--steps", "2", "--out", str(tmp_path / "o"),
                 "--resume"]) == 2
    err = capfd.readouterr().err
    assert err.strip().splitlines() == [f"marlume ensemble: error: nothing to resume: no checkpoint at "
                                        f"{tmp_path / 'o' / CHECKPOINT_NAME}"]
    assert not (tmp_path / "o").exists()


def test_merge_of_two_studies_is_the_study_of_both_seed_sets(tmp_path, capfd):
    common = ["ensemble", "--map", "bay", "--steps", "20", "--no-progress", "--keep-arrivals"]
    for name, seeds in (("a", ["--seeds", "3,9,4"]), ("b", ["--seeds", "7,1"]), ("both", ["--seeds", "3,9,4,7,1"]),
                        ("overlap", ["--seeds", "9,20"]), ("longer", ["--seeds", "30", "--steps", "21"])):
        assert main([*common, *seeds, "--out", str(tmp_path / name)]) == 0
    assert main(["ensemble", "--merge", str(tmp_path / "a"), str(tmp_path / "b" / "ensemble.npz"),
                 "--out", str(tmp_path / "merged"), "--no-progress"]) == 0
    assert "merged" in capfd.readouterr().out
    assert_same_files(tmp_path / "merged", tmp_path / "both")
    for other, message in (("overlap", "share 1 seed (9): a merge needs disjoint seeds"),
                           ("longer", "are studies of different plans")):
        assert main(["ensemble", "--merge", str(tmp_path / "a"), str(tmp_path / other),
                     "--out", str(tmp_path / "no")]) == 2
        err = capfd.readouterr().err
        assert len(err.strip().splitlines()) == 1 and message in err, err
        assert not (tmp_path / "no").exists()


def test_merged_runs_in_one_range_are_that_study_in_python(tmp_path):
    a = ensemble(PLAN, runs=5, seed=10)
    b = ensemble(PLAN, runs=4, seed=15)
    a.save(tmp_path / "a", ("npz",))
    b.save(tmp_path / "b", ("npz",))
    merged = merge_studies(tmp_path / "a", tmp_path / "b")
    both = ensemble(PLAN, runs=9, seed=10)
    assert_same(merged, both)
    assert merged.provenance["ensemble"] == both.provenance["ensemble"]


def test_a_physical_study_with_perturbed_forcing_resumes_and_merges_bit_for_bit(tmp_path):
    from marlume_tools import physical_plan
    from marlume_tools.units import Physics

    plan = physical_plan("naples", Physics(releases=((14.25, 40.75),), duration=4 * 3600.0, particles=300,
                                           current=(0.05, -0.03), wind=(2.0, 1.0), start=np.datetime64("2026-01-05")))
    sigmas = dict(wind_sigma=1.5, current_sigma=0.05)
    whole = ensemble(plan, runs=40, runner=Threads(2), **sigmas)
    path = tmp_path / CHECKPOINT_NAME
    with pytest.raises(Stop):
        ensemble(plan, runs=40, runner=Threads(1), checkpoint=path, on_done=stop_at_once,
                 **sigmas)
    assert checkpoint_runs(path) == (16, 40)
    assert_same(whole, ensemble(plan, runs=40, runner=Threads(3), checkpoint=path, resume=True, **sigmas))
    # Each run's forcing offsets come with its seed: the second study's runs are the whole one's last runs.
    ensemble(plan, runs=25, **sigmas).save(tmp_path / "a", ("npz",))
    ensemble(plan, runs=15, seed=25, **sigmas).save(tmp_path / "b", ("npz",))
    assert_same(whole, merge_studies(tmp_path / "a", tmp_path / "b"))


@pytest.mark.slow
def test_a_lost_scheduler_keeps_the_checkpoint_and_resume_on_threads_finishes_it(tmp_path, capfd):
    pytest.importorskip("distributed")
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    where = tmp_path / "scheduler.json"
    scheduler = subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
                                  "--port", "0", "--no-dashboard", "--scheduler-file", str(where)], **quiet)
    worker = None
    args = ["ensemble", "--map", "bay", "--runs", "3000", "--steps", "300", "--no-progress"]
    out = tmp_path / "study"
    try:
        deadline = time.monotonic() + 20
        while not (where.exists() and where.stat().st_size) and time.monotonic() < deadline:
            time.sleep(0.05)
        address = json.loads(where.read_text())["address"]
        worker = subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_worker", address, "--nthreads", "1",
                                   "--no-dashboard", "--host", "127.0.0.1"], **quiet)
        study = subprocess.Popen([sys.executable, "-m", "marlume_tools", *args, "--scheduler", address,
                                  "--connect-timeout", "30", "--out", str(out)], cwd=ROOT,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 60
        while not (out / CHECKPOINT_NAME).exists() and study.poll() is None and time.monotonic() < deadline:
            time.sleep(0.02)
        scheduler.kill()
        _, err = study.communicate(timeout=90)
    finally:
        for process in (scheduler, worker):
            if process is not None:
                process.kill()
    assert study.returncode == 2, err
    done, runs = checkpoint_runs(out / CHECKPOINT_NAME)
    assert 0 < done < runs == 3000
    line = err.strip()
    assert line.splitlines() == [line] and "lost the Dask scheduler" in line
    assert line.endswith(f"; {done} of 3000 runs are kept in {out / CHECKPOINT_NAME}: the same command with "
                         "--resume continues the study")
    assert sorted(p.name for p in out.iterdir()) == [CHECKPOINT_NAME]
    assert main([*args, "--workers", "4", "--out", str(out), "--resume"]) == 0
    assert main([*args, "--workers", "4", "--out", str(tmp_path / "whole")]) == 0
    capfd.readouterr()
    assert_same_files(out, tmp_path / "whole")
