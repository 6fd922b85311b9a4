"""The map reader under libFuzzer with AddressSanitizer and UBSan, for about
a minute per test run, starting from the seed corpus in tests/fuzz/corpus.
Every input that ever crashed it lives in tests/fuzz/regressions and is
replayed by the ordinary tests below as well."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import marlume
from conftest import ROOT

FUZZ = Path(__file__).resolve().parent / "fuzz"
CORPUS = FUZZ / "corpus"
REGRESSIONS = FUZZ / "regressions"
SECONDS = 60


def inputs(directory):
    return sorted(p for p in directory.iterdir() if p.is_file() and p.suffix != ".md")


@pytest.mark.parametrize("path", inputs(CORPUS) + inputs(REGRESSIONS), ids=lambda p: f"{p.parent.name}/{p.name}")
def test_every_seed_and_regression_input_reads_or_fails_cleanly(path, capfd):
    # A map that builds can also run an episode (a source on its only water
    # cell, or none when it has no water).
    try:
        sim = marlume.marlume(str(path), _random_seed=1, _number_of_sources=1)
    except (RuntimeError, IndexError, MemoryError):
        return
    try:
        sim.reset(1)
    except RuntimeError as error:
        assert "no visitable cell" in str(error)
        return
    sim.step()
    assert sim.density.shape == sim.x.shape[::-1]
    capfd.readouterr()


def clang():
    """clang++, installed from the distribution's packages where it is missing and we may."""
    found = shutil.which("clang++")
    if found:
        return found
    if os.geteuid() != 0 or not shutil.which("apt-get"):
        pytest.skip("the fuzz target needs clang++, which is missing and cannot be installed "
                    "here (installing needs root and apt-get)")
    # libFuzzer and the sanitizer runtimes come with clang as a recommended package.
    install = ["apt-get", "install", "-y", "-q", "--install-recommends", "clang"]
    for command in (["apt-get", "update", "-q"], install):
        done = subprocess.run(command, capture_output=True, text=True,
                              env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        if done.returncode != 0:
            pytest.skip(f"clang could not be installed: {' '.join(command)}: {done.stderr[-500:]}")
    found = shutil.which("clang++")
    if not found:
        pytest.skip("clang was installed but no clang++ is on the PATH")
    return found


def build_fuzzer(compiler):
    cmake = shutil.which("cmake")
    assert cmake, "cmake is needed to build the fuzz target (pip install '.[test]')"
    build = ROOT / "build" / "fuzz"
    configure = [cmake, "-S", str(ROOT), "-B", str(build), f"-DCMAKE_CXX_COMPILER={compiler}",
                 "-DMARLUME_BUILD_PYTHON=OFF", "-DMARLUME_BUILD_FUZZERS=ON",
                 f"-DPython_EXECUTABLE={sys.executable}"]
    if shutil.which("ninja"):
        configure += ["-G", "Ninja"]
    for command in (configure, [cmake, "--build", str(build), "--target", "marlume_map_fuzzer"]):
        done = subprocess.run(command, capture_output=True, text=True)
        assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    return build / "marlume_map_fuzzer"


@pytest.mark.skipif(os.environ.get("MARLUME_UNDER_SANITIZER") == "1", reason="the fuzz target is sanitized itself")
def test_map_reader_under_libfuzzer(tmp_path):
    fuzzer = build_fuzzer(clang())
    env = dict(os.environ, TMPDIR=str(tmp_path), ASAN_OPTIONS="detect_leaks=1:halt_on_error=1",
               UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1")
    # The regressions first, each on its own; then a bounded run that adds
    # what it finds to a scratch corpus, never to the seeds in the repository.
    regressions = [str(p) for p in inputs(REGRESSIONS)]
    if regressions:
        replay = subprocess.run([str(fuzzer), *regressions], capture_output=True, text=True, env=env)
        assert replay.returncode == 0, replay.stderr[-5000:]
    found = tmp_path / "corpus"
    found.mkdir()
    artifacts = tmp_path / "artifacts"
    artifacts.mkdir()
    run = subprocess.run(
        [str(fuzzer), f"-max_total_time={SECONDS}", "-max_len=4096", "-rss_limit_mb=2048",
         "-timeout=10", f"-artifact_prefix={artifacts}/", "-print_final_stats=1", str(found), str(CORPUS)],
        capture_output=True, text=True, env=env, timeout=SECONDS * 5,
    )
    crashes = sorted(p.name for p in artifacts.iterdir())
    assert run.returncode == 0 and not crashes, (
        f"the fuzzer found {crashes}: copy them from {artifacts} to {REGRESSIONS}\n" + run.stderr[-5000:])
    assert "Done " in run.stderr
