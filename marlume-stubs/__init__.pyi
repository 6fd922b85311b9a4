"""Types of the extension module `marlume`: one simulator class.

A pollutant spreading over a water surface as a cloud of particles on a
raster map. Distances and positions are in cells; the wind and the currents
are speeds in cells per time unit, and `_dt` is in that time unit. A cell is
(x, y): x runs down the map matrix (its rows), y across it (its columns).
"""

import typing
from typing import overload

import numpy
import numpy.typing

__version__: str

class marlume:
    """A particle simulator of a pollutant on a raster map (1 = water).

    Build it from a map file or an int32 matrix in map orientation (`width`
    rows x `height` columns, element [x, y]; exactly 1 is water, other values
    land), start an episode with `reset`, advance it with `step` and read the
    state from the read-only array properties (zero-copy views whose base is
    the instance) or from `get_normalized_density`. Runs repeat bit for bit
    from a seed. One instance serves one thread at a time: a second thread
    calling into an instance in use gets a RuntimeError at once.

    Example:
        >>> import numpy as np, marlume
        >>> sim = marlume.marlume(np.ones((20, 30), np.int32), _random_seed=42)
        >>> sim.reset()
        >>> for _ in range(10):
        ...     sim.step()
        >>> sim.get_normalized_density().shape
        (20, 30)
    """

    @overload
    def __init__(
        self,
        _filepath: str,
        _dt: typing.SupportsFloat = 10.0,
        _kw: typing.SupportsFloat = 0.5,
        _kc: typing.SupportsFloat = 1.0,
        _gamma: typing.SupportsFloat = 1.0,
        _flow: typing.SupportsFloat = 50.0,
        _number_of_sources: typing.SupportsInt = 3,
        _max_contamination_value: typing.SupportsInt = 5,
        _source_fuel: typing.SupportsInt = 1000,
        _random_seed: typing.SupportsInt = -1,
        _triangular: bool = False,
    ) -> None:
        """Builds a simulator on the map read from a map file.

        The file holds lines of integers separated by commas, blanks or
        semicolons (found from the first line); line r is x = r and value c
        of a line is y = c. The other settings are those of the constructor
        from a matrix. A missing or unreadable file raises RuntimeError.

        Example:
            >>> import pathlib, tempfile, marlume
            >>> path = pathlib.Path(tempfile.mkdtemp()) / "sea.csv"
            >>> _ = path.write_text("1,1,1,0\\n1,1,1,1\\n0,1,1,1\\n")
            >>> sim = marlume.marlume(str(path), _random_seed=1, _number_of_sources=1)
            >>> sim.x.shape  # grid orientation: height x width
            (4, 3)
        """

    @overload
    def __init__(
        self,
        base_matrix: typing.Annotated[numpy.typing.ArrayLike, numpy.int32, "[m, n]"],
        _dt: typing.SupportsFloat = 10.0,
        _kw: typing.SupportsFloat = 0.5,
        _kc: typing.SupportsFloat = 1.0,
        _gamma: typing.SupportsFloat = 1.0,
        _flow: typing.SupportsFloat = 50.0,
        _number_of_sources: typing.SupportsInt = 3,
        _max_contamination_value: typing.SupportsInt = 5,
        _source_fuel: typing.SupportsInt = 1000,
        _random_seed: typing.SupportsInt = -1,
        _triangular: bool = False,
    ) -> None:
        """Builds a simulator on a map given as a matrix.

        `base_matrix` is in map orientation: `width` rows x `height` columns,
        element [x, y], 1 for water. `_dt` is the step length (time units): a
        particle drifts dt * (kw * wind + kc * current) cells per step.
        `_kw` and `_kc` are the shares of wind and current a particle follows.
        `_gamma` (cells) scales the random walk, a uniform offset in
        [-2 gamma, 2 gamma) per coordinate and step. `_flow` is the emission
        rate of each source (particles per step, whatever `dt`), `_source_fuel`
        the particles all sources together may emit over the simulator's life
        (reset does not refill it), `_max_contamination_value` the particles a
        cell may hold (and the divisor of the density readout).
        `_random_seed` seeds the generator (-1 draws a seed from the system and
        prints a line saying so); `_triangular` picks the generated current:
        False a wave pattern, True one pointing away from the first source.

        Example:
            >>> import numpy as np, marlume
            >>> sea = np.ones((4, 6), np.int32)
            >>> sea[0, :] = 0  # the row x = 0 is land
            >>> sim = marlume.marlume(sea, _dt=1.0, _gamma=0.5, _number_of_sources=2, _random_seed=7)
            >>> sim.source_points.shape
            (2, 2)
        """

    def step(self) -> None:
        """Advances the simulation by one time step.

        Every particle moves by the current at its cell, the wind and the
        random walk; one that leaves the map is dropped, one stopped by land
        stays, one that would overfill a cell goes to a free water cell
        nearby. Then each source emits while the fuel lasts; new particles
        are appended after the others. Raises RuntimeError before the first
        `reset`. The interpreter lock is released while it runs.

        Example:
            >>> import numpy as np, marlume
            >>> sim = marlume.marlume(np.ones((10, 10), np.int32), _random_seed=3)
            >>> sim.reset(1)
            >>> sim.step()
            >>> int(sim.density.sum()) == sim.contamination_position.shape[1]
            True
        """

    def reset(
        self,
        _seed: typing.SupportsInt = -1,
        _source_points_pos: typing.Annotated[numpy.typing.ArrayLike, numpy.int32, "[m, n]"] = ...,
        _v: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]"] = ...,
        _u: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]"] = ...,
        _wind_speed: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, 1]"] = ...,
        _contamination_position: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]"] = ...,
    ) -> None:
        """Starts an episode; every argument left empty is drawn from the generator.

        `_seed` other than -1 reseeds the generator first, so an episode
        repeats from its seed. `_source_points_pos`: 2 x sources int cells,
        row 0 x and row 1 y, each on a water cell. `_v` and `_u`: the current
        along x and along y in cells per time unit, each in grid orientation
        (`height` x `width`, element [y, x]); note that `_v` comes first.
        `_wind_speed`: (along x, along y). `_contamination_position`: 2 x N
        particle positions (x, y) inside the map; empty puts one particle on
        each source. Fuel and emission credit carry over. A bad shape or
        position raises RuntimeError and changes nothing.

        Example:
            >>> import numpy as np, marlume
            >>> sim = marlume.marlume(np.ones((8, 5), np.int32), _number_of_sources=1, _random_seed=1)
            >>> calm = np.zeros((5, 8))  # grid orientation: height x width
            >>> sim.reset(4, [[2], [3]], calm, calm, [0.0, 0.0], [[2.5, 6.0], [3.5, 1.0]])
            >>> int(sim.density[2, 3]), int(sim.density[6, 1])
            (1, 1)
        """

    def get_normalized_density(
        self, gaussian: bool = True
    ) -> typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, n]"]:
        """The particle counts per cell divided by the cell cap, a new array.

        Map orientation (`width` x `height`, element [x, y]), float64,
        writeable and independent of the simulator. Water cells only: a
        water cell holding the cap reads 1.0, any other cell 0.0. With
        `gaussian` (the default) a water cell reads the mean of its 5 x 5
        neighbours of nonzero value weighted by a Gaussian kernel; the counts
        of the two outermost rows at the top and at the bottom, of the two
        leftmost columns and of the rightmost column are left out.

        Example:
            >>> import numpy as np, marlume
            >>> sim = marlume.marlume(np.ones((6, 6), np.int32), _number_of_sources=0, _random_seed=1)
            >>> sim.reset(1, _contamination_position=[[2.5], [3.5]])
            >>> plain = sim.get_normalized_density(False)
            >>> plain.shape, float(plain[2, 3])  # one particle under a cap of 5
            ((6, 6), 0.2)
        """

    @property
    def source_points(self) -> typing.Annotated[numpy.typing.NDArray[numpy.int32], "[m, n]"]:
        """The sources' cells: int32, 2 x sources, row 0 x and row 1 y.

        A read-only view (its base is the instance), set by `reset`.

        Example:
            >>> import numpy as np, marlume
            >>> sim = marlume.marlume(np.ones((5, 5), np.int32), _number_of_sources=2, _random_seed=1)
            >>> sim.reset(_source_points_pos=[[0, 4], [1, 2]])
            >>> sim.source_points.tolist()
            [[0, 4], [1, 2]]
        """

    @property
    def contamination_position(self) -> typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, n]"]:
        """The particles' positions in cells: float64, 2 x particles, row 0 x, row 1 y.

        A particle lies in the cell (trunc(x), trunc(y)). A read-only view
        (its base is the instance) that stays valid after later steps and
        resets; read it again to see particles added or dropped since.

        Example:
            >>> import numpy as np, marlume
            >>> sim = marlume.marlume(np.ones((5, 5), np.int32), _number_of_sources=0, _random_seed=1)
            >>> sim.reset(_contamination_position=[[1.5, 3.25], [2.0, 0.5]])
            >>> sim.contamination_position.shape
            (2, 2)
        """

    @property
    def density(self) -> typing.Annotated[numpy.typing.NDArray[numpy.int32], "[m, n]"]:
        """The particle count of each cell: int32, map orientation (`width` x `height`, [x, y]).

        A read-only view (its base is the instance) that shows the current
        counts after every step; 0 x 0 before the first `reset`.

        Example:
            >>> import numpy as np, marlume
            >>> sim = marlume.marlume(np.ones((4, 6), np.int32), _number_of_sources=0, _random_seed=1)
            >>> sim.reset(_contamination_position=[[2.9, 2.1], [0.5, 0.0]])
            >>> sim.density.shape, int(sim.density[2, 0])
            ((4, 6), 2)
        """

    @property
    def x(self) -> typing.Annotated[numpy.typing.NDArray[numpy.int32], "[m, n]"]:
        """The x coordinate of each cell: int32, grid orientation (`height` x `width`, [y, x]).

        A read-only view (its base is the instance), fixed at construction.

        Example:
            >>> import numpy as np, marlume
            >>> sim = marlume.marlume(np.ones((3, 3), np.int32), _random_seed=1)
            >>> sim.x.tolist()
            [[0, 1, 2], [0, 1, 2], [0, 1, 2]]
        """

    @property
    def y(self) -> typing.Annotated[numpy.typing.NDArray[numpy.int32], "[m, n]"]:
        """The y coordinate of each cell: int32, grid orientation (`height` x `width`, [y, x]).

        A read-only view (its base is the instance), fixed at construction.

        Example:
            >>> import numpy as np, marlume
            >>> sim = marlume.marlume(np.ones((3, 3), np.int32), _random_seed=1)
            >>> sim.y.tolist()
            [[0, 0, 0], [1, 1, 1], [2, 2, 2]]
        """

    @property
    def u(self) -> typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, n]"]:
        """The current along y in cells per time unit: float64, grid orientation (`height` x `width`, [y, x]).

        The current at cell (x, y) is (v[y, x], u[y, x]). A read-only view
        (its base is the instance), set by `reset`; 0 x 0 before it.

        Example:
            >>> import numpy as np, marlume
            >>> sim = marlume.marlume(np.ones((4, 6), np.int32), _random_seed=1)
            >>> sim.reset(1)
            >>> sim.u.shape
            (6, 4)
        """

    @property
    def v(self) -> typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, n]"]:
        """The current along x in cells per time unit: float64, grid orientation (`height` x `width`, [y, x]).

        The current at cell (x, y) is (v[y, x], u[y, x]). A read-only view
        (its base is the instance), set by `reset`; 0 x 0 before it.

        Example:
            >>> import numpy as np, marlume
            >>> sim = marlume.marlume(np.ones((4, 6), np.int32), _random_seed=1)
            >>> along_x = np.full((6, 4), 0.25)
            >>> sim.reset(1, _v=along_x, _u=np.zeros((6, 4)))
            >>> float(sim.v[5, 3])
            0.25
        """

    @property
    def wind_speed(self) -> typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, 1]"]:
        """The wind in cells per time unit: float64, length 2, (along x, along y).

        One vector for the whole map, drawn in [-1, 1) per component unless
        given to `reset`. A read-only view (its base is the instance).

        Example:
            >>> import numpy as np, marlume
            >>> sim = marlume.marlume(np.ones((5, 5), np.int32), _random_seed=1)
            >>> sim.reset(1, _wind_speed=[0.5, -0.25])
            >>> sim.wind_speed.tolist()
            [0.5, -0.25]
        """
