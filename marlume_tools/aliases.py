"""The companion's type aliases, defined once: arrays, paths and map sources.

Example:
    >>> import numpy as np
    >>> from marlume_tools.aliases import FloatArray
    >>> values: FloatArray = np.zeros(3)
    >>> values.dtype
    dtype('float64')
"""

from __future__ import annotations

import os
from typing import Union

import numpy as np
import numpy.typing as npt

FloatArray = npt.NDArray[np.float64]
"""A float64 array (fields, densities, coordinates)."""

IntArray = npt.NDArray[np.int32]
"""An int32 array (maps, counts, arrival steps)."""

PathLike = Union[str, "os.PathLike[str]"]
"""A file or folder path, as a string or a path object."""

MapSource = Union[str, "os.PathLike[str]", npt.ArrayLike]
"""Where a map comes from: a file path, a sample name or a matrix in map orientation."""

__all__ = ["FloatArray", "IntArray", "PathLike", "MapSource"]
