"""Saved results: netCDF (CF-style, through xarray and h5netcdf) and npz.

Every writer goes through `atomic_path`: the file is written under a
temporary name in the target folder and renamed into place, so a failure
never leaves a half-written file under the real name.

Layout of a saved recording (netCDF variables, npz keys alike):

- ``density(time, x, y)``: the normalised density readout of each kept frame;
- ``counts(time, x, y)``: particles per cell; ``particles(time)``;
- coordinates ``time`` (model time, step x dt), ``step(time)``, ``x``, ``y``
  (cell indices: x down the map, y across);
- ``land(x, y)``: the map's cell values when known (1 = water);
- for a map made from a latitude/longitude box, coordinates ``lat(x)`` and
  ``lon(y)`` of the cell centres (netCDF only);
- ``source_x(source)``, ``source_y(source)``; ``wind(component)`` with
  component (x, y);
- ``current_x(x, y)``, ``current_y(x, y)``: the current along x and along y in
  map orientation (the simulator's `v` and `u`, transposed);
- attributes: every scenario setting (``dt``, ``kw``, ...), ``steps``,
  ``every``, ``seed``, ``marlume_version`` and the particle accounting.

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

import contextlib
import dataclasses
import os
import tempfile
from pathlib import Path
from typing import TYPE_CHECKING, Any, Iterator, Optional, Union

import numpy as np
import numpy.typing as npt

if TYPE_CHECKING:
    import xarray

    from marlume_tools.geo import Georef
    from marlume_tools.record import Recording

PathLike = Union[str, "os.PathLike[str]"]


@contextlib.contextmanager
def atomic_path(target: PathLike) -> Iterator[Path]:
    """A temporary path beside `target`, renamed onto it when the block succeeds.

    On failure the temporary file is removed and `target` is left as it was.

    Example:
        >>> import tempfile, os
        >>> out = os.path.join(tempfile.mkdtemp(), "a.txt")
        >>> with atomic_path(out) as tmp:
        ...     _ = tmp.write_text("hello")
        >>> open(out).read()
        'hello'
    """
    final = Path(target)
    handle, name = tempfile.mkstemp(prefix=f".{final.name}.", suffix=".part", dir=final.parent or ".")
    os.close(handle)
    temporary = Path(name)
    try:
        yield temporary
        os.chmod(temporary, 0o644)
        os.replace(temporary, final)
    except BaseException:
        temporary.unlink(missing_ok=True)
        raise


def recording_arrays(recording: Recording) -> dict[str, npt.NDArray[Any]]:
    """The recording's arrays under their saved names (see the module docstring).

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


def to_dataset(recording: Recording, *, lat: Optional[npt.ArrayLike] = None,
               lon: Optional[npt.ArrayLike] = None, georef: Optional[Georef] = None) -> xarray.Dataset:
    """The recording as a CF-style xarray Dataset.

    For a map made from a latitude/longitude box, give the latitudes of its
    rows (`lat`, one per x) and the longitudes of its columns (`lon`, one per
    y), as `maps.bbox_cell_centres` gives them; they become the coordinates
    ``lat(x)`` and ``lon(y)``.

    Example:
        >>> import numpy as np, marlume
        >>> from marlume_tools.record import record
        >>> sim = marlume.marlume(np.ones((6, 7), np.int32), _random_seed=1); sim.reset()
        >>> sorted(to_dataset(record(sim, 2)).dims)
        ['component', 'source', 'time', 'x', 'y']
    """
    import xarray as xr

    a = recording_arrays(recording)
    width, height = a["density"].shape[1:]
    variables: dict[str, Any] = {
        "density": (("time", "x", "y"), a["density"], {
            "long_name": "normalised particle density (particles per cell / cell cap)", "units": "1"}),
        "counts": (("time", "x", "y"), a["counts"], {"long_name": "particles per cell", "units": "1"}),
        "particles": (("time",), a["particles"], {"long_name": "particles alive", "units": "1"}),
        "source_x": (("source",), a["source_x"], {"long_name": "source cell along x", "units": "cells"}),
        "source_y": (("source",), a["source_y"], {"long_name": "source cell along y", "units": "cells"}),
        "wind": (("component",), a["wind"], {"long_name": "wind vector (along x, along y)"}),
        "current_x": (("x", "y"), a["current_x"], {"long_name": "current along x (the simulator's v)"}),
        "current_y": (("x", "y"), a["current_y"], {"long_name": "current along y (the simulator's u)"}),
    }
    if "land" in a:
        variables["land"] = (("x", "y"), a["land"], {
            "long_name": "map cell value", "flag_meanings": "1 is water, any other value land"})
    coordinates: dict[str, Any] = {
        "time": ("time", a["time"], {"long_name": "model time (step x dt)", "axis": "T"}),
        "step": ("time", a["step"], {"long_name": "step number since reset"}),
        "x": ("x", np.arange(width), {"long_name": "cell index down the map (matrix rows)", "units": "cells",
                                      "axis": "Y"}),
        "y": ("y", np.arange(height), {"long_name": "cell index across the map (matrix columns)",
                                       "units": "cells", "axis": "X"}),
        "component": ("component", np.array(["x", "y"]), {"long_name": "vector component"}),
    }
    if lat is not None and lon is not None:
        coordinates["lat"] = ("x", _axis(lat, width, "lat"), {
            "standard_name": "latitude", "units": "degrees_north", "long_name": "latitude of the cell centres"})
        coordinates["lon"] = ("y", _axis(lon, height, "lon"), {
            "standard_name": "longitude", "units": "degrees_east", "long_name": "longitude of the cell centres"})
        for name in ("density", "counts", "land", "current_x", "current_y"):
            if name in variables:
                variables[name][2]["coordinates"] = "lat lon"
    if georef is not None:
        # 2-D cell centres of a georeferenced map (x, y), as the map file holds them.
        coordinates["lat"] = (("x", "y"), georef.lat, {
            "standard_name": "latitude", "units": "degrees_north", "long_name": "latitude of the cell centres"})
        coordinates["lon"] = (("x", "y"), georef.lon, {
            "standard_name": "longitude", "units": "degrees_east", "long_name": "longitude of the cell centres"})
        for name in ("density", "counts", "land", "current_x", "current_y"):
            if name in variables:
                variables[name][2]["coordinates"] = "lat lon"
    attributes = {"Conventions": "CF-1.8", "title": "marlume spill", "source": "marlume simulator"}
    attributes.update(recording_attributes(recording))
    return xr.Dataset(variables, coords=coordinates, attrs=attributes)


def _axis(values: npt.ArrayLike, length: int, name: str) -> npt.NDArray[np.float64]:
    axis = np.asarray(values, dtype=np.float64)
    if axis.shape != (length,):
        raise ValueError(f"{name} must hold one value per cell along its axis ({length}), got shape {axis.shape}")
    return axis


def write_netcdf(recording: Recording, path: PathLike, *, lat: Optional[npt.ArrayLike] = None,
                 lon: Optional[npt.ArrayLike] = None, georef: Optional[Georef] = None) -> Path:
    """Write a recording as netCDF-4 (h5netcdf engine) through a temporary file.

    `lat` and `lon` add geographic coordinates, see `to_dataset`.

    Example: see the module docstring.
    """
    target = Path(path)
    dataset = to_dataset(recording, lat=lat, lon=lon, georef=georef)
    with atomic_path(target) as temporary:
        # The per-frame fields are mostly zeros; compression keeps files small.
        packed = {name: {"zlib": True, "complevel": 4} for name in ("density", "counts")}
        dataset.to_netcdf(temporary, engine="h5netcdf", encoding=packed)
    return target


def read_netcdf(path: PathLike) -> xarray.Dataset:
    """Read a saved recording into memory as an xarray Dataset.

    Example: see the module docstring.
    """
    import xarray as xr

    with xr.open_dataset(path, engine="h5netcdf") as dataset:
        return dataset.load()


def write_npz(recording: Recording, path: PathLike) -> Path:
    """Write a recording as a compressed npz with the same names as the netCDF.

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
    contents: dict[str, Any] = dict(recording_arrays(recording))
    contents.update({"attr_" + k: np.asarray(v) for k, v in recording_attributes(recording).items()})
    with atomic_path(target) as temporary:
        with open(temporary, "wb") as stream:
            np.savez_compressed(stream, **contents)
    return target


def read_npz(path: PathLike) -> dict[str, npt.NDArray[Any]]:
    """Read a saved npz recording into a dict of arrays.

    Example: see `write_npz`.
    """
    with np.load(path, allow_pickle=False) as data:
        return {name: data[name] for name in data.files}
