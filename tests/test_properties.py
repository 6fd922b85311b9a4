"""Property tests: random maps, settings and sequences of calls.

A state machine drives a simulator and its twin (built with the same
arguments) through random resets, steps and readouts. A call that fails must
fail cleanly and change nothing: the simulator still equals its twin, which
never saw the call. A call that succeeds is repeated on the twin and must
give the very same state (same seed, same run). After every step: every
particle is inside the map, `density` equals a recount of the positions, no
cell holds more than the cap unless a relocation search gave up, and the
readouts have the map's shape with zeros off the water.
"""

import math
import os

import numpy as np
import pytest
from hypothesis import HealthCheck, settings
from hypothesis import strategies as st
from hypothesis.extra.numpy import arrays
from hypothesis.stateful import RuleBasedStateMachine, initialize, rule, run_state_machine_as_test

import marlume

UNDER_SANITIZER = os.environ.get("MARLUME_UNDER_SANITIZER") == "1"
PROPERTIES = ("source_points", "contamination_position", "density", "x", "y", "u", "v", "wind_speed")
GAVE_UP = "looked for too long"

MAPS = st.tuples(st.integers(1, 9), st.integers(1, 9)).flatmap(
    lambda shape: arrays(np.int32, shape, elements=st.sampled_from([1, 1, 1, 1, 1, 0, 0, 2, -1])))

# Ordinary ranges, plus the settings that once made a step run forever.
SETTINGS = st.one_of(
    st.fixed_dictionaries({
        "_dt": st.sampled_from([10.0, 1.0, 0.5, 0.0, -1.0]) | st.floats(-20, 20),
        "_kw": st.floats(-2, 2),
        "_kc": st.floats(-2, 2),
        "_gamma": st.sampled_from([1.0, 0.0, 3.0, 1e3, math.nan, math.inf]) | st.floats(0, 10),
        "_flow": st.sampled_from([50.0, 0.05, 0.0, -1.0]) | st.floats(-100, 100),
        "_number_of_sources": st.integers(0, 4),
        "_max_contamination_value": st.integers(-1, 6) | st.just(2**31 - 1),
        "_source_fuel": st.integers(-5, 60),
        "_random_seed": st.integers(0, 2**31 - 1),
        "_triangular": st.booleans(),
    }),
    st.fixed_dictionaries({
        "_random_seed": st.integers(0, 2**31 - 1),
        "_source_fuel": st.integers(0, 60),
        "_gamma": st.just(1e3),
    }).flatmap(lambda base: st.sampled_from([dict(_flow=5e7), dict(_dt=-1.0, _flow=-1.0)]).map(
        lambda stall: {**base, **stall})),
)


def snapshot(sim):
    return {name: np.array(getattr(sim, name)) for name in PROPERTIES}


def assert_same(got, expected):
    for name in expected:
        np.testing.assert_array_equal(got[name], expected[name], err_msg=name)


class SimulatorAndTwin(RuleBasedStateMachine):
    capfd = None  # set by the test: console lines tell when a search gave up

    @initialize(base=MAPS, options=SETTINGS)
    def build(self, base, options):
        self.base = base
        self.options = options
        self.sim = marlume.marlume(base, **options)
        self.twin = marlume.marlume(base, **options)
        self.cap = options.get("_max_contamination_value", 5)
        self.initiated = False
        self.allowed_max = None

    def both(self, call):
        """Runs a call on the simulator; a failure must change nothing, a
        success must repeat exactly on the twin."""
        before = snapshot(self.sim)
        try:
            call(self.sim)
        except (RuntimeError, MemoryError, TypeError) as error:
            assert_same(snapshot(self.sim), before)
            assert_same(snapshot(self.sim), snapshot(self.twin))
            return False, error
        call(self.twin)
        assert_same(snapshot(self.sim), snapshot(self.twin))
        return True, None

    def console(self):
        return self.capfd.readouterr().out if self.capfd else ""

    @rule(
        seed=st.none() | st.integers(0, 2**31 - 1),
        sources=st.none() | st.lists(st.tuples(st.integers(-1, 9), st.integers(-1, 9)), max_size=4),
        wind=st.none() | st.lists(st.floats(-3, 3), min_size=1, max_size=3) | st.just([[0.5, 0.5]]),
        particles=st.none() | st.lists(st.tuples(st.floats(-2, 11), st.floats(-2, 11)), max_size=30),
        currents=st.none() | st.booleans(),
    )
    def reset(self, seed, sources, wind, particles, currents):
        w, h = self.base.shape
        kwargs = {}
        if seed is not None:
            kwargs["_seed"] = seed
        if sources is not None:
            kwargs["_source_points_pos"] = np.array(sources, np.int32).reshape(-1, 2).T.copy()
        if wind is not None:
            kwargs["_wind_speed"] = np.array(wind)
        if particles is not None:
            kwargs["_contamination_position"] = np.array(particles).reshape(-1, 2).T.copy()
        if currents is not None:
            shape = (h, w) if currents else (w, h)  # the second may be the wrong orientation
            field = np.linspace(-1, 1, shape[0] * shape[1]).reshape(shape)
            kwargs["_v"], kwargs["_u"] = field, field[::-1].copy()
        done, _ = self.both(lambda sim: sim.reset(**kwargs))
        self.console()
        if done:
            self.initiated = True
            self.allowed_max = max(self.cap, int(self.sim.density.max(initial=0)))
            self.check_cloud()

    @rule()
    def step(self):
        done, error = self.both(lambda sim: sim.step())
        out = self.console()
        if not done:
            assert not self.initiated and str(error) == "Environment not initiated!"
            return
        if GAVE_UP in out:
            self.allowed_max = None  # a search gave up: the cap may be exceeded from now on
        self.check_cloud()

    @rule(gaussian=st.booleans())
    def readout(self, gaussian):
        got = self.sim.get_normalized_density(gaussian)
        np.testing.assert_array_equal(got, self.twin.get_normalized_density(gaussian))
        assert got.shape == self.base.shape and got.dtype == np.float64
        assert np.all(got[self.base != 1] == 0.0)
        if not self.initiated:
            assert np.all(got == 0.0)
        elif self.cap > 0:
            assert not np.isinf(got).any()
            if not gaussian:
                assert np.isfinite(got).all()

    def check_cloud(self):
        w, h = self.base.shape
        positions = self.sim.contamination_position
        assert positions.shape[0] == 2 or positions.size == 0
        cells = np.trunc(positions.reshape(2, -1)).astype(np.int64)
        assert np.all((cells[0] >= 0) & (cells[0] < w) & (cells[1] >= 0) & (cells[1] < h))
        counts = np.zeros((w, h), np.int64)
        np.add.at(counts, (cells[0], cells[1]), 1)
        np.testing.assert_array_equal(self.sim.density, counts)
        if self.allowed_max is not None:
            assert counts.max(initial=0) <= self.allowed_max
        assert self.sim.u.shape == self.sim.v.shape == (h, w)
        assert self.sim.wind_speed.shape == (2,) and np.isfinite(self.sim.wind_speed).all()


def test_random_call_sequences_keep_every_invariant(capfd):
    SimulatorAndTwin.capfd = capfd
    try:
        run_state_machine_as_test(SimulatorAndTwin, settings=settings(
            max_examples=10 if UNDER_SANITIZER else 60,
            stateful_step_count=25,
            deadline=None,
            derandomize=True,
            database=None,
            suppress_health_check=[HealthCheck.too_slow, HealthCheck.filter_too_much, HealthCheck.data_too_large],
        ))
    finally:
        SimulatorAndTwin.capfd = None
