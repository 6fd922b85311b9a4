"""Builds and runs the C++ unit tests of the core, plainly and under sanitizers."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent


@pytest.mark.parametrize("sanitize", ["OFF", "ON"], ids=["plain", "asan-ubsan"])
def test_cpp_core_units(sanitize):
    cmake = shutil.which("cmake")
    assert cmake, "cmake is needed to build the C++ unit tests (pip install '.[test]')"
    build = ROOT / "build" / f"cpp-tests-sanitize-{sanitize}"
    configure = [
        cmake, "-S", str(ROOT), "-B", str(build),
        "-DCMAKE_BUILD_TYPE=Release",
        "-DMARLUME_BUILD_PYTHON=OFF",
        "-DMARLUME_BUILD_CPP_TESTS=ON",
        f"-DMARLUME_SANITIZE={sanitize}",
        f"-DPython_EXECUTABLE={sys.executable}",
    ]
    if shutil.which("ninja"):
        configure += ["-G", "Ninja"]
    configured = subprocess.run(configure, capture_output=True, text=True)
    assert configured.returncode == 0, configured.stdout + configured.stderr
    built = subprocess.run([cmake, "--build", str(build), "--parallel"], capture_output=True, text=True)
    assert built.returncode == 0, built.stdout + built.stderr

    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=1", UBSAN_OPTIONS="halt_on_error=1")
    run = subprocess.run([str(build / "marlume_cpp_tests")], capture_output=True, text=True, env=env)
    assert run.returncode == 0, run.stdout + run.stderr
    assert " passed, 0 failed" in run.stdout
