"""Pictures of a spill: a field over the map, the final density, an animation.

The public pieces, with stable signatures:

- ``draw_field(ax, field, base_map=None, *, sources=None, label=DENSITY_LABEL,
  vmax=None, colorbar=True) -> AxesImage``: one map-orientation field over
  the map on a matplotlib axes, land drawn, sources marked, with a colour bar.
- ``plot(sim, base_map=None, *, gaussian=True, title=None, ax=None) -> Figure``:
  the simulator's current density readout drawn by `draw_field`.
- ``plot_recording(recording, *, title=None, georef=None, dt=None, start=None)
  -> Figure``: the last frame of a `record.Recording`.
- ``animate(frames, path="spill.gif", base_map=None, *, sources=None, fps=8,
  vmax=None, georef=None, dt=None, start=None, label=None) -> Path``: a GIF
  of a list of `record.Frame`; the figure is drawn once and each frame's
  field is painted into it by a colour-map lookup.
- ``GifFrames(steps)``: a frame sink for `record.record` that keeps only the
  frames the animation shows.
- ``decorate_map(ax, georef)``: latitude/longitude ticks and a scale bar in
  km on a map drawn in cells; ``frame_title(...)``: a frame's title with its
  time in hours since the start.
- ``write_map_preview(cells, path, *, title=None, georef=None) -> Path``: a map
  with axes and a title (the pictures of an ensemble are `ensemble_pictures`').
- ``render_rgb(sim_or_field, base_map=None, *, gaussian=True, vmax=1.0)
  -> ndarray (width, height, 3) uint8``: the picture as an image array.
- ``save_figure(fig, path) -> Path``: writes a figure atomically and closes it.
- ``use_file_backend()``: makes matplotlib draw into files only (the command
  calls it; library functions leave the backend alone).

Orientation: pictures are drawn like the map matrix is printed, x down (image
rows, map `width`) and y across (image columns, map `height`); so a map made
from a north-up image or by `maps.from_bbox` shows north up.

Example:
    >>> import numpy as np, marlume
    >>> from marlume_tools.plot import plot
    >>> sea = np.ones((40, 60), np.int32); sea[:5] = 0
    >>> sim = marlume.marlume(sea, _random_seed=3); sim.reset()
    >>> for _ in range(5): sim.step()
    >>> fig = plot(sim, sea)
    >>> fig.axes[0].get_xlabel()
    'y (cells across)'
"""

from __future__ import annotations

import math
import os
from datetime import datetime, timedelta
from pathlib import Path
from typing import TYPE_CHECKING, Any, Iterable, Optional, Sequence, Union

import numpy as np
import numpy.typing as npt

import marlume
from marlume_tools.staging import atomic_path

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure
    from matplotlib.image import AxesImage

    from marlume_tools.geo import Georef
    from marlume_tools.record import Frame, Recording

DENSITY_LABEL = "particles per cell / cell cap (smoothed)"
CONCENTRATION_LABEL = "surface concentration, kg/m² (smoothed)"
LAND_RGB = (0.80, 0.76, 0.66)
WATER_RGB = (0.90, 0.95, 0.99)
SOURCE_STYLE: dict[str, Any] = dict(marker="*", s=140, c="white", edgecolors="black", linewidths=1.0,
                                    zorder=5, label="sources")
COLORMAP = "magma_r"


def _pyplot() -> Any:
    import matplotlib.pyplot as plt

    return plt


def use_file_backend() -> None:
    """Draw into files only (Agg), unless pyplot is already in use with another backend.

    The command calls this so that it never opens a window or loads a GUI toolkit.

    Example:
        >>> use_file_backend()
    """
    import sys

    import matplotlib

    if "matplotlib.pyplot" not in sys.modules:
        matplotlib.use("Agg")


def _land_layer(base_map: npt.ArrayLike) -> npt.NDArray[np.float64]:
    """An RGBA image: land opaque, water see-through."""
    land = np.asarray(base_map) != 1
    layer = np.zeros(land.shape + (4,))
    layer[land] = (*LAND_RGB, 1.0)
    return layer


def draw_field(ax: Axes, field: npt.ArrayLike, base_map: Optional[npt.ArrayLike] = None, *,
               sources: Optional[npt.ArrayLike] = None, label: str = DENSITY_LABEL,
               vmax: Optional[float] = None, colorbar: bool = True) -> AxesImage:
    """Draw a map-orientation field (`width` x `height`) over the map on `ax`.

    Zero cells are left clear so the water shows; land (every value other
    than 1 in `base_map`) is drawn on top; `sources` (2 x n, row 0 x, row 1 y)
    are marked with stars; the colour bar carries `label`.

    Example:
        >>> import numpy as np
        >>> plt = _pyplot(); fig, ax = plt.subplots()
        >>> im = draw_field(ax, np.eye(4), np.ones((4, 4), np.int32), sources=[[1], [2]])
        >>> im.get_array().shape
        (4, 4)
    """
    values = np.asarray(field, dtype=np.float64)
    ax.set_facecolor(WATER_RGB)
    top = vmax if vmax is not None else max(float(np.nanmax(values)) if values.size else 0.0, 1e-12)
    shown = np.ma.masked_less_equal(values, 0.0)
    image = ax.imshow(shown, cmap=COLORMAP, vmin=0.0, vmax=top, interpolation="nearest", origin="upper")
    if base_map is not None:
        ax.imshow(_land_layer(base_map), interpolation="nearest", origin="upper")
    if sources is not None:
        points = np.asarray(sources)
        if points.size:
            ax.scatter(points[1], points[0], **SOURCE_STYLE)
    ax.set_xlabel("y (cells across)")
    ax.set_ylabel("x (cells down)")
    if colorbar:
        ax.figure.colorbar(image, ax=ax, label=label, shrink=0.85)
    return image


def plot(sim: marlume.marlume, base_map: Optional[npt.ArrayLike] = None, *, gaussian: bool = True,
         title: Optional[str] = None, ax: Optional[Axes] = None) -> Figure:
    """The simulator's density readout over the map, land drawn, sources marked.

    The simulator does not show its map, so pass the `base_map` it was built
    from to draw the land.

    Example:
        >>> import numpy as np, marlume
        >>> sim = marlume.marlume(np.ones((20, 20), np.int32), _random_seed=1); sim.reset()
        >>> plot(sim, title="start").axes[0].get_title()
        'start'
    """
    if ax is None:
        fig, ax = _pyplot().subplots(figsize=_figure_size(sim.density.shape))
    label = DENSITY_LABEL if gaussian else "particles per cell / cell cap"
    draw_field(ax, sim.get_normalized_density(gaussian), base_map, sources=sim.source_points, label=label)
    if title:
        ax.set_title(title)
    return ax.figure  # type: ignore[return-value]


def plot_recording(recording: Recording, *, title: Optional[str] = None, georef: Optional[Georef] = None,
                   dt: Optional[float] = None, start: Optional[datetime] = None) -> Figure:
    """The last frame of a recording over its map, sources marked.

    With the map's `georef` the axes show latitude and longitude, a scale bar
    the distance in km, and the title the time in hours since the start (`dt`
    seconds per step, by default the scenario's; `start` the run's start).

    Example:
        >>> import numpy as np
        >>> from marlume_tools.scenario import Scenario
        >>> from marlume_tools.record import record
        >>> sim = Scenario(random_seed=2).build(np.ones((20, 30), np.int32)); sim.reset()
        >>> fig = plot_recording(record(sim, 3))
    """
    fig = _pyplot().figure(figsize=_figure_size(recording.frames[-1].density.shape))
    _draw_recording(fig, recording, title=title, georef=georef, dt=dt, start=start)
    return fig  # type: ignore[no-any-return]


def write_recording_png(recording: Recording, path: Union[str, os.PathLike[str]], *, title: Optional[str] = None,
                        georef: Optional[Georef] = None, dt: Optional[float] = None,
                        start: Optional[datetime] = None, dpi: int = 110, kg_per_m2: Optional[float] = None,
                        view: Optional[View] = None, track: Optional[PlumeTrack] = None) -> Path:
    """Write the picture `plot_recording` draws, without pyplot (quicker: for the command), through a temporary file.

    `kg_per_m2` (the surface concentration of a normalised density of 1, for a spill with a mass)
    draws the density in kg/m²; `view` shows a part of the map, `track` the centroid's path; a long
    title is wrapped to the figure's width.

    Example:
        >>> import numpy as np, tempfile, os
        >>> from marlume_tools.scenario import Scenario
        >>> from marlume_tools.record import record
        >>> sim = Scenario(random_seed=2).build(np.ones((20, 30), np.int32)); sim.reset()
        >>> write_recording_png(record(sim, 3), os.path.join(tempfile.mkdtemp(), "a.png")).suffix
        '.png'
    """
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    fig = Figure(figsize=_figure_size(view_shape(recording.frames[-1].density.shape, view)))
    FigureCanvasAgg(fig)
    _draw_recording(fig, recording, title=title, georef=georef, dt=dt, start=start, kg_per_m2=kg_per_m2,
                    view=view, track=track)
    fig.tight_layout()
    target = Path(path)
    with atomic_path(target) as temporary:
        fig.savefig(temporary, dpi=dpi, format=target.suffix.lstrip(".") or "png")
    return target


def _draw_recording(fig: Figure, recording: Recording, *, title: Optional[str], georef: Optional[Georef],
                    dt: Optional[float], start: Optional[datetime], kg_per_m2: Optional[float] = None,
                    view: Optional[View] = None, track: Optional[PlumeTrack] = None) -> None:
    last = recording.frames[-1]
    ax = fig.subplots()
    scale, label = (1.0, DENSITY_LABEL) if kg_per_m2 is None else (float(kg_per_m2), CONCENTRATION_LABEL)
    draw_field(ax, np.asarray(last.density) * scale, recording.base_map, sources=recording.source_points, label=label)
    if track is not None:
        line = track.line()
        if line.shape[1] > 1:
            ax.plot(line[1], line[0], **TRACK_STYLE, label="centroid")
    show_view(ax, view)
    decorate_map(ax, georef, view)
    step_dt = dt if dt is not None else (recording.scenario.dt if recording.scenario is not None else None)
    text = title or frame_title(last.step, last.particles, dt=step_dt if georef is not None else None, start=start)
    ax.set_title(fit_title(text, float(fig.get_figwidth())))


def frame_title(step: int, particles: int, *, label: Optional[str] = None, dt: Optional[float] = None,
                start: Optional[datetime] = None) -> str:
    """A frame's title: its step, and with `dt` (seconds per step) its time in hours since the start.

    Example:
        >>> frame_title(40, 12, dt=600.0, start=datetime(2026, 1, 5))
        '2026-01-05 06:40 UTC (+6.67 h), step 40, 12 particles'
        >>> frame_title(40, 12, label="bay")
        'bay: step 40, 12 particles'
    """
    head = f"{label}: " if label else ""
    if dt is None:
        return f"{head}step {step}, {particles} particles"
    hours = step * float(dt) / 3600.0
    when = f"+{hours:.1f} h" if hours >= 10 else f"+{hours:.2f} h"
    if start is not None:
        moment = start + timedelta(seconds=step * float(dt))
        when = f"{moment:%Y-%m-%d %H:%M} UTC ({when})"
    return f"{head}{when}, step {step}, {particles} particles"


# ----------------------------------------------------------------------------
# Maps that know where they are


_NICE = (1.0, 2.0, 2.5, 5.0)


def _nice_step(span: float, ticks: int = 5) -> float:
    """A round step (1, 2, 2.5 or 5 times a power of ten) giving about `ticks` ticks over `span`."""
    if not span > 0:
        return 1.0
    raw = span / ticks
    power = 10.0 ** math.floor(math.log10(raw))
    return min((n * power for n in _NICE + (10.0,) if n * power >= raw), default=10.0 * power)


def _round_below(value: float) -> float:
    """The largest 1, 2 or 5 times a power of ten not above `value` (a scale bar's length)."""
    power = 10.0 ** math.floor(math.log10(value))
    return max(n * power for n in (1.0, 2.0, 5.0) if n * power <= value * (1 + 1e-12))


def _degree_label(value: float, step: float, positive: str, negative: str) -> str:
    decimals = max(0, -math.floor(math.log10(step) + 1e-9)) if step < 1 else 0
    if step < 1 and round(step * 10 ** decimals) % 1:
        decimals += 1
    hemisphere = positive if value >= 0 else negative
    return f"{abs(value):.{decimals}f}°{hemisphere}"


def _edge_ticks(values: npt.NDArray[np.float64], positive: str, negative: str,
                count: int = 5) -> tuple[list[float], list[str]]:
    """Tick positions (in cells) and labels for about `count` degrees varying along one edge of the map."""
    if values.size < 2 or not np.all(np.isfinite(values)):
        return [], []
    order = np.argsort(values)
    ordered = values[order]
    if np.any(np.diff(ordered) <= 0):
        return [], []
    step = _nice_step(float(ordered[-1] - ordered[0]), max(count, 1))
    first = math.ceil(float(ordered[0]) / step - 1e-9) * step
    ticks = np.arange(first, float(ordered[-1]) + 1e-9, step)
    where = np.interp(ticks, ordered, order.astype(np.float64))
    return [float(w) for w in where], [_degree_label(float(t), step, positive, negative) for t in ticks]


def cell_km(georef: Georef) -> float:
    """The side of a cell across the map (along y) in km, at the map's centre.

    Example:
        >>> from marlume_tools.io import georef_of_axes
        >>> round(cell_km(georef_of_axes([0.05, -0.05], [10.0, 10.1], 2, 2)), 2)
        11.12
    """
    if georef.cell_m is not None:
        return float(georef.cell_m) / 1000.0
    width, height = georef.shape
    cx, cy = width // 2, min(height // 2, max(height - 2, 0))
    if height < 2:
        return _great_circle_km(georef.lat[max(cx - 1, 0), 0], georef.lon[max(cx - 1, 0), 0],
                                georef.lat[min(cx, width - 1), 0], georef.lon[min(cx, width - 1), 0])
    return _great_circle_km(georef.lat[cx, cy], georef.lon[cx, cy], georef.lat[cx, cy + 1], georef.lon[cx, cy + 1])


def _great_circle_km(lat1: float, lon1: float, lat2: float, lon2: float) -> float:
    """Haversine distance on a sphere of the Earth's mean radius (6371 km)."""
    p1, p2 = math.radians(float(lat1)), math.radians(float(lat2))
    dp, dl = p2 - p1, math.radians(float(lon2) - float(lon1))
    h = math.sin(dp / 2) ** 2 + math.cos(p1) * math.cos(p2) * math.sin(dl / 2) ** 2
    return 2.0 * 6371.0088 * math.asin(min(1.0, math.sqrt(h)))


def decorate_map(ax: Axes, georef: Optional[Georef], view: Optional[View] = None) -> None:
    """Latitude/longitude ticks and a scale bar in km on a map drawn in cells (no-op without `georef`).

    The latitudes are read along the map's left edge and the longitudes along
    its bottom edge (exact for degree cells, the edges' own for a projected map).

    Example:
        >>> from marlume_tools.io import georef_of_axes
        >>> plt = _pyplot(); fig, ax = plt.subplots()
        >>> _ = draw_field(ax, np.ones((4, 5)), colorbar=False)
        >>> decorate_map(ax, georef_of_axes([40.3, 40.2, 40.1, 40.0], np.linspace(14, 14.4, 5), 4, 5))
        >>> ax.get_xlabel(), [label.get_text() for label in ax.get_yticklabels()]
        ('longitude', ['40.0°N', '40.1°N', '40.2°N', '40.3°N'])
    """
    if georef is None:
        return
    from matplotlib.ticker import FixedLocator

    x0, x1, y0, y1 = view if view is not None else (0, georef.shape[0], 0, georef.shape[1])
    lat = np.asarray(georef.lat, dtype=np.float64)[x0:x1, y0:y1]
    lon = np.asarray(georef.lon, dtype=np.float64)[x0:x1, y0:y1]
    rows, row_labels = _edge_ticks(lat[:, 0], "N", "S")
    rows = [r + x0 for r in rows]
    # Longitude labels run side by side: about one per inch of the axes' width, so that they never overlap.
    inches = ax.get_position().width * float(ax.get_figure(root=True).get_figwidth())  # type: ignore[union-attr]
    cols, col_labels = _edge_ticks(lon[-1, :], "E", "W", count=min(5, max(2, int(inches))))
    cols = [c + y0 for c in cols]
    if rows:
        ax.yaxis.set_major_locator(FixedLocator(rows))
        ax.set_yticklabels(row_labels)
        ax.set_ylabel("latitude")
    if cols:
        ax.xaxis.set_major_locator(FixedLocator(cols))
        ax.set_xticklabels(col_labels)
        ax.set_xlabel("longitude")
    _scale_bar(ax, georef, (x1 - x0, y1 - y0))


def _scale_bar(ax: Axes, georef: Georef, shown: tuple[int, int]) -> None:
    from mpl_toolkits.axes_grid1.anchored_artists import AnchoredSizeBar  # type: ignore[import-untyped]

    km = cell_km(georef)
    width, height = shown
    if not km > 0 or not math.isfinite(km):
        return
    length = _round_below(km * height / 4.0)
    label = f"{length:g} km" if length >= 1 else f"{length * 1000:g} m"
    bar = AnchoredSizeBar(ax.transData, length / km, label, "lower left", pad=0.4, borderpad=0.6, sep=3,
                          frameon=True, size_vertical=max(width / 120.0, 0.3), fontproperties={"size": 8})
    bar.patch.set_alpha(0.8)
    ax.add_artist(bar)


def save_figure(fig: Figure, path: Union[str, os.PathLike[str]], dpi: int = 110) -> Path:
    """Write a figure to `path` (format from the suffix) through a temporary file.

    Example:
        >>> import tempfile, os
        >>> plt = _pyplot(); fig, ax = plt.subplots()
        >>> out = save_figure(fig, os.path.join(tempfile.mkdtemp(), "a.png"))
        >>> out.name
        'a.png'
    """
    target = Path(path)
    with atomic_path(target) as temporary:
        fig.savefig(temporary, dpi=dpi, bbox_inches="tight", format=target.suffix.lstrip(".") or "png")
    _pyplot().close(fig)
    return target


class GifFrames:
    """A frame sink for `record.record` that keeps only the frames the animation shows.

    `steps` are the steps to keep (chosen before the run, e.g. by
    `spill.gif_steps`); each kept frame holds its density in single
    precision, enough for a picture, and nothing else.

    Example:
        >>> from marlume_tools.record import Frame
        >>> sink = GifFrames([0, 4])
        >>> for k in range(6): sink.add(Frame(k, np.zeros((2, 2)), np.zeros((2, 2), np.int32), k))
        >>> [f.step for f in sink.frames]
        [0, 4]
    """

    def __init__(self, steps: Iterable[int]) -> None:
        self.wanted = set(int(step) for step in steps)
        self.frames: list[Frame] = []

    def add(self, frame: Frame) -> None:
        """Keep `frame` if the animation shows it."""
        from marlume_tools.record import Frame

        if frame.step in self.wanted:
            self.frames.append(Frame(frame.step, np.asarray(frame.density, dtype=np.float32),
                                     np.zeros((0, 0), np.int32), frame.particles))


class _Sinks:
    """Several frame sinks as one."""

    def __init__(self, *sinks: Any) -> None:
        self.sinks = [sink for sink in sinks if sink is not None]

    def add(self, frame: Frame) -> None:
        for sink in self.sinks:
            sink.add(frame)


def both(*sinks: Any) -> _Sinks:
    """One frame sink that hands each frame to every one of `sinks` (None ones left out).

    Example:
        >>> a, b = GifFrames([0]), GifFrames([0])
        >>> from marlume_tools.record import Frame
        >>> both(a, None, b).add(Frame(0, np.zeros((1, 1)), np.zeros((1, 1), np.int32), 0))
        >>> len(a.frames), len(b.frames)
        (1, 1)
    """
    return _Sinks(*sinks)


# Palette of the animation: the static figure in 96 colours, 16 greys for the
# title, and the colour map in the rest.
_STATIC_COLOURS = 96
_GREYS = 16
_LEVELS = 256 - _STATIC_COLOURS - _GREYS


class _GifCanvas:
    """The animation's figure drawn once, with what each frame needs to paint itself into it.

    `static` is the figure (empty map, axes, colour bar, land, sources) as
    palette indices; `map_pixels` the pixels where the field shows through,
    with `cells` the flat index of the cell under each; `band_rows` the rows
    above the axes, where each frame's title is drawn."""

    def __init__(self, shape: tuple[int, int], base_map: Optional[npt.ArrayLike], sources: Optional[npt.ArrayLike],
                 vmax: float, dpi: int, georef: Optional[Georef], longest_title: str,
                 kg_per_m2: Optional[float] = None, view: Optional[View] = None) -> None:
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure
        from PIL import Image

        # Drawn by Agg alone, outside pyplot: no window, nothing left to close.
        self.figure = Figure(figsize=_figure_size(view_shape(shape, view)), dpi=dpi)
        self.canvas = FigureCanvasAgg(self.figure)
        ax = self.figure.subplots()
        empty = np.zeros(shape)
        # The colour bar may read in kg/m²; the frames' densities are painted against `vmax` all the same.
        scale, label = (1.0, DENSITY_LABEL) if kg_per_m2 is None else (float(kg_per_m2), CONCENTRATION_LABEL)
        image = draw_field(ax, empty, base_map, sources=sources, vmax=vmax * scale, label=label)
        show_view(ax, view)
        decorate_map(ax, georef, view)
        self.title = ax.set_title(longest_title)
        self.figure.tight_layout()
        self.title.set_text("")
        static = self._draw()
        image.set_data(np.full(shape, vmax * scale))
        full = self._draw()   # the band above the axes is the same in both drawings
        self.height, self.width = static.shape[:2]
        # A pixel shows the field where filling the map changes it by more than half the full contrast.
        change = np.abs(full.astype(np.int16) - static.astype(np.int16)).max(axis=2)
        contrast = max(int(change.max()), 1)
        rows, cols = np.nonzero(change * 2 > contrast)
        centres = np.column_stack([cols + 0.5, self.height - (rows + 0.5)])
        data = ax.transData.inverted().transform(centres)
        cell_y = np.clip(np.floor(data[:, 0] + 0.5), 0, shape[1] - 1).astype(np.intp)
        cell_x = np.clip(np.floor(data[:, 1] + 0.5), 0, shape[0] - 1).astype(np.intp)
        self.map_pixels = rows * self.width + cols
        self.cells = cell_x * shape[1] + cell_y
        self._data_to_pixels = ax.transData
        quantized = Image.fromarray(static).quantize(colors=_STATIC_COLOURS, method=Image.Quantize.MEDIANCUT,
                                                     dither=Image.Dither.NONE)
        self.static = np.asarray(quantized, dtype=np.uint8).reshape(-1)
        palette = np.zeros((256, 3), dtype=np.uint8)
        used = np.asarray(quantized.getpalette() or [], dtype=np.uint8)[: 3 * _STATIC_COLOURS].reshape(-1, 3)
        palette[: len(used)] = used
        palette[_STATIC_COLOURS:_STATIC_COLOURS + _GREYS] = np.linspace(0, 255, _GREYS).round()[:, None]
        palette[256 - _LEVELS:] = _colour_levels(_LEVELS)
        self.palette = palette.reshape(-1).tolist()
        self.vmax = vmax
        # The title band: everything above the axes. Each frame's title is drawn there by
        # Pillow in the title's own font, centred where matplotlib laid the longest one out.
        from matplotlib import font_manager
        from PIL import ImageFont

        top = int(math.floor(ax.bbox.y1)) + 1
        self.band_rows = max(self.height - top, 0)
        self.title.set_text(longest_title)
        extent = self.title.get_window_extent(self.canvas.get_renderer())  # type: ignore[no-untyped-call]
        self._title_at = ((extent.x0 + extent.x1) / 2.0, self.height - (extent.y0 + extent.y1) / 2.0)
        font = self.title.get_fontproperties()
        self._font = ImageFont.truetype(font_manager.findfont(font), size=max(1, round(font.get_size_in_points()
                                                                                     * dpi / 72.0)))
        self._band_white = np.all(static[: self.band_rows] == 255, axis=2)

    def _draw(self) -> npt.NDArray[np.uint8]:
        self.canvas.draw()  # type: ignore[no-untyped-call]
        return np.asarray(self.canvas.buffer_rgba())[..., :3].copy()  # type: ignore[no-untyped-call]

    def picture(self, density: npt.ArrayLike, title: str, track: Optional[npt.ArrayLike] = None) -> Any:
        """One frame as a palette image: the static figure, the field painted in, the centroid's `track`
        so far (2 x n, imshow coordinates) drawn over it, the title drawn."""
        from PIL import Image

        indices = self.static.copy()
        values = np.asarray(density, dtype=np.float64).reshape(-1)[self.cells]
        levels = np.clip(values / self.vmax, 0.0, 1.0) * (_LEVELS - 1)
        painted = (256 - _LEVELS + np.round(levels)).astype(np.uint8)
        indices[self.map_pixels] = np.where(values > 0, painted, indices[self.map_pixels])
        if self.band_rows and title:
            from PIL import ImageDraw

            text = Image.new("L", (self.width, self.band_rows), 255)
            ImageDraw.Draw(text).text(self._title_at, title, fill=0, font=self._font, anchor="mm")
            grey = np.asarray(text)
            band = indices[: self.band_rows * self.width].reshape(self.band_rows, self.width)
            inked = (grey < 255) & self._band_white
            band[inked] = (_STATIC_COLOURS + np.round(grey[inked] * ((_GREYS - 1) / 255.0))).astype(np.uint8)
        picture = Image.frombytes("P", (self.width, self.height), indices.tobytes())
        picture.putpalette(self.palette)
        line = None if track is None else np.asarray(track, np.float64).reshape(2, -1)
        if line is not None and line.shape[1] > 1:
            from PIL import ImageDraw

            pixels = self._data_to_pixels.transform(np.column_stack([line[1], line[0]]))
            points = [(float(px), float(self.height - py)) for px, py in pixels]
            ImageDraw.Draw(picture).line(points, fill=_STATIC_COLOURS + 3, width=2)
        return picture


def _colour_levels(levels: int) -> npt.NDArray[np.uint8]:
    """The colour map at `levels` evenly spaced values from 0 to 1, as RGB bytes."""
    from matplotlib import colormaps

    rgb = np.asarray(colormaps[COLORMAP](np.linspace(0.0, 1.0, levels)), dtype=np.float64)[:, :3]
    return np.round(rgb * 255).astype(np.uint8)


def animate(frames: Sequence[Frame], path: Union[str, os.PathLike[str]] = "spill.gif",
            base_map: Optional[npt.ArrayLike] = None, *, sources: Optional[npt.ArrayLike] = None,
            fps: float = 8.0, vmax: Optional[float] = None, dpi: int = 80, georef: Optional[Georef] = None,
            dt: Optional[float] = None, start: Optional[datetime] = None, label: Optional[str] = None,
            kg_per_m2: Optional[float] = None, view: Optional[View] = None,
            track: Optional[PlumeTrack] = None) -> Path:
    """Write a GIF of the frames' densities over the map, one picture per frame.

    `kg_per_m2` (the surface concentration of a normalised density of 1) makes the colour bar read in kg/m²;
    `view` limits the pictures to a part of the map; `track` draws the particles' centroid up to each frame.
    A title too long for the figure loses its `label`.

    All pictures share one colour scale (`vmax`, by default the largest value
    of any frame), so the plume's growth and fading read truly. The figure
    (axes, colour bar, land, sources, and with `georef` the latitude/longitude
    ticks and the scale bar) is drawn once; each frame's field is painted into
    it through the colour map's lookup table, and its title (the step, or with
    `dt` seconds per step the time in hours since `start`) drawn alone.

    Example:
        >>> import numpy as np, tempfile, os
        >>> from marlume_tools.record import Frame
        >>> frames = [Frame(k, np.full((8, 8), k / 4), np.zeros((8, 8), np.int32), 0) for k in range(3)]
        >>> gif = animate(frames, os.path.join(tempfile.mkdtemp(), "a.gif"))
        >>> from PIL import Image; Image.open(gif).n_frames
        3
    """
    if not frames:
        raise ValueError("animate needs at least one frame")
    top = vmax if vmax is not None else max(max(float(np.max(f.density)) for f in frames), 1e-12)
    titles = [frame_title(f.step, f.particles, label=label, dt=dt, start=start) for f in frames]
    shape = (int(frames[0].density.shape[0]), int(frames[0].density.shape[1]))
    inches = _figure_size(view_shape(shape, view))[0]
    if "\n" in fit_title(max(titles, key=len), inches):
        titles = [frame_title(f.step, f.particles, dt=dt, start=start) for f in frames]
    canvas = _GifCanvas(shape, base_map, sources, top, dpi, georef, max(titles, key=len), kg_per_m2, view)
    pictures = [canvas.picture(frame.density, title, None if track is None else track.line(frame.step))
                for frame, title in zip(frames, titles)]
    target = Path(path)
    with atomic_path(target) as temporary:
        pictures[0].save(temporary, format="GIF", save_all=True, append_images=pictures[1:],
                         duration=int(1000 / fps), loop=0, optimize=False)
    return target


def render_rgb(sim_or_field: Union[marlume.marlume, npt.ArrayLike], base_map: Optional[npt.ArrayLike] = None,
               *, gaussian: bool = True, vmax: float = 1.0) -> npt.NDArray[np.uint8]:
    """The density as an RGB image array of shape (`width`, `height`, 3), uint8.

    Image rows are x and columns y, like the map matrix: an image of H rows
    and W columns comes from a map `width` H, `height` W. Water without
    particles is pale blue, land sand, density the colour map up to `vmax`.
    Takes a simulator (its readout) or a map-orientation field.

    Example:
        >>> import numpy as np, marlume
        >>> sim = marlume.marlume(np.ones((12, 20), np.int32), _random_seed=5); sim.reset()
        >>> render_rgb(sim).shape
        (12, 20, 3)
    """
    from matplotlib import colormaps

    if isinstance(sim_or_field, marlume.marlume):
        field = np.asarray(sim_or_field.get_normalized_density(gaussian))
    else:
        field = np.asarray(sim_or_field, dtype=np.float64)
    scaled = np.clip(field / vmax, 0.0, 1.0) if vmax > 0 else np.zeros_like(field)
    rgb = np.asarray(colormaps[COLORMAP](scaled), dtype=np.float64)[..., :3]   # typed: newer colormaps return Any
    rgb[field <= 0] = WATER_RGB
    if base_map is not None:
        rgb[np.asarray(base_map) != 1] = LAND_RGB
    return np.round(rgb * 255).astype(np.uint8)


View = tuple[int, int, int, int]
"""The part of a map a picture shows: cells x0 .. x1 - 1 down and y0 .. y1 - 1 across."""

MIN_VIEW_KM = 5.0
"""The least side of an automatic view on a map whose cells have a size (a few km, so a plume keeps its setting)."""
MIN_VIEW_CELLS = 20


def auto_view(reached: npt.ArrayLike, georef: Optional[Georef] = None, margin: float = 0.3) -> Optional[View]:
    """The part of the map the plume reached, with a margin, never less than `MIN_VIEW_KM` (or 20 cells) a side.

    None (the whole map) when nothing was reached or the view would cover most of the map anyway.

    Example:
        >>> reached = np.zeros((200, 300), bool); reached[100:104, 150:160] = True
        >>> auto_view(reached)
        (92, 112, 145, 165)
    """
    mask = np.asarray(reached, dtype=bool)
    width, height = mask.shape
    if not mask.any():
        return None
    xs, ys = np.nonzero(mask.any(axis=1))[0], np.nonzero(mask.any(axis=0))[0]
    least = MIN_VIEW_CELLS
    if georef is not None:
        km = cell_km(georef)
        if km > 0 and math.isfinite(km):
            least = max(2, int(math.ceil(MIN_VIEW_KM / km)))
    box = []
    for low, high, size in ((int(xs[0]), int(xs[-1]) + 1, width), (int(ys[0]), int(ys[-1]) + 1, height)):
        span = high - low
        grown = max(int(math.ceil(span * (1 + 2 * margin))), least)
        if grown >= 0.8 * size:
            box.append((0, size))
            continue
        start = min(max(0, (low + high - grown) // 2), size - grown)
        box.append((start, start + grown))
    (x0, x1), (y0, y1) = box
    if (x0, x1, y0, y1) == (0, width, 0, height):
        return None
    return x0, x1, y0, y1


def box_view(georef: Optional[Georef], south: float, west: float, north: float, east: float,
             shape: tuple[int, int]) -> View:
    """The cells of a latitude/longitude box (``--extent S W N E``) on a map with its georeference.

    Example:
        >>> from marlume_tools.io import georef_of_axes
        >>> g = georef_of_axes(np.linspace(40.95, 40.05, 10), np.linspace(14.05, 14.95, 10), 10, 10)
        >>> box_view(g, 40.2, 14.2, 40.6, 14.5, (10, 10))
        (4, 8, 2, 5)
    """
    from marlume_tools.geo import positions_of
    from marlume_tools.map_checks import MapError, check_box

    if georef is None:
        raise MapError("--extent S W N E needs a map that knows where it lies (a .nc map file or a sample)")
    check_box(south, west, north, east)
    lats = np.array([south, south, north, north, 0.5 * (south + north), 0.5 * (south + north)])
    lons = np.array([west, east, west, east, west, east])
    x, y = positions_of(georef, lons, lats)
    # A corner on a cell boundary stays there whatever the rounding of the projection.
    x0, x1 = max(0, math.floor(float(np.min(x)) + 1e-6)), min(shape[0], math.ceil(float(np.max(x)) - 1e-6))
    y0, y1 = max(0, math.floor(float(np.min(y)) + 1e-6)), min(shape[1], math.ceil(float(np.max(y)) - 1e-6))
    if x1 - x0 < 1 or y1 - y0 < 1:
        raise MapError(f"the extent south {south}, west {west}, north {north}, east {east} lies outside the map")
    return x0, x1, y0, y1


Extent = Union[str, Sequence[float]]
"""What a picture shows: "auto" (the plume's area with a margin), "full" (the whole map) or (S, W, N, E) degrees."""


def view_of(extent: Extent, reached: npt.ArrayLike, georef: Optional[Georef]) -> Optional[View]:
    """The view an extent asks for, on a map whose reached cells are `reached`.

    Example:
        >>> reached = np.zeros((200, 300), bool); reached[100:104, 150:160] = True
        >>> view_of("auto", reached, None), view_of("full", reached, None)
        ((92, 112, 145, 165), None)
    """
    from marlume_tools.map_checks import MapError

    shape = np.asarray(reached).shape
    if isinstance(extent, str):
        if extent == "auto":
            return auto_view(reached, georef)
        if extent == "full":
            return None
        raise MapError(f"the extent is auto, full or SOUTH WEST NORTH EAST, not {extent!r}")
    values = [float(v) for v in extent]
    if len(values) != 4:
        raise MapError(f"the extent is auto, full or SOUTH WEST NORTH EAST, not {list(extent)!r}")
    south, west, north, east = values
    return box_view(georef, south, west, north, east, (int(shape[0]), int(shape[1])))


def show_view(ax: Axes, view: Optional[View]) -> None:
    """Limit a map drawn in cells to `view` (no-op for None, the whole map).

    Example:
        >>> plt = _pyplot(); fig, ax = plt.subplots()
        >>> _ = draw_field(ax, np.ones((10, 10)), colorbar=False); show_view(ax, (2, 6, 3, 9))
        >>> [float(v) for v in ax.get_xlim() + ax.get_ylim()]
        [2.5, 8.5, 5.5, 1.5]
    """
    if view is None:
        return
    x0, x1, y0, y1 = view
    ax.set_xlim(y0 - 0.5, y1 - 0.5)
    ax.set_ylim(x1 - 0.5, x0 - 0.5)


def view_shape(shape: tuple[int, ...], view: Optional[View]) -> tuple[int, int]:
    """The cells a view shows down and across (the whole map's for None)."""
    if view is None:
        return int(shape[0]), int(shape[1])
    return view[1] - view[0], view[3] - view[2]


def fit_title(title: str, figure_inches: float, points: float = 12.0) -> str:
    """A title wrapped into lines that fit a figure `figure_inches` wide at `points` size.

    Example:
        >>> fit_title("a rather long title that does not fit", 2.0, 12.0)
        'a rather long title\\nthat does not fit'
    """
    import textwrap

    chars = max(12, int(figure_inches * 72.0 / (points * 0.55)))
    return "\n".join(textwrap.fill(line, chars) for line in title.split("\n"))


class PlumeTrack:
    """A frame sink that keeps what the pictures need of every kept frame: the cells ever reached and
    the centroid of the particles (x, y in cells) at each frame.

    Example:
        >>> from marlume_tools.record import Frame
        >>> track = PlumeTrack((4, 4))
        >>> counts = np.zeros((4, 4), np.int32); counts[1, 2] = 2
        >>> track.add(Frame(0, np.zeros((4, 4)), counts, 2, np.array([[1.5, 1.5], [2.5, 2.5]])))
        >>> track.points, int(track.reached.sum())
        ([(0, 1.5, 2.5)], 1)
    """

    def __init__(self, shape: tuple[int, int]) -> None:
        self.reached = np.zeros(shape, dtype=bool)
        self.points: list[tuple[int, float, float]] = []

    def add(self, frame: Frame) -> None:
        """Take a frame's reach and centroid."""
        counts = np.asarray(frame.counts)
        if counts.shape == self.reached.shape:
            self.reached |= counts > 0
        positions = None if frame.positions is None else np.asarray(frame.positions, np.float64).reshape(2, -1)
        if positions is not None and positions.shape[1]:
            self.points.append((int(frame.step), float(positions[0].mean()), float(positions[1].mean())))

    def line(self, up_to: Optional[int] = None) -> npt.NDArray[np.float64]:
        """The centroids (2 x n, in imshow coordinates: a cell centre at its index) up to step `up_to`."""
        chosen = [(x - 0.5, y - 0.5) for step, x, y in self.points if up_to is None or step <= up_to]
        return np.asarray(chosen, np.float64).T.reshape(2, -1)


TRACK_STYLE: dict[str, Any] = dict(color="#1f4e79", linewidth=1.4, alpha=0.9, zorder=4)


def _figure_size(shape: tuple[int, ...]) -> tuple[float, float]:
    """A figure of about 7 inches on its long side, the map's aspect kept."""
    rows, cols = shape[0], shape[1]
    scale = 6.0 / max(rows, cols, 1)
    return (max(cols * scale, 3.0) + 1.6, max(rows * scale, 2.5) + 0.6)


# ----------------------------------------------------------------------------
# A map alone


def write_map_preview(cells: npt.ArrayLike, path: Union[str, os.PathLike[str]], *, title: Optional[str] = None,
                      georef: Optional[Georef] = None) -> Path:
    """A picture of a map with its axes (cells, or latitude/longitude and a scale bar) and a title.

    Example:
        >>> import tempfile, os
        >>> png = write_map_preview(np.ones((3, 4), np.int32), os.path.join(tempfile.mkdtemp(), "p.png"), title="sea")
        >>> from PIL import Image; Image.open(png).size[0] > 300
        True
    """
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    array = np.asarray(cells)
    fig = Figure(figsize=_figure_size(array.shape))
    FigureCanvasAgg(fig)
    ax = fig.subplots()
    ax.set_facecolor(WATER_RGB)
    ax.imshow(_land_layer(array), interpolation="nearest", origin="upper")
    ax.set_xlabel("y (cells across)")
    ax.set_ylabel("x (cells down)")
    decorate_map(ax, georef)
    water = float(np.mean(array == 1)) * 100 if array.size else 0.0
    default = f"map: width {array.shape[0]} x height {array.shape[1]} cells, {water:.0f} % water"
    ax.set_title(title or default, fontsize=10)
    target = Path(path)
    with atomic_path(target) as temporary:
        fig.savefig(temporary, dpi=110, bbox_inches="tight", format="png")
    return target
