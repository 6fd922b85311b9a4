"""A real coast with a forecast: an env's plume driven by the physical path.

A `.nc` map (with its georeference) and `currents=`/`winds=` forcing files
become, through `units.plan_physical`, a scenario in cells and steps, the
first reset's arguments (the release's particles and the first stretch's
fields) and the stretches at which the fields change; each episode starts
from these with its own seed, and the plume takes each stretch's fields at
its step. The forcing readers are `marlume_tools.forcing`'s; this module
only asks them.

Example:
    >>> from marlume_tools.envs.physical import physics_of
    >>> physics_of({"dt": 300.0}, None, None, 12).steps
    12
"""

from __future__ import annotations

import dataclasses
from typing import Any, Mapping

import numpy as np

from marlume_tools.aliases import MapSource


def physics_of(physics: Any, currents: Any, winds: Any, steps: int) -> Any:
    """A `units.Physics` for an episode of `steps` steps: from a Physics or a dict of
    its fields (releases may be left out), with the forcing files given.

    Example:
        >>> physics_of(None, "c.nc", None, 5).currents
        'c.nc'
    """
    from marlume_tools.units import Physics

    if physics is None:
        chosen = Physics(releases=())
    elif isinstance(physics, Physics):
        chosen = physics
    elif isinstance(physics, Mapping):
        fields: dict[str, Any] = {"releases": ()}
        fields.update(physics)
        chosen = Physics(**fields)
    else:
        raise ValueError(f"physics must be a units.Physics or a dict of its fields, not {type(physics).__name__}")
    return dataclasses.replace(chosen, duration=None, steps=int(steps),
                               currents=str(currents) if currents is not None else chosen.currents,
                               winds=str(winds) if winds is not None else chosen.winds)


def physical_plan(map_source: MapSource, physics: Any, currents: Any, winds: Any, steps: int) -> tuple[np.ndarray, Any]:
    """The map's cells and the physical plan of its episodes; without releases, one
    at the water cell nearest the map's middle."""
    from marlume_tools.geo import lonlat_of, read_map_file
    from marlume_tools.units import plan_physical

    cells, georef = read_map_file(map_source)  # type: ignore[arg-type]
    chosen = physics_of(physics, currents, winds, steps)
    if not chosen.releases:
        water = np.argwhere(np.asarray(cells) == 1)
        if water.size == 0:
            raise ValueError("the map has no water cell")
        middle = np.array(cells.shape) / 2.0
        x, y = water[np.argmin(((water + 0.5 - middle) ** 2).sum(axis=1))] + 0.5
        lon, lat = lonlat_of(georef, np.array([x]), np.array([y]))
        chosen = dataclasses.replace(chosen, releases=((float(lon[0]), float(lat[0])),))
    return np.asarray(cells, np.int32), plan_physical(cells, georef, chosen, seed=0)
