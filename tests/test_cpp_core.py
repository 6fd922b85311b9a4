"""Builds and runs the C++ unit tests of the core, plainly and under sanitizers."""

import os
import subprocess

import pytest

from conftest import ROOT, cmake_build


# The sanitized build is also a debug build, so that Eigen checks every size
# and index it is handed. The build that starts on the plain kernels checks
# that it does.
@pytest.mark.parametrize("sanitize, build_type, plain_kernels",
                         [("OFF", "Release", "OFF"), ("ON", "Debug", "OFF"),
                          ("OFF", "Release", "ON")],
                         ids=["plain", "asan-ubsan-debug", "plain-kernels"])
def test_cpp_core_units(sanitize, build_type, plain_kernels):
    build = ROOT / "build" / f"cpp-tests-sanitize-{sanitize}-plain-kernels-{plain_kernels}"
    cmake_build(build, CMAKE_BUILD_TYPE=build_type, MARLUME_BUILD_PYTHON="OFF",
                MARLUME_BUILD_CPP_TESTS="ON", MARLUME_SANITIZE=sanitize,
                MARLUME_PLAIN_KERNELS=plain_kernels)
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=1", UBSAN_OPTIONS="halt_on_error=1")
    run = subprocess.run([str(build / "marlume_cpp_tests")], capture_output=True, text=True, env=env)
    assert run.returncode == 0, run.stdout + run.stderr
    assert " passed, 0 failed" in run.stdout
