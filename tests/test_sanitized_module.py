"""Runs the Python tests of the core (not those of the companion tools, whose
third-party libraries are not built for the sanitizer) once more against a debug build of the module under
AddressSanitizer and UBSan, so that a property array reading released
storage, an out-of-bounds access or a size Eigen refuses fails loudly instead
of passing by luck."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import ROOT, cmake_build

TESTS = Path(__file__).resolve().parent
UNDER_SANITIZER = "MARLUME_UNDER_SANITIZER"


def build_sanitized_module(build):
    import pybind11  # a test requirement: the sanitized module is built against it
    cmake_build(build, CMAKE_BUILD_TYPE="Debug", MARLUME_SANITIZE="ON",
                pybind11_DIR=pybind11.get_cmake_dir())
    compiler = re.search(r"^CMAKE_CXX_COMPILER:\w+=(.*)$",
                         (build / "CMakeCache.txt").read_text(), re.M).group(1)
    # The sanitizer runtime must load first, and the C++ runtime with it so
    # that its exception interceptors find the real functions.
    return [subprocess.run([compiler, f"-print-file-name={library}"],
                           capture_output=True, text=True, check=True).stdout.strip()
            for library in ("libasan.so", "libstdc++.so")]


@pytest.mark.skipif(os.environ.get(UNDER_SANITIZER) == "1", reason="already sanitized")
def test_python_suite_under_address_sanitizer(tmp_path):
    build = ROOT / "build" / "sanitized-module"
    preload = build_sanitized_module(build)
    # Reports go to files: the tests capture the standard streams.
    log = tmp_path / "sanitizer"
    env = dict(
        os.environ,
        LD_PRELOAD=" ".join(preload),
        ASAN_OPTIONS=f"detect_leaks=0:halt_on_error=1:log_path={log}",
        UBSAN_OPTIONS=f"halt_on_error=1:print_stacktrace=1:log_path={log}",
        PYTHONPATH=os.pathsep.join([str(build), os.environ.get("PYTHONPATH", "")]),
        **{UNDER_SANITIZER: "1"},
    )
    probe = subprocess.run([sys.executable, "-c", "import marlume; print(marlume.__file__)"],
                           capture_output=True, text=True, env=env)
    assert probe.returncode == 0 and str(build) in probe.stdout, probe.stdout + probe.stderr
    suite = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", str(TESTS),
             "--ignore", str(TESTS / "test_cpp_core.py"), "--ignore", str(TESTS / "tools"),
             # other Pythons' venvs build their own modules, not this one
             "--ignore", str(TESTS / "test_pythons.py")]
    run = subprocess.run(suite, capture_output=True, text=True, env=env, cwd=ROOT)
    reports = "".join(path.read_text() for path in tmp_path.glob("sanitizer*"))
    assert run.returncode == 0 and not reports, run.stdout[-3000:] + reports[-5000:]
