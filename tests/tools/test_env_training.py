"""The environments as trainers use them: SAME_STEP autoreset, stable-baselines3's
VecEnv, copies and pickles that step on exactly as the original, SuperSuit."""

import copy
import pickle

import numpy as np
import pytest

pytest.importorskip("gymnasium")
pytest.importorskip("pettingzoo")
pytest.importorskip("stable_baselines3")

from gymnasium.vector import AutoresetMode, SyncVectorEnv  # noqa: E402
from stable_baselines3.common.vec_env import DummyVecEnv  # noqa: E402

from marlume_tools.envs import SpillSearch, SpillSearchVectorEnv, SwarmSearch  # noqa: E402
from marlume_tools.envs.episodes import HELD_OUT_BAYS, TRAIN_BAYS, random_bay  # noqa: E402
from marlume_tools.envs.sb3 import make_vec_env  # noqa: E402
from marlume_tools.scenario import Scenario  # noqa: E402

SHORT = dict(scenario=Scenario(source_fuel=400, number_of_sources=2), window=5, max_episode_steps=9, goal=0.6)
RANDOM = {"sources": (1, 4), "fuel": (100, 900), "flow": (0.5, 3.0), "wind": (-0.5, 0.5), "current": (-0.3, 0.3)}


def assert_same(a, b, where="result"):
    """Equal to the last bit, dtypes included, through batched info dicts and object arrays."""
    if isinstance(a, dict):
        assert a.keys() == b.keys(), where
        for key in a:
            assert_same(a[key], b[key], f"{where}/{key}")
    elif isinstance(a, (list, tuple)):
        assert len(a) == len(b), where
        for k, (u, v) in enumerate(zip(a, b)):
            assert_same(u, v, f"{where}[{k}]")
    elif isinstance(a, np.ndarray) and a.dtype == object:
        for u, v in zip(a, b):
            assert (u is None and v is None) or (u.dtype == v.dtype and np.array_equal(u, v)), where
    elif isinstance(a, np.ndarray):
        assert a.dtype == b.dtype and np.array_equal(a, b), where
    else:
        assert type(a) is type(b) and a == b, where


@pytest.mark.parametrize("continuous", [False, True])
def test_same_step_autoreset_matches_sync_vector_env(bay_map, continuous):
    kwargs = dict(SHORT, map_source=bay_map, continuous=continuous)
    ours = SpillSearchVectorEnv(num_envs=5, autoreset_mode=AutoresetMode.SAME_STEP, **kwargs)
    theirs = SyncVectorEnv([lambda: SpillSearch(**kwargs) for _ in range(5)], autoreset_mode=AutoresetMode.SAME_STEP)
    assert ours.metadata["autoreset_mode"] == AutoresetMode.SAME_STEP
    assert_same(ours.reset(seed=21), theirs.reset(seed=21))
    ours.action_space.seed(0)
    ended = 0
    for _ in range(40):
        actions = ours.action_space.sample()
        step = ours.step(actions)
        assert_same(step, theirs.step(actions))
        ended += int(np.sum(step[2] | step[3]))
    assert ended >= 5


@pytest.mark.parametrize("mode", ["bogus", AutoresetMode.DISABLED])
def test_other_autoreset_modes_are_refused(mode):
    with pytest.raises(ValueError, match="autoreset_mode"):
        SpillSearchVectorEnv(num_envs=2, autoreset_mode=mode)


def test_sb3_vec_env_equals_sb3s_dummy_vec_env(bay_map):
    kwargs = dict(SHORT, map_source=bay_map)
    ours = make_vec_env("marlume/SpillSearch-v0", n_envs=4, seed=5, env_kwargs=kwargs)
    theirs = DummyVecEnv([lambda: SpillSearch(**kwargs) for _ in range(4)])
    theirs.seed(5)
    assert ours.observation_space == theirs.observation_space and ours.action_space == theirs.action_space
    assert_same(ours.reset(), theirs.reset())
    rng = np.random.default_rng(0)
    episodes = 0
    for _ in range(40):
        actions = rng.integers(0, 5, size=4)
        ours.step_async(actions)
        theirs.step_async(actions)
        obs, rewards, dones, infos = ours.step_wait()
        assert_same((obs, rewards, dones), theirs.step_wait()[:3])
        for info, their_info in zip(infos, theirs.buf_infos):
            episode = info.pop("episode", None)
            assert_same(info, their_info)
            if episode is not None:
                episodes += 1
                assert episode["l"] <= 9 and episode["r"] >= 0
    assert episodes >= 5
    assert ours.get_attr("goal", indices=[1]) == [0.6]
    ours.set_attr("goal", None)
    assert ours.get_attr("goal") == [None] * 4


def test_make_vec_env_refuses_other_ids():
    with pytest.raises(ValueError, match="builds 'marlume/SpillSearch-v0'"):
        make_vec_env("CartPole-v1")


def step_spill(env, action):
    return env.step(action)


def step_vector(env, action):
    return env.step(np.full(env.num_envs, action))


def step_swarm(env, action):
    if not env.agents:
        return env.reset()
    return env.step({agent: action for agent in env.agents})


@pytest.mark.parametrize("make, step", [
    (lambda m: SpillSearch(m, **SHORT), step_spill),
    (lambda m: SpillSearch(m, continuous=True, **SHORT), lambda e, a: e.step(np.array([0.5, -0.5]) * (a - 2))),
    (lambda m: SpillSearchVectorEnv(num_envs=3, map_source=m, **SHORT), step_vector),
    (lambda m: SpillSearchVectorEnv(num_envs=3, map_source=m, autoreset_mode="SameStep", **SHORT), step_vector),
    (lambda m: SwarmSearch(m, vehicles=3, **dict(SHORT, goal=None, max_episode_steps=30)), step_swarm),
    (lambda m: SpillSearchVectorEnv(num_envs=2, map_pool=[m, random_bay(2, 20)], randomize=RANDOM, **SHORT), step_vector),
])
@pytest.mark.parametrize("how", [copy.deepcopy, lambda env: pickle.loads(pickle.dumps(env))])
def test_a_copy_steps_on_exactly_as_the_original(bay_map, make, step, how):
    env = make(bay_map)
    fresh = how(env)  # before any reset
    env.reset(seed=8)
    fresh.reset(seed=8)
    actions = np.random.default_rng(3).integers(0, 5, size=60).tolist()
    for action in actions[:17]:
        assert_same(step(env, action), step(fresh, action))
    twin = how(env)  # mid-episode, after autoresets
    for action in actions[17:]:
        assert_same(step(env, action), step(twin, action))
    # Episodes after the copy's reset draw the same seeds as the original's.
    assert_same(env.reset(), twin.reset())


def test_supersuits_pettingzoo_to_sb3_path_trains_the_swarm(bay_map):
    ss = pytest.importorskip("supersuit")
    from stable_baselines3 import PPO

    swarm = SwarmSearch(bay_map, vehicles=2, window=5, max_episode_steps=30)
    venv = ss.concat_vec_envs_v1(ss.pettingzoo_env_to_vec_env_v1(swarm), 2, num_cpus=0, base_class="stable_baselines3")
    model = PPO("MlpPolicy", venv, n_steps=16, batch_size=32, n_epochs=1)
    model.learn(64)
    assert venv.reset().shape == (4, 25 + 2 + 25)  # the window, x and y, the teammates


# ---- spaces that do not depend on the map ---------------------------------------------------


@pytest.mark.parametrize("observe_position, global_view", [("normalized", None), (None, None), ("absolute", (4, 5)),
                                                           ("normalized", (3, 2))])
def test_observation_layouts_hold_what_they_say_and_the_vector_env_matches(bay_map, observe_position, global_view):
    kwargs = dict(SHORT, map_source=bay_map, observe_position=observe_position, global_view=global_view)
    env = SpillSearch(**kwargs)
    obs, _ = env.reset(seed=3)
    for action in [1, 1, 3, 0, 3]:
        obs, *_ = env.step(action)
        assert env.observation_space.contains(obs)
        smoothed = env.plume.sim.get_normalized_density(True)
        x, y = env.position
        assert np.array_equal(obs[:25], np.pad(smoothed, 2)[int(x) : int(x) + 5, int(y) : int(y) + 5].astype(np.float32).ravel())
        rest = obs[25:]
        if global_view is not None:
            gx, gy = global_view
            xs, ys = np.arange(gx + 1) * 24 // gx, np.arange(gy + 1) * 20 // gy
            blocks = [smoothed[xs[i] : xs[i + 1], ys[j] : ys[j + 1]].mean() for i in range(gx) for j in range(gy)]
            assert np.allclose(rest[: gx * gy], blocks, rtol=1e-6, atol=0) and rest[: gx * gy].max() > 0
            rest = rest[gx * gy :]
        expected = {"normalized": [x / 23, y / 19], "absolute": [x, y], None: []}[observe_position]
        assert np.allclose(rest, expected, rtol=1e-7)
    ours = SpillSearchVectorEnv(num_envs=3, **kwargs)
    theirs = SyncVectorEnv([lambda: SpillSearch(**kwargs) for _ in range(3)])
    assert ours.single_observation_space == theirs.single_observation_space
    assert_same(ours.reset(seed=4), theirs.reset(seed=4))
    for actions in np.random.default_rng(5).integers(0, 5, size=(20, 3)):
        assert_same(ours.step(actions), theirs.step(actions))


def test_the_spaces_are_the_same_on_every_map_and_a_model_loads_on_another(bay_map, tmp_path):
    from stable_baselines3 import PPO

    maps = [None, bay_map, "naples"]
    settings = [dict(global_view=(4, 4)), dict(observe_position=None), dict(scenario={"source_fuel": 2000})]
    for extra in settings:
        spaces = {(str(SpillSearch(m, **extra).observation_space), str(SpillSearch(m, **extra).action_space)) for m in maps}
        assert len(spaces) == 1, extra
    high = SpillSearch(scenario={"source_fuel": 2000}).observation_space.high
    assert high.max() == 1.0  # the density's true range once over the cap, and positions over the map's extent
    model = PPO("MlpPolicy", make_vec_env(n_envs=2, seed=0, env_kwargs=dict(global_view=(4, 4))), n_steps=16, batch_size=32)
    model.save(tmp_path / "model.zip")
    elsewhere = make_vec_env(n_envs=2, seed=1, env_kwargs=dict(map_source="naples", global_view=(4, 4)))
    loaded = PPO.load(tmp_path / "model.zip", env=elsewhere)
    actions, _ = loaded.predict(elsewhere.reset())
    assert actions.shape == (2,)


# ---- the training recipes of docs/environments.md -----------------------------------------


def recipes():
    from pathlib import Path

    text = (Path(__file__).resolve().parents[2] / "docs" / "environments.md").read_text()
    section = text[text.index("## Training with stable-baselines3"):]
    blocks = section.split("```python")[1:]
    return [block[: block.index("```")] for block in blocks]


@pytest.mark.parametrize("which", [0, 1], ids=["single", "swarm"])
def test_the_documented_training_recipes_run_and_beat_random_play(which, tmp_path, monkeypatch):
    pytest.importorskip("supersuit")
    torch = pytest.importorskip("torch")
    monkeypatch.chdir(tmp_path)
    threads = torch.get_num_threads()
    torch.set_num_threads(1)  # the same sums on any machine, and a fair share of a shared one
    try:
        scope: dict = {}
        exec(compile(recipes()[which], "docs/environments.md", "exec"), scope)
    finally:
        torch.set_num_threads(threads)
    assert scope["trained"][0] > scope["random"][0] + 0.05
    if which == 0:
        assert (tmp_path / "spill_search_ppo.zip").exists()


# ---- per-episode randomisation ----------------------------------------------------------------


def test_each_episode_draws_its_map_and_settings_from_the_envs_seed(bay_map):
    pool = [bay_map, random_bay(5, 20), "naples"]
    env = SpillSearch(map_pool=pool, randomize=RANDOM, **dict(SHORT, goal=None))
    maps, counts = set(), set()
    for seed in range(12):
        env.reset(seed=seed)
        episode, sim = env.plume.episode, env.plume.sim
        maps.add(episode.map_index)
        assert (env.plume.width, env.plume.height) == SpillSearch(pool[episode.map_index], window=5).plume.water.shape
        assert sim.x.shape == (env.plume.height, env.plume.width)  # the simulator runs on the drawn map
        sources = episode.changes["number_of_sources"]
        counts.add(sources)
        assert 1 <= sources <= 4 and sim.source_points.shape[1] == sources
        assert 100 <= episode.changes["source_fuel"] <= 900 and 0.5 <= episode.changes["flow"] <= 3.0
        assert sim.wind_speed.ravel().tolist() == list(episode.wind) and all(-0.5 <= w <= 0.5 for w in episode.wind)
        assert np.all(sim.v == episode.current[0]) and np.all(sim.u == episode.current[1])
        obs, *_ = env.step(0)
        assert env.observation_space.contains(obs)
    assert maps == {0, 1, 2} and len(counts) >= 3
    again = SpillSearch(map_pool=pool, randomize=RANDOM, **dict(SHORT, goal=None))
    for seed in (3, 7):
        env.reset(seed=seed)
        again.reset(seed=seed)
        assert env.plume.episode == again.plume.episode
        assert np.array_equal(env.plume.sim.density, again.plume.sim.density)


def test_reset_options_pick_the_map_and_the_ranges_of_one_episode(bay_map):
    env = SpillSearch(map_pool=[bay_map, random_bay(6, 20)], **SHORT)
    env.reset(seed=1, options={"map": 1, "randomize": {"sources": (4, 4)}})
    assert env.plume.episode.map_index == 1 and env.plume.sim.source_points.shape[1] == 4
    assert env.plume.width == 20
    env.reset(seed=1)
    assert env.plume.episode.changes == {} and env.plume.sim.source_points.shape[1] == 2
    for options, message in [({"map": 2}, "index into the map pool"), ({"randomize": {"wind": (0, 3)}}, "\\[-1, 1\\]"),
                             ({"randomize": {"fuels": (1, 2)}}, "unknown randomize"), ({"scenario": {}}, "unknown reset")]:
        with pytest.raises(ValueError, match=message):
            env.reset(options=options)
    with pytest.raises(ValueError, match="not both"):
        SpillSearch(bay_map, map_pool=[bay_map])
    with pytest.raises(ValueError, match="no fixed bounds"):
        SpillSearch(map_pool=[bay_map, random_bay(1)], observe_position="absolute")


def test_the_vector_env_over_a_map_pool_matches_sync_vector_env(bay_map):
    kwargs = dict(SHORT, map_pool=[bay_map, random_bay(8, 20), random_bay(9, 28)], randomize=RANDOM)
    ours = SpillSearchVectorEnv(num_envs=4, **kwargs)
    theirs = SyncVectorEnv([lambda: SpillSearch(**kwargs) for _ in range(4)])
    assert_same(ours.reset(seed=50), theirs.reset(seed=50))
    ended = 0
    for actions in np.random.default_rng(6).integers(0, 5, size=(40, 4)):
        step = ours.step(actions)
        assert_same(step, theirs.step(actions))
        ended += int((step[2] | step[3]).sum())
    assert ended >= 8 and len({env.plume.episode.map_index for env in ours.envs}) >= 2


def test_the_held_out_bays_are_apart_from_the_training_bays():
    assert TRAIN_BAYS.stop <= HELD_OUT_BAYS.start
    bays = [random_bay(seed) for seed in (0, 1, HELD_OUT_BAYS.start)]
    assert not np.array_equal(bays[0], bays[1]) and not np.array_equal(bays[1], bays[2])
    assert all(bay[2:-2, 2:-2].sum() > 0.6 * 28 * 28 for bay in bays)


# ---- a real coast with a forecast ----------------------------------------------------------------


@pytest.fixture
def forecast(tmp_path):
    """A georeferenced all-water box in 500 m cells and hourly forcing that turns in time."""
    from marlume_tools import geo

    from forcing_files import analysis_currents, reanalysis_winds

    georef = geo.projected_grid(59.40, 10.40, 59.95, 10.85, 2000.0)
    path = geo.write_map_file(np.ones(georef.shape, np.int32), georef, tmp_path / "sea.nc")
    currents = analysis_currents(tmp_path / "cur.nc", lambda t, la, lo: 0.2 - 0.02 * t, lambda t, la, lo: 0.05 * t)
    winds = reanalysis_winds(tmp_path / "wind.nc", lambda t, la, lo: -3.0 + 0 * t, lambda t, la, lo: 2.0 + 0.5 * t)
    return str(path), str(currents), str(winds)


def test_a_map_with_forcing_files_drives_each_episode_by_the_physical_plan(forecast):
    from marlume_tools.envs.physical import physical_plan
    from marlume_tools.forcing import apply_stretch

    path, currents, winds = forecast
    kwargs = dict(map_source=path, currents=currents, winds=winds, physics={"dt": 600.0}, max_episode_steps=20,
                  goal=None, window=5)
    env = SpillSearch(**kwargs)
    cells, plan = physical_plan(path, {"dt": 600.0}, currents, winds, 20)
    starts = [s.start_step for s in plan.stretches]
    assert starts[0] == 0 and len(starts) >= 3  # hourly fields in 10-minute steps
    env.reset(seed=4)
    sim = plan.scenario.replace(random_seed=4).build(cells)
    sim.reset(**plan.reset_arguments)
    for step in range(20):
        stretch = next((s for s in plan.stretches[1:] if s.start_step == step), None)
        if stretch is not None:
            apply_stretch(sim, stretch)
        sim.step()
        env.step(0)
        assert np.array_equal(env.plume.sim.contamination_position, sim.contamination_position), step
        assert np.array_equal(env.plume.sim.v, sim.v)
    assert not np.array_equal(plan.stretches[0].v, plan.stretches[-1].v)  # the fields did change
    ours = SpillSearchVectorEnv(num_envs=2, **kwargs)
    theirs = SyncVectorEnv([lambda: SpillSearch(**kwargs) for _ in range(2)])
    assert_same(ours.reset(seed=9), theirs.reset(seed=9))
    for actions in np.random.default_rng(0).integers(0, 5, size=(25, 2)):
        assert_same(ours.step(actions), theirs.step(actions))
    twin = pickle.loads(pickle.dumps(ours))
    for actions in np.random.default_rng(1).integers(0, 5, size=(10, 2)):
        assert_same(ours.step(actions), twin.step(actions))
    with pytest.raises(ValueError, match="need a .nc map_source"):
        SpillSearch(currents=currents)
