"""Pictures of a spill: a field over the map, the final density, an animation.

The public pieces, with stable signatures:

- ``draw_field(ax, field, base_map=None, *, sources=None, label=DENSITY_LABEL,
  vmax=None, colorbar=True) -> AxesImage``: one map-orientation field over
  the map on a matplotlib axes, land drawn, sources marked, with a colour bar.
- ``plot(sim, base_map=None, *, gaussian=True, title=None, ax=None) -> Figure``:
  the simulator's current density readout drawn by `draw_field`.
- ``plot_recording(recording, *, title=None) -> Figure``: the last frame of a
  `record.Recording`.
- ``animate(frames, path="spill.gif", base_map=None, *, sources=None, fps=8,
  vmax=None) -> Path``: a GIF of a list of `record.Frame`.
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

import os
from pathlib import Path
from typing import TYPE_CHECKING, Any, Optional, Sequence, Union

import numpy as np
import numpy.typing as npt

import marlume
from marlume_tools.io import atomic_path

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure
    from matplotlib.image import AxesImage

    from marlume_tools.record import Frame, Recording

DENSITY_LABEL = "particles per cell / cell cap (smoothed)"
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


def plot_recording(recording: Recording, *, title: Optional[str] = None) -> Figure:
    """The last frame of a recording over its map, sources marked.

    Example:
        >>> import numpy as np
        >>> from marlume_tools.scenario import Scenario
        >>> from marlume_tools.record import record
        >>> sim = Scenario(random_seed=2).build(np.ones((20, 30), np.int32)); sim.reset()
        >>> fig = plot_recording(record(sim, 3))
    """
    last = recording.frames[-1]
    fig, ax = _pyplot().subplots(figsize=_figure_size(last.density.shape))
    draw_field(ax, last.density, recording.base_map, sources=recording.source_points)
    ax.set_title(title or f"step {last.step}: {last.particles} particles")
    return fig  # type: ignore[no-any-return]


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


def animate(frames: Sequence[Frame], path: Union[str, os.PathLike[str]] = "spill.gif",
            base_map: Optional[npt.ArrayLike] = None, *, sources: Optional[npt.ArrayLike] = None,
            fps: float = 8.0, vmax: Optional[float] = None, dpi: int = 80) -> Path:
    """Write a GIF of the frames' densities over the map, one picture per frame.

    All pictures share one colour scale (`vmax`, by default the largest value
    of any frame), so the plume's growth and fading read truly.

    Example:
        >>> import numpy as np, tempfile, os
        >>> from marlume_tools.record import Frame
        >>> frames = [Frame(k, np.full((8, 8), k / 4), np.zeros((8, 8), np.int32), 0) for k in range(3)]
        >>> gif = animate(frames, os.path.join(tempfile.mkdtemp(), "a.gif"))
        >>> from PIL import Image; Image.open(gif).n_frames
        3
    """
    from PIL import Image

    if not frames:
        raise ValueError("animate needs at least one frame")
    top = vmax if vmax is not None else max(max(float(np.max(f.density)) for f in frames), 1e-12)
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    # Drawn by Agg alone, outside pyplot: no window, nothing left to close.
    fig = Figure(figsize=_figure_size(frames[0].density.shape))
    canvas = FigureCanvasAgg(fig)
    ax = fig.subplots()
    image = draw_field(ax, frames[0].density, base_map, sources=sources, vmax=top)
    ax.set_title(f"step {frames[-1].step}: {frames[-1].particles} particles")
    fig.tight_layout()
    pictures = []
    for frame in frames:
        image.set_data(np.ma.masked_less_equal(frame.density, 0.0))
        ax.set_title(f"step {frame.step}: {frame.particles} particles")
        canvas.draw()  # type: ignore[no-untyped-call]
        rgba = np.asarray(canvas.buffer_rgba())  # type: ignore[no-untyped-call]
        pictures.append(Image.fromarray(rgba[..., :3].copy()).quantize(colors=255, dither=Image.Dither.NONE))
    target = Path(path)
    with atomic_path(target) as temporary:
        pictures[0].save(temporary, format="GIF", save_all=True, append_images=pictures[1:],
                         duration=int(1000 / fps), loop=0)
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


def _figure_size(shape: tuple[int, ...]) -> tuple[float, float]:
    """A figure of about 7 inches on its long side, the map's aspect kept."""
    rows, cols = shape[0], shape[1]
    scale = 6.0 / max(rows, cols, 1)
    return (max(cols * scale, 3.0) + 1.6, max(rows * scale, 2.5) + 0.6)
