"""The pictures of an ensemble: one PNG per field over the map, written into the set's staging folder.

Every picture is drawn on the map like the run's (land, the shared sources
or releases as stars, and with a georeference latitude/longitude ticks and
a scale bar), titled with its runs, start and duration (UTC where the start
is known), first arrival in hours after the start where a step has a length
in time. The figure is laid out once; each field is then put into its image,
colour bar and title and the figure written, so the set costs one layout and
one drawing per picture.

Example:
    >>> import numpy as np, tempfile
    >>> from marlume_tools.ensemble import ensemble
    >>> from marlume_tools.plan import SpillPlan
    >>> from marlume_tools.scenario import Scenario
    >>> from marlume_tools.staging import staged_folder
    >>> result = ensemble(SpillPlan(np.ones((10, 12), np.int32), Scenario(source_fuel=50), steps=3), runs=2)
    >>> with staged_folder(tempfile.mkdtemp(), prefix=".e-") as staging:
    ...     names = write_ensemble_pngs(result, staging)
    >>> names[0]
    'contact_probability.png'
"""

from __future__ import annotations

import textwrap
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Any, Optional

import numpy as np
import numpy.typing as npt

from marlume_tools.concentration import concentration_of
from marlume_tools.plot import (COLORMAP, View, _figure_size, decorate_map, draw_field, show_view, view_of,
                                view_shape)
from marlume_tools.shoreline import coastal_cells
from marlume_tools.staging import atomic_path

if TYPE_CHECKING:
    from marlume_tools.ensemble_reduce import EnsembleResult
    from marlume_tools.geo import Georef
    from marlume_tools.staging import StagedFolder

ARRIVAL_COLORMAP = "viridis"
SHORELINE_COLORMAP = "plasma_r"
_DPI = 110
_TITLE_POINTS = 9


@dataclass
class Picture:
    """One field of an ensemble as drawn: its file name, values (masked where nothing shows), scale and words."""

    name: str
    values: npt.NDArray[np.float64]
    shown: npt.NDArray[np.bool_]
    label: str
    what: str
    vmax: float
    colormap: str = COLORMAP


def pictures_of(result: EnsembleResult) -> list[Picture]:
    """The pictures of an ensemble, in the order they are written.

    First arrival is in hours after the start where a step has a length in
    time (`result.dt`, a map with its georeference), else in steps.

    Example:
        >>> import numpy as np
        >>> from marlume_tools.ensemble import ensemble
        >>> from marlume_tools.plan import cell_plan
        >>> [p.name for p in pictures_of(ensemble(cell_plan("naples", steps=2), runs=1))][3:]
        ['first_arrival_median', 'first_arrival_q90', 'shoreline']
    """
    q = round(100 * result.quantile)
    contact = ("probability of contact" if result.threshold is None
               else f"probability of reaching {result.threshold:g} kg/m²")
    mean, peak = concentration_of(result, "mean"), concentration_of(result, "maximum")
    unit = "particles per cell / cell cap" if mean is None else "kg/m²"
    pictures = []
    for name, values, label, what, top in (
            ("contact_probability", result.contact_probability, contact, contact, 1.0),
            ("mean_density", result.mean_density if mean is None else mean, f"mean density at the end ({unit})",
             "mean density at the end", None),
            ("max_density", result.max_density if peak is None else peak, f"maximum density at the end ({unit})",
             "maximum density at the end", None)):
        field = np.asarray(values, np.float64)
        pictures.append(Picture(name, field, field > 0, label, what,
                                top if top is not None else max(float(field.max(initial=0.0)), 1e-12)))
    scale, unit = arrival_unit(result)
    for name, steps, what in (("first_arrival_median", result.first_arrival_median, "median"),
                              (f"first_arrival_q{q}", result.first_arrival_quantile, f"reached by {q} % of the runs")):
        reached = np.asarray(steps) != result.never
        values = np.where(reached, np.asarray(steps, np.float64) * scale, 0.0)
        pictures.append(Picture(name, values, reached, f"first arrival, {what} ({unit}; clear: not reached)",
                                f"first arrival, {what}", max(result.steps * scale, 1e-12), ARRIVAL_COLORMAP))
    coast = coastal_cells(np.asarray(result.water).astype(np.int32)) & (np.asarray(result.contact_count) > 0)
    pictures.append(Picture("shoreline", np.where(coast, np.asarray(result.contact_probability, np.float64), 0.0),
                            coast, f"{contact} at the coast", "the shoreline at risk", 1.0,
                            SHORELINE_COLORMAP))
    return pictures


def arrival_unit(result: EnsembleResult) -> tuple[float, str]:
    """How a first-arrival step is shown: (factor from steps, the unit's words).

    Hours after the start where a step has a length in time (minutes or seconds for a study
    shorter than two hours or two minutes), else steps.

    Example:
        >>> from marlume_tools.ensemble import ensemble
        >>> from marlume_tools.plan import cell_plan
        >>> arrival_unit(ensemble(cell_plan("bay", steps=2), runs=1))
        (1.0, 'step')
    """
    if result.dt is None:
        return 1.0, "step"
    span = result.steps * float(result.dt)
    for seconds, words in ((3600.0, "hours"), (60.0, "minutes")):
        if span >= 2 * seconds:
            return float(result.dt) / seconds, f"{words} after the start"
    return float(result.dt), "seconds after the start"


def study_line(result: EnsembleResult) -> str:
    """When and how long the runs were, for a title.

    Example:
        >>> import numpy as np
        >>> from marlume_tools.ensemble import ensemble
        >>> from marlume_tools.plan import cell_plan
        >>> study_line(ensemble(cell_plan("naples", steps=36, settings={"dt": 100.0}), runs=2))
        '2 runs of 1 h (36 steps of 100 s)'
    """
    runs = f"{result.runs} run{'s' if result.runs != 1 else ''}"
    if result.dt is None:
        return f"{runs} of {result.steps} steps"
    hours = result.steps * float(result.dt) / 3600.0
    span = f"{hours:.3g} h ({result.steps} steps of {float(result.dt):g} s)"
    if result.start is None:
        return f"{runs} of {span}"
    start, end = result.time_span()
    return f"{runs}, {start:%Y-%m-%d %H:%M} to {end:%Y-%m-%d %H:%M} UTC, {span}"


class _Canvas:
    """The pictures' figure, laid out once: map, land, sources, ticks, scale bar, colour bar and title."""

    def __init__(self, water: npt.NDArray[Any], sources: Optional[npt.ArrayLike], georef: Optional[Georef],
                 longest_title: str, view: Optional[View] = None) -> None:
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure

        base = np.asarray(water).astype(np.int32)
        self.figure = Figure(figsize=_figure_size(view_shape(base.shape, view)))
        FigureCanvasAgg(self.figure)
        ax = self.figure.subplots()
        self.image = draw_field(ax, np.zeros(base.shape), base, sources=sources, vmax=1.0, colorbar=False)
        show_view(ax, view)
        decorate_map(ax, georef, view)
        self.colorbar = self.figure.colorbar(self.image, ax=ax, shrink=0.85, label=" ")
        self.width_chars = max(24, int(self.figure.get_figwidth() * 72 / (_TITLE_POINTS * 0.55)))
        self.title = ax.set_title(self.wrapped(longest_title), fontsize=_TITLE_POINTS)
        self.figure.tight_layout()

    def wrapped(self, title: str) -> str:
        """The title in lines that fit the figure's width."""
        return "\n".join(textwrap.fill(line, self.width_chars) for line in title.split("\n"))

    def write(self, picture: Picture, title: str, path: Path) -> Path:
        """Put `picture` into the figure and write it through a temporary file."""
        self.image.set_data(np.ma.masked_array(picture.values, mask=~picture.shown))
        self.image.set_cmap(picture.colormap)
        self.image.set_clim(0.0, picture.vmax)
        self.colorbar.update_normal(self.image)
        self.colorbar.set_label(picture.label)
        self.title.set_text(self.wrapped(title))
        with atomic_path(path) as temporary:
            self.figure.savefig(temporary, dpi=_DPI, format="png")
        return path


def write_ensemble_pngs(result: EnsembleResult, staging: StagedFolder, *, georef: Optional[Georef] = None,
                        extent: Any = "auto") -> list[str]:
    """One PNG per field of an ensemble (`pictures_of`), written into a staging folder (`staging.staged_folder`).

    `georef` places the map (default: the result's own); `extent` is what they show (`plot.view_of`:
    "auto" the cells some run reached with a margin, "full", or south, west, north, east).

    Example: see the module docstring.
    """
    georef = georef if georef is not None else result.georef
    line = study_line(result)
    pictures = pictures_of(result)
    titles = [f"{picture.what}\n{line}" for picture in pictures]
    view = view_of(extent, np.asarray(result.contact_count) > 0, georef)
    canvas = _Canvas(result.water, result.sources, georef, max(titles, key=len), view)
    return [canvas.write(picture, title, staging.file(picture.name + ".png")).name
            for picture, title in zip(pictures, titles)]
