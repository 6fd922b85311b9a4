"""What the environments offer beyond the step: frames, attributes, the swarm's
global state and masks, and envpool-style asynchronous steps."""

import pickle

import numpy as np
import pytest

pytest.importorskip("gymnasium")
pytest.importorskip("pettingzoo")

from marlume_tools.envs import SpillSearch, SpillSearchVectorEnv, SwarmSearch  # noqa: E402
from marlume_tools.envs._plume import OUTLINE, OVERLAY_ROWS, VEHICLE_COLOURS  # noqa: E402
from marlume_tools.scenario import Scenario  # noqa: E402

FAST = dict(scenario=Scenario(source_fuel=400, number_of_sources=2), window=5)


# ---- frames ----------------------------------------------------------------------------------


def test_each_vehicle_has_its_own_colour_and_an_outline_even_side_by_side(bay_map):
    env = SwarmSearch(bay_map, vehicles=3, render_mode="rgb_array", cell_pixels=4, **FAST)
    env.reset(seed=1, options={"starts": [(5, 5), (5, 6), (6, 5)]})
    picture = env.render()
    for k, (x, y) in enumerate([(5, 5), (5, 6), (6, 5)]):
        block = picture[x * 4 : x * 4 + 4, y * 4 : y * 4 + 4]
        assert block[1:3, 1:3].reshape(-1, 3).tolist() == [VEHICLE_COLOURS[k].tolist()] * 4
        assert (block[0] == OUTLINE).all() and (block[:, -1] == OUTLINE).all()
    assert len({tuple(c) for c in VEHICLE_COLOURS[:3].tolist()}) == 3


def test_the_overlay_adds_a_strip_of_text_above_the_map(bay_map):
    plain = SpillSearch(bay_map, render_mode="rgb_array", cell_pixels=2, **FAST)
    marked = SpillSearch(bay_map, render_mode="rgb_array", cell_pixels=2, render_overlay=True, **FAST)
    for env in (plain, marked):
        env.reset(seed=2)
        env.step(1)
    a, b = plain.render(), marked.render()
    assert b.shape == (a.shape[0] + OVERLAY_ROWS, a.shape[1], 3)
    assert np.array_equal(b[OVERLAY_ROWS:], a)
    assert (b[:OVERLAY_ROWS].min(axis=2) > 128).any()  # light text on the dark strip


def test_the_vector_env_renders_one_tiled_picture(bay_map):
    envs = SpillSearchVectorEnv(num_envs=5, map_source=bay_map, render_mode="rgb_array", cell_pixels=2, **FAST)
    envs.reset(seed=3)
    envs.step(np.array([1, 2, 3, 4, 0]))
    picture = envs.render()
    frames = envs.call("render")
    height, width = frames[0].shape[:2]
    assert picture.shape == (2 * height + 2, 3 * width + 4, 3)  # 3 columns, 2 rows, 2-pixel gaps
    assert np.array_equal(picture[height + 2 : 2 * height + 2, width + 2 : 2 * width + 2], frames[4])
    assert np.array_equal(picture[:height, :width], frames[0])


# ---- attributes ------------------------------------------------------------------------------


def test_set_attr_moves_the_batch_and_refuses_what_it_cannot_set(bay_map):
    envs = SpillSearchVectorEnv(num_envs=2, map_source=bay_map, **dict(FAST, goal=None))
    twin = SpillSearch(bay_map, **dict(FAST, goal=None))
    envs.reset(seed=4)
    twin.reset(seed=4, options={"start": (2, 2)})
    envs.set_attr("position", (2, 2))
    assert [p.tolist() for p in envs.get_attr("position")] == [[2.0, 2.0]] * 2
    obs, *_ = envs.step(np.array([0, 1]))
    assert np.array_equal(obs[0], twin.step(0)[0])  # the moved vehicle saw what a vehicle started there sees
    assert [p.tolist() for p in envs.get_attr("position")] == [[2.0, 2.0], [3.0, 2.0]]
    envs.set_attr("max_episode_steps", 3)
    flags = [envs.step(np.array([0, 0]))[3].tolist() for _ in range(2)]
    assert flags == [[False, False], [True, True]]
    for name, value, error, message in [
        ("position", (0, 0), ValueError, "not a water cell"),
        ("goal", [1.0, 2.0], ValueError, "one for the whole batch"),
        ("goal", -1.0, ValueError, "goal must be positive"),
        ("speed", 2.0, AttributeError, "sets only"),
        ("bogus", 1, AttributeError, "sets only"),
    ]:
        with pytest.raises(error, match=message):
            envs.set_attr(name, value)
    with pytest.raises(AttributeError):
        envs.get_attr("bogus")


# ---- envpool-style send / recv ---------------------------------------------------------------

SHORT = dict(FAST, max_episode_steps=7, goal=0.5)


def test_send_and_recv_of_every_env_equal_the_synchronous_step(bay_map):
    ours = SpillSearchVectorEnv(num_envs=4, map_source=bay_map, **SHORT)
    sync = SpillSearchVectorEnv(num_envs=4, map_source=bay_map, **SHORT)
    ours.async_reset(seed=9)
    first = sync.reset(seed=9)[0]
    obs, rewards, terminated, truncated, info = ours.recv()
    assert np.array_equal(obs, first) and info["env_id"].tolist() == [0, 1, 2, 3]
    ended = 0
    for actions in np.random.default_rng(0).integers(0, 5, size=(30, 4)):
        ours.send(actions, info["env_id"])
        obs, rewards, terminated, truncated, info = ours.recv()
        expected = sync.step(actions)
        for u, v in zip((obs, rewards, terminated, truncated), expected[:4]):
            assert u.dtype == v.dtype and np.array_equal(u, v)
        assert np.array_equal(info["elapsed_step"], expected[4]["step"])
        assert np.array_equal(info["found"], expected[4]["found"])
        ended += int((terminated | truncated).sum())
    assert ended >= 4


@pytest.mark.parametrize("mode", ["NextStep", "SameStep"])
def test_a_smaller_batch_steps_each_env_as_its_own_env_whatever_the_order(bay_map, mode):
    from gymnasium.vector import AutoresetMode, SyncVectorEnv

    ours = SpillSearchVectorEnv(num_envs=4, map_source=bay_map, batch_size=2, autoreset_mode=mode, **SHORT)
    alone = [SyncVectorEnv([lambda: SpillSearch(bay_map, **SHORT)], autoreset_mode=AutoresetMode(mode)) for _ in range(4)]
    ours.async_reset(seed=30)
    expected = {i: alone[i].reset(seed=30 + i)[0][0] for i in range(4)}
    rng = np.random.default_rng(1)
    seen = 0
    for _ in range(40):
        obs, rewards, terminated, truncated, info = ours.recv()
        for row, i in enumerate(info["env_id"].tolist()):
            assert np.array_equal(obs[row], expected[i]), i
            seen += 1
        actions = rng.integers(0, 5, size=2)
        ids = rng.permutation(info["env_id"])  # sent back in any order: the queue's order changes
        ours.send(actions, ids)
        for action, i in zip(actions, ids.tolist()):
            step = alone[i].step(np.array([action]))
            expected[i] = step[0][0]
    assert seen == 80
    with pytest.raises(ValueError, match="recv has not given"):
        ours.send([0], [ours._queue[0][0]])
    for bad in ([0, 0], [4], [[1]]):
        with pytest.raises(ValueError, match="env_ids"):
            ours.send([0] * len(np.ravel(bad)), bad)
    with pytest.raises(ValueError, match="batch_size"):
        SpillSearchVectorEnv(num_envs=2, batch_size=3)


# ---- the swarm for multi-agent trainers -------------------------------------------------------


def test_the_swarms_state_masks_and_teammate_windows_say_where_everyone_is(bay_map):
    env = SwarmSearch(bay_map, vehicles=3, goal=None, **FAST)
    observations, infos = env.reset(seed=5, options={"starts": [(2, 2), (3, 2), (10, 3)]})
    state = env.state()
    assert env.state_space.contains(state) and state.shape == (24 * 20 + 6,)
    assert np.array_equal(state[: 24 * 20], np.minimum(env.plume.sim.get_normalized_density(True), 1).ravel().astype(np.float32))
    assert np.allclose(state[-6:], [2 / 23, 2 / 19, 3 / 23, 2 / 19, 10 / 23, 3 / 19])
    teammates = observations["vehicle_0"][27:].reshape(5, 5)  # vehicle_1 one cell along +x: row 3, column 2
    assert teammates.sum() == 1 and teammates[3, 2] == 1
    assert observations["vehicle_2"][27:].sum() == 0  # nobody within its window
    rng = np.random.default_rng(0)
    for _ in range(60):
        *_, infos = env.step({agent: int(rng.integers(0, 5)) for agent in env.agents})
        for k, agent in enumerate(env.agents):
            mask = infos[agent]["action_mask"]
            for action in range(5):
                # A masked move is exactly one that would leave the vehicle where it is.
                trial = SwarmSearch(bay_map, vehicles=3, goal=None, **FAST)
                trial.reset(seed=5, options={"starts": [tuple(p) for p in env.positions]})
                moves = {a: (action if a == agent else 0) for a in trial.agents}
                before = trial.positions[k].copy()
                trial.step(moves)
                assert bool(mask[action]) == (action == 0 or not np.array_equal(trial.positions[k], before)), (agent, action)
        if rng.random() < 0.1:
            break


def test_search_finds_only_when_searching_and_with_the_detection_probability(bay_map):
    sure = SwarmSearch(bay_map, vehicles=1, goal=None, detection_probability=1.0, observe_teammates=False, **FAST)
    plain = SwarmSearch(bay_map, vehicles=1, goal=None, observe_teammates=False, **FAST)
    maybe = SwarmSearch(bay_map, vehicles=1, goal=None, detection_probability=0.5, observe_teammates=False, **FAST)
    assert sure.action_space("vehicle_0").n == 6 and plain.action_space("vehicle_0").n == 5
    for env in (sure, plain, maybe):
        env.reset(seed=6)
        source = env.plume.sim.source_points[:, 0].astype(int)
        env.reset(seed=6, options={"starts": [tuple(source)]})
    finds = {"sure": [], "plain": [], "maybe": []}
    for step in range(80):
        searching = step % 2 == 0
        for name, env in (("sure", sure), ("plain", plain), ("maybe", maybe)):
            action = 5 if searching and env is not plain else 0
            finds[name].append(env.step({"vehicle_0": action})[1]["vehicle_0"])
    sure_finds, plain_finds, maybe_finds = (np.array(finds[k]) for k in ("sure", "plain", "maybe"))
    assert np.array_equal(sure_finds[0::2], plain_finds[0::2]) and (sure_finds[1::2] == 0).all()
    kept = maybe_finds[0::2] > 0
    assert 0 < kept.sum() < (plain_finds[0::2] > 0).sum()  # some found, some missed
    assert np.array_equal(maybe_finds[0::2][kept], plain_finds[0::2][kept])


def test_the_swarm_refuses_unknown_reset_options_unless_told_to_warn(bay_map):
    with pytest.raises(ValueError, match="unknown reset options \\['scenario'\\]"):
        SwarmSearch(bay_map, **FAST).reset(options={"scenario": 1})
    with pytest.warns(UserWarning, match="ignores unknown reset options"):
        SwarmSearch(bay_map, unknown_options="warn", **FAST).reset(options={"options": 1})


def test_the_swarms_one_call_step_equals_its_step_in_parts(bay_map):
    # With a global view the swarm moves, steps and observes in Python around the batch layer; without, in one call.
    one = SwarmSearch(bay_map, vehicles=4, goal=None, detection_probability=0.7, **FAST)
    parts = SwarmSearch(bay_map, vehicles=4, goal=None, detection_probability=0.7, global_view=(2, 2), **FAST)
    a, b = one.reset(seed=12), parts.reset(seed=12)
    rng = np.random.default_rng(4)
    for _ in range(80):
        for agent in a[0]:
            assert np.array_equal(a[0][agent][:25], b[0][agent][:25]) and np.array_equal(a[0][agent][25:], b[0][agent][29:])
            assert np.array_equal(a[-1][agent]["action_mask"], b[-1][agent]["action_mask"])
        actions = {agent: int(rng.integers(0, 6)) for agent in one.agents}
        a, b = one.step(actions), parts.step(actions)
        assert a[1] == b[1] and np.array_equal(one.positions, parts.positions)
    assert one.found > 0


@pytest.mark.parametrize("extra", [{}, {"detection_probability": 0.7}, {"global_view": (2, 2)}],
                         ids=["batched", "search", "in-parts"])
def test_the_vector_env_of_swarms_steps_each_swarm_as_it_steps_alone(bay_map, extra):
    from marlume_tools.envs import SwarmSearchVectorEnv

    kwargs = dict(FAST, vehicles=2, max_episode_steps=6, goal=0.8, **extra)
    swarms = SwarmSearchVectorEnv(num_envs=3, map_source=bay_map, **kwargs)
    alone = [SwarmSearch(bay_map, **kwargs) for _ in range(3)]
    obs, infos = swarms.reset(seed=40)
    expected = [env.reset(seed=40 + i) for i, env in enumerate(alone)]
    rng = np.random.default_rng(7)
    ended = 0
    for _ in range(30):
        for i, (observations, agent_infos) in enumerate(expected):
            for v, agent in enumerate(["vehicle_0", "vehicle_1"]):
                assert np.array_equal(obs[i, v], observations[agent])
                assert np.array_equal(infos["action_mask"][i, v], agent_infos[agent]["action_mask"])
            assert np.array_equal(swarms.state()[i], alone[i].state())
        actions = rng.integers(0, 6 if extra.get("detection_probability") else 5, size=(3, 2))
        obs, rewards, terminated, truncated, infos = swarms.step(actions)
        for i, env in enumerate(alone):
            if not env.agents:  # ended on the step before: reset now, as the vector env does
                expected[i] = env.reset()
                assert rewards[i].tolist() == [0.0, 0.0] and not terminated[i] and not truncated[i]
                continue
            step = env.step({"vehicle_0": int(actions[i, 0]), "vehicle_1": int(actions[i, 1])})
            expected[i] = (step[0], step[4])
            assert rewards[i].tolist() == [step[1]["vehicle_0"], step[1]["vehicle_1"]]
            assert terminated[i] == step[2]["vehicle_0"] and truncated[i] == step[3]["vehicle_0"]
            ended += int(terminated[i] or truncated[i])
    assert ended >= 3
    twin = pickle.loads(pickle.dumps(swarms))
    for actions in rng.integers(0, 5, size=(8, 3, 2)):
        a, b = swarms.step(actions), twin.step(actions)
        for u, v in zip(a[:4], b[:4]):
            assert np.array_equal(u, v)
    with pytest.raises(ValueError, match="shape \\(3, 2\\)"):
        swarms.step(np.zeros(3, np.int64))
    with pytest.raises(ValueError, match="not in the action space"):
        swarms.step(np.full((3, 2), 7))


@pytest.mark.parametrize("mode", ["NextStep", "SameStep"])
def test_spill_search_with_search_matches_sync_and_finds_only_when_searching(bay_map, mode):
    from gymnasium.vector import AutoresetMode, SyncVectorEnv

    kwargs = dict(FAST, map_source=bay_map, detection_probability=0.6, max_episode_steps=12, goal=0.4)
    ours = SpillSearchVectorEnv(num_envs=4, autoreset_mode=mode, **kwargs)
    theirs = SyncVectorEnv([lambda: SpillSearch(**kwargs) for _ in range(4)], autoreset_mode=AutoresetMode(mode))
    assert ours.single_action_space.n == 6
    ours.reset(seed=60)
    theirs.reset(seed=60)
    rng = np.random.default_rng(8)
    found_any = ended = 0
    for _ in range(60):
        actions = np.where(rng.random(4) < 0.5, 5, rng.integers(0, 5, size=4))
        a, b = ours.step(actions), theirs.step(actions)
        for u, v in zip(a[:4], b[:4]):
            assert u.dtype == v.dtype and np.array_equal(u, v)
        assert np.array_equal(a[4]["found"], b[4]["found"])
        assert (a[1][actions != 5] == 0).all()  # only a searching vehicle finds
        found_any += int((a[1] > 0).sum())
        ended += int((a[2] | a[3]).sum())
    assert found_any >= 3 and ended > 4
    with pytest.raises(ValueError, match="detection_probability"):
        SpillSearch(bay_map, continuous=True, detection_probability=0.5)
