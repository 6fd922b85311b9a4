"""One fingerprint over many scenarios, recorded before any speed work began.

Each scenario is hashed after every step (positions, counts, currents, wind,
sources and both readouts), so a faster path that changes a single bit
anywhere (the generator's stream, a transport rounding, a relocation draw, a
readout's summation order, a reset's pattern) changes the fingerprint. The
scenarios differ in map shape (square, wide, tall, tiny), land, caps, both
current patterns, given and generated arguments and several seeds.
"""

import hashlib
import os
import re
import shutil
import subprocess
import sys

import numpy as np
import pytest

import marlume
from conftest import ROOT, cmake_build

RECORDED = "0138716c19db38b45432b2d570988507ac7caaaa8db65920ac3d4b11ca567d96"

PROPERTIES = ("source_points", "contamination_position", "density", "u", "v", "wind_speed")


def feed(h, sim):
    arrays = [getattr(sim, name) for name in PROPERTIES]
    arrays += [sim.get_normalized_density(False), sim.get_normalized_density(True)]
    for arr in arrays:
        arr = np.asarray(arr)
        h.update(f"{arr.dtype.str}{arr.shape};".encode())
        h.update(np.ascontiguousarray(arr).tobytes())


def coast(w, h, seed):
    """Water with a coast, islands, a few cells of value 2 and -1."""
    rng = np.random.default_rng(seed)
    grid = np.ones((w, h), np.int32)
    grid[: max(1, w // 6), :] = 0
    grid[rng.random((w, h)) < 0.08] = 0
    grid[rng.random((w, h)) < 0.02] = 2
    grid[rng.random((w, h)) < 0.01] = -1
    return grid


def scenarios():
    """(name, map, constructor settings, list of (reset kwargs, steps))."""
    yield "transport", np.ones((128, 96), np.int32), dict(
        _dt=1.0, _flow=0.0, _source_fuel=0, _max_contamination_value=2**31 - 1, _random_seed=1
    ), [(dict(_seed=1, _wind_speed=[0.1, -0.2],
              _contamination_position=np.random.default_rng(1).uniform(0, 96, (2, 5000))), 6)]
    for triangular in (False, True):
        for w, h in ((48, 48), (70, 33), (31, 64)):
            for seed in (3, 17):
                yield f"plume-{triangular}-{w}x{h}-{seed}", coast(w, h, seed), dict(
                    _random_seed=seed, _triangular=triangular, _flow=30.0, _source_fuel=3000,
                    _max_contamination_value=3, _gamma=0.8
                ), [({}, 25), (dict(_seed=seed + 100), 10)]
    yield "crowded", np.ones((20, 20), np.int32), dict(
        _random_seed=5, _max_contamination_value=1, _flow=40.0, _dt=1.0, _source_fuel=1500
    ), [({}, 30)]
    yield "tiny", np.ones((2, 2), np.int32), dict(_random_seed=9, _number_of_sources=1), [({}, 5)]
    yield "thin", np.ones((1, 40), np.int32), dict(_random_seed=4, _triangular=True), [({}, 8)]
    w, h = 40, 24
    yx = np.mgrid[0:h, 0:w].astype(np.float64)
    yield "given", coast(w, h, 8), dict(_random_seed=21, _number_of_sources=2), [(dict(
        _seed=22, _source_points_pos=np.array([[20, 30], [10, 12]], np.int32),
        _v=np.sin(yx[1] / 5.0) * 0.3, _u=np.cos(yx[0] / 3.0) * 0.2, _wind_speed=[0.3, 0.1],
        _contamination_position=np.array([[20.5, 21.5, 30.2], [10.5, 11.5, 12.9]])), 20)]
    yield "capless", np.ones((12, 12), np.int32), dict(
        _random_seed=6, _max_contamination_value=0, _flow=2.0, _dt=1.0, _source_fuel=20
    ), [({}, 6)]


def fingerprint():
    h = hashlib.sha256()
    for name, grid, settings, episodes in scenarios():
        h.update(name.encode())
        sim = marlume.marlume(grid, **settings)
        for reset_kwargs, steps in episodes:
            sim.reset(**reset_kwargs)
            feed(h, sim)
            for _ in range(steps):
                sim.step()
                feed(h, sim)
    return h.hexdigest()


def test_fingerprint_over_many_scenarios_is_unchanged(capfd):
    assert fingerprint() == RECORDED
    capfd.readouterr()  # the scenarios print relocation give-ups; not checked here


def fingerprint_of_build(build):
    """The fingerprint of the module built in `build`, in a fresh interpreter."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(build), os.environ.get("PYTHONPATH", "")]))
    code = ("import marlume, test_fingerprint as t; print('module', marlume.__file__); "
            "print('fingerprint', t.fingerprint(), flush=True)")
    done = subprocess.run([sys.executable, "-c", code], cwd=os.path.dirname(__file__), env=env,
                          capture_output=True, text=True, check=True)
    words = done.stdout.split()
    assert str(build) in words[words.index("module") + 1]
    return words[words.index("fingerprint") + 1]


def test_fingerprint_is_the_same_on_the_plain_kernels():
    """The generator, the movement pass and the relocation have plain and
    AVX2 kernels, chosen by the processor; a module built to start on the
    plain ones gives the same bits."""
    import pybind11  # a test requirement: the module is built against it

    build = ROOT / "build" / "plain-kernels-module"
    cmake_build(build, CMAKE_BUILD_TYPE="Release", MARLUME_PLAIN_KERNELS="ON",
                pybind11_DIR=pybind11.get_cmake_dir())
    assert fingerprint_of_build(build) == RECORDED


@pytest.mark.skipif(shutil.which("clang++") is None, reason="clang++ is not installed")
def test_fingerprint_is_the_same_built_with_clang():
    """macOS builds with clang: its module gives the bits of the GCC build."""
    import pybind11

    build = ROOT / "build" / "clang-module"
    cmake_build(build, CMAKE_BUILD_TYPE="Release", CMAKE_C_COMPILER="clang",
                CMAKE_CXX_COMPILER="clang++", pybind11_DIR=pybind11.get_cmake_dir())
    assert re.search(r"^CMAKE_CXX_COMPILER:\w+=.*clang", (build / "CMakeCache.txt").read_text(), re.M)
    assert fingerprint_of_build(build) == RECORDED
