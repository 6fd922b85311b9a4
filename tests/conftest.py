import numpy as np
import pytest

import marlume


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
