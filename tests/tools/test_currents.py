"""Currents changed between steps through the companion: the next step drifts
with them, exactly as a simulator reset with those currents would."""

import numpy as np
import pytest

import marlume
from marlume_tools.currents import set_currents


def simulator(u=None, v=None):
    sim = marlume.marlume(np.ones((30, 20), np.int32), _random_seed=4, _source_fuel=0)
    cloud = np.random.default_rng(2).uniform(5, 15, (2, 400))
    kwargs = {} if u is None else dict(_u=u, _v=v)
    sim.reset(4, _contamination_position=cloud, _wind_speed=[0.0, 0.0], **kwargs)
    return sim


def test_new_currents_move_the_next_step(capfd):
    # Before there was no way from Python: a write around the read-only flag
    # left a release build stepping with the old drift.
    rng = np.random.default_rng(5)
    u, v = rng.normal(0, 0.3, (20, 30)), rng.normal(0, 0.3, (20, 30))
    calm = np.zeros((20, 30))
    changed, given = simulator(calm, calm), simulator(u, v)
    set_currents(changed, v, u)
    assert np.array_equal(changed.u, u) and np.array_equal(changed.v, v)
    for _ in range(3):
        changed.step()
        given.step()
    assert np.array_equal(changed.contamination_position, given.contamination_position)
    assert np.array_equal(changed.density, given.density)
    still = simulator(calm, calm)
    still.step()
    assert not np.array_equal(still.contamination_position, changed.contamination_position)
    capfd.readouterr()


@pytest.mark.parametrize("shape", [(30, 20), (20, 29), (0, 0)])
def test_currents_of_another_shape_are_refused(shape):
    sim = simulator()
    before = sim.u.copy()
    with pytest.raises(ValueError, match="height x width"):
        set_currents(sim, np.zeros(shape), np.zeros((20, 30)))
    assert np.array_equal(sim.u, before)


def test_currents_before_a_reset_are_refused():
    sim = marlume.marlume(np.ones((3, 3), np.int32), _random_seed=1)
    with pytest.raises(RuntimeError, match="not initiated"):
        set_currents(sim, np.zeros((3, 3)), np.zeros((3, 3)))
