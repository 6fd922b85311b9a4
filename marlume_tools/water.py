"""Which cells of a map are water, read by the simulator itself, and a map in
a form that travels to other processes.

Example:
    >>> import numpy as np
    >>> from marlume_tools.water import water_mask
    >>> sea = np.ones((4, 3), np.int32); sea[0, 0] = 0
    >>> water_mask(sea).sum()
    np.int64(11)
"""

from __future__ import annotations

import atexit
import os
import shutil
import tempfile
import threading
from dataclasses import dataclass
from os import PathLike
from typing import Any

import numpy as np

import marlume
from marlume_tools.aliases import MapSource



@dataclass(frozen=True)
class MapPayload:
    """A map as an int matrix, or as a map file's name and bytes, so that a
    worker on another machine builds the very same map without the file."""

    matrix: np.ndarray | None = None
    file_name: str = ""
    file_bytes: bytes = b""

    def build(self, **constructor_kwargs: Any) -> marlume.marlume:
        """A new simulator on this map, with the given constructor arguments."""
        if self.matrix is not None:
            return marlume.marlume(self.matrix, **constructor_kwargs)
        return _build_from_bytes(self.file_name, self.file_bytes, constructor_kwargs)


def payload_of(map_source: MapSource) -> MapPayload:
    """The map as a payload: a path is read once, a matrix is copied as int32.

    A path may be a sample name; it must be a regular file (`map_checks.MapError`
    otherwise), and every map is held to `map_checks.MAX_CELLS`.

    Example:
        >>> payload_of([[1, 1, 1]]).matrix.shape
        (1, 3)
    """
    from marlume_tools import maps
    from marlume_tools.map_checks import check_size

    if isinstance(map_source, (str, PathLike)):
        # A sample name stands for its file; only a regular file of a map's size is read.
        path = maps.map_path(map_source)
        if path.suffix.lower() in (".nc", ".nc4", ".netcdf"):
            # A map file with its georeference: the module reads only the plain map files, so its matrix.
            from marlume_tools.geo import read_map_file

            return MapPayload(matrix=np.array(read_map_file(path)[0], dtype=np.int32, order="F"))
        if path.suffix.lower() in maps.IMAGE_SUFFIXES + (".npy",):
            return MapPayload(matrix=np.asfortranarray(maps.read_map(path)))
        data = maps.read_bounded(path)
        maps.parse_map_bytes(data, os.fspath(path))
        return MapPayload(file_name=path.name, file_bytes=data)
    matrix = np.asarray(map_source)
    if matrix.ndim != 2:
        raise ValueError(f"a map matrix has two dimensions, not {matrix.ndim}")
    check_size(matrix.shape[0], matrix.shape[1])
    return MapPayload(matrix=np.array(matrix, dtype=np.int32, order="F"))


def water_mask(map_source: MapSource | MapPayload) -> np.ndarray:
    """True on the cells that particles and vehicles may occupy, in map orientation.

    For a map file the simulator itself tells: a particle put on every cell
    shows up in the plain readout only where the map is visitable.

    Example:
        >>> water_mask([[1, 0], [1, 1], [2, 1]]).tolist()
        [[True, False], [True, True], [False, True]]
    """
    payload = map_source if isinstance(map_source, MapPayload) else payload_of(map_source)
    if payload.matrix is not None:
        return np.asarray(payload.matrix == 1)
    probe = payload.build(_number_of_sources=0, _source_fuel=0, _random_seed=0)
    height, width = probe.x.shape
    cx, cy = np.meshgrid(np.arange(width), np.arange(height), indexing="ij")
    positions = np.vstack([cx.ravel(), cy.ravel()]).astype(np.float64) + 0.5
    probe.reset(0, _wind_speed=[0.0, 0.0], _contamination_position=positions)
    return np.asarray(probe.get_normalized_density(False) > 0)


_MAP_FILES: dict[tuple[str, int], str] = {}
_MAP_FILES_LOCK = threading.Lock()


def _build_from_bytes(name: str, data: bytes, kwargs: dict[str, Any]) -> marlume.marlume:
    return marlume.marlume(_local_copy(name, data), **kwargs)


def _local_copy(name: str, data: bytes) -> str:
    """A file with these bytes on this machine, written once per process.

    The module reads maps from files only, so a private copy keeps its own
    parser in charge of the map."""
    key = (name, hash(data))
    with _MAP_FILES_LOCK:
        if key not in _MAP_FILES:
            folder = tempfile.mkdtemp(prefix="marlume-map-")
            atexit.register(shutil.rmtree, folder, True)
            path = os.path.join(folder, name or "map.csv")
            with open(path, "wb") as handle:
                handle.write(data)
            _MAP_FILES[key] = path
        return _MAP_FILES[key]
