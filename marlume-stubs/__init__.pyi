"""Types of the extension module `marlume`: one simulator class."""

import typing
from typing import overload

import numpy
import numpy.typing

__version__: str

class marlume:
    """A particle simulator of a pollutant on a raster map (1 = water)."""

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
    ) -> None: ...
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
    ) -> None: ...
    def step(self) -> None: ...
    def reset(
        self,
        _seed: typing.SupportsInt = -1,
        _source_points_pos: typing.Annotated[numpy.typing.ArrayLike, numpy.int32, "[m, n]"] = ...,
        _v: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]"] = ...,
        _u: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]"] = ...,
        _wind_speed: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, 1]"] = ...,
        _contamination_position: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]"] = ...,
    ) -> None: ...
    def get_normalized_density(
        self, gaussian: bool = True
    ) -> typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, n]"]: ...
    @property
    def source_points(self) -> typing.Annotated[numpy.typing.NDArray[numpy.int32], "[m, n]"]: ...
    @property
    def contamination_position(self) -> typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, n]"]: ...
    @property
    def density(self) -> typing.Annotated[numpy.typing.NDArray[numpy.int32], "[m, n]"]: ...
    @property
    def x(self) -> typing.Annotated[numpy.typing.NDArray[numpy.int32], "[m, n]"]: ...
    @property
    def y(self) -> typing.Annotated[numpy.typing.NDArray[numpy.int32], "[m, n]"]: ...
    @property
    def u(self) -> typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, n]"]: ...
    @property
    def v(self) -> typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, n]"]: ...
    @property
    def wind_speed(self) -> typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, 1]"]: ...
