import importlib
import json
import os
import signal

import numpy as np
import pytest

import marlume
import marlume_tools
from marlume_tools.cli import main
from marlume_tools.ensemble import ensemble
from marlume_tools.ensemble_plan import EnsembleError
from marlume_tools.ensemble_reduce import NEVER, Reducer
from marlume_tools.scenario import Scenario

SCENARIO = Scenario(source_fuel=300, number_of_sources=2)


def runs_one_by_one(base, scenario, seeds, steps):
    """Each seed run alone on the module: first arrivals and final counts."""
    arrivals, finals = [], []
    for seed in seeds:
        sim = marlume.marlume(base, **scenario.replace(random_seed=seed).constructor_kwargs())
        sim.reset()
        arrival = np.where(sim.density > 0, 0, NEVER)
        for step in range(1, steps + 1):
            sim.step()
            arrival[(arrival == NEVER) & (sim.density > 0)] = step
        arrivals.append(arrival)
        finals.append(np.array(sim.density))
    return np.array(arrivals), np.array(finals)


def assert_same(a, b):
    fields_a, fields_b = a.fields(), b.fields()
    assert fields_a.keys() == fields_b.keys()
    for name in fields_a:
        assert fields_a[name].dtype == fields_b[name].dtype, name
        assert np.array_equal(fields_a[name], fields_b[name]), name


# 12 steps fit in one block of the arrival tracker; 37 span three, the last one partly filled.
@pytest.mark.parametrize("steps", [12, 37])
def test_fields_match_runs_made_one_by_one(bay_map, steps):
    seeds = [5, 9, 11, 40, 41, 77]
    result = ensemble(SCENARIO, bay_map, seeds=seeds, steps=steps, workers=3, keep_arrivals=True)
    arrivals, finals = runs_one_by_one(bay_map, SCENARIO, seeds, steps)
    water = bay_map == 1
    cap = SCENARIO.max_contamination_value
    assert np.array_equal(result.first_arrivals, arrivals)
    assert np.array_equal(result.contact_count, (arrivals != NEVER).sum(axis=0))
    assert np.array_equal(result.contact_probability, (arrivals != NEVER).sum(axis=0) / len(seeds))
    assert np.array_equal(result.mean_density, np.where(water, finals.sum(axis=0) / (len(seeds) * cap), 0.0))
    assert np.array_equal(result.max_density, np.where(water, finals.max(axis=0) / cap, 0.0))
    assert 0 < result.contact_count.sum() < result.contact_count.size * len(seeds)
    assert result.seeds.tolist() == seeds


def test_arrival_quantiles_are_inverted_cdf_with_never_last(bay_map):
    result = ensemble(SCENARIO, bay_map, runs=7, seed=100, steps=15, workers=2, keep_arrivals=True, quantile=0.75)
    late = np.where(result.first_arrivals == NEVER, np.iinfo(np.int32).max, result.first_arrivals)
    for q, field in ((0.5, result.first_arrival_median), (0.75, result.first_arrival_quantile)):
        expected = np.quantile(late, q, axis=0, method="inverted_cdf").astype(np.int64)
        expected[expected == np.iinfo(np.int32).max] = NEVER
        assert np.array_equal(field, expected)
    assert (result.first_arrival_quantile == NEVER).any() and (result.first_arrival_median >= 0).any()


def test_reduction_does_not_depend_on_completion_order(bay_map):
    arrivals, finals = runs_one_by_one(bay_map, SCENARIO, range(6), 8)
    reducers = []
    for order in (range(6), reversed(range(6)), [3, 0, 5, 1, 4, 2]):
        reducer = Reducer(bay_map.shape, 8, 6, keep_arrivals=True)
        for index in order:
            reducer.add_run(index, arrivals[index].astype(np.int32), finals[index].astype(np.int32))
        reducers.append(reducer)
    for other in reducers[1:]:
        for name in ("contact", "count_sum", "count_max", "arrival_hist", "arrivals"):
            assert np.array_equal(getattr(reducers[0], name), getattr(other, name)), name


def test_same_result_on_one_thread_many_threads_and_dask(bay_map, dask_cluster):
    runs = dict(runs=16, seed=3, steps=10, keep_arrivals=True)
    one = ensemble(SCENARIO, bay_map, workers=1, **runs)
    assert_same(one, ensemble(SCENARIO, bay_map, workers=8, **runs))
    assert_same(one, ensemble(SCENARIO, bay_map, scheduler=dask_cluster.address, **runs))


def test_a_map_file_gives_the_same_result_on_dask(bay_map, bay_file, dask_cluster):
    runs = dict(runs=4, seed=1, steps=6)
    assert_same(
        ensemble(SCENARIO, bay_map, workers=2, **runs),
        ensemble(SCENARIO, bay_file, scheduler=dask_cluster.address, **runs),
    )


def test_a_worker_killed_mid_ensemble_has_its_runs_retried(bay_map, dask_cluster):
    runs = dict(runs=24, seed=50, steps=30)
    expected = ensemble(SCENARIO.replace(source_fuel=2000), bay_map, workers=4, **runs)
    before = dask_cluster.client.run(os.getpid)
    killed = []

    def kill_one_worker(done):
        if not killed:
            pid = next(iter(before.values()))
            os.kill(pid, signal.SIGKILL)
            killed.append(pid)

    address = dask_cluster.address
    result = ensemble(SCENARIO.replace(source_fuel=2000), bay_map, scheduler=address, on_done=kill_one_worker, **runs)
    assert_same(expected, result)
    dask_cluster.client.wait_for_workers(2, timeout=30)
    assert killed and killed[0] not in dask_cluster.client.run(os.getpid).values()


def test_an_unreachable_scheduler_is_one_clear_error(bay_map):
    with pytest.raises(EnsembleError, match="cannot reach the Dask scheduler at tcp://127.0.0.1:9"):
        ensemble(SCENARIO, bay_map, runs=2, steps=1, scheduler="tcp://127.0.0.1:9", connect_timeout=1.0)


def test_a_scheduler_without_workers_is_one_clear_error(bay_map):
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=0, processes=False, dashboard_address=":0") as empty:
        with pytest.raises(EnsembleError, match="has no workers after 1 s"):
            ensemble(SCENARIO, bay_map, runs=2, steps=1, scheduler=empty.scheduler_address, connect_timeout=1.0)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(runs=0), "at least one run"),
        (dict(seeds=[]), "at least one run"),
        (dict(runs=-3), "runs must be at least 0"),
        (dict(seeds=[1, 2**31]), "seed 2147483648 is outside"),
        (dict(runs=2, seed=2**31 - 1), "seed 2147483648 is outside"),
        (dict(seeds=[-(2**31) - 1]), "outside the simulator's range"),
        (dict(seeds=[4, -1]), "seed -1 asks the simulator for a random seed"),
        (dict(seeds=[1.5]), "seed must be an integer"),
        (dict(runs=2, seeds=[1, 2]), "not both"),
        (dict(runs=2, steps=-1), "steps must be at least 0"),
        (dict(runs=2, workers=0), "workers must be at least 1"),
        (dict(runs=2, quantile=1.0), "strictly between 0 and 1"),
        (dict(runs=2, scheduler="tcp://127.0.0.1:9", dask_local=2), "not both"),
    ],
)
def test_bad_requests_are_refused_before_any_run(bay_map, monkeypatch, kwargs, message):
    # Every run goes through the batch layer's call.
    monkeypatch.setattr(importlib.import_module("marlume_tools.ensemble_runners"), "_run_batch_layer",
                        lambda *args, **kwargs: pytest.fail("a run started"))
    with pytest.raises(EnsembleError, match=message):
        ensemble(SCENARIO, bay_map, **kwargs)


def test_zero_steps_reduce_the_reset_alone(bay_map):
    result = ensemble(SCENARIO, bay_map, runs=3, steps=0, workers=2)
    assert set(np.unique(result.first_arrival_median)) <= {0, NEVER}
    assert 1 <= result.contact_count.sum() <= 3 * SCENARIO.number_of_sources


def test_save_writes_every_field_and_picture(bay_map, tmp_path):
    result = ensemble(SCENARIO, bay_map, runs=3, steps=4, workers=2, keep_arrivals=True)
    paths = result.save(tmp_path / "out")
    names = sorted(os.path.basename(p) for p in paths)
    assert names == sorted(os.listdir(tmp_path / "out"))
    assert {"ensemble.npz", "ensemble.nc", "contact_probability.png", "first_arrival_q90.png"} <= set(names)
    saved = np.load(tmp_path / "out" / "ensemble.npz")
    for name, array in result.fields().items():
        assert np.array_equal(saved[name], array), name
    assert '"source_fuel": 300' in str(saved["settings"])
    xr = pytest.importorskip("xarray")
    with xr.open_dataset(tmp_path / "out" / "ensemble.nc", engine="h5netcdf") as data:
        assert np.array_equal(data["contact_count"].values, result.contact_count)
        assert np.array_equal(data["first_arrivals"].values, result.first_arrivals)
        assert data.attrs["scenario_source_fuel"] == 300 and data.attrs["steps"] == 4
    assert tmp_path.joinpath("out").exists() and not [p for p in os.listdir(tmp_path) if p.startswith(".")]


def test_a_failed_save_leaves_nothing_behind(bay_map, tmp_path, monkeypatch):
    result = ensemble(SCENARIO, bay_map, runs=2, steps=2, workers=1)

    def broken(*args, **kwargs):
        raise OSError("disk full")

    monkeypatch.setattr("marlume_tools.ensemble_pictures.write_ensemble_pngs", broken)
    with pytest.raises(OSError, match="disk full"):
        result.save(tmp_path / "out")
    assert os.listdir(tmp_path) == []


def test_package_level_function_is_the_ensemble():
    assert marlume_tools.ensemble is ensemble


def cli(capfd, *args):
    status = main(["ensemble", *map(str, args)])
    out, err = capfd.readouterr()
    return status, out, err


def test_command_gives_the_same_files_for_any_worker_count(bay_file, tmp_path, capfd):
    common = ["--map", bay_file, "--runs", 8, "--steps", 10, "--source-fuel", 300, "--no-progress"]
    for name, extra in (("one", ["--workers", 1]), ("eight", ["--workers", 8]), ("dask", ["--dask-local", 2])):
        status, out, err = cli(capfd, *common, *extra, "--out", tmp_path / name)
        assert status == 0, err
        assert "8 runs of 10 steps" in out
    one = np.load(tmp_path / "one" / "ensemble.npz")
    for name in ("eight", "dask"):
        other = np.load(tmp_path / name / "ensemble.npz")
        assert sorted(one.files) == sorted(other.files)
        for field in one.files:
            if field == "provenance":   # the same study, named by another command line
                ours, theirs = (json.loads(str(f[field])) for f in (one, other))
                assert ours.pop("command_line") != theirs.pop("command_line") and ours == theirs
                continue
            assert np.array_equal(one[field], other[field]), (name, field)
    assert (tmp_path / "dask" / "max_density.png").stat().st_size > 0


@pytest.mark.parametrize(
    "args, message",
    [
        (["--runs", 0], "at least one run"),
        (["--seeds", "1,2147483648"], "outside the simulator's range"),
        (["--runs", 2, "--scheduler", "tcp://127.0.0.1:9", "--connect-timeout", 0.5], "cannot reach"),
        ([], "give --runs K or --seeds"),
    ],
)
def test_command_errors_are_one_line_and_write_nothing(bay_file, tmp_path, capfd, args, message):
    status, out, err = cli(capfd, "--map", bay_file, "--steps", 2, *args, "--out", tmp_path / "out")
    assert status == 2
    assert message in err and len(err.strip().splitlines()) == 1
    assert not (tmp_path / "out").exists()


def test_command_refuses_unknown_options(bay_file, tmp_path, capfd):
    with pytest.raises(SystemExit) as stop:
        main(["ensemble", "--map", bay_file, "--runs", "2", "--out", str(tmp_path / "o"), "--frobnicate", "3"])
    assert stop.value.code == 2
    assert "unrecognized arguments: --frobnicate" in capfd.readouterr().err
    assert not (tmp_path / "o").exists()
