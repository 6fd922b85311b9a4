"""Builds and runs the C++ unit tests of the core, plainly and under sanitizers."""

import os
import shutil
import subprocess
import tempfile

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
    run_units([str(build / "marlume_cpp_tests")], env)


def run_units(command, env=None):
    run = subprocess.run(command, capture_output=True, text=True, env=env, timeout=900)
    assert run.returncode == 0, run.stdout + run.stderr
    assert " passed, 0 failed" in run.stdout


def libcxx_missing():
    """Why clang with libc++ cannot build here, or None when it can."""
    if shutil.which("clang++") is None:
        return "clang++ is not installed (apt-get install clang)"
    with tempfile.TemporaryDirectory() as scratch:
        probe = subprocess.run(["clang++", "-stdlib=libc++", "-x", "c++", "-", "-o", os.path.join(scratch, "probe")],
                               input="#include <random>\nint main() { std::random_device d; }\n",
                               capture_output=True, text=True)
    return None if probe.returncode == 0 else "libc++ is not installed (apt-get install libc++-dev libc++abi-dev)"


def aarch64_missing():
    for tool, package in (("aarch64-linux-gnu-g++", "g++-aarch64-linux-gnu"),
                          ("qemu-aarch64-static", "qemu-user-static")):
        if shutil.which(tool) is None:
            return f"{tool} is not installed (apt-get install {package})"
    return None


# macOS's compiler and standard library: the engine, the draws and every
# result must not lean on GCC or libstdc++.
@pytest.mark.skipif(libcxx_missing() is not None, reason=str(libcxx_missing()))
def test_cpp_core_units_on_clang_and_libcxx():
    build = ROOT / "build" / "cpp-tests-clang-libcxx"
    cmake_build(build, CMAKE_BUILD_TYPE="Release", MARLUME_BUILD_PYTHON="OFF",
                MARLUME_BUILD_CPP_TESTS="ON", CMAKE_C_COMPILER="clang", CMAKE_CXX_COMPILER="clang++",
                CMAKE_CXX_FLAGS="-stdlib=libc++", CMAKE_EXE_LINKER_FLAGS="-stdlib=libc++")
    program = build / "marlume_cpp_tests"
    linked = subprocess.run(["ldd", str(program)], capture_output=True, text=True).stdout
    assert "libc++" in linked and "libstdc++" not in linked, linked
    run_units([str(program)])


# A processor without x86's vectors, with another memory order: the plain
# kernels alone, cross-built and run under user-mode emulation.
@pytest.mark.skipif(aarch64_missing() is not None, reason=str(aarch64_missing()))
def test_cpp_core_units_on_aarch64_under_qemu():
    build = ROOT / "build" / "cpp-tests-aarch64"
    cmake_build(build, CMAKE_BUILD_TYPE="Release", MARLUME_BUILD_PYTHON="OFF",
                MARLUME_BUILD_CPP_TESTS="ON",
                CMAKE_TOOLCHAIN_FILE=str(ROOT / "cmake" / "aarch64-linux-gnu.cmake"))
    run_units(["qemu-aarch64-static", "-L", "/usr/aarch64-linux-gnu", str(build / "marlume_cpp_tests")])
