"""Mass on the water: particles that carry the spill's mass, read as surface concentrations in kg/m².

With a mass (``--mass 20t``, or ``--volume 25m3 --density 0.9``) every
particle carries its share, the mass over the particles released; a cell's
concentration is its particles times that share over the cell's area (the
square of the cell size of the map's projection). A threshold
(``--threshold 0.1kg/m2``) turns into the number of particles a cell must
hold to exceed it, so that the probability of contact becomes the
probability of exceeding that concentration, the same whatever the number of
particles.

Example:
    >>> parse_mass("20t"), parse_volume("25m3") * parse_density("0.9"), parse_threshold("0.1kg/m2")
    (20000.0, 22500.0, 0.1)
    >>> Loading(mass=20000.0, particles=1000, cell_area=250000.0).count_at_least(0.1)
    1250
"""

from __future__ import annotations

import math
import re
from dataclasses import dataclass
from typing import TYPE_CHECKING, Optional

import numpy as np
import numpy.typing as npt

if TYPE_CHECKING:
    from marlume_tools.ensemble_reduce import EnsembleResult
    from marlume_tools.geo import Georef
    from marlume_tools.plan import SpillPlan

UNIT = "kg m-2"
"""The CF units of a surface concentration."""


class ConcentrationError(ValueError):
    """A mass, a volume, a density or a threshold that cannot be read; one line says why."""


_NUMBER = r"\s*([0-9]*\.?[0-9]+(?:[eE][-+]?[0-9]+)?)\s*"


def _read(text: str, units: dict[str, float], what: str, example: str, default: Optional[str] = None) -> float:
    found = re.fullmatch(_NUMBER + r"([A-Za-z/0-9²³]*)\s*", str(text))
    unit = found.group(2) if found else ""
    if found is None or (unit or default or "") not in units:
        raise ConcentrationError(f"cannot read the {what} {text!r}: give e.g. {example}")
    value = float(found.group(1)) * units[unit or str(default)]
    if not (math.isfinite(value) and value > 0):
        raise ConcentrationError(f"the {what} must be positive, got {text!r}")
    return value


def parse_mass(text: str) -> float:
    """A mass in kg from ``20t``, ``500kg`` or ``2.5e4kg``.

    Example:
        >>> parse_mass("500kg")
        500.0
    """
    return _read(text, {"t": 1000.0, "kg": 1.0, "g": 0.001}, "mass", "20t or 500kg")


def parse_volume(text: str) -> float:
    """A volume in m³ from ``25m3``, ``25m³`` or ``2500L``.

    Example:
        >>> parse_volume("2500L")
        2.5
    """
    return _read(text, {"m3": 1.0, "m³": 1.0, "L": 0.001, "l": 0.001}, "volume", "25m3 or 2500L")


def parse_density(text: str) -> float:
    """A density in kg/m³: a plain number is tonnes per m³ (kg per litre, 0.9 for a light oil), or ``900kg/m3``.

    Example:
        >>> parse_density("0.9"), parse_density("900kg/m3")
        (900.0, 900.0)
    """
    return _read(text, {"t/m3": 1000.0, "kg/m3": 1.0, "kg/m³": 1.0, "g/cm3": 1000.0, "kg/L": 1000.0},
                 "density", "0.9 (tonnes per m3) or 900kg/m3", default="t/m3")


def parse_threshold(text: str) -> float:
    """A surface concentration in kg/m² from ``0.1kg/m2``, ``0.1kg/m²`` or ``100g/m2``.

    Example:
        >>> parse_threshold("100g/m2")
        0.1
    """
    return _read(text, {"kg/m2": 1.0, "kg/m²": 1.0, "g/m2": 0.001, "g/m²": 0.001}, "threshold",
                 "0.1kg/m2 or 100g/m2")


def cell_area(georef: Optional[Georef]) -> float:
    """The area of one cell in m²: the square of a projected map's cell size.

    Example:
        >>> from marlume_tools.geo import projected_grid
        >>> cell_area(projected_grid(59.4, 10.4, 59.95, 10.85, 500.0))
        250000.0
    """
    if georef is None or georef.cell_m is None:
        raise ConcentrationError("a mass on the water needs the cells' area: a map in metres with its "
                                 "georeference (marlume map --bbox S W N E --cell 500m --out map.nc)")
    return float(georef.cell_m) ** 2


@dataclass(frozen=True)
class Loading:
    """The spill's `mass` (kg) shared by the `particles` released, on cells of `cell_area` m²."""

    mass: float
    particles: int
    cell_area: float

    @property
    def particle_mass(self) -> float:
        """kg carried by each particle."""
        return self.mass / max(self.particles, 1)

    def per_particle(self) -> float:
        """kg/m² that one particle puts on a cell.

        Example:
            >>> Loading(1000.0, 100, 25.0).per_particle()
            0.4
        """
        return self.particle_mass / self.cell_area

    def kg_per_m2(self, counts: npt.ArrayLike) -> npt.NDArray[np.float64]:
        """Surface concentrations of particle counts (or mean counts) per cell.

        Example:
            >>> Loading(1000.0, 100, 25.0).kg_per_m2([0, 5]).tolist()
            [0.0, 2.0]
        """
        return np.asarray(counts, np.float64) * self.per_particle()

    def count_at_least(self, threshold: float) -> int:
        """The fewest particles that bring a cell to `threshold` kg/m² (at least 1).

        Example:
            >>> Loading(1000.0, 100, 25.0).count_at_least(1.0)
            3
        """
        needed = threshold / self.per_particle()
        return max(1, math.ceil(needed * (1 - 1e-12)))


def loading_of(plan: SpillPlan) -> Optional[Loading]:
    """The plan's loading: its mass over its particles on its map's cells (None without a mass).

    Example:
        >>> from marlume_tools.plan import cell_plan
        >>> loading_of(cell_plan("bay", steps=1)) is None
        True
    """
    if plan.mass is None:
        return None
    if plan.physics is None:
        raise ConcentrationError("a mass is shared by the particles of a run in physical units (--particles, "
                                 "--release on a map in metres)")
    return Loading(float(plan.mass), int(plan.physics.particles), cell_area(plan.georef))


def contact_count_of(plan: SpillPlan) -> int:
    """The particles a cell must hold to count as reached: 1, or the plan's threshold in particles.

    Example:
        >>> from marlume_tools.plan import cell_plan
        >>> contact_count_of(cell_plan("bay", steps=1))
        1
    """
    loading = loading_of(plan)
    if plan.threshold is None:
        return 1
    if loading is None:
        raise ConcentrationError("a concentration threshold needs the spill's mass (--mass, or --volume and "
                                 "--density)")
    return loading.count_at_least(float(plan.threshold))


def concentration_of(result: EnsembleResult, kind: str) -> Optional[npt.NDArray[np.float64]]:
    """The mean or the maximum ("mean", "maximum") surface concentration at the end in kg/m², given a mass.

    Example:
        >>> import numpy as np
        >>> from marlume_tools.ensemble import ensemble
        >>> from marlume_tools.plan import cell_plan
        >>> concentration_of(ensemble(cell_plan("bay", steps=2), runs=1), "mean") is None
        True
    """
    if result.loading is None:
        return None
    density = result.mean_density if kind == "mean" else result.max_density
    counts = np.asarray(density, np.float64) * float(result.scenario.max_contamination_value)
    return result.loading.kg_per_m2(counts)
