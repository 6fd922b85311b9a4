"""Plan and runner objects: `run(plan, out=, outputs=)` and `ensemble(plan, runs=, runner=)` give what the
older keyword forms gave, bit for bit, and the older forms still work with a DeprecationWarning."""

import warnings

import numpy as np
import pytest

from marlume_tools import Dask, Outputs, SpillPlan, Threads, cell_plan, ensemble, physical_plan, run
from marlume_tools.ensemble_plan import EnsembleError
from marlume_tools.scenario import Scenario
from marlume_tools.spill import SpillError
from marlume_tools.units import Physics

SCENARIO = Scenario(source_fuel=300, number_of_sources=2)
TRIESTE = Physics(releases=((13.6, 45.6),), duration=3 * 3600.0, wind=(2.0, 1.0))


def assert_same_fields(a, b):
    fields_a, fields_b = a.fields(), b.fields()
    assert fields_a.keys() == fields_b.keys()
    for name in fields_a:
        assert fields_a[name].dtype == fields_b[name].dtype and np.array_equal(fields_a[name], fields_b[name]), name


def npz_arrays(path):
    with np.load(path, allow_pickle=False) as data:
        return {k: data[k] for k in data.files if k != "attr_wall_time_s"}


def older(call, *args, **kwargs):
    with pytest.warns(DeprecationWarning):
        return call(*args, **kwargs)


@pytest.mark.parametrize("physical", [False, True], ids=["cells", "physical"])
def test_run_of_a_plan_writes_what_the_older_form_wrote(tmp_path, physical):
    if physical:
        plan = physical_plan("trieste", TRIESTE, seed=3)
        before = older(run, "trieste", out=tmp_path / "old", physics=TRIESTE, seed=3, format="npz", gif=False,
                       progress=False)
    else:
        plan = cell_plan("bay", steps=12, seed=3, settings={"gamma": 0.3})
        before = older(run, "bay", steps=12, seed=3, settings={"gamma": 0.3}, out=tmp_path / "old", format="npz",
                       gif=False, progress=False)
    done = run(plan, out=tmp_path / "new", outputs=Outputs(format="npz", gif=False, progress=False))
    assert [p.name for p in done.files] == [p.name for p in before.files] == ["spill.npz", "spill.png"]
    old, new = npz_arrays(before.files[0]), npz_arrays(done.files[0])
    assert old.keys() == new.keys() and all(np.array_equal(old[k], new[k]) for k in old)
    assert np.array_equal(done.positions, before.positions)
    assert (done.physical is not None) == physical


def test_ensemble_of_a_plan_equals_the_older_form_on_threads_and_on_dask(bay_map, dask_cluster):
    plan = SpillPlan(bay_map, SCENARIO, steps=14)
    options = dict(seeds=[4, 8, 15, 16, 23], keep_arrivals=True)
    expected = older(ensemble, SCENARIO, bay_map, steps=14, workers=2, **options)
    assert_same_fields(expected, ensemble(plan, runner=Threads(3), **options))
    assert_same_fields(expected, ensemble(plan, runner=Dask(scheduler=dask_cluster.address), **options))
    # A caller's client (or cluster) is used and left open.
    assert_same_fields(expected, ensemble(plan, runner=Dask(client=dask_cluster.client), **options))
    assert dask_cluster.client.status == "running"


def test_dask_takes_a_cluster_object(bay_map):
    distributed = pytest.importorskip("distributed")
    plan = SpillPlan(bay_map, SCENARIO, steps=6)
    with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=False, dashboard_address=":0") as cluster:
        on_cluster = ensemble(plan, runs=3, runner=Dask(client=cluster))
        assert cluster.status.name == "running"
    assert_same_fields(on_cluster, ensemble(plan, runs=3, runner=Threads(1)))


def test_physical_ensemble_of_a_plan_equals_the_older_form():
    from marlume_tools.spill import physical_ensemble

    options = dict(runs=4, wind_sigma=0.5, current_sigma=0.1)
    expected, physical = older(physical_ensemble, "trieste", TRIESTE, seed=2, workers=2, **options)
    plan = physical_plan("trieste", TRIESTE, seed=2)
    result = ensemble(plan, seed=2, runner=Threads(2), **options)
    assert_same_fields(expected, result)
    assert physical.steps == plan.steps == 18
    assert not np.array_equal(result.mean_density, ensemble(plan, seed=2, runs=4).mean_density)


@pytest.mark.parametrize("call, message", [
    (lambda p: ensemble(p, runs=2, runner=Dask()), "one of scheduler, local or client"),
    (lambda p: ensemble(p, runs=2, runner=Dask(scheduler="tcp://127.0.0.1:9", local=2)), "one of scheduler"),
    (lambda p: ensemble(p, runs=2, runner=Dask(client=object())), "a distributed.Client or a cluster"),
    (lambda p: ensemble(p, runs=2, wind_sigma=1.0), "perturb a run in physical units"),
    (lambda p: ensemble(p, runs=2, current_sigma=-1.0), "non-negative number of m/s"),
    (lambda p: ensemble(p.cells, runs=2), "runs a SpillPlan"),
])
def test_bad_plans_and_runners_are_one_line_errors(bay_map, call, message):
    pytest.importorskip("distributed")
    with pytest.raises((EnsembleError, SpillError), match=message):
        call(SpillPlan(bay_map, SCENARIO, steps=2))


def test_the_new_forms_take_no_older_keyword(bay_map, tmp_path):
    plan = SpillPlan(bay_map, SCENARIO, steps=2)
    with pytest.raises(TypeError, match="workers"):
        ensemble(plan, runs=2, workers=2)
    with pytest.raises(TypeError, match="steps"):
        run(plan, out=tmp_path, steps=3)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        run(plan, out=tmp_path, outputs=Outputs(gif=False, progress=False))
        ensemble(plan, runs=2)


def test_a_plan_is_checked_when_it_is_made():
    with pytest.raises(SpillError, match="must not be negative"):
        cell_plan("bay", steps=-1)
    with pytest.raises(SpillError, match="unknown settings: nope"):
        cell_plan("bay", settings={"nope": 1})
    with pytest.raises(SpillError, match="georeference"):
        physical_plan(np.ones((9, 9), np.int32), TRIESTE)
    with pytest.raises(SpillError, match="frame interval"):
        run(cell_plan("bay", steps=1), out=".", outputs=Outputs(every=0))


def test_shared_forcing_with_offsets_in_the_batch_layer_equals_per_run_stretches(dask_cluster):
    from marlume_tools.forcing import PerturbedForcing

    plan = physical_plan("trieste", Physics(releases=((13.6, 45.6),), duration=3 * 3600.0, wind=(2.0, 1.0),
                                            forcing_every=1800.0), seed=2)
    seeds = [2, 3, 4, 5, 6]
    perturbed = PerturbedForcing(plan.physical.forcing, tuple(seeds), wind_sigma=0.5, current_sigma=0.1)
    per_run = ensemble(plan, seeds=seeds, stretches=lambda i: perturbed(i), runner=Threads(2))   # one copy a run
    shared = ensemble(plan, seeds=seeds, wind_sigma=0.5, current_sigma=0.1, runner=Threads(3))  # offsets in C++
    assert len(plan.physical.forcing.start_steps) == 6
    assert_same_fields(per_run, shared)
    on_dask = ensemble(plan, seeds=seeds, wind_sigma=0.5, current_sigma=0.1, runner=Dask(client=dask_cluster.client))
    assert_same_fields(per_run, on_dask)


@pytest.mark.parametrize("runs, steps", [(40, 3), (7, 30)], ids=["histograms", "rows"])
def test_partial_reductions_merged_on_the_workers_equal_the_threads(bay_map, dask_cluster, runs, steps):
    # 40 runs of 3 steps: batches hold more runs than arrival bins, so partials are histograms.
    plan = SpillPlan(bay_map, SCENARIO, steps=steps)
    assert_same_fields(ensemble(plan, runs=runs, runner=Threads(2)),
                       ensemble(plan, runs=runs, runner=Dask(client=dask_cluster.client)))


def test_dask_configuration_names_the_default_runner(bay_map, dask_cluster, monkeypatch):
    import dask

    from marlume_tools.runners import default_runner

    plan = SpillPlan(bay_map, SCENARIO, steps=6)
    expected = ensemble(plan, runs=4, runner=Threads(2))
    monkeypatch.setenv("DASK_SCHEDULER_ADDRESS", dask_cluster.address)
    assert default_runner() == Dask(scheduler=dask_cluster.address)
    assert_same_fields(expected, ensemble(plan, runs=4))
    monkeypatch.delenv("DASK_SCHEDULER_ADDRESS")
    with dask.config.set({"scheduler-address": dask_cluster.address}):
        assert default_runner() == Dask(scheduler=dask_cluster.address)
    assert default_runner() == Threads()


def test_a_worker_without_marlume_or_with_another_version_is_named_in_one_line(bay_map):
    from marlume_tools.ensemble_runners import check_worker_versions

    class Workers:
        def __init__(self, found):
            self.found = found

        def run(self, function, on_error="raise"):
            return {"tcp://10.0.0.7:4000": function(), "tcp://10.0.0.8:4000": self.found}

    from importlib.metadata import version

    check_worker_versions(Workers(version("marlume")))   # the same everywhere: no error
    with pytest.raises(EnsembleError, match=r"^the Dask worker tcp://10.0.0.8:4000 has no marlume \(ModuleNotFoundError"):
        check_worker_versions(Workers(ModuleNotFoundError("No module named 'marlume'")))
    with pytest.raises(EnsembleError, match="has marlume 0.0.1, this client marlume"):
        check_worker_versions(Workers("0.0.1"))


def test_progress_is_lines_in_a_log(bay_map, capfd):
    from marlume_tools.progress import RunsBar

    with RunsBar(True, 5) as advance:
        advance(2)
        advance(3)
    lines = capfd.readouterr().err.splitlines()
    assert lines and lines[-1].startswith("runs 5/5 (100%) after ")
