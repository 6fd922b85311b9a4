"""The time step from Python: the guard, transport, leaving the map, emission,
the shared fuel and the per-cell counts.

Most tests switch the random walk off with ``_gamma=0``: an offset is then
exactly zero but still costs its four generator outputs, so motion is
deterministic while the draw count stays observable. Where the random numbers
themselves matter they are predicted with the pure-Python Mersenne Twister
of mt19937_model.
"""

import functools
import math
import sys
import threading

import numpy as np
import pytest

import marlume
from conftest import water
from mt19937_model import MT19937

NOT_INITIATED = "Environment not initiated!"
SPAWN_OUTSIDE = "something really bad happened with simulator, particle spawned outside map"
GAVE_UP = "looked for too long"

PROPERTIES = ("source_points", "contamination_position", "density", "x", "y", "u", "v", "wind_speed")


# --------------------------------------------------------------------------
# Prediction of the generator's outputs


@functools.lru_cache(maxsize=None)
def stream(seed, n=4096):
    """The first n outputs after seeding with `seed`."""
    gen = MT19937(seed)
    return tuple(gen.next() for _ in range(n))


def canonical(lo, hi):
    """A double in [0, 1] from two consecutive outputs, the first one low."""
    return (hi * 4294967296.0 + lo) * 2.0**-64


def offset_at(outs, i, gamma):
    """The random-walk offset made from outputs i .. i + 3 (x first)."""
    dx = (4.0 * canonical(outs[i], outs[i + 1]) + -2.0) * gamma
    dy = (4.0 * canonical(outs[i + 2], outs[i + 3]) + -2.0) * gamma
    return dx, dy


def seed_where(predicate, start=1):
    """The first seed from `start` on whose output stream satisfies `predicate`."""
    for seed in range(start, start + 5000):
        if predicate(stream(seed, 64)):
            return seed
    raise AssertionError("no seed found")


# --------------------------------------------------------------------------
# Building small episodes


def start_episode(grid, particles=None, sources=None, wind=(0.0, 0.0), u=None, v=None, seed=7, **params):
    """A simulator reset with everything given, so that the reset draws nothing.

    `particles` and `sources` are lists of (x, y). By default the random walk is
    off, wind and current move a particle by themselves in one step
    (kw = kc = dt = 1), nothing is emitted and no cell is ever full.
    """
    grid = np.asarray(grid, dtype=np.int32)
    w, h = grid.shape
    src = np.zeros((0, 0), np.int32) if not sources else np.asarray(sources, np.int32).T.copy()
    settings = dict(
        _gamma=0.0,
        _kw=1.0,
        _kc=1.0,
        _dt=1.0,
        _source_fuel=0,
        _max_contamination_value=1000,
        _number_of_sources=0 if not sources else len(sources),
        _random_seed=seed,
    )
    settings.update(params)
    sim = marlume.marlume(grid, **settings)
    zeros = np.zeros((h, w))
    pos = np.zeros((0, 0)) if particles is None else np.asarray(particles, float).reshape(-1, 2).T.copy()
    sim.reset(
        seed,
        src,
        zeros if v is None else np.asarray(v, float),
        zeros if u is None else np.asarray(u, float),
        np.asarray(wind, float),
        pos,
    )
    return sim


def outputs_used(sim, seed):
    """How many generator outputs were consumed since `seed` was set.

    Read off the wind that a following reset draws: the wind is the first
    draw of a reset whose other arguments are all given. This ends the episode.
    """
    h, w = sim.x.shape
    sources = sim.source_points.copy()
    if sources.shape[1] == 0:
        sources = np.zeros((0, 0), np.int32)
    zeros = np.zeros((h, w))
    sim.reset(-1, sources, zeros, zeros, np.zeros(0), np.array([[0.0], [0.0]]))
    wind = tuple(sim.wind_speed)
    outs = stream(seed)
    for k in range(len(outs) - 3):
        drawn = (2.0 * canonical(outs[k], outs[k + 1]) + -1.0, 2.0 * canonical(outs[k + 2], outs[k + 3]) + -1.0)
        if drawn == wind:
            return k
    raise AssertionError("wind %r is not among the first outputs of seed %d" % (wind, seed))


def positions(sim):
    return [tuple(c) for c in sim.contamination_position.T.tolist()]


def counts_of(sim):
    """Per-cell particle counts recomputed from the positions (cells by truncation toward zero)."""
    w, h = sim.density.shape
    counts = np.zeros((w, h), np.int64)
    pos = sim.contamination_position
    np.add.at(counts, (np.trunc(pos[0]).astype(int), np.trunc(pos[1]).astype(int)), 1)
    return counts


def snapshot(sim):
    return {name: np.array(getattr(sim, name), copy=True) for name in PROPERTIES}


def assert_same_state(a, b):
    for name in PROPERTIES:
        assert a[name].shape == b[name].shape, name
        assert a[name].tobytes() == b[name].tobytes(), name


def lines(capfd):
    return capfd.readouterr().out.splitlines()


def field(w, h, cells):
    """A current component in grid orientation (height x width), zero but at the given {(x, y): value}."""
    f = np.zeros((h, w))
    for (cx, cy), value in cells.items():
        f[cy, cx] = value
    return f


# --------------------------------------------------------------------------
# The guard and the result


def test_step_before_reset_is_refused_and_changes_nothing(make_sim):
    sim = make_sim(water(4, 5))
    before = snapshot(sim)
    for _ in range(2):
        with pytest.raises(RuntimeError) as refused:
            sim.step()
        assert str(refused.value) == NOT_INITIATED
    assert_same_state(before, snapshot(sim))
    # The generator was not touched either: the first episode is the one a
    # fresh simulator with the same seed gets.
    fresh = make_sim(water(4, 5))
    sim.reset()
    fresh.reset()
    assert_same_state(snapshot(fresh), snapshot(sim))


def test_a_refused_reset_leaves_the_simulator_unable_to_step(make_sim, capfd):
    sim = make_sim(water(4, 5))
    with pytest.raises(RuntimeError, match="bad wind speed shape"):
        sim.reset(_wind_speed=np.zeros(3))
    with pytest.raises(RuntimeError) as refused:
        sim.step()
    assert str(refused.value) == NOT_INITIATED


def test_step_returns_none_once_reset(make_sim):
    sim = make_sim(water(4, 5))
    sim.reset()
    assert sim.step() is None
    assert sim.step() is None


@pytest.mark.parametrize("fuel", [0, -5], ids=["spent", "negative"])
def test_no_fuel_means_no_emission_and_no_emission_draws(fuel):
    sim = start_episode(
        water(5, 5), particles=[(1.5, 1.5)], sources=[(3, 3)], _source_fuel=fuel, _flow=50.0, _dt=10.0
    )
    before = snapshot(sim)
    sim.step()
    assert_same_state(before, snapshot(sim))
    assert outputs_used(sim, 7) == 4  # the one particle's offset only


def test_nothing_to_move_and_no_source_changes_nothing():
    sim = start_episode(water(5, 5), _source_fuel=100, _flow=50.0, _dt=10.0)
    assert sim.contamination_position.shape == (2, 0)
    before = snapshot(sim)
    for _ in range(3):
        sim.step()
    assert_same_state(before, snapshot(sim))
    assert outputs_used(sim, 7) == 0


# --------------------------------------------------------------------------
# Movement


def test_move_adds_wind_and_the_current_of_the_old_cell():
    w, h = 5, 6
    # Every cell but the particle's own carries a current that would show up
    # if it were sampled elsewhere, or with x and y or u and v swapped.
    v = np.full((h, w), 7.0)
    u = np.full((h, w), -7.0)
    v[2, 1] = 0.25  # cell (x 1, y 2): current along x
    u[2, 1] = -0.5  # and along y
    sim = start_episode(
        water(w, h), particles=[(1.5, 2.25)], wind=(0.5, -0.25), u=u, v=v, _kw=0.5, _kc=2.0, _dt=0.5
    )
    sim.step()
    # x: 1.5 + 0.5 * (0.5 * 0.5 + 2 * 0.25); y: 2.25 + 0.5 * (0.5 * -0.25 + 2 * -0.5)
    assert positions(sim) == [(1.875, 1.6875)]
    assert sim.density[1, 1] == 1 and sim.density.sum() == 1


def test_move_is_evaluated_in_the_stated_order():
    # q = (d + dt * (kw * wind + kc * current)) + p. With these values any
    # other grouping (dt distributed, p added first) rounds differently.
    p, wind, current, kw, kc, dt = 1.1, 0.1, 0.2, 0.5, 0.7, 3.0
    expected = (0.0 + dt * (kw * wind + kc * current)) + p
    assert expected != p + dt * (kw * wind) + dt * (kc * current)
    v = field(5, 5, {(1, 2): current})
    sim = start_episode(water(5, 5), particles=[(p, 2.5)], wind=(wind, 0.0), v=v, _kw=kw, _kc=kc, _dt=dt)
    sim.step()
    assert positions(sim) == [(expected, 2.5)]


@pytest.mark.parametrize("value", [0, 2, -1, 5])
def test_move_onto_anything_but_water_is_refused(value, capfd):
    grid = water(5, 5)
    grid[3, 2] = value
    sim = start_episode(grid, particles=[(2.5, 2.5), (2.75, 2.0)], wind=(1.0, 0.0))
    before = snapshot(sim)
    sim.step()
    # The first would land in (3, 2); the second lands in (3, 2) as well.
    assert_same_state(before, snapshot(sim))
    assert outputs_used(sim, 7) == 8  # both offsets were still drawn
    assert lines(capfd) == []


@pytest.mark.parametrize(
    "start, wind, stays",
    [
        ((0.3, 2.5), (-0.9, 0.0), True),  # x -0.6 still truncates to cell 0
        ((0.25, 2.5), (-1.25, 0.0), False),  # x exactly -1.0 is outside
        ((2.5, 0.3), (0.0, -0.9), True),
        ((2.5, 0.25), (0.0, -1.25), False),
        ((3.5, 2.5), (0.5, 0.0), True),  # x 4.0: the last cell of a map 5 wide
        ((4.5, 2.5), (0.5, 0.0), False),  # x 5.0 is past the last cell
        ((2.5, 5.5), (0.0, 0.25), True),  # y 5.75: the last cell of a map 6 high
        ((2.5, 5.5), (0.0, 0.5), False),
    ],
)
def test_map_border(start, wind, stays):
    sim = start_episode(water(5, 6), particles=[start], wind=wind)
    sim.step()
    if stays:
        expected = (start[0] + wind[0], start[1] + wind[1])
        assert positions(sim) == [expected]
        assert sim.density[int(expected[0]), int(expected[1])] == 1
    else:
        assert sim.contamination_position.shape == (2, 0)
    assert sim.density.sum() == (1 if stays else 0)


def test_leaving_particles_are_dropped_and_the_rest_keep_their_order():
    w, h = 6, 5
    # Column x 0 drifts out of the map; column x 4 drifts one cell along y.
    v = field(w, h, {(0, y): -2.0 for y in range(h)})
    u = field(w, h, {(4, y): 1.0 for y in range(h)})
    start = [(4.5, 0.5), (0.5, 1.5), (0.25, 2.5), (4.25, 1.5), (0.75, 3.5), (4.75, 3.25), (0.5, 0.5)]
    sim = start_episode(water(w, h), particles=start, u=u, v=v)
    assert sim.density[0].sum() == 4
    sim.step()
    # Two leavers in a row, and a last one: the particle behind each is still moved.
    assert positions(sim) == [(4.5, 1.5), (4.25, 2.5), (4.75, 4.25)]
    assert sim.density[0].sum() == 0
    assert np.array_equal(sim.density, counts_of(sim))
    assert outputs_used(sim, 7) == 4 * len(start)  # every particle drew its offset


@pytest.mark.parametrize("axis", ["x", "y"])
@pytest.mark.parametrize("push", [math.nan, math.inf, -math.inf, 3e9, -3e9, 2.0**31, 1e300])
def test_move_to_a_coordinate_without_a_cell_leaves_the_map(axis, push, capfd):
    w, h = 5, 5
    current = field(w, h, {(2, 2): push})
    kwargs = {"v": current} if axis == "x" else {"u": current}
    sim = start_episode(water(w, h), particles=[(1.5, 1.5), (2.5, 2.5), (3.5, 3.5)], wind=(0.0, 0.0), **kwargs)
    sim.step()
    assert positions(sim) == [(1.5, 1.5), (3.5, 3.5)]
    assert sim.density.sum() == 2 and sim.density[2, 2] == 0
    assert lines(capfd) == []


def test_new_particles_are_appended_and_not_moved_until_the_next_step():
    w, h = 8, 8
    sim = start_episode(
        water(w, h), particles=[(1.5, 1.5)], sources=[(4, 4)], wind=(0.5, 0.25), _source_fuel=3, _flow=2.5, _dt=1.0
    )
    sim.step()
    # Credit 2.5 allows two attempts: the wind moved the old particle only.
    assert positions(sim) == [(2.0, 1.75), (4.0, 4.0), (4.0, 4.0)]
    sim.step()
    assert positions(sim) == [(2.5, 2.0), (4.5, 4.25), (4.5, 4.25), (4.0, 4.0)]
    assert np.array_equal(sim.density, counts_of(sim))


# --------------------------------------------------------------------------
# Emission


def credit_model(dt, flow, n_sources, fuel, steps):
    """Attempts per step and source, with the credit held in single precision."""
    credit = np.float32(0.0)
    per_step = []
    for _ in range(steps):
        attempts = [0] * n_sources
        if fuel > 0:
            for s in range(n_sources):
                if fuel <= 0:
                    break
                credit = np.float32(float(credit) + flow)
                while float(credit) * dt > 1.0 and fuel > 0:
                    attempts[s] += 1
                    fuel -= 1  # every attempt succeeds in these scenarios
                    credit = np.float32(credit - np.float32(1.0))
        per_step.append(attempts)
    return per_step


@pytest.mark.parametrize(
    "dt, flow, n_sources, first_steps",
    [
        (10.0, 50.0, 1, [[50], [50], [50]]),  # the credit ends each step at exactly 0
        (10.0, 50.0, 2, [[50, 50], [50, 50]]),
        (10.0, 0.05, 1, [[0], [1], [0]]),  # 0.05f + 0.05 rounds up to just above 0.1
        (0.5, 5.0, 1, [[3], [5], [5]]),  # 3 attempts leave a credit of 2
        (1.0, 1.0, 2, [[0, 1], [1, 1], [1, 1]]),  # the first source's credit carries into the second
        (0.3, 1.25, 3, [[0, 0, 1], [1, 1, 2], [1, 1, 1]]),
    ],
)
def test_emission_counts(dt, flow, n_sources, first_steps):
    steps = 30
    expected = credit_model(dt, flow, n_sources, 10**6, steps)
    assert expected[: len(first_steps)] == first_steps
    sources = [(2 + 2 * s, 3) for s in range(n_sources)]
    sim = start_episode(
        water(10, 6), sources=sources, _dt=dt, _flow=flow, _source_fuel=10**6, _max_contamination_value=10**6
    )
    n = n_sources  # one particle per source from the reset, at rest
    for attempts in expected:
        sim.step()
        new = positions(sim)[n:]
        want = [(float(x), float(y)) for (x, y), k in zip(sources, attempts) for _ in range(k)]
        assert new == want
        n += sum(attempts)
    assert np.array_equal(sim.density, counts_of(sim))


def test_emission_draws_four_outputs_per_attempt():
    sim = start_episode(water(10, 6), sources=[(2, 3), (5, 3)], _dt=10.0, _flow=50.0, _source_fuel=10**6)
    sim.step()
    assert outputs_used(sim, 7) == 4 * 2 + 4 * 100


def test_fuel_running_out_stops_emission_for_good():
    sources = [(1, 1), (3, 1), (5, 1)]
    sim = start_episode(water(7, 3), sources=sources, _dt=10.0, _flow=50.0, _source_fuel=60)
    sim.step()
    new = positions(sim)[3:]
    assert new == [(1.0, 1.0)] * 50 + [(3.0, 1.0)] * 10
    for _ in range(3):
        sim.step()
    assert len(positions(sim)) == 63
    # A new episode does not refill the fuel.
    zeros = np.zeros((3, 7))
    sim.reset(7, np.asarray(sources, np.int32).T.copy(), zeros, zeros, np.zeros(2), np.zeros((0, 0)))
    sim.step()
    assert len(positions(sim)) == 3
    assert outputs_used(sim, 7) == 4 * 3


def emission_outcomes(seed, skip, gamma, source, n_attempts, inside):
    """Predicted offsets of the emission attempts after `skip` outputs."""
    outs = stream(seed)
    result = []
    for a in range(n_attempts):
        dx, dy = offset_at(outs, skip + 4 * a, gamma)
        q = (dx + float(source[0]), dy + float(source[1]))
        result.append(q if inside(q) else None)
    return result


@pytest.mark.parametrize("fuel", [1000, 5])
def test_attempts_that_land_outside_the_map_cost_credit_but_no_fuel(fuel, capfd):
    w, h = 4, 4

    def inside(q):
        return -1.0 < q[0] < w and -1.0 < q[1] < h

    # A source in the corner with a wide random walk: many attempts land
    # beyond x = -1 or y = -1. The one particle of the reset draws first.
    sim = start_episode(water(w, h), sources=[(0, 0)], _gamma=1.0, _dt=10.0, _flow=50.0, _source_fuel=fuel)
    outs = stream(7)
    d0 = offset_at(outs, 0, 1.0)
    mover = (d0[0] + 0.0, d0[1] + 0.0)
    outcomes = emission_outcomes(7, 4, 1.0, (0, 0), 50, inside)
    made, outside = [], 0
    for q in outcomes:
        if len(made) == fuel:
            break
        if q is None:
            outside += 1
        else:
            made.append(q)
    assert outside >= 2 and len(made) == min(fuel, 50 - outside) >= 5
    sim.step()
    expected = ([mover] if inside(mover) else []) + made
    assert positions(sim) == expected
    assert lines(capfd) == [SPAWN_OUTSIDE] * outside
    assert np.array_equal(sim.density, counts_of(sim))


def test_non_finite_offsets_spawn_nothing(capfd):
    sim = start_episode(water(4, 4), sources=[(1, 1)], _gamma=math.nan, _dt=1.0, _flow=3.5, _source_fuel=10)
    sim.step()
    # The reset's particle moves by NaN and leaves; each of the 3 attempts lands nowhere.
    assert sim.contamination_position.shape == (2, 0)
    assert lines(capfd) == [SPAWN_OUTSIDE] * 3
    sim.step()
    assert lines(capfd) == [SPAWN_OUTSIDE] * 3  # fuel unchanged, so emission goes on


def test_new_particle_on_value_0_goes_to_the_source_and_on_value_2_stays():
    # Around the source (1, 1) the random walk reaches the cells (0..1, 0..1).
    grid = np.array([[0, 2, 1], [2, 1, 1], [1, 1, 1]], np.int32)
    gamma = 0.45
    sim = start_episode(grid, sources=[(1, 1)], _gamma=gamma, _dt=10.0, _flow=50.0, _source_fuel=100)
    outs = stream(7)
    d0 = offset_at(outs, 0, gamma)
    mover = (d0[0] + 1.0, d0[1] + 1.0)
    if grid[int(mover[0]), int(mover[1])] != 1:
        mover = (1.0, 1.0)
    expected, seen = [mover], set()
    for a in range(50):
        dx, dy = offset_at(outs, 4 + 4 * a, gamma)
        q = (dx + 1.0, dy + 1.0)
        value = grid[int(q[0]), int(q[1])]
        seen.add(int(value))
        expected.append((1.0, 1.0) if value == 0 else q)
    assert seen == {0, 1, 2}
    sim.step()
    assert positions(sim) == expected
    assert np.array_equal(sim.density, counts_of(sim))


# --------------------------------------------------------------------------
# Invariants over long random runs


def excess(density, cap):
    return int(np.maximum(density.astype(np.int64) - cap, 0).sum())


def island_map(w, h, seed):
    rs = np.random.RandomState(seed)
    grid = np.ones((w, h), np.int32)
    for _ in range(max(1, w * h // 40)):
        cx, cy, r = rs.randint(w), rs.randint(h), rs.randint(1, 3)
        grid[max(cx - r, 0) : cx + r, max(cy - r, 0) : cy + r] = rs.choice([0, 2, -1])
    return grid


@pytest.mark.parametrize(
    "w, h, params",
    [
        (20, 16, dict(_max_contamination_value=3, _triangular=False)),
        (17, 23, dict(_max_contamination_value=2, _triangular=True, _gamma=1.5, _number_of_sources=4)),
        # Crowded: searches give up.
        (6, 5, dict(_max_contamination_value=2, _flow=8.0, _dt=1.0, _source_fuel=300)),
        (2, 2, dict(_max_contamination_value=1, _number_of_sources=1)),  # no search radius at all
    ],
)
def test_invariants_hold_over_many_steps(w, h, params, capfd):
    grid = island_map(w, h, w * h) if w > 2 else water(w, h)
    sim = marlume.marlume(grid, _random_seed=w + h, **params)
    sim.reset()
    cap = params["_max_contamination_value"]
    known = {GAVE_UP, SPAWN_OUTSIDE}
    gave_up_total = 0
    for _ in range(60):
        before = excess(sim.density, cap)
        capfd.readouterr()
        sim.step()
        out = lines(capfd)
        assert set(out) <= known
        gave_up = out.count(GAVE_UP)
        gave_up_total += gave_up
        pos = sim.contamination_position
        assert np.all((pos[0] > -1.0) & (pos[0] < w) & (pos[1] > -1.0) & (pos[1] < h))
        assert np.array_equal(sim.density, counts_of(sim))
        # Only a search that gave up may put a particle into a full cell.
        assert excess(sim.density, cap) - before <= gave_up
        # Moved particles stand on water; new ones on water or a value other than 0.
        values = grid[np.trunc(pos[0]).astype(int), np.trunc(pos[1]).astype(int)]
        assert np.all(values != 0)
    if params.get("_source_fuel") == 300 or w == 2:
        assert gave_up_total > 0  # the crowded runs did exercise the give-up


# --------------------------------------------------------------------------
# Threads and a whole episode


def _run(seed, steps=40):
    sim = marlume.marlume(
        island_map(64, 48, seed), _random_seed=seed, _source_fuel=8000, _number_of_sources=6, _flow=120.0
    )
    sim.reset()
    for _ in range(steps):
        sim.step()
    return snapshot(sim), sim.get_normalized_density().tobytes()


def test_two_instances_stepped_on_two_threads_match_their_lone_runs():
    alone = [_run(3), _run(4)]
    results = [None, None]
    barrier = threading.Barrier(2)

    def work(k, seed):
        barrier.wait()
        results[k] = _run(seed)

    threads = [threading.Thread(target=work, args=(k, seed)) for k, seed in enumerate((3, 4))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for (state, readout), (state_alone, readout_alone) in zip(results, alone):
        assert_same_state(state_alone, state)
        assert readout == readout_alone


def test_step_releases_the_interpreter_lock():
    # With a switch interval far longer than the test, a waiting thread gets
    # the interpreter lock only when the running thread gives it up. If step
    # holds it, the other thread can only run after the steps are over.
    rs = np.random.RandomState(0)
    many = np.vstack([rs.uniform(0, 256, 300000), rs.uniform(0, 256, 300000)])
    big = start_episode(water(256, 256), particles=many.T, _gamma=1.0)
    state = {"stepping": False}
    go = threading.Event()
    seen = []

    def other():
        go.wait()
        seen.append(state["stepping"])
        # Meanwhile a second instance can be built and stepped.
        sim = marlume.marlume(water(8, 8), _random_seed=2)
        sim.reset()
        sim.step()
        seen.append(sim.contamination_position.shape[1])

    t = threading.Thread(target=other)
    t.start()
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        state["stepping"] = True
        go.set()
        # Step until the other thread has run: at once when step gives the
        # lock up, only after the last step when it does not.
        for _ in range(100):
            big.step()
            if seen:
                break
        state["stepping"] = False
    finally:
        sys.setswitchinterval(interval)
    t.join()
    assert seen[0] is True
    assert seen[1] > 0


def test_a_default_episode_from_python(capfd):
    grid = water(30, 20)
    grid[10:14, 5:9] = 0
    sim = marlume.marlume(grid)
    assert capfd.readouterr().out == "no seed specified (-1), using random seed\n"
    sim.reset()
    sim.step()
    assert sim.contamination_position.shape[1] > 3  # the three sources emitted
    for _ in range(99):
        sim.step()
    readout = sim.get_normalized_density()
    assert readout.shape == (30, 20) and readout.dtype == np.float64
    assert np.all(np.isfinite(readout)) and np.all(readout >= 0)
    assert np.all(readout[grid != 1] == 0)
    plain = sim.get_normalized_density(False)
    assert np.array_equal(plain, np.where(grid == 1, sim.density / 5.0, 0.0))
    assert sim.contamination_position.shape[1] <= 3 + 1000
    assert np.array_equal(sim.density, counts_of(sim))
