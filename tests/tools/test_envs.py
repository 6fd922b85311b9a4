import subprocess
import sys
import warnings

import numpy as np
import pytest

gym = pytest.importorskip("gymnasium")
pytest.importorskip("pettingzoo")

import marlume  # noqa: E402
from gymnasium.utils.env_checker import check_env  # noqa: E402
from gymnasium.vector import SyncVectorEnv  # noqa: E402
from pettingzoo.test import parallel_api_test  # noqa: E402

import marlume_tools.envs  # noqa: E402
from marlume_tools.envs import SpillSearch, SpillSearchVectorEnv, SwarmSearch  # noqa: E402
from marlume_tools.envs._plume import simulator_seed  # noqa: E402
from marlume_tools.plot import LAND_RGB  # noqa: E402
from marlume_tools.scenario import Scenario  # noqa: E402

# The module's own settings (not the envs' defaults): a plume that spreads fast on the small test maps.
SMALL = dict(scenario=Scenario(source_fuel=400, number_of_sources=2), window=5)


def trajectory(env, actions, seed):
    """Everything an agent sees over a run of actions, with resets after an episode ends."""
    seen = [env.reset(seed=seed)]
    for action in actions:
        obs, reward, terminated, truncated, info = env.step(action)
        seen.append((obs, reward, terminated, truncated, info))
        if terminated or truncated:
            seen.append(env.reset())
    return seen


def assert_same_trajectory(a, b):
    assert len(a) == len(b)
    for x, y in zip(a, b):
        assert len(x) == len(y)
        for u, v in zip(x, y):
            if isinstance(u, np.ndarray):
                assert u.dtype == v.dtype and np.array_equal(u, v)
            else:
                assert u == v


@pytest.mark.parametrize("continuous", [False, True])
def test_spill_search_passes_the_env_checker(bay_map, continuous):
    check_env(SpillSearch(bay_map, continuous=continuous, render_mode="rgb_array", **SMALL), skip_render_check=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        made = gym.make("marlume/SpillSearch-v0", map_source=bay_map, continuous=continuous, render_mode="rgb_array")
    check_env(made.unwrapped)


def test_same_seed_same_trajectory_and_episodes_restart_with_full_fuel(bay_map):
    rng = np.random.default_rng(0)
    actions = rng.integers(0, 5, size=60)
    kwargs = dict(SMALL, max_episode_steps=25, goal=None)
    first = trajectory(SpillSearch(bay_map, **kwargs), actions, seed=11)
    assert_same_trajectory(first, trajectory(SpillSearch(bay_map, **kwargs), actions, seed=11))
    # A used env reset with the same seed replays the first episode: its fuel was not spent.
    used = SpillSearch(bay_map, **kwargs)
    trajectory(used, actions, seed=3)
    again = trajectory(used, actions[:24], seed=11)
    assert_same_trajectory(first[:25], again)
    assert any(step[1] > 0 for step in first[1:25])  # the episode does find something


@pytest.mark.parametrize(
    "seed, expected",
    [(0, 0), (5, 5), (2**31 - 1, 2**31 - 1), (2**31, -(2**31)), (2**32 - 2, -2)],
)
def test_common_seeds_map_one_to_one_onto_simulator_seeds(seed, expected):
    assert simulator_seed(seed) == expected


def test_large_seeds_are_hashed_into_the_usable_range():
    for seed in (2**32 - 1, 2**32, 2**40, 10**30):
        mapped = simulator_seed(seed)
        assert -(2**31) <= mapped < 2**31 and mapped != -1
    assert len({simulator_seed(2**32 + k) for k in range(200)}) == 200
    with pytest.raises(ValueError, match="non-negative"):
        simulator_seed(-3)


def test_reset_seed_is_the_simulators_seed(bay_map):
    env = SpillSearch(bay_map, **SMALL)
    env.reset(seed=1234)
    sim = marlume.marlume(bay_map, **Scenario(source_fuel=400, number_of_sources=2, random_seed=1234).constructor_kwargs())
    sim.reset()
    assert np.array_equal(env.plume.sim.density, sim.density)
    assert np.array_equal(env.plume.sim.source_points, sim.source_points)


def test_observation_is_the_smoothed_window_and_reward_what_the_cell_holds(bay_map):
    env = SpillSearch(bay_map, observe_position="absolute", **SMALL)
    obs, _ = env.reset(seed=2)
    sources = env.plume.sim.source_points
    env.reset(seed=2, options={"start": (int(sources[0, 0]), int(sources[1, 0]))})
    for action in [0, 1, 3, 2, 4, 0]:
        obs, reward, *_ = env.step(action)
        x, y = env.position.astype(int)
        smoothed = np.pad(env.plume.sim.get_normalized_density(True), 2)
        assert np.array_equal(obs[:25], smoothed[x : x + 5, y : y + 5].astype(np.float32).ravel())
        assert obs[25:].tolist() == [x, y]
        assert reward == env.plume.sim.density[x, y] / 5
        assert env.observation_space.contains(obs)


def test_moves_onto_land_or_off_the_map_are_blocked(bay_map):
    env = SpillSearch(bay_map, **SMALL)
    env.reset(seed=0, options={"start": (2, 2)})
    env.step(2)  # -x: land
    env.step(4)  # -y: land
    assert env.position.tolist() == [2.0, 2.0]
    env.step(1)
    assert env.position.tolist() == [3.0, 2.0]


def test_goal_terminates_and_the_step_limit_truncates(bay_map):
    env = SpillSearch(bay_map, scenario=dict(source_fuel=3000), goal=0.2, max_episode_steps=500)
    env.reset(seed=5)
    sources = env.plume.sim.source_points
    env.reset(seed=5, options={"start": (int(sources[0, 0]), int(sources[1, 0]))})
    terminated = truncated = False
    while not (terminated or truncated):
        _, _, terminated, truncated, info = env.step(0)
    assert terminated and not truncated and info["found"] >= 0.2
    env = SpillSearch(bay_map, goal=None, max_episode_steps=3, **{k: v for k, v in SMALL.items()})
    env.reset(seed=5)
    flags = [env.step(0)[2:4] for _ in range(3)]
    assert flags == [(False, False), (False, False), (False, True)]


@pytest.mark.parametrize(
    "build, error, message",
    [
        (lambda m: SpillSearch(m, bogus=1), TypeError, "bogus"),
        (lambda m: gym.make("marlume/SpillSearch-v0", map_source=m, bogus=1), TypeError, "bogus"),
        (lambda m: SpillSearch(m, window=4), ValueError, "odd positive"),
        (lambda m: SpillSearch(m, scenario={"fuel": 3}), ValueError, "unknown scenario settings"),
        (lambda m: SpillSearch(m, scenario={"max_contamination_value": 0}), ValueError, "at least 1"),
        (lambda m: SpillSearch(m, render_mode="ascii"), ValueError, "render_mode"),
        (lambda m: SpillSearch(m, max_episode_steps=0), ValueError, "max_episode_steps"),
        (lambda m: SpillSearch(np.zeros((5, 5), np.int32)), ValueError, "no water"),
        (lambda m: SpillSearch(m).reset(options={"bogus": 1}), ValueError, "unknown reset options"),
        (lambda m: SpillSearch(m).reset(seed=1, options={"start": (0, 0)}), ValueError, "not a water cell"),
        (lambda m: SpillSearch(m).step(0), RuntimeError, "reset before step"),
        (lambda m: SpillSearch(m).reset(seed=-1), gym.error.Error, "greater or equal to zero"),
        (lambda m: SpillSearch(m).reset(seed=True), ValueError, "non-negative integer"),
        (lambda m: SwarmSearch(m, vehicles=0), ValueError, "vehicles"),
        (lambda m: SwarmSearch(m, vehicles=2).reset(options={"starts": [(5, 5), (5, 5)]}), ValueError, "one cell"),
        (lambda m: SpillSearchVectorEnv(num_envs=0), ValueError, "num_envs"),
        (lambda m: SpillSearch(m, observe_position="relative"), ValueError, "observe_position"),
        (lambda m: SpillSearch(m, global_view=(0, 3)), ValueError, "pair of positive integers"),
        (lambda m: SpillSearch(m, global_view=(30, 3)), ValueError, "more blocks than"),
    ],
)
def test_bad_settings_are_clear_errors(bay_map, build, error, message):
    with pytest.raises(error, match=message):
        build(bay_map)


def test_the_id_form_with_the_module_registers_in_a_fresh_interpreter():
    code = (
        "import gymnasium as gym\n"
        "env = gym.make('marlume_tools.envs:marlume/SpillSearch-v0')\n"
        "print(env.reset(seed=1)[0].shape)\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "(51,)" in done.stdout


def test_rgb_picture_shows_land_water_and_the_vehicle(bay_map):
    env = SpillSearch(bay_map, render_mode="rgb_array", cell_pixels=3, **SMALL)
    env.reset(seed=4, options={"start": (5, 6)})
    picture = env.render()
    assert picture.shape == (bay_map.shape[0] * 3, bay_map.shape[1] * 3, 3) and picture.dtype == np.uint8
    assert picture[5 * 3 + 1, 6 * 3 + 1].tolist() == [255, 220, 0]
    assert picture[0, 0].tolist() == [round(255 * c) for c in LAND_RGB]


def vector_pair(bay_map, count, **kwargs):
    ours = SpillSearchVectorEnv(num_envs=count, map_source=bay_map, **kwargs)
    theirs = SyncVectorEnv([lambda: SpillSearch(bay_map, **kwargs) for _ in range(count)])
    return ours, theirs


def assert_same_step(a, b):
    for u, v in zip(a[:-1], b[:-1]):
        assert u.dtype == v.dtype and np.array_equal(u, v)
    assert_same_infos(a[-1], b[-1])


def assert_same_infos(a, b):
    assert a.keys() == b.keys()
    for key in a:
        if isinstance(a[key], dict):
            assert_same_infos(a[key], b[key])
        else:
            assert a[key].dtype == b[key].dtype and np.array_equal(a[key], b[key]), key


@pytest.mark.parametrize("continuous", [False, True])
def test_vector_env_matches_sync_vector_env_step_for_step(bay_map, continuous):
    kwargs = dict(SMALL, max_episode_steps=9, goal=0.6, continuous=continuous)
    ours, theirs = vector_pair(bay_map, 5, **kwargs)
    assert ours.observation_space == theirs.observation_space and ours.action_space == theirs.action_space
    assert ours.metadata["autoreset_mode"] == theirs.metadata["autoreset_mode"]
    first = ours.reset(seed=21), theirs.reset(seed=21)
    assert np.array_equal(first[0][0], first[1][0])
    ours.action_space.seed(0)
    ended = 0
    for step in range(40):
        actions = ours.action_space.sample()
        a, b = ours.step(actions), theirs.step(actions)
        assert_same_step(a, b)
        ended += int(np.sum(a[2] | a[3]))
        if step == 20:
            mask = np.array([True, False, True, False, False])
            reset_a = ours.reset(seed=[7, None, 8, None, None], options={"reset_mask": mask})
            reset_b = theirs.reset(seed=[7, None, 8, None, None], options={"reset_mask": mask.copy()})
            assert np.array_equal(reset_a[0], reset_b[0])
    assert ended >= 5  # autoresets were exercised
    ours.close()
    theirs.close()


def test_make_vec_gives_the_threaded_vector_env_deterministically(bay_map):
    def run():
        envs = gym.make_vec("marlume/SpillSearch-v0", num_envs=4, vectorization_mode="vector_entry_point", map_source=bay_map, max_episode_steps=6)
        assert isinstance(envs.unwrapped, SpillSearchVectorEnv)
        out = [envs.reset(seed=3)[0]]
        for action in np.random.default_rng(1).integers(0, 5, size=(15, 4)):
            out.append(envs.step(action)[:4])
        envs.close()
        return out

    first, second = run(), run()
    assert np.array_equal(first[0], second[0])
    for a, b in zip(first[1:], second[1:]):
        for u, v in zip(a, b):
            assert np.array_equal(u, v)


def test_swarm_search_passes_the_parallel_api_test(bay_map):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        parallel_api_test(SwarmSearch(bay_map, vehicles=3, max_episode_steps=60, unknown_options="warn", **SMALL),
                          num_cycles=100)


def test_no_two_vehicles_ever_share_a_cell(bay_map):
    crowded = np.zeros((8, 8), np.int32)
    crowded[2:6, 2:6] = 1
    env = SwarmSearch(crowded, vehicles=10, window=3, max_episode_steps=200, goal=None)
    env.reset(seed=0)
    rng = np.random.default_rng(0)
    moved = 0
    while env.agents:
        before = env.positions.copy()
        env.step({agent: int(rng.integers(0, 5)) for agent in env.agents})
        moved += int((env.positions != before).any(axis=1).sum())
        cells = {tuple(p) for p in env.positions}
        assert len(cells) == 10 and all(crowded[int(x), int(y)] == 1 for x, y in cells)
    assert moved > 50


def test_swarm_with_the_same_seed_repeats(bay_map):
    def run():
        env = SwarmSearch(bay_map, vehicles=2, max_episode_steps=20, **SMALL)
        observations, _ = env.reset(seed=9)
        seen = [observations]
        rng = np.random.default_rng(2)
        while env.agents:
            seen.append(env.step({agent: int(rng.integers(0, 5)) for agent in env.agents}))
        return seen

    first, second = run(), run()
    assert len(first) == len(second) == 21
    assert all(np.array_equal(first[0][a], second[0][a]) for a in first[0])
    for a, b in zip(first[1:], second[1:]):
        for agent in a[0]:
            assert np.array_equal(a[0][agent], b[0][agent]) and a[1][agent] == b[1][agent]
