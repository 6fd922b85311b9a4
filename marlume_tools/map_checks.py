"""The checks every map source shares, in a module that imports no other of the
package's: the map error, the size limit, the regular-file rule, the
latitude/longitude box rule, the checked matrix and the land masks.

`maps` (the loaders) and `geo` (the georeference) both build on it, so
neither needs the other to check a map.

Example:
    >>> from marlume_tools.map_checks import from_array
    >>> from_array([[0, 1, 1], [1, 1, 1]]).dtype.name
    'int32'
"""

from __future__ import annotations

import difflib
import functools
import json
import math
import os
import stat
from importlib import resources
from typing import IO, Any

import numpy as np
import numpy.typing as npt

from marlume_tools.aliases import IntArray, PathLike

# More cells than this would take gigabytes in the simulator's per-cell arrays;
# every map source (array, image, .npy, map file, box) is held to it.
MAX_CELLS = 25_000_000
# A map file of MAX_CELLS cells, each a 32-bit value with its delimiter, fits in this.
MAX_MAP_FILE_BYTES = 12 * MAX_CELLS + (1 << 20)
LAND_MASKS = ("roaring", "global")


class MapError(ValueError):
    """A map that cannot be built or read; the message says why in one line."""


def check_size(width: int, height: int, what: str = "the map") -> None:
    """Refuses a map of more than `MAX_CELLS` cells, before anything of that size is made.

    Example:
        >>> check_size(9000, 9000, "the image 'big.png'")
        Traceback (most recent call last):
        ...
        marlume_tools.map_checks.MapError: the image 'big.png' has 9000 x 9000 = 81000000 cells, more than the 25000000 a map may have
    """
    if width * height > MAX_CELLS:
        raise MapError(f"{what} has {width} x {height} = {width * height} cells, more than the {MAX_CELLS} a map "
                       f"may have")


def check_box(south: float, west: float, north: float, east: float,
              error: type[ValueError] = MapError) -> None:
    """Refuse a latitude/longitude box that is not finite, ordered and on the globe, raising `error`.

    Example:
        >>> check_box(41.0, 14.0, 40.0, 15.0)
        Traceback (most recent call last):
        ...
        marlume_tools.map_checks.MapError: the box needs -90 <= south < north <= 90, got south 41.0, north 40.0
    """
    if not all(math.isfinite(v) for v in (south, west, north, east)):
        raise error("the box must be given as finite numbers")
    if not -90.0 <= south < north <= 90.0:
        raise error(f"the box needs -90 <= south < north <= 90, got south {south}, north {north}")
    if not -180.0 <= west < east <= 180.0:
        raise error(f"the box needs -180 <= west < east <= 180, got west {west}, east {east}")


def sample_names() -> list[str]:
    """The names of the sample maps shipped in the package (`maps.samples` gives them in full).

    Example:
        >>> sample_names()
        ['bay', 'naples', 'trieste']
    """
    index = json.loads((resources.files("marlume_tools") / "data" / "samples.json").read_text())
    return sorted(index)


def open_regular(path: PathLike, what: str = "map file") -> IO[bytes]:
    """The file opened for reading in binary, when it is a regular file.

    A FIFO, a device or a socket is refused without waiting on it (it is
    opened non-blocking and asked what it is before anything is read); a
    missing name that is close to a sample's says so.

    Example:
        >>> open_regular("/dev/null")
        Traceback (most recent call last):
        ...
        marlume_tools.map_checks.MapError: '/dev/null' is not a regular file (a character device): only a file can be read as a map
    """
    name = os.fspath(path)
    try:
        descriptor = os.open(name, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_CLOEXEC", 0))
    except FileNotFoundError:
        raise MapError(f"no {what} {name!r}{_closest_sample(name)}") from None
    except IsADirectoryError:
        raise MapError(f"{name!r} is a folder, not a {what}") from None
    except OSError as error:
        raise MapError(f"cannot read the {what} {name!r} ({error.strerror or error})") from None
    mode = os.fstat(descriptor).st_mode
    if not stat.S_ISREG(mode):
        os.close(descriptor)
        if stat.S_ISDIR(mode):
            raise MapError(f"{name!r} is a folder, not a {what}")
        raise MapError(f"{name!r} is not a regular file ({_file_kind(mode)}): only a file can be read as a map")
    if hasattr(os, "set_blocking"):
        os.set_blocking(descriptor, True)
    return os.fdopen(descriptor, "rb")


def _file_kind(mode: int) -> str:
    kinds = [(stat.S_ISFIFO, "a FIFO"), (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device"),
             (stat.S_ISSOCK, "a socket")]
    return next((kind for test, kind in kinds if test(mode)), "not a plain file")


def _closest_sample(name: str) -> str:
    """The hint after "no map file ...": the closest sample name, and all of them."""
    names = sample_names()
    close = difflib.get_close_matches(os.path.basename(name), names, n=1, cutoff=0.6)
    listed = ", ".join(names)
    if close:
        return f"; did you mean the sample {close[0]!r}? (samples: {listed})"
    if os.sep not in name and "." not in name:
        return f"; the samples are {listed}"
    return ""


def from_array(cells: npt.ArrayLike, *, what: str = "the map") -> IntArray:
    """A checked copy of a map matrix as int32 (map orientation, 1 = water).

    Refuses arrays that are not two-dimensional, hold values that are not
    whole numbers, or hold no cell equal to 1 (water must be coded 1).

    Example:
        >>> from_array(np.array([[True, False]])).tolist()
        [[1, 0]]
        >>> from_array([[0, 255]])
        Traceback (most recent call last):
        ...
        marlume_tools.map_checks.MapError: the map has no water cell: water must be coded 1, and the map holds only the values 0, 255
    """
    array = np.asarray(cells)
    if array.ndim != 2 or 0 in array.shape:
        raise MapError(f"{what} must be a two-dimensional grid of cells, got shape {array.shape}")
    check_size(array.shape[0], array.shape[1], what)
    if array.dtype.kind not in "biuf":
        raise MapError(f"{what} must hold numbers, got {array.dtype}")
    if array.dtype.kind == "f" and not (np.isfinite(array).all() and (array == np.round(array)).all()):
        raise MapError(f"{what} holds values that are not whole numbers; use 1 for water and 0 for land")
    if array.size and (array.min() < np.iinfo(np.int32).min or array.max() > np.iinfo(np.int32).max):
        raise MapError(f"{what} holds values beyond the 32-bit range")
    result = array.astype(np.int32)
    if not (result == 1).any():
        values = ", ".join(str(v) for v in np.unique(result)[:8])
        raise MapError(f"{what} has no water cell: water must be coded 1, and {what} holds only the values {values}")
    return result


class MapWarning(UserWarning):
    """A map that was built but may not be what was meant (an image that is no clear mask, a coarser coast)."""


DEFAULT_MASK = "roaring"
"""The coast of a map made from a box: GSHHG at full resolution (roaring-landmask), else global-land-mask."""
MASK_NAMES = {"roaring": "roaring-landmask (GSHHG full resolution, about 100 m)",
              "global": "global-land-mask (about 1 km)"}


@functools.lru_cache(maxsize=1)
def _roaring() -> Any:
    # Loading the GSHHG mask takes seconds: once per process.
    from roaring_landmask import RoaringLandmask

    return RoaringLandmask.new()


def resolved_mask(mask: str = DEFAULT_MASK) -> str:
    """The land mask that `land_at` uses for `mask`: "roaring" falls back to "global" when it is not
    installed, with a `MapWarning` that names the coarser coast.

    Example:
        >>> resolved_mask("global")
        'global'
    """
    if mask not in LAND_MASKS:
        raise MapError(f"unknown land mask {mask!r}: choose one of {', '.join(LAND_MASKS)}")
    if mask == "roaring":
        try:
            import roaring_landmask  # noqa: F401
        except ImportError:
            import warnings

            warnings.warn("roaring-landmask is not installed: the coast comes from global-land-mask (about 1 km, "
                          "without small islands) instead; pip install roaring-landmask for GSHHG at full "
                          "resolution", MapWarning, stacklevel=3)
            return "global"
    return mask


def land_at(lat: npt.NDArray[np.float64], lon: npt.NDArray[np.float64], mask: str = DEFAULT_MASK) -> npt.NDArray[np.bool_]:
    """Whether each (lat, lon) point is land, from the named land mask (see `resolved_mask`).

    "roaring" (the default): roaring-landmask, GSHHG coastlines at full resolution;
    "global": global-land-mask (about 1 km, lakes count as land).

    Example:
        >>> land_at(np.array([40.8, 48.0]), np.array([14.25, 10.0])).tolist()
        [False, True]
    """
    lat = np.asarray(lat, dtype=np.float64)
    lon = np.asarray(lon, dtype=np.float64)
    if resolved_mask(mask) == "global":
        from global_land_mask import globe

        return np.asarray(globe.is_land(lat, lon), dtype=bool)
    flat_lon, flat_lat = np.ascontiguousarray(lon.ravel()), np.ascontiguousarray(lat.ravel())
    return np.asarray(_roaring().contains_many(flat_lon, flat_lat), dtype=bool).reshape(lat.shape)
