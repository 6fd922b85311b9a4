"""Many construct/reset/step/del cycles, the failing paths included, leave the
resident memory flat."""

import os
import subprocess
import sys
import textwrap

import pytest

CYCLES = 10_000
ALLOWED_GROWTH = 1 << 20  # bytes; a simulator or a map (kilobytes each) leaked per cycle exceeds it many times


@pytest.mark.slow
@pytest.mark.skipif(os.environ.get("MARLUME_UNDER_SANITIZER") == "1",
                    reason="the sanitizer holds freed memory in quarantine, so resident memory grows anyway")
def test_construct_reset_step_del_cycles_keep_memory_flat(tmp_path):
    good = tmp_path / "sea.csv"
    good.write_text("1,1,1,0\n1,1,1,1\n0,1,1,1\n1,1,1,1\n")
    bad = tmp_path / "short.csv"
    bad.write_text("1,1,1\n1,1\n")
    script = textwrap.dedent(f"""
        import resource
        import numpy as np
        import marlume

        base = np.ones((24, 18), np.int32)
        base[3:6, 4:9] = 0

        def resident():
            with open("/proc/self/statm") as statm:
                return int(statm.read().split()[1]) * resource.getpagesize()

        def cycle(i):
            sim = marlume.marlume(base, _random_seed=i, _max_contamination_value=2, _flow=3.0, _dt=1.0)
            sim.reset(i)
            for _ in range(4):
                sim.step()
            views = (sim.contamination_position, sim.density, sim.get_normalized_density())
            try:
                sim.reset(1, _wind_speed=np.zeros(3))
            except RuntimeError:
                pass
            del sim, views
            on_file = marlume.marlume({str(good)!r}, _random_seed=i, _number_of_sources=1)
            on_file.reset()
            on_file.step()
            del on_file
            for path in ({str(bad)!r}, "/nonexistent/map.csv"):
                try:
                    marlume.marlume(path, _random_seed=1)
                except RuntimeError:
                    pass
            try:
                marlume.marlume.__new__(marlume.marlume).step()
            except TypeError:
                pass

        for i in range(500):
            cycle(i)
        start = resident()
        for i in range({CYCLES}):
            cycle(i)
        print(resident() - start)
        """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    growth = int(done.stdout.splitlines()[-1])
    assert growth < ALLOWED_GROWTH, f"resident memory grew by {growth} bytes over {CYCLES} cycles"


@pytest.mark.skipif(os.environ.get("MARLUME_UNDER_SANITIZER") == "1",
                    reason="the sanitizer holds freed memory in quarantine, so resident memory grows anyway")
def test_outgrown_particle_storage_goes_with_its_last_array():
    # A loop that reads the positions after each reset and gives a few more
    # particles each episode outgrows the storage every episode. Before,
    # every outgrown block was kept for good once an array had been read
    # from it: the retired memory became the sum of all episodes' clouds
    # (about 130 MB here).
    script = textwrap.dedent("""
        import resource
        import numpy as np
        import marlume

        def resident():
            with open("/proc/self/statm") as statm:
                return int(statm.read().split()[1]) * resource.getpagesize()

        sim = marlume.marlume(np.ones((200, 200), np.int32), _random_seed=1, _source_fuel=0)
        rng = np.random.default_rng(1)
        kept = []
        for episode in range(300):
            cloud = rng.uniform(0, 199, (2, 20_000 + 50 * episode))
            sim.reset(episode, _contamination_position=cloud)
            positions = sim.contamination_position
            sim.step()
            if episode % 100 == 0:
                kept.append((positions, positions.copy()))  # a block still viewed stays
            del positions
            if episode == 20:
                start = resident()
        assert all(np.array_equal(a, b) for a, b in kept)
        print(resident() - start)
        """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    growth = int(done.stdout.splitlines()[-1])
    largest_cloud = 2 * (20_000 + 50 * 299) * 8
    assert growth < 10 * largest_cloud, f"resident memory grew by {growth} bytes over 300 episodes"
