"""Maps the simulator reads: from an array, an image mask or a latitude/longitude box.

A map is an int32 matrix in map orientation: `width` rows (x, down the map)
by `height` columns (y, across it); 1 is water, any other value land. Every
loader returns such a matrix, checked by `from_array`: two-dimensional, whole
numbers, at least one water cell coded 1.

Orientation of the loaders:

- images: pixel row r is x = r, pixel column c is y = c; the map looks like
  the picture;
- latitude/longitude boxes: x runs down the map from north to south (rows are
  latitudes, the first one the northernmost), y runs across from west to
  east (columns are longitudes); so a map drawn like an image is north up,
  "east" is +y and "north" is -x (see `forcing.currents_east_north`).

Example:
    >>> import numpy as np
    >>> from marlume_tools import maps
    >>> cells = maps.load_map(np.array([[0, 1, 1], [1, 1, 1]]))
    >>> cells.shape, cells.dtype.name
    ((2, 3), 'int32')
    >>> maps.describe(cells)
    'width 2 x height 3 cells (x down, y across), 5 water cells (83.3% water)'
"""

from __future__ import annotations

import json
import math
import os
import re
import warnings
from dataclasses import dataclass
from importlib import resources
from pathlib import Path
from typing import IO, Any, Optional, Union

import numpy as np
import numpy.typing as npt

from marlume_tools import geo
from marlume_tools.aliases import IntArray, PathLike
from marlume_tools.map_checks import (DEFAULT_MASK, MAX_CELLS, MAX_MAP_FILE_BYTES, MapError, MapWarning, check_box,
                                      check_size, from_array, land_at, open_regular)
from marlume_tools.staging import atomic_path


IMAGE_SUFFIXES = (".png", ".jpg", ".jpeg", ".gif", ".bmp", ".tif", ".tiff", ".webp")


def read_bounded(path: PathLike, most: int = MAX_MAP_FILE_BYTES, what: str = "map file") -> bytes:
    """The bytes of a regular file of at most `most` bytes, read once.

    Example:
        >>> import tempfile, os
        >>> path = os.path.join(tempfile.mkdtemp(), "m.csv")
        >>> _ = open(path, "w").write("1,1\\n")
        >>> read_bounded(path)
        b'1,1\\n'
    """
    name = os.fspath(path)
    with open_regular(name, what) as stream:
        # The size from the file system, and a read bounded by it: a file that grows meanwhile is refused too.
        data = stream.read(most + 1)
    if len(data) > most:
        raise MapError(f"the {what} {name!r} holds more than {most} bytes: too large for a map of at most "
                       f"{MAX_CELLS} cells")
    return data


def describe(cells: npt.ArrayLike) -> str:
    """One line: the map's size and how much of it is water.

    Example:
        >>> describe(np.ones((4, 5), np.int32))
        'width 4 x height 5 cells (x down, y across), 20 water cells (100.0% water)'
    """
    array = np.asarray(cells)
    water = int(np.count_nonzero(array == 1))
    return (f"width {array.shape[0]} x height {array.shape[1]} cells (x down, y across), "
            f"{water} water cells ({100.0 * water / max(array.size, 1):.1f}% water)")


def _parse_color(color: str) -> tuple[int, int, int]:
    text = color.strip().lstrip("#")
    if re.fullmatch(r"[0-9a-fA-F]{6}", text):
        return int(text[0:2], 16), int(text[2:4], 16), int(text[4:6], 16)
    parts = [p for p in re.split(r"[,\s]+", color.strip()) if p]
    if len(parts) == 3 and all(p.isdigit() and int(p) <= 255 for p in parts):
        return int(parts[0]), int(parts[1]), int(parts[2])
    raise MapError(f"cannot read the colour {color!r}: give #RRGGBB or R,G,B")


def from_image(path: PathLike, *, threshold: int = 128, water: str = "light", color: Optional[str] = None,
               tolerance: int = 40) -> IntArray:
    """A map from an image mask (PNG, JPEG, ...): pixel rows are x, columns y.

    By brightness: water is every pixel at least `threshold` bright (0..255)
    when `water` is "light", below it when "dark". By colour: with `color`
    (#RRGGBB or R,G,B), water is every pixel whose channels all lie within
    `tolerance` of it. An image written by `write_image` reads back exactly.

    Example:
        >>> import tempfile, os
        >>> cells = np.array([[1, 0, 1], [0, 1, 1]], np.int32)
        >>> png = write_image(cells, os.path.join(tempfile.mkdtemp(), "m.png"))
        >>> from_image(png).tolist()
        [[1, 0, 1], [0, 1, 1]]
    """
    from PIL import Image, UnidentifiedImageError

    if water not in ("light", "dark"):
        raise MapError(f"water must be 'light' or 'dark', got {water!r}")
    if not 0 <= threshold <= 255:
        raise MapError(f"the threshold must lie in 0..255, got {threshold}")
    name = os.fspath(path)
    what = f"the image {name!r}"
    with open_regular(name, "image file") as stream:
        try:
            with warnings.catch_warnings():
                # Pillow's own warning comes from sizes that check_size refuses anyway.
                warnings.simplefilter("ignore", Image.DecompressionBombWarning)
                image = Image.open(stream)
            with image:
                # The header gives the size: a picture too large for a map is refused before it is decoded.
                check_size(image.size[1], image.size[0], what)
                image.load()
                rgb = np.asarray(image.convert("RGB"))
                grey = None if color is not None else np.asarray(image.convert("L"), dtype=np.int16)
        except Image.DecompressionBombError:
            raise MapError(f"{what} has more pixels than a map may have cells ({MAX_CELLS})") from None
        except (UnidentifiedImageError, OSError, SyntaxError, ValueError) as error:
            if isinstance(error, MapError):
                raise
            raise MapError(f"{name!r} is not an image that can be read ({error})") from None
    if color is not None:
        target = np.array(_parse_color(color), dtype=np.int16)
        is_water = (np.abs(rgb.astype(np.int16) - target) <= tolerance).all(axis=-1)
    else:
        assert grey is not None
        _warn_unless_mask(rgb, what, threshold, water)
        is_water = grey >= threshold if water == "light" else grey < threshold
    return from_array(is_water.astype(np.int32), what=what)


# A mask's pixels lie near its two main colours: within this distance of either
# (per channel, 0..255), for at least this share of the pixels.
MASK_TOLERANCE = 40
MASK_SHARE = 0.9


def mask_share(rgb: npt.NDArray[np.uint8]) -> tuple[int, float]:
    """The number of distinct colours of a picture, and the share of its pixels
    that lie within `MASK_TOLERANCE` of its two most common colours.

    Example:
        >>> two = np.zeros((4, 4, 3), np.uint8); two[:2] = 255
        >>> mask_share(two)
        (2, 1.0)
    """
    flat = rgb.reshape(-1, 3)
    # About a million pixels, evenly spread, tell a mask from a picture.
    flat = flat[:: max(1, len(flat) // 1_000_000)]
    codes = (flat[:, 0].astype(np.int64) << 16) | (flat[:, 1].astype(np.int64) << 8) | flat[:, 2]
    colours, counts = np.unique(codes, return_counts=True)
    main = colours[np.argsort(counts)[::-1][:2]]
    near = np.zeros(len(flat), dtype=bool)
    for code in main:
        centre = np.array([(code >> 16) & 255, (code >> 8) & 255, code & 255], dtype=np.int16)
        near |= (np.abs(flat.astype(np.int16) - centre) <= MASK_TOLERANCE).all(axis=1)
    return int(colours.size), float(near.mean())


def _warn_unless_mask(rgb: npt.NDArray[np.uint8], what: str, threshold: int, water: str) -> None:
    colours, share = mask_share(rgb)
    if share >= MASK_SHARE:
        return
    side = "at least" if water == "light" else "below"
    warnings.warn(
        f"{what} is no clear two-level mask ({colours} colours, {100 * (1 - share):.0f}% of its pixels far from "
        f"its two main ones); water was taken as the pixels {side} {threshold} bright: to choose, make the map with "
        f"'marlume map --image FILE --threshold 0..255 [--dark-water]' or '--water-color #RRGGBB' "
        f"(from_image(threshold=, water=, color=))", MapWarning, stacklevel=3)


def write_image(cells: npt.ArrayLike, path: PathLike) -> Path:
    """Write a map as a black-and-white PNG mask: water white, land black.

    Example: see `from_image`.
    """
    from PIL import Image

    mask = np.where(np.asarray(cells) == 1, 255, 0).astype(np.uint8)
    target = Path(path)
    with atomic_path(target) as temporary:
        Image.fromarray(mask, mode="L").save(temporary, format="PNG")
    return target


def bbox_cell_centres(south: float, west: float, north: float, east: float,
                      cell: float) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """Latitudes of the rows (north to south) and longitudes of the columns (west to east).

    The box is cut into square cells of `cell` degrees from its north-west
    corner; the last row and column may reach past the south and east edges.

    Example:
        >>> lat, lon = bbox_cell_centres(40.0, 14.0, 40.2, 14.3, 0.1)
        >>> lat.round(2).tolist(), lon.round(2).tolist()
        ([40.15, 40.05], [14.05, 14.15, 14.25])
    """
    check_box(south, west, north, east)
    if not (math.isfinite(cell) and cell > 0):
        raise MapError(f"the cell size must be positive and finite, got {cell}")
    rows = max(1, math.ceil((north - south) / cell - 1e-9))
    cols = max(1, math.ceil((east - west) / cell - 1e-9))
    if rows * cols > MAX_CELLS:
        raise MapError(f"the box would make {rows} x {cols} cells; use a larger cell size")
    lat = np.asarray(north - (np.arange(rows) + 0.5) * cell, dtype=np.float64)
    lon = np.asarray(west + (np.arange(cols) + 0.5) * cell, dtype=np.float64)
    return lat, lon


def from_bbox(south: float, west: float, north: float, east: float, cell: Union[float, str], *,
              mask: str = DEFAULT_MASK) -> IntArray:
    """A map of a latitude/longitude box: a cell is water (1) when its centre is not land (0).

    Rows (x) run from north to south, columns (y) from west to east. A `cell`
    in metres ("500m", "2km") cuts the box into squares of its local
    projection (see `geo.box_map`, which also gives the georeference); a
    number or "0.05deg" into degree cells, see `bbox_cell_centres` for their
    centres and `land_at` for the masks.

    Example:
        >>> cells = from_bbox(40.55, 14.0, 40.85, 14.45, 0.05)   # the Bay of Naples
        >>> cells.shape
        (6, 9)
        >>> from_bbox(40.55, 14.0, 40.85, 14.45, "5km").shape
        (7, 8)
    """
    if isinstance(cell, str):
        size = geo.parse_cell(cell)
        if size.unit == "m":
            return geo.box_map(south, west, north, east, size, mask=mask)[0]
        cell = size.value
    lat, lon = bbox_cell_centres(south, west, north, east, cell)
    grid_lat, grid_lon = np.meshgrid(lat, lon, indexing="ij")
    land = land_at(grid_lat, grid_lon, mask)
    cells = np.where(land, 0, 1).astype(np.int32)
    if not cells.any():
        raise MapError(f"the box south {south}, west {west}, north {north}, east {east} holds no water cell")
    return from_array(cells, what="the box")


def _delimiter(first_line: str) -> Optional[str]:
    """The map file's delimiter: the character right after the first integer followed by ',', ' ' or ';'."""
    found = re.search(r"[+-]?\d+([, ;])", first_line)
    return found.group(1) if found else None


def read_map(path: PathLike) -> IntArray:
    """Read a map file the simulator reads (integers separated by ',', ' ' or ';'), an image, or a .npy file.

    Example:
        >>> import tempfile, os
        >>> path = os.path.join(tempfile.mkdtemp(), "m.csv")
        >>> _ = open(path, "w").write("1,1,0\\n0,1,1\\n")
        >>> read_map(path).tolist()
        [[1, 1, 0], [0, 1, 1]]
    """
    name = os.fspath(path)
    suffix = Path(name).suffix.lower()
    if suffix in geo.MAP_FILE_SUFFIXES:
        return from_array(geo.read_map_file(name)[0], what=f"the map {name!r}")
    if suffix in IMAGE_SUFFIXES:
        with open_regular(name):   # "no map file" for a missing one, as for the other kinds
            pass
        return from_image(name)
    if suffix == ".npy":
        return _read_npy(name)
    return parse_map_bytes(read_bounded(name), name)


def _read_npy(name: str) -> IntArray:
    what = f"the map {name!r}"
    with open_regular(name) as stream:
        try:
            # The header gives the shape: a claimed size beyond a map's is refused before any data is read.
            version = np.lib.format.read_magic(stream)
            header = np.lib.format.read_array_header_2_0 if version >= (2, 0) else np.lib.format.read_array_header_1_0
            shape, _, dtype = header(stream)
            if len(shape) != 2 or 0 in shape:
                raise MapError(f"{what} must be a two-dimensional grid of cells, got shape {tuple(shape)}")
            check_size(int(shape[0]), int(shape[1]), what)
            if dtype.kind not in "biuf":
                raise MapError(f"{what} must hold numbers, got {dtype}")
            stream.seek(0)
            array = np.load(stream, allow_pickle=False)
        except (OSError, ValueError, EOFError) as error:
            if isinstance(error, MapError):
                raise
            raise MapError(f"cannot read {name!r} as a numpy array ({error})") from None
    return from_array(array, what=what)


def parse_map_bytes(data: bytes, name: str) -> IntArray:
    """A map file's bytes as the map matrix, checked like every other map.

    Example:
        >>> parse_map_bytes(b"1;0\\n1;1\\n", "m.csv").tolist()
        [[1, 0], [1, 1]]
    """
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        raise MapError(f"{name!r} is not a text map file (integers separated by ',', ' ' or ';')") from None
    return _parse_map_text(text, name)


def _parse_map_text(text: str, name: str) -> IntArray:
    lines = text.split("\n")
    delimiter = _delimiter(lines[0]) if lines else None
    if delimiter is None:
        raise MapError(f"{name!r} is not a map file: its first line has no integers separated by ',', ' ' or ';'")
    # Lines times the first line's values bounds the cells before any list is built.
    first = len([p for p in (lines[0].split(delimiter) if delimiter != " " else lines[0].split()) if p.strip()])
    check_size(len(lines), first, f"the map {name!r}")
    rows: list[list[int]] = []
    for number, line in enumerate(lines, start=1):
        fields = line.rstrip("\r").strip(" ") if delimiter == " " else line.rstrip("\r").strip()
        if not fields or not re.match(r"[+-]?\d", fields):
            continue
        parts = [p for p in (fields.split(delimiter) if delimiter != " " else fields.split())]
        if parts and parts[-1] == "":
            parts.pop()
        try:
            rows.append([int(p) for p in parts])
        except ValueError:
            raise MapError(f"{name!r} line {number} holds something that is not an integer") from None
        if len(rows[-1]) != len(rows[0]):
            raise MapError(f"{name!r} line {number} holds {len(rows[-1])} values where the first line has "
                           f"{len(rows[0])}")
    return from_array(np.array(rows, dtype=np.int64), what=f"the map {name!r}")


def write_map(cells: npt.ArrayLike, path: PathLike) -> Path:
    """Write a map file the simulator reads: one line per x, values comma-separated.

    Example:
        >>> import tempfile, os, marlume
        >>> path = write_map([[1, 0], [1, 1]], os.path.join(tempfile.mkdtemp(), "m.csv"))
        >>> open(path).read()
        '1,0\\n1,1\\n'
    """
    array = from_array(cells)
    # A one-column map needs a delimiter on its first line to be recognised.
    tail = "," if array.shape[1] == 1 else ""
    text = "".join(",".join(map(str, row)) + tail + "\n" for row in array.tolist())
    target = Path(path)
    with atomic_path(target) as temporary:
        temporary.write_text(text)
    return target


def write_preview(cells: npt.ArrayLike, path: PathLike, *, min_size: int = 480) -> Path:
    """Write a PNG picture of a map (water blue, land sand), scaled up to at least `min_size` pixels.

    Example:
        >>> import tempfile, os
        >>> png = write_preview(np.ones((3, 4), np.int32), os.path.join(tempfile.mkdtemp(), "p.png"))
        >>> from PIL import Image; Image.open(png).size
        (640, 480)
    """
    from PIL import Image

    array = np.asarray(cells)
    rgb = np.where((array == 1)[..., None], np.array([70, 130, 200], np.uint8), np.array([205, 194, 168], np.uint8))
    scale = max(1, math.ceil(min_size / max(1, min(array.shape))))
    picture = Image.fromarray(rgb.astype(np.uint8), mode="RGB")
    picture = picture.resize((array.shape[1] * scale, array.shape[0] * scale), Image.Resampling.NEAREST)
    target = Path(path)
    with atomic_path(target) as temporary:
        picture.save(temporary, format="PNG")
    return target


@dataclass(frozen=True)
class Sample:
    """A map shipped with the package, with the run settings that suit it.

    `settings` are Scenario fields; `sources` is a list of (x, y) cells and
    `wind` an (along x, along y) pair, both given to `reset`. `bbox` is
    (south, west, north, east, cell) for a map made from a box.
    """

    name: str
    path: Path
    description: str
    command: str
    settings: dict[str, Any]
    sources: Optional[list[tuple[int, int]]]
    wind: Optional[tuple[float, float]]
    bbox: Optional[tuple[float, float, float, float, float]] = None
    georef_path: Optional[Path] = None

    def georef(self) -> Optional[geo.Georef]:
        """Where the sample lies, from its map file with georeference (None for a drawn map).

        Example:
            >>> samples()["naples"].georef().cell_m
            500.0
        """
        return None if self.georef_path is None else geo.read_map_file(self.georef_path)[1]

    def cell_centres(self) -> Optional[tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]]:
        """Latitudes of the rows and longitudes of the columns, for a map made from a box.

        Only for a sample in degree cells; a sample in a local projection has
        2-D latitudes and longitudes, see `georef`.

        Example:
            >>> samples()["naples"].cell_centres() is None
            True
        """
        if self.bbox is None or self.georef_path is not None:
            return None
        return bbox_cell_centres(*self.bbox)


def _box(values: list[float]) -> tuple[float, float, float, float, float]:
    south, west, north, east, cell = (float(v) for v in values)
    return south, west, north, east, cell


def samples() -> dict[str, Sample]:
    """The sample maps shipped in the package, by name.

    Example:
        >>> "bay" in samples()
        True
    """
    data = resources.files("marlume_tools") / "data"
    index = json.loads((data / "samples.json").read_text())
    found = {}
    for name, entry in index.items():
        found[name] = Sample(
            name=name, path=Path(str(data / entry["file"])), description=entry["description"],
            command=entry.get("command", ""), settings=dict(entry.get("settings", {})),
            sources=[(int(x), int(y)) for x, y in entry["sources"]] if entry.get("sources") else None,
            wind=(float(entry["wind"][0]), float(entry["wind"][1])) if entry.get("wind") else None,
            bbox=_box(entry["bbox"]) if entry.get("bbox") else None,
            georef_path=Path(str(data / entry["map_file"])) if entry.get("map_file") else None,
        )
    return found


def georef_of(source: Union[PathLike, npt.ArrayLike]) -> Optional[geo.Georef]:
    """The georeference of a map source: a map file with georeference (.nc) or a sample that has one.

    Example:
        >>> georef_of("bay") is None, georef_of("trieste").projected
        (True, True)
    """
    if isinstance(source, (str, os.PathLike)):
        name = os.fspath(source)
        if Path(name).suffix.lower() in geo.MAP_FILE_SUFFIXES and os.path.isfile(name):
            return geo.read_map_file(name)[1]
        known = samples()
        if name in known and not os.path.exists(name):
            return known[name].georef()
    return None


def load_map(source: Union[PathLike, npt.ArrayLike]) -> IntArray:
    """A map from a sample name, a file (map file, image, .npy) or an array.

    Example:
        >>> load_map("bay").shape == read_map(samples()["bay"].path).shape
        True
    """
    if isinstance(source, (str, os.PathLike)):
        return read_map(map_path(source))
    return from_array(source)


def map_path(source: PathLike) -> Path:
    """The file a map name stands for: a sample's file for a sample name that is
    no file here, else the name itself.

    Example:
        >>> map_path("bay") == samples()["bay"].path
        True
    """
    name = os.fspath(source)
    known = samples()
    if name in known and not os.path.lexists(name):
        return known[name].path
    return Path(name)
