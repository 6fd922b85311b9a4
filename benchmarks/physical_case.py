"""The physical run of the output rows, written at run time into a folder.

A 224 x 189 map of 500-m cells over the Bay of Naples (the box
39.9 N 13.8 E .. 40.905 N 14.9 E cut by `geo.box_map`), a day of hourly CF
currents (uo/vo over time, depth, latitude, longitude) and 10-m winds
(u10/v10 over valid_time, latitude, longitude) with analytic fields, and the
command line of the run: `particles` released at once at 14.25 E 40.75 N,
24 h in 144 steps of 600 s, diffusivity 10 m^2/s, no GIF.

    python benchmarks/physical_case.py FOLDER   # writes the files, prints the command
"""

from __future__ import annotations

import os
import sys
from dataclasses import dataclass
from pathlib import Path

import numpy as np

BOX = (39.9, 13.8, 40.905, 14.9)
RELEASE = (14.25, 40.75)
START = "2026-01-05T00:00:00"
HOURS = 24
DT = 600.0
T0 = np.datetime64(START, "ns")


@dataclass
class Case:
    """The files of the case and the `marlume run` arguments that use them."""

    folder: Path
    map: Path
    currents: Path
    winds: Path

    def arguments(self, particles: int = 100_000, out: os.PathLike | str | None = None, *extra: str) -> list[str]:
        """The arguments of `marlume run` for this case (without the program name)."""
        return ["run", "--map", str(self.map), "--currents", str(self.currents), "--winds", str(self.winds),
                "--start", START, "--duration", f"{HOURS}h", "--dt", f"{DT:g}",
                "--release", f"{RELEASE[0]},{RELEASE[1]}", "--particles", str(particles), "--diffusivity", "10",
                "--no-gif", "--out", str(out if out is not None else self.folder / "out"), *extra]


def _times(hours: np.ndarray) -> np.ndarray:
    return T0 + (hours * 3600e9).astype("timedelta64[ns]")


def _fields(hours: np.ndarray, lat: np.ndarray, lon: np.ndarray, scale: float) -> tuple[np.ndarray, np.ndarray]:
    t, la, lo = np.meshgrid(hours, lat, lon, indexing="ij")
    turn = 2 * np.pi * t / 12.4   # a tide-like turn of the field over half a day
    east = scale * (0.6 + 0.4 * np.cos(turn) + 0.2 * np.sin(3 * (la - 40.4)))
    north = scale * (0.3 * np.sin(turn) + 0.2 * np.cos(2 * (lo - 14.3)))
    return east, north


def write_case(folder: os.PathLike | str) -> Case:
    """Write the map, the currents and the winds into `folder` (created if needed)."""
    import xarray as xr

    from marlume_tools import geo

    where = Path(folder)
    where.mkdir(parents=True, exist_ok=True)
    south, west, north, east = BOX
    cells, georef = geo.box_map(south, west, north, east, geo.parse_cell("500m"))
    map_path = geo.write_map_file(cells, georef, where / "sea.nc")
    hours = np.arange(0, HOURS + 1, dtype=np.float64)
    lat = np.linspace(south - 0.1, north + 0.1, 30)[::-1]
    lon = np.linspace(west - 0.1, east + 0.1, 30)
    u, v = _fields(hours, lat, lon, 0.25)
    dims = ("time", "depth", "latitude", "longitude")
    coords = {"latitude": ("latitude", lat, {"units": "degrees_north", "standard_name": "latitude"}),
              "longitude": ("longitude", lon, {"units": "degrees_east", "standard_name": "longitude"})}
    xr.Dataset(
        {"uo": (dims, u[:, None], {"standard_name": "eastward_sea_water_velocity", "units": "m s-1"}),
         "vo": (dims, v[:, None], {"standard_name": "northward_sea_water_velocity", "units": "m s-1"})},
        coords={"time": _times(hours), "depth": ("depth", [0.494], {"units": "m", "positive": "down"}), **coords},
    ).to_netcdf(where / "cur.nc", engine="h5netcdf")
    wu, wv = _fields(hours, lat, lon, 8.0)
    wind_dims = ("valid_time", "latitude", "longitude")
    xr.Dataset(
        {"u10": (wind_dims, wu, {"units": "m s**-1", "long_name": "10 metre U wind component"}),
         "v10": (wind_dims, wv, {"units": "m s**-1", "long_name": "10 metre V wind component"})},
        coords={"valid_time": _times(hours), **coords},
    ).to_netcdf(where / "wind.nc", engine="h5netcdf")
    return Case(where, Path(map_path), where / "cur.nc", where / "wind.nc")


if __name__ == "__main__":
    case = write_case(sys.argv[1] if len(sys.argv) > 1 else "physical-case")
    print("marlume " + " ".join(case.arguments()))
