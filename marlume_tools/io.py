"""Saved results: CF netCDF (through h5netcdf, read back with xarray) and npz.

Every writer goes through `staging.atomic_path` (one file) or `staging.staged_folder` (a set
of files): the output is written under temporary names beside the target and
moved into place at the end, so a failure or an interrupt never leaves a
half-written file under a real name.

Layout of a saved recording (``spill.nc``; the npz keys are the same names
for the gridded part):

- ``density(time, x, y)``: the normalised density readout of each kept frame;
- ``counts(time, x, y)``: particles per cell; ``particles(time)``;
- ``time(time)`` in ``seconds since START`` (the run's start time, or
  1970-01-01 00:00:00 UTC for a run that has none, whose model time unit is
  then taken as the second), ``step(time)``, cell indices ``x`` (down the
  map) and ``y`` (across);
- particle positions of every kept frame as a CF contiguous ragged array:
  ``particle_count(time)`` (its ``sample_dimension`` is ``obs``) and
  ``particle_x(obs)``, ``particle_y(obs)`` in cells (and ``particle_lat``,
  ``particle_lon`` for a map that knows where it is), stored as float32
  with their precision in metres stated (see `clouds`). The simulator keeps
  no particle identity: the positions of one frame are a cloud, not linked
  to those of the next;
- ``land(x, y)``: the sea mask (1 water, 0 land; CF ``sea_binary_mask``);
- for a map that knows where it lies (`geo.Georef`), ``lat`` and ``lon`` of
  the cell centres: 1-D ``lat(x)``, ``lon(y)`` for a map in degree cells,
  2-D ``lat(x, y)``, ``lon(x, y)`` with the projection as the grid mapping
  ``crs`` and the projected coordinates ``projection_y(x)``,
  ``projection_x(y)`` in metres for a map in a local projection (x runs
  north to south on such a map, so it is the projection's y);
- ``source_x(source)``, ``source_y(source)``; ``wind(component)``, component
  (along x, along y);
- ``current_x(x, y)``, ``current_y(x, y)``: the current along x and along y in
  map orientation (the simulator's `v` and `u`, transposed), as it was at
  the start of the run;
- attributes: every scenario setting (``dt``, ``kw``, ...), ``steps``,
  ``every``, ``seed``, ``marlume_version`` and the particle accounting.

The frames are written as they come (`SpillFile.add`, in blocks of at most
64 frames or 4 MB, on a writer thread while the run steps, with at most 8 MB
of frames waiting for it), so a long run's file grows on disk while memory
holds a bounded number of frames, whatever the number of steps.

Example:
    >>> import numpy as np, tempfile, os
    >>> from marlume_tools.scenario import Scenario
    >>> from marlume_tools.record import record
    >>> from marlume_tools.io import write_netcdf, read_netcdf
    >>> scenario = Scenario(random_seed=1)
    >>> sim = scenario.build(np.ones((20, 30), np.int32)); sim.reset()
    >>> path = write_netcdf(record(sim, 4, every=2, scenario=scenario), os.path.join(tempfile.mkdtemp(), "s.nc"))
    >>> read_netcdf(path)["density"].shape
    (3, 20, 30)
"""

from __future__ import annotations

import dataclasses
import functools
import io as _bytes_io
import os
import shutil
import tempfile
import threading
from datetime import datetime, timezone
from pathlib import Path
from typing import TYPE_CHECKING, Any, Callable, Optional, Union

import numpy as np
import numpy.typing as npt

from marlume_tools.aliases import FloatArray, PathLike
from marlume_tools.clouds import CloudChoice, CloudPlace, storage_error_cells
from marlume_tools.staging import atomic_path
from marlume_tools.writer import BlockWriter

if TYPE_CHECKING:
    import xarray

    from marlume_tools.geo import Georef
    from marlume_tools.record import Frame, Recording


DEFAULT_START = datetime(1970, 1, 1, tzinfo=timezone.utc)
"""The start time written for a run that has none (its time axis then counts model time from it)."""

CONVENTIONS = "CF-1.8"
NO_IDENTITY = ("the simulator keeps no particle identity: the positions of a frame are a cloud, "
               "the k-th position of one frame is not the k-th of the next")
_CHUNK_CELLS = 1 << 22   # at most 4 M values per chunk of a gridded frame
# Frames are held back and written in blocks of at most this many frames or
# bytes (a single frame larger than that is written alone): each write through
# h5netcdf costs milliseconds, so a few large writes beat many small ones.
_FLUSH_FRAMES = 64
_FLUSH_BYTES = 4 << 20
_QUEUE_BLOCKS = 2        # blocks waiting for the writer thread, beside the one it is on
# Blocks handed to the writer threads and not yet written hold at most this many bytes of frames
# (or one block, if larger): the run waits for the writer rather than pile frames up.
_IN_FLIGHT_BYTES = 8 << 20
_SLICE_S = 0.05
_CLOUD_CHUNK = 1 << 18   # positions per chunk of a cloud variable (1 MB of float32)
_GRID_GZIP = 1           # level 1 writes the frames in 0.7 of level 4's time, 10 % larger


# ----------------------------------------------------------------------------
# Time and place


def time_units(start: Optional[datetime]) -> str:
    """The CF units of a time axis counted in seconds from `start` (UTC; a naive time is taken as UTC).

    Example:
        >>> time_units(datetime(2026, 1, 5, 6, 30))
        'seconds since 2026-01-05 06:30:00'
        >>> time_units(None)
        'seconds since 1970-01-01 00:00:00'
    """
    moment = start if start is not None else DEFAULT_START
    if moment.tzinfo is not None:
        moment = moment.astimezone(timezone.utc).replace(tzinfo=None)
    return f"seconds since {moment.isoformat(sep=' ', timespec='seconds')}"


def georef_of_axes(lat: npt.ArrayLike, lon: npt.ArrayLike, width: int, height: int) -> Georef:
    """A degree-cell `Georef` from the latitudes of the rows (one per x) and longitudes of the columns (one per y).

    Example:
        >>> georef_of_axes([40.1, 40.0], [14.0, 14.1, 14.2], 2, 3).lon[1].tolist()
        [14.0, 14.1, 14.2]
    """
    from marlume_tools.geo import Georef

    rows = _axis(lat, width, "lat")
    cols = _axis(lon, height, "lon")
    return Georef(lat=np.repeat(rows[:, None], height, axis=1), lon=np.repeat(cols[None, :], width, axis=0))


def _axis(values: npt.ArrayLike, length: int, name: str) -> FloatArray:
    axis = np.asarray(values, dtype=np.float64)
    if axis.shape != (length,):
        raise ValueError(f"{name} must hold one value per cell along its axis ({length}), got shape {axis.shape}")
    return axis


def _degree_axes(georef: Georef) -> Optional[tuple[FloatArray, FloatArray]]:
    """Latitude per row and longitude per column, when the map is in plain degree cells."""
    if georef.projected:
        return None
    lat, lon = np.asarray(georef.lat), np.asarray(georef.lon)
    if np.array_equal(lat, np.repeat(lat[:, :1], lat.shape[1], axis=1)) and \
            np.array_equal(lon, np.repeat(lon[:1, :], lon.shape[0], axis=0)):
        return lat[:, 0].copy(), lon[0, :].copy()
    return None


def cells_to_lonlat(georef: Georef, positions: npt.ArrayLike) -> tuple[FloatArray, FloatArray]:
    """Longitudes and latitudes of positions in cells (2 x n, row 0 x, row 1 y).

    Cell k's centre is at position k + 0.5; between centres the georeference
    is interpolated bilinearly (and extended linearly past the outer centres).

    Example:
        >>> g = georef_of_axes([40.1, 40.0], [14.0, 14.1], 2, 2)
        >>> lon, lat = cells_to_lonlat(g, [[1.0], [0.5]])
        >>> round(float(lat[0]), 6), round(float(lon[0]), 6)
        (40.05, 14.0)
    """
    points = np.asarray(positions, dtype=np.float64).reshape(2, -1)
    return (_bilinear(np.asarray(georef.lon, np.float64), points),
            _bilinear(np.asarray(georef.lat, np.float64), points))


def _bilinear(grid: FloatArray, points: FloatArray) -> FloatArray:
    along = []
    for axis in (0, 1):
        where = points[axis] - 0.5
        n = grid.shape[axis]
        low = np.clip(np.floor(where), 0, max(n - 2, 0)).astype(np.intp)
        high = np.minimum(low + 1, n - 1)
        share = np.where(high > low, where - low, 0.0)
        along.append((low, high, share))
    (x0, x1, sx), (y0, y1, sy) = along
    top = grid[x0, y0] * (1 - sy) + grid[x0, y1] * sy
    bottom = grid[x1, y0] * (1 - sy) + grid[x1, y1] * sy
    return np.asarray(top * (1 - sx) + bottom * sx, dtype=np.float64)


# ----------------------------------------------------------------------------
# The netCDF layout, written with h5netcdf


def _h5netcdf() -> Any:
    import h5netcdf

    return h5netcdf


def _variable(nc: Any, name: str, dims: tuple[str, ...], data: Any, attrs: dict[str, Any],
              dtype: Any = None, **options: Any) -> Any:
    array = np.asarray(data) if data is not None else None
    kind = np.dtype(dtype) if dtype is not None else array.dtype  # type: ignore[union-attr]
    variable = nc.create_variable(name, dims, kind, **options)
    if array is not None:
        variable[...] = array.astype(kind, copy=False)
    variable.attrs.update(attrs)
    return variable


def _cell_coordinates(nc: Any, width: int, height: int) -> None:
    _variable(nc, "x", ("x",), np.arange(width, dtype=np.int32), {
        "long_name": "cell index down the map (matrix rows)", "units": "1"})
    _variable(nc, "y", ("y",), np.arange(height, dtype=np.int32), {
        "long_name": "cell index across the map (matrix columns)", "units": "1"})


def _place(nc: Any, georef: Optional[Georef]) -> dict[str, str]:
    """Write the georeference; returns the attributes every gridded variable then carries."""
    if georef is None:
        return {}
    lat_attrs = {"standard_name": "latitude", "units": "degrees_north", "long_name": "latitude of the cell centres"}
    lon_attrs = {"standard_name": "longitude", "units": "degrees_east", "long_name": "longitude of the cell centres"}
    axes = _degree_axes(georef)
    if axes is not None:
        _variable(nc, "lat", ("x",), axes[0], lat_attrs)
        _variable(nc, "lon", ("y",), axes[1], lon_attrs)
        return {"coordinates": "lat lon"}
    _variable(nc, "lat", ("x", "y"), georef.lat, lat_attrs, dtype=np.float64)
    _variable(nc, "lon", ("x", "y"), georef.lon, lon_attrs, dtype=np.float64)
    cell: dict[str, str] = {"coordinates": "lat lon"}
    if georef.projected:
        mapping = _grid_mapping(georef)
        crs = nc.create_variable("crs", (), np.int32)
        crs.attrs.update({**mapping, "long_name": "the map's local projection"})
        cell["grid_mapping"] = "crs"
        if georef.x_m is not None and georef.y_m is not None:
            _variable(nc, "projection_y", ("x",), georef.x_m, {
                "standard_name": "projection_y_coordinate", "units": "m",
                "long_name": "projected coordinate of the cell centres along the map's x (north to south)"},
                dtype=np.float64)
            _variable(nc, "projection_x", ("y",), georef.y_m, {
                "standard_name": "projection_x_coordinate", "units": "m",
                "long_name": "projected coordinate of the cell centres along the map's y (west to east)"},
                dtype=np.float64)
            cell["coordinates"] = "lat lon projection_y projection_x"
    return cell


def _grid_mapping(georef: Georef) -> dict[str, Any]:
    """The CF grid-mapping attributes of a projected map: its own, else worked out from its WKT by pyproj."""
    mapping = {key: value for key, value in georef.grid_mapping.items() if value is not None}
    if "grid_mapping_name" not in mapping and georef.crs_wkt:
        import pyproj

        mapping = {**pyproj.CRS.from_wkt(georef.crs_wkt).to_cf(), **mapping}
    if "grid_mapping_name" not in mapping:
        raise ValueError("the map's projection has no CF grid mapping name")
    if georef.crs_wkt:
        mapping["crs_wkt"] = georef.crs_wkt
    return mapping


def _global_attributes(extra: dict[str, Any], title: str) -> dict[str, Any]:
    import marlume

    made = datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    attributes: dict[str, Any] = {
        "Conventions": CONVENTIONS, "title": title,
        "source": f"marlume simulator {marlume.__version__}", "history": f"{made} written by marlume_tools",
    }
    for key, value in extra.items():
        if value is None:
            continue
        attributes[key] = int(value) if isinstance(value, bool) else value
    return attributes


@dataclasses.dataclass
class _Block:
    """Frames made ready for the file: stacked, and their clouds in float32 with lon/lat where known."""

    steps: npt.NDArray[np.int64]
    particles: npt.NDArray[np.int32]
    density: FloatArray
    counts: npt.NDArray[np.int32]
    cloud_sizes: Optional[npt.NDArray[np.int32]] = None
    x: npt.NDArray[np.float32] = dataclasses.field(default_factory=lambda: np.zeros(0, np.float32))
    y: npt.NDArray[np.float32] = dataclasses.field(default_factory=lambda: np.zeros(0, np.float32))
    lon: Optional[npt.NDArray[np.float32]] = None
    lat: Optional[npt.NDArray[np.float32]] = None


class SpillFile:
    """A ``spill.nc`` being written: frames appended as they are made, the rest at `finish`.

    Give it to `record.record` as its `sink`; after the run call `finish`
    with the recording (sources, wind, currents, settings, accounting), then
    `close`; as a context manager it closes itself (and, leaving on an error
    or an interrupt, stops its writer at once). `dt` is the step in seconds,
    `start` the run's start time (see `time_units`), `georef` the map's place
    on the Earth, `base_map` the map (for the sea mask). `clouds` says which
    frames keep their particle cloud (a `clouds.CloudChoice`, or "every",
    "none"). With `threaded` (the default) the frames go to the file in
    blocks on a writer thread while the run steps; the file is the same.

    Particle positions are kept as float32, and for a georeferenced map
    their longitude and latitude come from the cell centres' own by
    bilinear interpolation (`clouds.CloudPlace`); each of those variables
    says in its ``precision_m`` attribute how far it may be from the exact
    value of the simulator's float64 position.

    Example:
        >>> import numpy as np, tempfile, os, marlume
        >>> from marlume_tools.record import record
        >>> sim = marlume.marlume(np.ones((6, 7), np.int32), _random_seed=1); sim.reset()
        >>> path = os.path.join(tempfile.mkdtemp(), "s.nc")
        >>> with SpillFile(path, (6, 7), dt=2.0) as out:
        ...     out.finish(record(sim, 4, every=2, sink=out))
        >>> str(read_netcdf(path)["time"].values[-1])
        '1970-01-01T00:00:08.000000000'
    """

    def __init__(self, path: Union[PathLike, _bytes_io.BytesIO], shape: tuple[int, int], *, dt: float = 1.0,
                 start: Optional[datetime] = None, georef: Optional[Georef] = None,
                 base_map: Optional[npt.ArrayLike] = None, title: str = "marlume spill",
                 clouds: Union[CloudChoice, str, int] = "every", threaded: bool = True) -> None:
        width, height = int(shape[0]), int(shape[1])
        if georef is not None and georef.shape != (width, height):
            raise ValueError(f"the georeference is {georef.shape[0]} x {georef.shape[1]} cells, "
                             f"the map {width} x {height}")
        self.dt = float(dt)
        self.start = start
        self.georef = georef
        self.clouds = clouds if isinstance(clouds, CloudChoice) else CloudChoice.parse(clouds)
        self.frames = 0
        self.positions = 0
        self._closed = False
        self._pending: list[Frame] = []
        self._pending_bytes = 0
        self._place: Optional[CloudPlace] = None
        self._cell: dict[str, str] = {}
        self._writer: Optional[BlockWriter] = None
        self._room = threading.Condition()
        self._frame_variables: list[str] = []
        self._datasets: dict[str, Any] = {}
        self._buffers: dict[str, Any] = {}
        self._in_flight = 0
        self._nc = _h5netcdf().File(path if isinstance(path, _bytes_io.BytesIO) else os.fspath(path), "w")
        define = functools.partial(self._define, width, height, title, base_map)
        if not threaded:
            self._place_clouds()
            try:
                define()
            except BaseException:
                self._nc.close()
                raise
            return
        # The file's layout, then each block, are written on a thread of their own while the
        # simulator is built and steps.
        self._writer = BlockWriter(_run, blocks=_QUEUE_BLOCKS, name="marlume-spill-writer")

        def set_up() -> None:
            self._place_clouds()
            define()

        self._writer.put(set_up)

    def _place_clouds(self) -> None:
        if self.georef is not None and not self.clouds.none:
            self._place = CloudPlace(self.georef, self.georef.cell_m)

    def _define(self, width: int, height: int, title: str, base_map: Optional[npt.ArrayLike]) -> None:
        nc = self._nc
        nc.dimensions.update({"time": None, "x": width, "y": height})
        nc.attrs.update(_global_attributes({}, title))
        nc.attrs["comment"] = self._comment()
        _cell_coordinates(nc, width, height)
        self._cell = _place(nc, self.georef)
        self._define_frames(width, height)
        if base_map is not None:
            self._sea_mask(base_map)
        self._frame_variables = [name for name, variable in nc.variables.items()
                                 if {"time", "obs"} & set(variable.dimensions)]

    def _wait_for_room(self, size: int) -> None:
        """Wait until the blocks on their way to the file leave room for `size` more bytes (or there are none)."""
        with self._room:
            while self._in_flight and self._in_flight + size > _IN_FLIGHT_BYTES:
                if self._writer is not None:
                    self._writer.check()
                self._room.wait(_SLICE_S)
            self._in_flight += size

    def _write_and_free(self, frames: list[Frame], size: int) -> None:
        try:
            self._write_block(self._prepare(frames))
        finally:
            with self._room:
                self._in_flight -= size
                self._room.notify_all()

    def _comment(self) -> str:
        return "particle_x, particle_y: " + NO_IDENTITY if not self.clouds.none else "no particle clouds kept"

    def add_attributes(self, attributes: dict[str, Any]) -> None:
        """Global attributes of the file beside the recording's own (e.g. the study's record, `provenance`)."""
        chosen = dict(attributes)
        self._in_turn(lambda: self._nc.attrs.update(_global_attributes(chosen, str(self._nc.attrs["title"]))))

    def add_field(self, name: str, values: npt.ArrayLike, attributes: dict[str, Any]) -> None:
        """One more field on the map (x, y), with the file's coordinates (e.g. the final surface concentration)."""
        grid, chosen = np.array(values, np.float64), dict(attributes)
        self._in_turn(lambda: _variable(self._nc, name, ("x", "y"), grid, {**chosen, **self._cell}))

    def _in_turn(self, job: Callable[[], None]) -> None:
        """Do `job` on the file after what was handed to the writer before it (the file is the writer's)."""
        self.flush()
        if self._writer is not None:
            self._writer.put(job)
        else:
            job()

    def _define_frames(self, width: int, height: int) -> None:
        nc = self._nc
        _variable(nc, "time", ("time",), None, {
            "standard_name": "time", "long_name": "time of the frame (step x dt)", "axis": "T",
            "units": time_units(self.start), "calendar": "standard"}, dtype=np.float64, chunks=(1024,))
        _variable(nc, "step", ("time",), None, {"long_name": "step number since reset", "units": "1"},
                  dtype=np.int32, chunks=(1024,))
        _variable(nc, "particles", ("time",), None, {"long_name": "particles alive", "units": "1"},
                  dtype=np.int32, chunks=(1024,))
        rows = max(1, min(width, _CHUNK_CELLS // max(height, 1)))
        packed = {"chunks": (1, rows, height), "compression": "gzip", "compression_opts": _GRID_GZIP}
        _variable(nc, "density", ("time", "x", "y"), None, {
            "long_name": "normalised particle density (particles per cell / cell cap)", "units": "1",
            **self._cell}, dtype=np.float64, **packed)
        _variable(nc, "counts", ("time", "x", "y"), None, {
            "long_name": "particles per cell", "units": "1", **self._cell}, dtype=np.int32, **packed)
        nc.attrs["clouds"] = self.clouds.describe()
        if self.clouds.none:
            return
        nc.dimensions["obs"] = None
        _variable(nc, "particle_count", ("time",), None, {
            "long_name": "number of particle positions of the frame in the ragged array", "units": "1",
            "sample_dimension": "obs", "comment": "0 for a frame whose cloud is not kept (see the clouds "
            "attribute) or that has no particle"}, dtype=np.int32, chunks=(1024,))
        # Positions do not shrink under gzip (about 0.8 of their size for five times the write
        # time), so the clouds are stored plain, in chunks of 1 MB.
        cloud = {"chunks": (_CLOUD_CHUNK,)}
        cells = storage_error_cells(width, height)
        cell_m = self.georef.cell_m if self.georef is not None else None
        stored = (f"stored as float32: within {cells:.2g} cells" + (f" ({cells * cell_m:.2g} m)" if cell_m else "")
                  + " of the simulator's float64 position; " + NO_IDENTITY)
        precision = {"precision_cells": cells, **({"precision_m": cells * cell_m} if cell_m else {})}
        for name, along in (("particle_x", "x"), ("particle_y", "y")):
            _variable(nc, name, ("obs",), None, {
                "long_name": f"particle position along {along} in cells (cell k spans k to k + 1)", "units": "1",
                "comment": stored, **precision}, dtype=np.float32, **cloud)
        storage = "particle_x, particle_y: float32 positions in cells"
        if self._place is not None:
            error = self._place.error_m
            derived = (f"float32, interpolated bilinearly between the cell centres' coordinates (no projection "
                       f"call per particle): within {error:.2g} m of the exact place of the simulator's "
                       f"float64 position (interpolation at most {self._place.interpolation_m:.2g} m, the rest "
                       f"float32 rounding); " + NO_IDENTITY)
            for name, standard, units in (("particle_lat", "latitude", "degrees_north"),
                                          ("particle_lon", "longitude", "degrees_east")):
                _variable(nc, name, ("obs",), None, {
                    "standard_name": standard, "units": units, "long_name": f"particle {standard}",
                    "comment": derived, "precision_m": error}, dtype=np.float32, **cloud)
            storage += f"; particle_lat, particle_lon: float32, within {error:.2g} m (see their comment)"
        nc.attrs["particle_storage"] = storage + "; the simulation itself is the same, only the storage is float32"

    def _sea_mask(self, base_map: npt.ArrayLike) -> None:
        water = (np.asarray(base_map) == 1).astype(np.int8)
        _variable(self._nc, "land", ("x", "y"), water, {
            "standard_name": "sea_binary_mask", "long_name": "sea mask of the map (1 water, 0 land)", "units": "1",
            "flag_values": np.array([0, 1], dtype=np.int8), "flag_meanings": "land water", **self._cell})

    def add(self, frame: Frame) -> None:
        """Append one frame; frames are written in blocks (see `flush`), the file growing block by block.

        The frame's arrays are kept as they are until written (`record` hands over copies of its own)."""
        self._pending.append(frame)
        kept = frame.positions is not None and self.clouds.keeps(frame.step)
        self._pending_bytes += (np.asarray(frame.positions).size * 8 if kept else 0) + frame.density.size * 12
        if len(self._pending) >= _FLUSH_FRAMES or self._pending_bytes >= _FLUSH_BYTES:
            self.flush()

    def flush(self) -> None:
        """Hand the frames held back so far to the writer (or write them now, unthreaded): one large write
        per variable is far quicker than one per frame."""
        if not self._pending:
            return
        frames, size, self._pending, self._pending_bytes = self._pending, self._pending_bytes, [], 0
        if self._writer is not None:
            self._wait_for_room(size)
            self._writer.put(functools.partial(self._write_and_free, frames, size))
        else:
            self._write_block(self._prepare(frames))

    def _prepare(self, pending: list[Frame]) -> _Block:
        """A block's arrays as they are stored: the frames stacked, the clouds in float32 with their lon/lat."""
        steps = np.array([p.step for p in pending], dtype=np.int64)
        block = _Block(steps=steps, particles=np.array([p.particles for p in pending], dtype=np.int32),
                       density=self._stacked("density", [p.density for p in pending], np.float64),
                       counts=self._stacked("counts", [p.counts for p in pending], np.int32))
        if self.clouds.none:
            return block
        clouds = [np.asarray(p.positions, np.float64).reshape(2, -1)
                  if p.positions is not None and self.clouds.keeps(p.step) else np.zeros((2, 0)) for p in pending]
        block.cloud_sizes = np.array([c.shape[1] for c in clouds], dtype=np.int32)
        n = int(block.cloud_sizes.sum())
        block.x, block.y = self._scratch("x", (n,), np.float32), self._scratch("y", (n,), np.float32)
        at = 0
        for cloud in clouds:
            block.x[at:at + cloud.shape[1]] = cloud[0]
            block.y[at:at + cloud.shape[1]] = cloud[1]
            at += cloud.shape[1]
        if self._place is not None and n:
            block.lon, block.lat = self._place.lonlat(block.x, block.y, out=(
                self._scratch("lon", (n,), np.float32), self._scratch("lat", (n,), np.float32)))
        return block

    def _scratch(self, name: str, shape: tuple[int, ...], kind: Any) -> Any:
        """An array of `shape` in a buffer kept from block to block: fresh memory for every block would
        cost a page fault per 4 kB, and the kernel's page-table lock stalls the stepping thread meanwhile."""
        size = int(np.prod(shape))
        buffer = self._buffers.get(name)
        if buffer is None or buffer.size < size or buffer.dtype != np.dtype(kind):
            buffer = self._buffers[name] = np.empty(max(size, 1), kind)
        return buffer[:size].reshape(shape)

    def _stacked(self, name: str, grids: list[Any], kind: Any) -> Any:
        first = np.asarray(grids[0])
        stacked = self._scratch(name, (len(grids), *first.shape), kind)
        for k, grid in enumerate(grids):
            stacked[k] = grid
        return stacked

    def _write_block(self, block: _Block) -> None:
        # Written through HDF5 itself: the netCDF layer's lookups and resizes (it reads every dimension's
        # reference list each time) cost more than the writes of a small block. Its dimensions are set
        # once at the end (`_written`).
        data = self._datasets
        if not data:
            nc = self._nc
            data.update({name: getattr(nc.variables[name], "_h5ds", nc.variables[name])
                         for name in self._frame_variables})
        first_frame, self.frames = self.frames, self.frames + len(block.steps)
        frames = slice(first_frame, self.frames)
        for name in ("time", "step", "particles", "density", "counts", "particle_count"):
            if name in data:
                data[name].resize(self.frames, axis=0)
        data["time"][frames] = block.steps * self.dt
        data["step"][frames] = block.steps.astype(np.int32)
        data["particles"][frames] = block.particles
        data["density"][frames] = block.density
        data["counts"][frames] = block.counts
        # The frames' chunks are compressed and written now, on this thread, not at the file's close.
        for name in ("density", "counts"):
            _flushed(data[name])
        if block.cloud_sizes is None:
            return
        data["particle_count"][frames] = block.cloud_sizes
        n = block.x.size
        if not n or (self._writer is not None and self._writer.stopping):
            return
        first = self.positions
        clouds = [name for name in ("particle_x", "particle_y", "particle_lat", "particle_lon") if name in data]
        for name in clouds:
            data[name].resize(first + n, axis=0)
        data["particle_x"][first:first + n] = block.x
        data["particle_y"][first:first + n] = block.y
        if block.lon is not None and block.lat is not None:
            data["particle_lat"][first:first + n] = block.lat
            data["particle_lon"][first:first + n] = block.lon
        self.positions = first + n

    def _written(self) -> None:
        """Flush and wait for the writer: every frame added so far is in the file."""
        self.flush()
        if self._writer is not None:
            self._writer.finish()
            self._writer = None
        if self._datasets:
            self._datasets.clear()
            self._nc.resize_dimension("time", self.frames)
            if "obs" in self._nc.dimensions:
                self._nc.resize_dimension("obs", self.positions)

    def finish(self, recording: Recording) -> None:
        """Write what is known at the end of the run: sources, wind, currents, settings, accounting."""
        self._written()
        nc = self._nc
        if recording.base_map is not None and "land" not in nc.variables:
            self._sea_mask(recording.base_map)
        nc.dimensions.update({"source": int(recording.source_points.shape[1]) if recording.source_points.ndim == 2
                              else 0, "component": 2})
        sources = np.asarray(recording.source_points, dtype=np.int32).reshape(2, -1)
        _variable(nc, "source_x", ("source",), sources[0], {"long_name": "source cell along x", "units": "1"})
        _variable(nc, "source_y", ("source",), sources[1], {"long_name": "source cell along y", "units": "1"})
        speed = "cells per second (cells per model time unit of dt)"
        _variable(nc, "wind", ("component",), np.asarray(recording.wind_speed, np.float64).reshape(-1)[:2], {
            "long_name": f"wind (along x, along y) in {speed}, as given to the simulator", "units": "s-1"})
        for name, grid, along in (("current_x", recording.v, "x (the simulator's v)"),
                                  ("current_y", recording.u, "y (the simulator's u)")):
            _variable(nc, name, ("x", "y"), np.asarray(grid, np.float64).T, {
                "long_name": f"current along {along} at the start of the run, in {speed}", "units": "s-1",
                **self._cell})
        nc.attrs.update(_global_attributes(recording_attributes(recording), str(nc.attrs["title"])))
        nc.attrs["comment"] = self._comment()

    def close(self) -> None:
        """Close the file (what was written stays readable); closing twice is harmless."""
        if not self._closed:
            try:
                self._written()
            finally:
                self.abandon()

    def abandon(self) -> None:
        """Close at once after an error or an interrupt: the writer stops after the block it is on (the
        file is left partial; the staging folder it is in is thrown away)."""
        if self._writer is not None:
            self._writer.abandon()
            self._writer = None
        if not self._closed:
            self._closed = True
            self._nc.close()

    def __enter__(self) -> SpillFile:
        return self

    def __exit__(self, kind: Any, *exc: Any) -> None:
        if kind is None:
            self.close()
        else:
            self.abandon()


def _run(job: Callable[[], None]) -> None:
    job()


def _flushed(dataset: Any) -> None:
    flush = getattr(dataset, "flush", None)
    if flush is not None:
        flush()


def recording_arrays(recording: Recording) -> dict[str, npt.NDArray[Any]]:
    """The recording's gridded arrays under their saved names (see the module docstring).

    Example:
        >>> import numpy as np
        >>> from marlume_tools.record import record
        >>> import marlume
        >>> sim = marlume.marlume(np.ones((6, 7), np.int32), _random_seed=1); sim.reset()
        >>> recording_arrays(record(sim, 1))["current_x"].shape
        (6, 7)
    """
    frames = recording.frames
    dt = recording.scenario.dt if recording.scenario is not None else 1.0
    steps = np.array([f.step for f in frames], dtype=np.int64)
    arrays: dict[str, npt.NDArray[Any]] = {
        "density": np.stack([f.density for f in frames]),
        "counts": np.stack([f.counts for f in frames]).astype(np.int32),
        "particles": np.array([f.particles for f in frames], dtype=np.int64),
        "step": steps,
        "time": steps * float(dt),
        **_fixed_arrays(recording),
    }
    return arrays


def _fixed_arrays(recording: Recording) -> dict[str, npt.NDArray[Any]]:
    """What holds for the whole recording: sources, wind, currents (map orientation) and the land."""
    arrays: dict[str, npt.NDArray[Any]] = {
        "source_x": np.asarray(recording.source_points[0], dtype=np.int32),
        "source_y": np.asarray(recording.source_points[1], dtype=np.int32),
        "wind": np.asarray(recording.wind_speed, dtype=np.float64),
        "current_x": np.ascontiguousarray(np.asarray(recording.v, dtype=np.float64).T),
        "current_y": np.ascontiguousarray(np.asarray(recording.u, dtype=np.float64).T),
    }
    if recording.base_map is not None:
        arrays["land"] = np.asarray(recording.base_map, dtype=np.int32)
    return arrays


def recording_attributes(recording: Recording) -> dict[str, Any]:
    """Scalars saved with a recording: the settings, the run and its accounting.

    Example:
        >>> from marlume_tools.record import Recording
        >>> from marlume_tools.scenario import Scenario
        >>> import numpy as np
        >>> rec = Recording([], 0, 1, 0.0, 0, *(np.zeros((0, 0)),) * 4, scenario=Scenario())
        >>> recording_attributes(rec)["dt"]
        10.0
    """
    import marlume

    attributes: dict[str, Any] = {}
    if recording.scenario is not None:
        for setting in dataclasses.fields(recording.scenario):
            value = getattr(recording.scenario, setting.name)
            attributes[setting.name] = int(value) if isinstance(value, bool) else value
    attributes.update(steps=recording.steps, every=recording.every, seed=recording.seed,
                      marlume_version=marlume.__version__, wall_time_s=recording.wall_time)
    for name in ("emitted", "left_map", "fuel_left"):
        value = getattr(recording, name)
        if value is not None:
            attributes[name] = int(value)
    attributes["accounting_exact"] = int(recording.accounting_exact)
    for kind, count in recording.console.items():
        attributes["console_" + kind.replace(" ", "_").replace("-", "_")] = int(count)
    return attributes


def _recording_dt(recording: Recording, dt: Optional[float]) -> float:
    if dt is not None:
        return float(dt)
    return float(recording.scenario.dt) if recording.scenario is not None else 1.0


def _write_recording(recording: Recording, target: Any, *, georef: Optional[Georef], start: Optional[datetime],
                     dt: Optional[float]) -> None:
    shape = recording.frames[0].density.shape if recording.frames else np.asarray(recording.v).T.shape
    with SpillFile(target, (int(shape[0]), int(shape[1])), dt=_recording_dt(recording, dt), start=start,
                   georef=georef, base_map=recording.base_map) as out:
        for frame in recording.frames:
            out.add(frame)
        out.finish(recording)


def _georef(georef: Optional[Georef], lat: Optional[npt.ArrayLike], lon: Optional[npt.ArrayLike],
            recording: Recording) -> Optional[Georef]:
    if georef is not None or lat is None or lon is None:
        return georef
    width, height = recording.frames[0].density.shape if recording.frames else np.asarray(recording.v).T.shape
    return georef_of_axes(lat, lon, int(width), int(height))


def to_dataset(recording: Recording, *, lat: Optional[npt.ArrayLike] = None, lon: Optional[npt.ArrayLike] = None,
               georef: Optional[Georef] = None, start: Optional[datetime] = None,
               dt: Optional[float] = None) -> xarray.Dataset:
    """The recording as the CF xarray Dataset that `write_netcdf` writes (time decoded).

    Give the map's `georef`, or for a map made from a latitude/longitude box
    the latitudes of its rows (`lat`, one per x) and the longitudes of its
    columns (`lon`, one per y), as `maps.bbox_cell_centres` gives them.
    `dt` is the step in seconds (default the scenario's), `start` the run's
    start time.

    Example:
        >>> import numpy as np, marlume
        >>> from marlume_tools.record import record
        >>> sim = marlume.marlume(np.ones((6, 7), np.int32), _random_seed=1); sim.reset()
        >>> sorted(to_dataset(record(sim, 2)).dims)
        ['component', 'obs', 'source', 'time', 'x', 'y']
    """
    import xarray as xr

    memory = _bytes_io.BytesIO()
    _write_recording(recording, memory, georef=_georef(georef, lat, lon, recording), start=start, dt=dt)
    with xr.open_dataset(_bytes_io.BytesIO(memory.getvalue()), engine="h5netcdf") as dataset:
        return dataset.load()


def write_netcdf(recording: Recording, path: PathLike, *, lat: Optional[npt.ArrayLike] = None,
                 lon: Optional[npt.ArrayLike] = None, georef: Optional[Georef] = None,
                 start: Optional[datetime] = None, dt: Optional[float] = None) -> Path:
    """Write a recording as CF netCDF-4 (h5netcdf) through a temporary file.

    `georef` (or `lat` and `lon`), `start` and `dt`: see `to_dataset`.

    Example: see the module docstring.
    """
    target = Path(path)
    place = _georef(georef, lat, lon, recording)
    with atomic_path(target) as temporary:
        _write_recording(recording, temporary, georef=place, start=start, dt=dt)
    return target


def read_netcdf(path: PathLike) -> xarray.Dataset:
    """Read a saved recording into memory as an xarray Dataset.

    Example: see the module docstring.
    """
    import xarray as xr

    with xr.open_dataset(path, engine="h5netcdf") as dataset:
        return dataset.load()


class NpzFile:
    """A ``spill.npz`` being written: frames streamed to disk as they come, zipped at `finish`.

    The number of frames must be known ahead (`record.frame_count`): each
    per-frame array goes into its own ``.npy`` part beside the target, its
    header written first and its frames appended, and `finish` packs the
    parts and the run's other arrays into one compressed npz, copying from
    disk, so memory holds one frame whatever the run's length. Names are
    those of `recording_arrays`; scalars are saved under ``attr_<name>``.

    Example:
        >>> import numpy as np, tempfile, os, marlume
        >>> from marlume_tools.record import record, frame_count
        >>> sim = marlume.marlume(np.ones((6, 7), np.int32), _random_seed=1); sim.reset()
        >>> path = os.path.join(tempfile.mkdtemp(), "s.npz")
        >>> with NpzFile(path, (6, 7), frame_count(4, 2)) as out:
        ...     out.finish(record(sim, 4, every=2, sink=out))
        >>> read_npz(path)["density"].shape
        (3, 6, 7)
    """

    _PARTS = (("density", np.float64, True), ("counts", np.int32, True), ("particles", np.int64, False),
              ("step", np.int64, False), ("time", np.float64, False))

    def __init__(self, path: PathLike, shape: tuple[int, int], frames: int, *, dt: float = 1.0) -> None:
        target = Path(path)
        self.path = target
        self.frames = int(frames)
        self.dt = float(dt)
        self.added = 0
        self.attributes: dict[str, Any] = {}
        self.fields: dict[str, npt.NDArray[np.float64]] = {}
        self._folder = Path(tempfile.mkdtemp(prefix=f".{target.name}.parts-", dir=target.parent or "."))
        self._streams: dict[str, Any] = {}
        try:
            for name, kind, gridded in self._PARTS:
                stream = open(self._folder / f"{name}.npy", "wb")
                self._streams[name] = stream
                full = (self.frames, int(shape[0]), int(shape[1])) if gridded else (self.frames,)
                np.lib.format.write_array_header_1_0(
                    stream, {"descr": np.lib.format.dtype_to_descr(np.dtype(kind)), "fortran_order": False,
                             "shape": full})
        except BaseException:
            self.close()
            raise

    def add_attributes(self, attributes: dict[str, Any]) -> None:
        """Scalars saved beside the recording's own as ``attr_<name>`` (e.g. the study's record)."""
        self.attributes.update(attributes)

    def add_field(self, name: str, values: npt.ArrayLike, attributes: dict[str, Any]) -> None:
        """One more array saved under `name` (its attributes are the netCDF file's concern)."""
        self.fields[name] = np.asarray(values, np.float64)

    def add(self, frame: Frame) -> None:
        """Append one frame to the parts on disk."""
        if self.added >= self.frames:
            raise ValueError(f"the npz file was made for {self.frames} frames; a frame more came")
        values = {"density": frame.density, "counts": frame.counts, "particles": frame.particles,
                  "step": frame.step, "time": frame.step * self.dt}
        for name, kind, _ in self._PARTS:
            self._streams[name].write(np.ascontiguousarray(values[name], dtype=kind).tobytes())
        self.added += 1

    def finish(self, recording: Recording) -> None:
        """Pack the parts and the run's sources, wind, currents, map and attributes into the npz."""
        import zipfile

        if self.added != self.frames:
            raise ValueError(f"the npz file was made for {self.frames} frames, {self.added} came")
        for stream in self._streams.values():
            stream.close()
        statics: dict[str, Any] = {**_fixed_arrays(recording), **self.fields}
        statics.update({"attr_" + k: np.asarray(v) for k, v in {**self.attributes,
                                                                 **recording_attributes(recording)}.items()})
        with zipfile.ZipFile(self.path, "w", compression=zipfile.ZIP_DEFLATED, allowZip64=True) as packed:
            for name, _, _ in self._PARTS:
                packed.write(self._folder / f"{name}.npy", arcname=f"{name}.npy")
            for name, array in statics.items():
                with packed.open(f"{name}.npy", "w", force_zip64=True) as member:
                    np.lib.format.write_array(member, array, allow_pickle=False)

    def close(self) -> None:
        """Close and remove the parts; closing twice is harmless."""
        for stream in self._streams.values():
            stream.close()
        shutil.rmtree(self._folder, ignore_errors=True)

    def __enter__(self) -> NpzFile:
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()


def write_npz(recording: Recording, path: PathLike) -> Path:
    """Write a recording as a compressed npz with the same names as the netCDF (through `NpzFile`).

    The scalar attributes are saved as 0-d arrays under ``attr_<name>``.

    Example:
        >>> import numpy as np, marlume, tempfile, os
        >>> from marlume_tools.record import record
        >>> sim = marlume.marlume(np.ones((6, 7), np.int32), _random_seed=1); sim.reset()
        >>> out = write_npz(record(sim, 2), os.path.join(tempfile.mkdtemp(), "s.npz"))
        >>> read_npz(out)["density"].shape
        (2, 6, 7)
    """
    target = Path(path)
    shape = recording.frames[0].density.shape if recording.frames else np.asarray(recording.v).T.shape
    dt = float(recording.scenario.dt) if recording.scenario is not None else 1.0
    with atomic_path(target) as temporary:
        with NpzFile(temporary, (int(shape[0]), int(shape[1])), len(recording.frames), dt=dt) as out:
            for frame in recording.frames:
                out.add(frame)
            out.finish(recording)
    return target


def read_npz(path: PathLike) -> dict[str, npt.NDArray[Any]]:
    """Read a saved npz recording into a dict of arrays.

    Example: see `write_npz`.
    """
    with np.load(path, allow_pickle=False) as data:
        return {name: data[name] for name in data.files}
