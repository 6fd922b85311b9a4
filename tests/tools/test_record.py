"""The recorder against the simulator itself: frames, particle accounting, console lines."""

import numpy as np
import pytest

from marlume_tools.forcing import uniform_currents
from marlume_tools.console import capture_console, line_kind
from marlume_tools.record import EmissionLedger, record
from marlume_tools.scenario import Scenario


@pytest.mark.parametrize("gaussian", [True, False])
def test_each_frame_is_the_readout_at_its_step(calm, harbour, twin_densities, gaussian):
    sim = calm.build(harbour)
    sim.reset(5)
    recording = record(sim, 23, every=5, scenario=calm, gaussian=gaussian)
    steps = [frame.step for frame in recording.frames]
    assert steps == [0, 5, 10, 15, 20, 23]
    truth = twin_densities(calm, harbour, {"_seed": 5}, steps, gaussian)
    for frame in recording.frames:
        density, counts = truth[frame.step]
        np.testing.assert_array_equal(frame.density, density)
        np.testing.assert_array_equal(frame.counts, counts)
        assert frame.particles == counts.sum()
    assert recording.particles == recording.frames[-1].particles


@pytest.mark.parametrize("steps, every, kept", [(0, 5, [0]), (4, 1, [0, 1, 2, 3, 4]), (7, 10, [0, 7])])
def test_frames_are_kept_at_the_start_every_k_steps_and_at_the_end(calm, harbour, steps, every, kept):
    sim = calm.build(harbour)
    sim.reset(1)
    assert [f.step for f in record(sim, steps, every=every).frames] == kept


@pytest.mark.parametrize("steps, every", [(-1, 5), (3, 0)])
def test_bad_step_counts_are_refused(calm, harbour, steps, every):
    sim = calm.build(harbour)
    sim.reset(1)
    with pytest.raises(ValueError):
        record(sim, steps, every=every)


def drifting_spill(fuel):
    """A source on the top edge with the wind blowing away from it: about a tenth
    of the emissions land outside the map, and nothing that is emitted can leave."""
    scenario = Scenario(dt=10.0, kw=0.5, kc=0.0, gamma=0.8, flow=3.7, number_of_sources=1,
                        max_contamination_value=1000, source_fuel=fuel, random_seed=3)
    width, height = 80, 80
    sim = scenario.build(np.ones((width, height), np.int32))
    sim.reset(3, _source_points_pos=[[0], [40]], _wind_speed=[1.0, 0.0],
              _contamination_position=[[5.5], [40.5]], **uniform_currents(width, height, 0.0, 0.0))
    return scenario, sim


@pytest.mark.parametrize("fuel", [10_000, 9])
def test_the_ledger_counts_every_emitted_particle(fuel):
    # Nothing leaves this map, so every particle alive beyond the first was emitted.
    scenario, sim = drifting_spill(fuel)
    with capture_console() as console:
        recording = record(sim, 12, every=4, scenario=scenario, console=console)
    assert recording.console["spawns outside the map"] > 0
    assert recording.accounting_exact
    assert recording.emitted == recording.particles - 1
    assert recording.left_map == 0
    assert recording.fuel_left == fuel - recording.emitted
    assert (recording.fuel_left == 0) == (fuel == 9)


def test_without_a_console_capture_the_accounting_is_exact_too_as_the_core_tells_it(capfd):
    scenario, sim = drifting_spill(10_000)
    recording = record(sim, 12, scenario=scenario)
    capfd.readouterr()
    assert recording.accounting_exact
    assert recording.emitted == recording.particles - 1 and recording.left_map == 0
    # The replay alone, told of no spawn outside the map, takes them for particles.
    ledger = EmissionLedger(scenario)
    assert sum(ledger.step() for _ in range(12)) > recording.emitted


# Around 2**24 a single-precision credit stops counting down by 1: the core's loop then ends with the fuel.
@pytest.mark.parametrize("flow", [2**24 - 7.0, 2**24 + 0.0, 2**24 + 2.0, 2**25 + 6.0, 1e9, 3e38])
@pytest.mark.parametrize("fuel", [10, 70])
def test_the_ledger_and_the_recording_follow_the_core_when_the_credit_cannot_count_down(flow, fuel):
    scenario = Scenario(dt=1.0, kw=0.0, kc=0.0, gamma=0.0, flow=flow, number_of_sources=2,
                        max_contamination_value=10_000, source_fuel=fuel, random_seed=2)
    cells = np.ones((20, 20), np.int32)
    sim = scenario.build(cells)
    sim.reset(2, _source_points_pos=[[5, 12], [5, 9]])
    ledger = EmissionLedger(scenario)
    for _ in range(3):   # no move and no spawn offset: every particle stays where it was made
        before = sim.contamination_position.shape[1]
        sim.step()
        assert sim.contamination_position.shape[1] - before == ledger.step()
    again = scenario.build(cells)
    again.reset(2, _source_points_pos=[[5, 12], [5, 9]])
    recording = record(again, 3, scenario=scenario)
    assert recording.fuel_left == ledger.fuel == 0 and recording.emitted == fuel


def test_a_run_emitting_2_to_the_24_particles_a_step_ends(tmp_path):
    import subprocess
    import sys

    done = subprocess.run([sys.executable, "-m", "marlume_tools", "run", "--map", "bay", "--steps", "3", "--flow",
                           "20000000", "--source-fuel", "10", "--no-gif", "--out", str(tmp_path)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "fuel left" in done.stdout and (tmp_path / "spill.nc").exists()


@pytest.mark.parametrize("flow, dt, sources, fuel, expected", [
    (50.0, 10.0, 1, 120, [50, 50, 20, 0]),
    (0.05, 10.0, 1, 100, [0, 1, 0, 0]),   # single-precision credit: 0.1f * 10 > 1
    (5.0, 0.5, 2, 100, [8, 10, 10, 10]),
])
def test_the_ledger_replays_the_emission_credit(flow, dt, sources, fuel, expected):
    ledger = EmissionLedger(Scenario(dt=dt, flow=flow, number_of_sources=sources, source_fuel=fuel))
    assert [ledger.step() for _ in expected] == expected


def test_the_ledger_matches_the_simulator_step_by_step():
    scenario = Scenario(dt=3.3, kw=0.0, kc=0.0, gamma=0.0, flow=0.7, number_of_sources=2,
                        max_contamination_value=10_000, source_fuel=40, random_seed=2)
    sim = scenario.build(np.ones((20, 20), np.int32))
    sim.reset(2, _source_points_pos=[[5, 12], [5, 9]])
    ledger = EmissionLedger(scenario)
    for _ in range(30):   # no move and no spawn offset: every particle stays where it was made
        before = sim.contamination_position.shape[1]
        sim.step()
        assert sim.contamination_position.shape[1] - before == ledger.step()
    assert ledger.fuel == 0


def test_console_lines_are_counted_by_kind_and_shown_only_when_verbose(capfd):
    # A cap of 0 leaves no room anywhere: every placement gives up its search.
    scenario = Scenario(max_contamination_value=0, source_fuel=5, random_seed=1)
    for verbose in (False, True):
        sim = scenario.build(np.ones((9, 9), np.int32))
        with capture_console(verbose=verbose) as console:
            sim.reset(1)
            recording = record(sim, 2, scenario=scenario, console=console)
        shown = capfd.readouterr().out
        assert recording.give_ups == console.counts["relocation give-ups"] > 0
        assert ("looked for too long" in shown) == verbose
        assert "marlume-step" not in shown


@pytest.mark.parametrize("line, kind", [
    ("looked for too long", "relocation give-ups"),
    ("something really bad happened with simulator, particle spawned outside map", "spawns outside the map"),
    ("no seed specified (-1), using random seed", "seeds drawn from the system"),
    ("bad wind speed shape 1x3 when it should be 2x1", "refused resets"),
    ("hello", "other lines"),
])
def test_line_kinds(line, kind):
    assert line_kind(line) == kind


def test_a_recording_counts_only_its_own_lines_within_a_longer_capture():
    with capture_console() as console:
        recordings = []
        for fuel in (10_000, 10_000):
            scenario, sim = drifting_spill(fuel)
            recordings.append(record(sim, 12, scenario=scenario, console=console))
    for recording in recordings:
        assert recording.emitted == recording.particles - 1 and recording.left_map == 0
    assert sum(r.console["spawns outside the map"] for r in recordings) == console.counts["spawns outside the map"]
