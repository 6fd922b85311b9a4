"""The environments refuse actions outside their spaces before anything moves,
and their default settings keep a plume alive and moving cell by cell."""

import numpy as np
import pytest

pytest.importorskip("gymnasium")
pytest.importorskip("pettingzoo")

from marlume_tools.envs import SpillSearch, SpillSearchVectorEnv, SwarmSearch  # noqa: E402
from marlume_tools.envs._plume import ENV_SCENARIO  # noqa: E402
from marlume_tools.scenario import Scenario  # noqa: E402

FAST = dict(scenario=Scenario(source_fuel=400, number_of_sources=2), window=5)


@pytest.mark.parametrize("continuous, action", [
    (False, 2.7), (False, "1"), (False, 5), (False, -1), (False, 1.0), (False, [1]), (False, None),
    (True, [np.nan, 0.0]), (True, [np.inf, 0.0]), (True, [5.0, 0.0]), (True, np.zeros((2, 1))),
    (True, [0.5]), (True, "ab"),
])
def test_spill_search_refuses_actions_outside_its_space_and_changes_nothing(bay_map, continuous, action):
    env = SpillSearch(bay_map, continuous=continuous, **FAST)
    twin = SpillSearch(bay_map, continuous=continuous, **FAST)
    for e in (env, twin):
        e.reset(seed=4, options={"start": (6, 6)})
    with pytest.raises(ValueError, match="not in the action space"):
        env.step(action)
    good = np.array([0.5, -0.25], np.float32) if continuous else 1
    a, b = env.step(good), twin.step(good)
    assert np.array_equal(a[0], b[0]) and a[1:4] == b[1:4]


@pytest.mark.parametrize("continuous, good", [(False, np.int64(3)), (False, np.array(2)), (True, [0.5, -1.0]),
                                              (True, np.array([0.25, 1.0], np.float64))])
def test_actions_inside_the_space_in_the_usual_types_are_taken(bay_map, continuous, good):
    env = SpillSearch(bay_map, continuous=continuous, **FAST)
    env.reset(seed=1, options={"start": (6, 6)})
    env.step(good)


def test_a_bad_action_in_a_vector_step_leaves_every_env_as_it_was(bay_map):
    ours = SpillSearchVectorEnv(num_envs=4, map_source=bay_map, **FAST)
    twin = SpillSearchVectorEnv(num_envs=4, map_source=bay_map, **FAST)
    ours.reset(seed=3)
    twin.reset(seed=3)
    with pytest.raises(ValueError, match="the action of env 2, 7,"):
        ours.step([1, 3, 7, 1])
    with pytest.raises(ValueError, match="the action of env 0"):
        ours.step([2.5, 1, 1, 1])
    for _ in range(5):
        actions = np.array([1, 3, 2, 4])
        a, b = ours.step(actions), twin.step(actions)
        for u, v in zip(a[:4], b[:4]):
            assert np.array_equal(u, v)
    assert [e.position.tolist() for e in ours.envs] == [e.position.tolist() for e in twin.envs]
    ours.close()
    twin.close()


@pytest.mark.parametrize("actions, message", [
    ({"vehicle_9": 1}, "not live: \\['vehicle_9'\\]"),
    ({}, "missing for the live agents"),
    ({"vehicle_0": 1}, "missing for the live agents \\['vehicle_1'\\]"),
    ({"vehicle_0": 1, "vehicle_1": 7}, "the action of vehicle_1: 7 is not in the action space"),
    ({"vehicle_0": 1, "vehicle_1": 2.7}, "not in the action space"),
    ([1, 1], "must be a dict"),
])
def test_swarm_search_refuses_unknown_missing_or_bad_actions_before_any_move(bay_map, actions, message):
    env = SwarmSearch(bay_map, vehicles=2, **FAST)
    env.reset(seed=2, options={"starts": [(5, 5), (8, 8)]})
    with pytest.raises(ValueError, match=message):
        env.step(actions)
    assert env.positions.tolist() == [[5.0, 5.0], [8.0, 8.0]] and env.steps == 0


def test_a_finished_swarm_takes_no_actions(bay_map):
    env = SwarmSearch(bay_map, vehicles=1, max_episode_steps=1, goal=None, **FAST)
    env.reset(seed=0)
    env.step({"vehicle_0": 0})
    with pytest.raises(RuntimeError, match="call reset"):
        env.step({"vehicle_0": 0})


def test_default_settings_move_no_particle_more_than_one_cell_a_step():
    bound = ENV_SCENARIO.dt * (ENV_SCENARIO.kw + ENV_SCENARIO.kc) + 2 * ENV_SCENARIO.gamma
    assert bound < 1
    # With the cap out of the way (no relocation), every particle moves at most to a neighbouring cell.
    env = SpillSearch(scenario={"max_contamination_value": 10**6}, goal=None)
    for seed in range(3):
        env.reset(seed=seed)
        before = np.array(env.plume.sim.contamination_position)
        for _ in range(env.max_episode_steps):
            env.step(0)
            after = np.array(env.plume.sim.contamination_position)
            kept = before.shape[1]
            assert after.shape[1] >= kept   # nobody leaves the map: order is kept, new ones come last
            assert np.abs(after[:, :kept] - before).max() < 1
            before = after


@pytest.mark.parametrize("make", [lambda: SpillSearch(goal=None), lambda: SwarmSearch(goal=None)])
def test_under_the_default_settings_the_plume_lives_the_whole_episode(make):
    env = make()
    empty = steps = 0
    for seed in range(8):
        env.reset(seed=seed)
        counts = []
        for _ in range(200):
            if isinstance(env, SwarmSearch):
                *_, infos = env.step({agent: 0 for agent in env.agents})
                counts.append(infos["vehicle_0"]["particles"])
            else:
                counts.append(env.step(0)[-1]["particles"])
        steps += len(counts)
        empty += sum(count == 0 for count in counts)
        # The fuel lasts the episode: the sources still emit at its end.
        assert counts[-1] > counts[-20] > 0
    assert empty <= 0.05 * steps
