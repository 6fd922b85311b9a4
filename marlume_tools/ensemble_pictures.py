"""The pictures of an ensemble: one PNG per field over the map, written into the set's staging folder.

Example:
    >>> import numpy as np, tempfile
    >>> from marlume_tools.ensemble import ensemble
    >>> from marlume_tools.scenario import Scenario
    >>> from marlume_tools.staging import staged_folder
    >>> result = ensemble(Scenario(source_fuel=50), np.ones((10, 12), np.int32), runs=2, steps=3)
    >>> with staged_folder(tempfile.mkdtemp(), prefix=".e-") as staging:
    ...     names = write_ensemble_pngs(result, staging)
    >>> names[0]
    'contact_probability.png'
"""

from __future__ import annotations

import os
from pathlib import Path
from typing import TYPE_CHECKING, Any, Optional, Union

import numpy as np
import numpy.typing as npt

from marlume_tools.plot import WATER_RGB, _figure_size, _land_layer, decorate_map, draw_field
from marlume_tools.staging import atomic_path

if TYPE_CHECKING:
    from matplotlib.axes import Axes

    from marlume_tools.ensemble_reduce import EnsembleResult
    from marlume_tools.geo import Georef
    from marlume_tools.staging import StagedFolder


def write_ensemble_pngs(result: EnsembleResult, staging: StagedFolder, *, georef: Optional[Georef] = None) -> list[str]:
    """One PNG per field of an ensemble, written into a staging folder (`staging.staged_folder`).

    Example: see the module docstring.
    """
    base = result.water.astype(np.int32)
    q = round(100 * result.quantile)
    runs = f"{result.runs} runs of {result.steps} steps"
    fields = [
        ("contact_probability", result.contact_probability, "probability of contact", 1.0),
        ("mean_density", result.mean_density, "mean normalised density at the end", None),
        ("max_density", result.max_density, "maximum normalised density at the end", None),
    ]
    arrivals = [
        ("first_arrival_median", result.first_arrival_median, "median"),
        (f"first_arrival_q{q}", result.first_arrival_quantile, f"reached by {q} % of the runs"),
    ]
    names = []
    for name, data, label, top in fields:
        axes = _agg_axes(base.shape)
        draw_field(axes, data, base, label=label, vmax=top)
        axes.set_title(f"{label} ({runs})", fontsize=9)
        names.append(_write_map_png(axes, georef, staging.file(name + ".png")).name)
    for name, data, what in arrivals:
        axes = _agg_axes(base.shape)
        _draw_arrival(axes, data, base, result.steps, f"first-arrival step, {what}", result.never)
        axes.set_title(f"first-arrival step, {what} ({runs})", fontsize=9)
        names.append(_write_map_png(axes, georef, staging.file(name + ".png")).name)
    return names


def _agg_axes(shape: tuple[int, ...]) -> Axes:
    """The axes of a new figure drawn without pyplot, so that a command's pictures cost no GUI set-up."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    figure = Figure(figsize=_figure_size(shape))
    FigureCanvasAgg(figure)
    axes: Axes = figure.subplots()
    return axes


def _write_map_png(axes: Axes, georef: Optional[Georef], path: Union[str, os.PathLike[str]]) -> Path:
    """The map's decorations, a layout worked out once, and the figure written through a temporary file."""
    from matplotlib.figure import Figure

    decorate_map(axes, georef)
    figure = axes.get_figure()
    assert isinstance(figure, Figure)
    figure.tight_layout()
    target = Path(path)
    with atomic_path(target) as temporary:
        figure.savefig(temporary, dpi=110, format="png")
    return target


def _draw_arrival(axes: Any, steps: npt.NDArray[Any], base: npt.NDArray[Any], last: int, label: str,
                  never: int) -> None:
    """Arrival steps over the map: early dark, late light, never reached left clear."""
    axes.set_facecolor(WATER_RGB)
    shown = np.ma.masked_equal(steps, never)
    image = axes.imshow(shown, cmap="viridis", vmin=0, vmax=max(last, 1), interpolation="nearest", origin="upper")
    axes.imshow(_land_layer(base), interpolation="nearest", origin="upper")
    axes.set_xlabel("y (cells across)")
    axes.set_ylabel("x (cells down)")
    axes.figure.colorbar(image, ax=axes, label=label + " (clear: not reached)", shrink=0.85)
