"""Overflow relocation, seen through `step`: a particle that would enter a full
cell is put into a nearby free water cell, ring by ring, one of the closest
chosen at random.

Most scenes here put two particles on the same position in a cell that holds
one particle at most, with no motion at all (no random walk, no wind, no
current). The first particle visited leaves its overfull cell and its
placement back into it calls the search; the second then finds room and stays.
The search's draw follows the first particle's four outputs, so output 4 of the
seed decides it, and the outputs consumed reveal how many draws it made.
"""

import math

import numpy as np
import pytest

import marlume
from conftest import water
from mt19937_model import MT19937
from test_step import (
    GAVE_UP,
    SPAWN_OUTSIDE,
    counts_of,
    lines,
    offset_at,
    outputs_used,
    positions,
    seed_where,
    start_episode,
)

# Ring 1 in the order in which the search lists its candidates.
RING_1 = [(-1, -1), (-1, 0), (-1, 1), (0, -1), (0, 1), (1, -1), (1, 0), (1, 1)]

# Values that are not water, cycled over the cells that are to refuse a particle.
LAND = [0, 2, -1, 3]


def ring(i):
    """The offsets of ring i: the integer part of their length is i, in scan order."""
    return [(j, k) for j in range(-i, i + 1) for k in range(-i, i + 1) if int(math.sqrt(j * j + k * k)) == i]


def test_ring_sizes_and_order():
    assert ring(1) == RING_1
    assert [len(ring(i)) for i in range(1, 5)] == [8, 16, 20, 24]
    assert (2, 2) in ring(2) and (3, 3) in ring(4) and (3, 3) not in ring(3)


def scene(w, h, target, free, seed=7, cap=1, water_cells=()):
    """Land everywhere but the target's cell and the cells at the `free` offsets
    from it; two particles on the target. Returns the simulator after one step."""
    grid = np.zeros((w, h), np.int32)
    for n, (cx, cy) in enumerate((cx, cy) for cx in range(w) for cy in range(h)):
        grid[cx, cy] = LAND[n % len(LAND)]
    tx, ty = int(target[0]), int(target[1])
    grid[tx, ty] = 1
    for j, k in free:
        grid[tx + j, ty + k] = 1
    for cell in water_cells:
        grid[cell] = 1
    sim = start_episode(grid, particles=[target, target], seed=seed, _max_contamination_value=cap)
    sim.step()
    return sim


def moved(target, off):
    return (target[0] + off[0], target[1] + off[1])


# --------------------------------------------------------------------------
# Which cell is taken


@pytest.mark.parametrize("free", RING_1)
def test_the_one_fit_neighbour_is_taken_without_a_draw(free, capfd):
    target = (4.25, 7.5)
    w, h = 7, 10
    # The other seven neighbours refuse: some are land of various values,
    # the others water that is already full.
    grid = np.ones((w, h), np.int32)
    fillers = []
    for n, off in enumerate(RING_1):
        if off == free:
            continue
        cell = (4 + off[0], 7 + off[1])
        if n % 2:
            grid[cell] = LAND[n // 2]
        else:
            fillers.append((cell[0] + 0.5, cell[1] + 0.5))
    # The rest of the map is land, so the search cannot go further.
    far = np.ones((w, h), bool)
    far[3:6, 6:9] = False
    grid[far] = 0
    sim = start_episode(grid, particles=[target, target] + fillers, _max_contamination_value=1)
    sim.step()
    # The fraction of the target is kept: (4.25, 7.5) with (-1, 1) gives (3.25, 8.5).
    assert positions(sim) == [moved(target, free), target] + fillers
    assert sim.density.max() == 1
    assert lines(capfd) == []
    assert outputs_used(sim, 7) == 4 * (2 + len(fillers))


def test_cells_beyond_the_far_borders_are_never_candidates():
    target = (6.25, 9.5)  # the last cell of a map 7 wide and 10 high
    sim = scene(7, 10, target, free=[(-1, -1)])
    assert positions(sim) == [(5.25, 8.5), target]
    assert outputs_used(sim, 7) == 8


@pytest.mark.parametrize("i, w, h", [(1, 3, 3), (2, 5, 5)])
def test_candidates_are_listed_in_scan_order(i, w, h):
    # All of ring i is free water, everything closer is land: the index drawn
    # from output 4 picks the candidate at that place in the scan order.
    offsets = ring(i)
    n = len(offsets)
    mask = (1 << (n - 1).bit_length()) - 1
    assert n == mask + 1  # 8 and 16 candidates: every output is accepted
    target = (i + 0.25, i + 0.5)
    for m in range(n):
        seed = seed_where(lambda outs: outs[4] & mask == m)
        sim = scene(w, h, target, free=offsets, seed=seed)
        assert positions(sim)[0] == moved(target, offsets[m]), m
        assert outputs_used(sim, seed) == 9


@pytest.mark.parametrize("parity", [0, 1])
def test_two_candidates_one_draw_lowest_bit_chooses(parity):
    target = (2.25, 2.5)
    seed = seed_where(lambda outs: outs[4] & 1 == parity)
    sim = scene(5, 5, target, free=[(1, -1), (-1, 1)], seed=seed)
    # (-1, 1) comes first in scan order.
    assert positions(sim) == [moved(target, [(-1, 1), (1, -1)][parity]), target]
    assert outputs_used(sim, seed) == 9


@pytest.mark.parametrize("rejected", [0, 1, 2])
@pytest.mark.parametrize("m", [0, 1, 2])
def test_three_candidates_reject_outputs_with_both_low_bits_set(rejected, m):
    target = (2.25, 2.5)
    free = [(-1, 0), (0, 1), (1, 1)]

    def fits(outs):
        return all(o & 3 == 3 for o in outs[4 : 4 + rejected]) and outs[4 + rejected] & 3 == m

    seed = seed_where(fits)
    sim = scene(5, 5, target, free=free, seed=seed)
    assert positions(sim) == [moved(target, free[m]), target]
    assert outputs_used(sim, seed) == 9 + rejected


@pytest.mark.parametrize("parity", [0, 1])
def test_a_cell_reached_from_a_negative_coordinate_is_listed_twice(parity):
    # From x 0.5 the offsets -1 and 0 reach the same cell x 0: x -0.5 is still
    # inside the map. The one free cell (0, 3) thus stands twice in ring 1.
    target = (0.5, 2.5)
    seed = seed_where(lambda outs: outs[4] & 1 == parity)
    sim = scene(5, 5, target, free=[(0, 1)], seed=seed)
    assert positions(sim) == [[(-0.5, 3.5), (0.5, 3.5)][parity], target]
    assert sim.density[0, 3] == 1 and sim.density[0, 2] == 1
    assert outputs_used(sim, seed) == 9


@pytest.mark.parametrize(
    "free, taken",
    [
        # The corner (2, 2) is in ring 2 (length 2.83): alone there, no draw,
        # although the output would pick (3, 0) in a joint ring.
        ([(3, 0), (2, 2)], (2, 2)),
        # (3, 3) (length 4.24) is not in ring 3: (3, 1) is alone there.
        ([(3, 3), (3, 1)], (3, 1)),
        # Found in ring 4 once ring 3 came up empty.
        ([(3, 3)], (3, 3)),
    ],
)
def test_rings_by_the_integer_part_of_the_length(free, taken, capfd):
    target = (1.5, 1.5)
    seed = seed_where(lambda outs: outs[4] & 1 == 1)
    sim = scene(7, 7, target, free=free, seed=seed)
    assert positions(sim) == [moved(target, taken), target]
    assert lines(capfd) == []
    assert outputs_used(sim, seed) == 8


@pytest.mark.parametrize("parity", [0, 1])
def test_two_candidates_in_ring_4(parity):
    target = (1.5, 1.5)
    seed = seed_where(lambda outs: outs[4] & 1 == parity)
    sim = scene(7, 7, target, free=[(4, 0), (3, 3)], seed=seed)
    assert positions(sim)[0] == moved(target, [(3, 3), (4, 0)][parity])
    assert outputs_used(sim, seed) == 9


# --------------------------------------------------------------------------
# Giving up


@pytest.mark.parametrize(
    "w, h, target, free, found",
    [
        (2, 2, (0.5, 0.5), (1, 1), False),  # radius 2/3 + 2/3 = 0: no search at all
        (2, 5, (0.5, 2.5), (1, 0), True),  # radius 1
        (5, 5, (1.5, 1.5), (3, 0), False),  # radius 1 + 1 = 2, the cell is in ring 3
        (6, 5, (1.5, 1.5), (3, 3), False),  # radius 1 + 2 = 3, the cell is in ring 4
        (6, 6, (1.5, 1.5), (3, 3), True),  # radius 4
        # Radius 3 + 0. At x 0.0 the offset -1 reaches x -1.0, outside the map,
        # so the free cell is listed once.
        (1, 9, (0.0, 4.5), (0, 3), True),
        (9, 1, (4.5, 0.0), (-3, 0), True),
        (2, 8, (0.5, 0.5), (0, 3), False),  # radius 2 + 0
    ],
)
def test_search_radius_is_a_third_of_each_extent(w, h, target, free, found, capfd):
    sim = scene(w, h, target, free=[free])
    if found:
        assert positions(sim) == [moved(target, free), target]
        assert lines(capfd) == []
    else:
        # Each of the two placements searched in vain and was made anyway.
        assert positions(sim) == [target, target]
        assert sim.density[int(target[0]), int(target[1])] == 2
        assert lines(capfd) == [GAVE_UP, GAVE_UP]
    assert outputs_used(sim, 7) == 8  # a search that gives up draws nothing


@pytest.mark.parametrize("cap", [0, -3])
def test_no_cell_has_room_with_a_cap_of_zero_or_less(cap, capfd):
    start = [(1.5, 1.5), (3.5, 2.5)]
    sim = start_episode(
        water(5, 5),
        particles=start,
        sources=[(2, 2)],
        _max_contamination_value=cap,
        _dt=1.0,
        _flow=3.5,
        _source_fuel=10,
    )
    sim.step()
    # Two moves (onto their own water cells) and three emissions, all placed at their targets.
    assert positions(sim) == start + [(2.0, 2.0)] * 3
    assert lines(capfd) == [GAVE_UP] * 5
    assert np.array_equal(sim.density, counts_of(sim))
    assert outputs_used(sim, 7) == 4 * 5


# --------------------------------------------------------------------------
# When the search is called


@pytest.mark.parametrize(
    "start, others, expected",
    [
        # Into cell 2 that holds the cap of 2: put back into the vacated cell 1,
        # keeping the fraction of the target x 2.5.
        ((1.25, 0.0), [(2.5, 0.0), (2.75, 0.0)], (1.5, 0.0)),
        # Cell 2 holds one less than the cap: the move is made.
        ((1.25, 0.0), [(2.5, 0.0)], (2.5, 0.0)),
    ],
)
def test_entering_a_cell_at_the_cap_relocates(start, others, expected):
    # One row of cells along x; y 0 has no neighbour row inside the map.
    grid = np.array([[1], [1], [1], [0], [1], [1]], np.int32)
    v = np.zeros((1, 6))
    v[0, 1] = 1.25
    sim = start_episode(grid, particles=[start] + others, v=v, _max_contamination_value=2)
    sim.step()
    assert positions(sim) == [expected] + others
    assert outputs_used(sim, 7) == 4 * (1 + len(others))


def test_moving_inside_ones_own_cell_at_the_cap_needs_no_search(capfd):
    v = np.zeros((1, 6))
    v[0, 2] = 0.25
    sim = start_episode(water(6, 1), particles=[(2.25, 0.0), (2.5, 0.0)], v=v, _max_contamination_value=2)
    sim.step()
    assert positions(sim) == [(2.5, 0.0), (2.75, 0.0)]
    assert lines(capfd) == []
    assert outputs_used(sim, 7) == 8


def test_an_emission_into_a_full_cell_is_relocated():
    grid = np.zeros((5, 5), np.int32)
    grid[2, 2] = grid[3, 2] = 1
    sim = start_episode(grid, sources=[(2, 2)], _max_contamination_value=1, _dt=1.0, _flow=1.5, _source_fuel=5)
    sim.step()
    assert positions(sim) == [(2.0, 2.0), (3.0, 2.0)]
    assert outputs_used(sim, 7) == 8


def test_an_emission_on_value_0_is_relocated_from_the_source():
    # Water only at the source (2, 2) and at (3, 3). Pick a seed whose first
    # offset keeps the reset's particle on the source (its move hits land)
    # and whose second puts the new particle on land inside the map.
    grid = np.zeros((5, 5), np.int32)
    grid[2, 2] = grid[3, 3] = 1

    def lands_on_0(outs, i):
        dx, dy = offset_at(outs, i, 1.0)
        x, y = dx + 2.0, dy + 2.0
        return -1.0 < x < 5 and -1.0 < y < 5 and grid[int(x), int(y)] == 0

    seed = seed_where(lambda outs: lands_on_0(outs, 0) and lands_on_0(outs, 4))
    sim = start_episode(
        grid,
        sources=[(2, 2)],
        seed=seed,
        _gamma=1.0,
        _max_contamination_value=1,
        _dt=1.0,
        _flow=1.5,
        _source_fuel=5,
    )
    sim.step()
    assert positions(sim) == [(2.0, 2.0), (3.0, 3.0)]
    assert outputs_used(sim, seed) == 8


# --------------------------------------------------------------------------
# The whole step against an independent model


class Model:
    """A plain rendering of the step, for comparison over many random steps."""

    def __init__(self, grid, seed, dt, kw, kc, gamma, flow, cap, fuel, sources, wind, u, v, particles):
        self.grid = grid
        self.w, self.h = grid.shape
        self.rng = MT19937(seed)
        self.dt, self.kw, self.kc, self.gamma = dt, kw, kc, gamma
        self.flow, self.cap, self.fuel = flow, cap, fuel
        self.sources, self.wind, self.u, self.v = sources, wind, u, v
        self.pos = [tuple(p) for p in particles]
        self.credit = np.float32(0.0)
        self.density = np.zeros((self.w, self.h), np.int64)
        for x, y in self.pos:
            self.density[math.trunc(x), math.trunc(y)] += 1
        self.out = []
        self.events = dict(left=0, relocated=0, drawn=0, gave_up=0, outside=0, made=0)

    def cell(self, x, y):
        if not (math.isfinite(x) and math.isfinite(y)):
            return None
        cx, cy = math.trunc(x), math.trunc(y)
        if 0 <= cx < self.w and 0 <= cy < self.h:
            return cx, cy
        return None

    def canonical(self):
        lo = self.rng.next()
        hi = self.rng.next()
        return (hi * 4294967296.0 + lo) * 2.0**-64

    def offset(self):
        dx = (4.0 * self.canonical() + -2.0) * self.gamma
        dy = (4.0 * self.canonical() + -2.0) * self.gamma
        return dx, dy

    def index(self, n):
        if n == 1:
            return 0
        mask = (1 << (n - 1).bit_length()) - 1
        while True:
            e = self.rng.next() & mask
            if e < n:
                return e

    def relocate(self, q):
        for i in range(1, self.h // 3 + self.w // 3 + 1):
            found = []
            for j in range(-i, i + 1):
                for k in range(-i, i + 1):
                    if int(math.sqrt(j * j + k * k)) != i:
                        continue
                    X, Y = q[0] + j, q[1] + k
                    c = self.cell(X, Y)
                    if c is not None and self.grid[c] == 1 and self.density[c] < self.cap:
                        found.append((X, Y))
            if found:
                self.events["relocated"] += 1
                self.events["drawn"] += len(found) > 1
                return found[self.index(len(found))]
        self.events["gave_up"] += 1
        self.out.append(GAVE_UP)
        return q

    def place(self, q):
        self.density[math.trunc(q[0]), math.trunc(q[1])] += 1

    def step(self):
        i = 0
        while i < len(self.pos):
            d = self.offset()
            p = self.pos[i]
            cx, cy = math.trunc(p[0]), math.trunc(p[1])
            q = []
            for axis, current in ((0, self.v[cy, cx]), (1, self.u[cy, cx])):
                s = self.kw * self.wind[axis] + self.kc * current
                s = self.dt * s
                s = d[axis] + s
                q.append(s + p[axis])
            q = tuple(q)
            c = self.cell(*q)
            if c is None:
                self.density[cx, cy] -= 1
                self.events["left"] += 1
                del self.pos[i]
                continue
            if self.grid[c] == 1:
                self.density[cx, cy] -= 1
                assert self.density[cx, cy] >= 0
                if self.density[c] >= self.cap:
                    q = self.relocate(q)
                self.pos[i] = q
                self.place(q)
            i += 1
        if self.sources and self.fuel > 0:
            for xs, ys in self.sources:
                if self.fuel <= 0:
                    break
                self.credit = np.float32(float(self.credit) + self.flow)
                while float(self.credit) * self.dt > 1.0 and self.fuel > 0:
                    d = self.offset()
                    q = (d[0] + float(xs), d[1] + float(ys))
                    c = self.cell(*q)
                    if c is None:
                        self.events["outside"] += 1
                        self.out.append(SPAWN_OUTSIDE)
                    else:
                        if self.grid[c] == 0:
                            q, c = (float(xs), float(ys)), (xs, ys)
                        if self.density[c] >= self.cap:
                            q = self.relocate(q)
                        self.pos.append(q)
                        self.place(q)
                        self.fuel -= 1
                        self.events["made"] += 1
                    self.credit = np.float32(self.credit - np.float32(1.0))


@pytest.mark.parametrize(
    "seed, w, h, params, events",
    [
        (1, 12, 9, dict(dt=1.0, kw=0.5, kc=1.0, gamma=0.7, flow=2.5, cap=2, fuel=150, sources=3), ()),
        (2, 7, 13, dict(dt=2.0, kw=0.3, kc=0.5, gamma=1.3, flow=1.75, cap=1, fuel=80, sources=2), ("outside",)),
        (3, 10, 10, dict(dt=0.5, kw=1.0, kc=2.0, gamma=0.4, flow=9.0, cap=3, fuel=400, sources=4), ("gave_up",)),
        (4, 5, 4, dict(dt=1.0, kw=0.2, kc=0.2, gamma=1.8, flow=3.0, cap=2, fuel=60, sources=1), ("outside",)),
    ],
)
def test_matches_an_independent_model_over_many_steps(seed, w, h, params, events, capfd):
    rs = np.random.RandomState(seed)
    grid = np.where(rs.uniform(size=(w, h)) < 0.3, rs.choice([0, 2, -1], size=(w, h)), 1).astype(np.int32)
    water_cells = np.argwhere(grid == 1)
    sources = [tuple(int(c) for c in water_cells[k]) for k in rs.choice(len(water_cells), params["sources"])]
    wind = rs.uniform(-1, 1, 2)
    u = rs.uniform(-0.5, 0.5, (h, w))
    v = rs.uniform(-0.5, 0.5, (h, w))
    n = 12
    particles = np.column_stack([rs.uniform(-0.999, w - 0.001, n), rs.uniform(-0.999, h - 0.001, n)])
    particles[:3] = [(x + 0.5, y + 0.5) for x, y in sources[:1] * 3]  # an overfull cell from the start

    sim = marlume.marlume(
        grid,
        _dt=params["dt"],
        _kw=params["kw"],
        _kc=params["kc"],
        _gamma=params["gamma"],
        _flow=params["flow"],
        _number_of_sources=len(sources),
        _max_contamination_value=params["cap"],
        _source_fuel=params["fuel"],
        _random_seed=seed,
    )
    sim.reset(seed, np.array(sources, np.int32).T.copy(), v, u, wind, particles.T.copy())
    model = Model(
        grid, seed, params["dt"], params["kw"], params["kc"], params["gamma"], params["flow"], params["cap"],
        params["fuel"], sources, tuple(wind), u, v, particles.tolist(),
    )
    capfd.readouterr()
    for step in range(40):
        sim.step()
        model.step()
        assert positions(sim) == model.pos, step
        assert np.array_equal(sim.density, model.density), step
        assert lines(capfd) == model.out, step
        model.out = []
    # The runs went through what they were set up for.
    for kind in ("left", "relocated", "drawn", "made") + events:
        assert model.events[kind] > 0, kind
