"""Maps with an extent of 0 (no cell at all): every array keeps the shape its
orientation gives, and no position lies inside such a map, not even one in
(-1, 0), which a test on the coordinates alone takes as truncating to 0."""

import subprocess
import sys
import textwrap

import numpy as np
import pytest

import marlume

# (width, height): map orientation, width rows and height columns.
ZERO_EXTENTS = [(0, 0), (0, 3), (5, 0), (1, 0), (0, 1)]


@pytest.mark.parametrize("triangular", [False, True], ids=["wave", "triangular"])
@pytest.mark.parametrize("width, height", ZERO_EXTENTS)
def test_arrays_of_a_zero_extent_map_keep_their_orientation(capfd, width, height, triangular):
    sim = marlume.marlume(np.ones((width, height), np.int32), _random_seed=1, _number_of_sources=0,
                          _triangular=triangular)
    for _ in range(2):  # the first reset sizes the members, the second keeps them
        sim.reset(3)
        sim.step()
        assert sim.density.shape == (width, height)
        assert sim.u.shape == sim.v.shape == sim.x.shape == sim.y.shape == (height, width)
        assert sim.wind_speed.shape == (2,)
        assert sim.contamination_position.shape == (2, 0)
        assert sim.source_points.shape == (2, 0)
        for gaussian in (True, False):
            assert sim.get_normalized_density(gaussian).shape == (width, height)
    # Given currents of the grid shape are empty too, and so they are generated.
    sim.reset(3, _v=np.zeros((height, width)), _u=np.zeros((height, width)), _wind_speed=[0.5, 0.5])
    assert sim.u.shape == (height, width) and sim.wind_speed.tolist() == [0.5, 0.5]
    capfd.readouterr()


def test_no_position_lies_inside_a_zero_extent_map():
    # Before, a position in (-1, 0) passed the inside test on a map of extent
    # 0 and its count was written through a null pointer (a crash): in a
    # child process, so that a crash fails this test instead of ending the suite.
    script = textwrap.dedent("""
        import numpy as np
        import marlume

        for width, height in %r:
            sim = marlume.marlume(np.ones((width, height), np.int32), _random_seed=1, _number_of_sources=0)
            for position in ([-0.5], [0.0]), ([0.0], [-0.5]), ([-0.5], [-0.5]), ([-0.5], [1.0]), ([1.0], [-0.5]):
                try:
                    sim.reset(_contamination_position=position)
                    sim.step()
                    print("accepted", sim.contamination_position.shape[1], flush=True)
                except RuntimeError as error:
                    print(error, flush=True)
        """ % (ZERO_EXTENTS,))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, f"crashed ({done.returncode}): {done.stderr[-3000:]}"
    printed = done.stdout.splitlines()
    # Each position is refused: echoed by the core, then printed as raised.
    assert len(printed) == 2 * 5 * len(ZERO_EXTENTS)
    assert all(line.startswith("bad contamination position ") and line.endswith(" in column 0 is outside the map")
               for line in printed), printed
