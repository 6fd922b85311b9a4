import ctypes
import os
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import marlume

ROOT = Path(__file__).resolve().parent.parent


def water(width, height):
    """An all-water map in map orientation: width rows, height columns."""
    return np.ones((width, height), dtype=np.int32)


@pytest.fixture
def make_sim():
    """Builds a simulator from a map matrix with a fixed seed unless one is given."""

    def build(base_matrix, **kwargs):
        kwargs.setdefault("_random_seed", 7)
        return marlume.marlume(np.asarray(base_matrix, dtype=np.int32), **kwargs)

    return build


@pytest.fixture
def map_file(tmp_path):
    """Writes the given text to a map file and returns its path."""

    def write(text, name="map.csv"):
        path = tmp_path / name
        path.write_bytes(text.encode() if isinstance(text, str) else text)
        return str(path)

    return write


def assert_storage_alive(array):
    """Fails when an array's elements lie in memory that has been released.

    Reads of released memory by numpy are invisible to AddressSanitizer (numpy
    is not instrumented), so under the sanitized build the array's region is
    asked about directly. Elsewhere this only reads every element.
    """
    if array.size:
        float(np.asarray(array, dtype=np.float64).sum())
    if os.environ.get("MARLUME_UNDER_SANITIZER") == "1" and array.nbytes:
        region_is_poisoned = ctypes.CDLL(None).__asan_region_is_poisoned
        region_is_poisoned.restype = ctypes.c_void_p
        region_is_poisoned.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
        assert not region_is_poisoned(array.ctypes.data, array.nbytes), "array reads released memory"


def cmake_build(build, **defines):
    """Configures and builds the project's CMake tree into `build`."""
    cmake = shutil.which("cmake")
    assert cmake, "cmake is needed to build the native tests (pip install '.[test]')"
    configure = [cmake, "-S", str(ROOT), "-B", str(build), f"-DPython_EXECUTABLE={sys.executable}"]
    configure += [f"-D{name}={value}" for name, value in defines.items()]
    if shutil.which("ninja"):
        configure += ["-G", "Ninja"]
    for command in (configure, [cmake, "--build", str(build), "--parallel"]):
        done = subprocess.run(command, capture_output=True, text=True)
        assert done.returncode == 0, done.stdout + done.stderr
