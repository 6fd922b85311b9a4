"""One instance, one thread at a time: a second caller is refused at once
with a clear error, never left to race; distinct instances still run side by
side. An instance whose constructor never ran refuses every use."""

import os
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import marlume

BUSY = "simulator is busy in another thread"
UNDER_SANITIZER = os.environ.get("MARLUME_UNDER_SANITIZER") == "1"
PROPERTIES = ("source_points", "contamination_position", "density", "x", "y", "u", "v", "wind_speed")

# Every way into an instance: the three methods and the eight properties.
INTRUDERS = {
    "step": lambda sim: sim.step(),
    "reset": lambda sim: sim.reset(),
    "reset-with-arguments": lambda sim: sim.reset(4, _wind_speed=[0.1, 0.2]),
    "get_normalized_density": lambda sim: sim.get_normalized_density(),
    "plain-density-readout": lambda sim: sim.get_normalized_density(False),
    **{name: (lambda sim, name=name: getattr(sim, name)) for name in PROPERTIES},
}


def test_an_instance_whose_constructor_never_ran_refuses_every_use():
    # In a child process: before the guard such calls read uninitialised
    # memory and crashed the interpreter.
    script = textwrap.dedent("""
        import marlume
        calls = {
            "step": lambda s: s.step(),
            "reset": lambda s: s.reset(),
            "get_normalized_density": lambda s: s.get_normalized_density(True),
            **{name: (lambda s, name=name: getattr(s, name)) for name in %r},
        }
        for name, call in calls.items():
            try:
                call(marlume.marlume.__new__(marlume.marlume))
                print(name, "no error")
            except Exception as error:
                print(name, type(error).__name__, error)
        """ % (PROPERTIES,))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, f"crashed ({done.returncode}): {done.stderr[-3000:]}"
    lines = done.stdout.splitlines()
    assert len(lines) == 3 + len(PROPERTIES)
    for line in lines:
        assert line.split(" ", 1)[1] == "TypeError marlume.marlume instance is not initialised: its __init__ never ran"


ONCE = "marlume.marlume instance is already initialised: __init__ runs once"


def test_a_second_init_is_refused_and_keeps_the_simulator(capfd):
    # The binding library ignored a second __init__: the instance kept its
    # 5 x 5 simulator and the caller never knew.
    sim = marlume.marlume(np.ones((5, 5), np.int32), _random_seed=1)
    sim.reset(1)
    before = sim.density.copy()
    for args in [(np.ones((6, 7), np.int32),), ("/nonexistent/map.csv",), (np.ones((5, 5), np.int32), 1.0)]:
        with pytest.raises(RuntimeError, match=ONCE):
            sim.__init__(*args)
    sim.step()
    assert sim.density.shape == (5, 5) and sim.x.shape == (5, 5)
    assert before.shape == (5, 5)
    # A subclass builds through the same gate, once.
    class Tracked(marlume.marlume):
        pass
    tracked = Tracked(np.ones((3, 4), np.int32), _random_seed=1)
    with pytest.raises(RuntimeError, match=ONCE):
        tracked.__init__(np.ones((3, 4), np.int32))
    capfd.readouterr()


def test_two_threads_running_init_on_one_new_instance_never_crash():
    # Before the instance was claimed by its builder, both threads passed the
    # binding library's "built already?" test and the process aborted
    # ("Tried to deallocate unregistered instance!"); with the claim taken
    # inside the library's call, two threads that each bring their own map
    # (each converted, so the library may let the other thread run between
    # its "built already?" test and the constructor) still aborted it in
    # about half the runs. In a child process, so that such an abort fails
    # this test instead of ending the suite.
    script = textwrap.dedent("""
        import threading
        import numpy as np
        import marlume

        side = 600 if %r else 1500
        for trial in range(20):
            sim = marlume.marlume.__new__(marlume.marlume)
            barrier, outcomes = threading.Barrier(2), []
            grid = np.ones((side, side), np.int32)

            def build():
                barrier.wait()
                try:
                    outcomes.append(repr(sim.__init__(grid, _random_seed=1)))
                except RuntimeError as error:
                    outcomes.append(str(error))

            threads = [threading.Thread(target=build) for _ in range(2)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            sim.reset(1)
            sim.step()
            print(sim.x.shape == (grid.shape[1], grid.shape[0]), "|".join(sorted(outcomes)), flush=True)
            del sim
        # Small maps, one of its own per thread: the builds are short and the
        # two threads meet anywhere in the library's call.
        for trial in range(300):
            sim = marlume.marlume.__new__(marlume.marlume)
            barrier = threading.Barrier(2)

            def build_own(grid):
                barrier.wait()
                try:
                    sim.__init__(grid, _random_seed=1)
                except RuntimeError:
                    pass

            threads = [threading.Thread(target=build_own, args=(np.ones((100 + trial %% 50, 100), np.int32),))
                       for _ in range(2)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            del sim
        print("small maps", flush=True)
        # A constructor that fails gives its claim back: the instance can be built after.
        sim = marlume.marlume.__new__(marlume.marlume)
        try:
            sim.__init__("/nonexistent/map.csv")
        except RuntimeError:
            pass
        sim.__init__(np.ones((3, 4), np.int32), _random_seed=1)
        sim.reset(1)
        print("built after a failure", sim.density.shape, flush=True)
        """ % (UNDER_SANITIZER,))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, f"crashed ({done.returncode}): {done.stderr[-3000:]}"
    lines = [line for line in done.stdout.splitlines() if line.startswith(("True", "False", "built"))]
    assert lines[-1] == "built after a failure (3, 4)"
    assert "small maps" in done.stdout
    trials = [line.split(" ", 1) for line in lines[:-1]]
    assert len(trials) == 20 and all(built == "True" for built, _ in trials)
    busy = f"{BUSY}: one instance serves one thread at a time"
    # One thread builds; the other is refused while it builds, or comes after
    # and is refused as any second __init__ is.
    assert {outcomes for _, outcomes in trials} <= {f"None|{busy}", f"None|{ONCE}"}
    assert any(outcomes == f"None|{busy}" for _, outcomes in trials)


def crowded_simulator(particles=None):
    """A simulator whose every operation takes a while: a large map and a large cloud."""
    n = particles or (200_000 if UNDER_SANITIZER else 2_000_000)
    sim = marlume.marlume(np.ones((1000, 1000), np.int32), _random_seed=1, _source_fuel=0,
                          _max_contamination_value=2**31 - 1)
    cloud = np.random.default_rng(1).uniform(0, 1000, (2, n))
    sim.reset(1, _contamination_position=cloud)
    return sim, cloud


def long_calls(cloud):
    outside = cloud.copy()
    outside[:, -1] = -5.0  # refused only after every other position was checked
    return {
        "step": lambda sim: sim.step(),
        "reset": lambda sim: sim.reset(2, _contamination_position=cloud),
        "refused-reset": lambda sim: sim.reset(2, _contamination_position=outside),
        "get_normalized_density": lambda sim: sim.get_normalized_density(True),
    }


def wait_until_busy(sim, worker, limit=30.0):
    """Polls a property until the instance reports being busy in the worker."""
    start = time.monotonic()
    while time.monotonic() - start < limit:
        try:
            sim.density
        except RuntimeError as error:
            assert BUSY in str(error)
            return
        assert worker.is_alive(), "the worker finished before it was seen busy"
    pytest.fail("the instance never showed as busy")


def run_in_thread(call):
    outcome = {}

    def work():
        try:
            call()
            outcome["result"] = "done"
        except Exception as error:  # noqa: BLE001 - handed to the test
            outcome["result"] = error

    worker = threading.Thread(target=work)
    worker.start()
    return worker, outcome


@pytest.mark.parametrize("long_call", ["step", "reset", "refused-reset", "get_normalized_density"])
def test_a_second_caller_is_refused_while_a_call_runs(capfd, long_call):
    sim, cloud = crowded_simulator()
    worker, outcome = run_in_thread(lambda: long_calls(cloud)[long_call](sim))
    wait_until_busy(sim, worker)
    refused = {}
    for name, intrude in INTRUDERS.items():
        try:
            intrude(sim)
            refused[name] = "ran"
        except RuntimeError as error:
            refused[name] = BUSY in str(error)
    # Running __init__ again is no way in either: it runs once per instance.
    with pytest.raises(RuntimeError, match=ONCE):
        sim.__init__(np.ones((2, 2), np.int32))
    still_running = worker.is_alive()
    worker.join()
    assert still_running, "the long call ended before every intrusion was tried"
    assert sim.x.shape == (1000, 1000)
    assert refused == {name: True for name in INTRUDERS}
    if long_call == "refused-reset":
        assert isinstance(outcome["result"], RuntimeError) and "outside the map" in str(outcome["result"])
    else:
        assert outcome["result"] == "done"
    # Given back after the call, also after an exception: the instance works on.
    sim.step()
    assert sim.density.sum() == sim.contamination_position.shape[1]
    capfd.readouterr()


def test_two_threads_stepping_one_instance_never_corrupt_it():
    # Before the guard this crashed (double free) in every trial.
    sim, _ = crowded_simulator(particles=20_000)
    errors, barrier = [], threading.Barrier(2)

    def work():
        barrier.wait()
        for _ in range(30):
            try:
                sim.step()
            except RuntimeError as error:
                errors.append(str(error))

    threads = [threading.Thread(target=work) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(BUSY in message for message in errors)
    positions = sim.contamination_position
    assert np.array_equal(sim.density.sum(), positions.shape[1])
    counts = np.zeros_like(sim.density)
    np.add.at(counts, (positions[0].astype(int), positions[1].astype(int)), 1)
    assert np.array_equal(counts, sim.density)


def test_distinct_instances_still_run_at_the_same_time():
    # While one instance is busy in a long step on one thread, another
    # instance steps on this thread: the guard is per instance, not global.
    busy, cloud = crowded_simulator()
    other = marlume.marlume(np.ones((30, 30), np.int32), _random_seed=3)
    other.reset()
    worker, outcome = run_in_thread(busy.step)
    wait_until_busy(busy, worker)
    for _ in range(5):
        other.step()
        other.get_normalized_density()
    overlapped = worker.is_alive()
    worker.join()
    assert overlapped and outcome["result"] == "done"
