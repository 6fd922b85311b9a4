"""A first spill: python examples/spill.py [MAP_FILE]

Builds a simulator on a map (a small harbour drawn below, or the map file
named on the command line), runs one default episode of 100 steps and prints
what a search vehicle would see.
"""

import sys

import numpy as np

import marlume


def harbour(width=60, height=80):
    """Water (1) with a coast along the top rows and a breakwater (0)."""
    cells = np.ones((width, height), dtype=np.int32)
    cells[:8, :] = 0          # land along x = 0..7
    cells[20:24, 10:50] = 0   # a breakwater
    return cells


def main():
    if len(sys.argv) > 1:
        sim = marlume.marlume(sys.argv[1], _random_seed=42)
    else:
        sim = marlume.marlume(harbour(), _random_seed=42)
    sim.reset()
    print("sources (x, y):", [tuple(p) for p in sim.source_points.T.tolist()])
    print("wind (x, y):", np.round(sim.wind_speed, 3).tolist())
    for _ in range(100):
        sim.step()
    density = sim.get_normalized_density()
    peak = np.unravel_index(np.argmax(density), density.shape)
    print("particles after 100 steps:", sim.contamination_position.shape[1])
    print("cells holding particles:", int(np.count_nonzero(sim.density)))
    print(f"densest smoothed cell: {tuple(int(c) for c in peak)} at {density.max():.3f}")


if __name__ == "__main__":
    main()
