"""The map reader under hostile conditions: a file that changes while it is
read, memory that runs out, extents beyond the map's int, paths that are not
regular files."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import marlume

UNDER_SANITIZER = os.environ.get("MARLUME_UNDER_SANITIZER") == "1"


def run_child(script, timeout=60):
    """Runs a Python script in a child process; a crash or a hang fails the
    test instead of taking the suite down with it."""
    try:
        return subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True,
                              text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail(f"the child did not finish within {timeout} s")


def red_warning(name):
    return f'\x1b[1;31mmap "{name}" does not exist\x1b[0m\n'


def test_a_map_file_rewritten_while_it_is_read(tmp_path):
    # Another process rewrites the file over and over (each rewrite empties it
    # first), while this one builds simulators from it. Every construction
    # sees one consistent content: it builds one of the two maps or refuses
    # the content with a clean error, and never crashes.
    path = tmp_path / "changing.csv"
    path.write_text("1,1,1\n1,1,1\n")
    writer = subprocess.Popen([sys.executable, "-c", textwrap.dedent(f"""
        import itertools
        for text in itertools.cycle(["1,1,1\\n1,1,1\\n", "1;0\\n0;1\\n1;1\\n"]):
            with open({str(path)!r}, "w") as f:
                f.write(text)
        """)])
    try:
        done = run_child(f"""
            import collections, time, marlume
            seen = collections.Counter()
            start = time.monotonic()
            while time.monotonic() - start < 3 or sum(seen.values()) < 300:
                try:
                    seen[marlume.marlume({str(path)!r}, _random_seed=1).x.shape] += 1
                except (RuntimeError, IndexError) as error:
                    seen[type(error).__name__] += 1
            print(dict(seen))
            """)
    finally:
        writer.kill()
        writer.wait()
    assert done.returncode == 0, f"the constructions crashed ({done.returncode}): {done.stderr[-3000:]}"
    seen = eval(done.stdout.strip().splitlines()[-1])
    assert set(seen) <= {(3, 2), (2, 3), "RuntimeError", "IndexError"}, seen
    assert seen.get((3, 2), 0) + seen.get((2, 3), 0) > 0, seen


@pytest.mark.skipif(UNDER_SANITIZER, reason="the sanitizer's shadow memory needs more address space than any limit")
@pytest.mark.parametrize("huge_line", [0, 1], ids=["huge-first-line", "huge-second-line"])
def test_memory_running_out_while_reading_is_a_memory_error(tmp_path, huge_line):
    # A valid 3 x 3 map whose first or second line is padded with 96 MB of
    # blanks, read with 24 MB of address space to spare: the reader must
    # raise MemoryError, not take the failure for the end of the file.
    lines = ["1,1,1\n"] * 3
    lines[huge_line] = "1,1,1" + " " * (96 << 20) + "\n"
    path = tmp_path / "huge.csv"
    path.write_text("".join(lines))
    done = run_child(f"""
        import resource, marlume
        marlume.marlume({str(path)!r}, _random_seed=1).x.shape  # the map reads with memory to spare
        with open("/proc/self/statm") as statm:
            used = int(statm.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (used + (24 << 20), resource.RLIM_INFINITY))
        try:
            sim = marlume.marlume({str(path)!r}, _random_seed=1)
            print("built", sim.x.shape)
        except MemoryError:
            print("MemoryError")
        """)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.splitlines()[-1] == "MemoryError"


@pytest.mark.parametrize(
    "shape",
    [(2**31, 0), (0, 2**31), (2**32 + 3, 0), (0, 2**32 + 3), (2**31 - 1, 0), (0, 2**31 - 1)],
    ids=lambda shape: "x".join(map(str, shape)),
)
def test_extents_beyond_the_maps_int_are_a_memory_error(capfd, shape):
    base = np.zeros(shape, np.int32)  # no elements: numpy allocates nothing
    with pytest.raises(MemoryError):
        marlume.marlume(base, _random_seed=1)
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("kind", ["directory", "device"])
def test_paths_that_are_not_regular_files_are_refused(tmp_path, capfd, kind):
    path = str(tmp_path) if kind == "directory" else "/dev/null"
    if not os.path.exists(path):
        pytest.skip(f"{path} does not exist here")
    capfd.readouterr()
    with pytest.raises(RuntimeError, match="^Could not open file$"):
        marlume.marlume(path, _random_seed=1)
    assert capfd.readouterr().out == red_warning(os.path.basename(path))


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="no FIFOs on this platform")
def test_a_fifo_without_writer_is_refused_and_blocks_no_thread(tmp_path):
    # A thread builds from a FIFO that nobody writes to while the main thread
    # goes on; waiting in open() with the interpreter lock held would freeze
    # both, so the child would time out.
    fifo = tmp_path / "map.fifo"
    os.mkfifo(fifo)
    done = run_child(f"""
        import threading, time, marlume
        outcome = []
        def build():
            try:
                marlume.marlume({str(fifo)!r}, _random_seed=1)
                outcome.append("built")
            except RuntimeError as error:
                outcome.append(str(error))
        worker = threading.Thread(target=build)
        worker.start()
        time.sleep(0.2)
        print("main thread ran", flush=True)
        worker.join(10)
        print(outcome)
        """, timeout=30)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.splitlines()[-2:] == ["main thread ran", "['Could not open file']"]
    assert red_warning("map.fifo") in done.stdout
