"""The Python face of the simulator: the module object, the class and its two
constructors, how arguments convert, and the eight read-only array properties
(zero-copy views that must stay safe to read whatever the simulator does later).
"""

import gc
import importlib
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import marlume
from conftest import assert_storage_alive, water

PROPERTIES = {
    # name: (dtype, shape before any reset with the default three sources)
    "source_points": (np.int32, (2, 3)),
    "contamination_position": (np.float64, (0, 0)),
    "density": (np.int32, (0, 0)),
    "x": (np.int32, None),
    "y": (np.int32, None),
    "u": (np.float64, (0, 0)),
    "v": (np.float64, (0, 0)),
    "wind_speed": (np.float64, (0,)),
}


def snapshot(sim):
    return {name: np.array(getattr(sim, name)) for name in PROPERTIES}


def assert_same_episodes(sim, reference, seeds=(3, 40)):
    np.testing.assert_array_equal(sim.x, reference.x)
    np.testing.assert_array_equal(sim.y, reference.y)
    for seed in seeds:
        sim.reset(seed)
        reference.reset(seed)
        got, expected = snapshot(sim), snapshot(reference)
        for name in PROPERTIES:
            np.testing.assert_array_equal(got[name], expected[name], err_msg=name)


# --- the module and the class ------------------------------------------------------


def test_module_attributes():
    assert marlume.__version__ == "0.0.3"
    assert marlume.__doc__ == "optional module docstring"
    assert isinstance(marlume.marlume, type)
    assert marlume.marlume.__name__ == "marlume"
    assert [name for name in vars(marlume) if not name.startswith("__")] == ["marlume"]
    standard = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__", "__cached__"}
    assert set(vars(marlume)) - standard == {"marlume", "__version__"}


def test_fresh_interpreter_prints_version_and_docstring():
    shown = subprocess.run(
        [sys.executable, "-c", "import marlume; print(marlume.__version__, marlume.__doc__)"],
        capture_output=True,
        text=True,
        check=True,
    )
    assert shown.stdout == "0.0.3 optional module docstring\n"


def test_reimport_gives_the_same_module_and_class():
    module, cls = sys.modules["marlume"], marlume.marlume
    del sys.modules["marlume"]
    try:
        again = importlib.import_module("marlume")
    finally:
        sys.modules["marlume"] = module
    assert again is module
    assert again.marlume is cls


def test_class_members_in_registration_order():
    names = [name for name in vars(marlume.marlume) if not name.startswith("__")]
    assert names == [
        "_pybind11_conduit_v1_",  # the binding library's interoperability hook
        "step",
        "reset",
        "get_normalized_density",
        *PROPERTIES,
    ]


def test_constructor_signatures():
    floats = [("_dt", "10.0"), ("_kw", "0.5"), ("_kc", "1.0"), ("_gamma", "1.0"), ("_flow", "50.0")]
    ints = [
        ("_number_of_sources", "3"),
        ("_max_contamination_value", "5"),
        ("_source_fuel", "1000"),
        ("_random_seed", "-1"),
    ]
    rest = ", ".join(
        [f"{name}: typing.SupportsFloat = {default}" for name, default in floats]
        + [f"{name}: typing.SupportsInt = {default}" for name, default in ints]
        + ["_triangular: bool = False"]
    )
    doc = marlume.marlume.__init__.__doc__
    assert f"1. __init__(self: marlume.marlume, _filepath: str, {rest}) -> None" in doc
    matrix = 'base_matrix: typing.Annotated[numpy.typing.ArrayLike, numpy.int32, "[m, n]"]'
    assert f"2. __init__(self: marlume.marlume, {matrix}, {rest}) -> None" in doc


@pytest.mark.parametrize("name", PROPERTIES)
def test_property_annotations(name):
    dtype, _ = PROPERTIES[name]
    note = "[m, 1]" if name == "wind_speed" else "[m, n]"
    doc = getattr(marlume.marlume, name).fget.__doc__
    assert f'numpy.typing.NDArray[numpy.{np.dtype(dtype).name}], "{note}"]' in doc


def test_subclass_from_python():
    class Tracked(marlume.marlume):
        pass

    sim = Tracked(water(3, 4), _random_seed=1)
    sim.reset()
    assert sim.density.shape == (3, 4) and sim.density.base is sim


# --- argument conversion ------------------------------------------------------------

MAP_ROWS = [[1, 0, 1, 1], [1, 1, 2, 1], [0, 1, 1, 1]]


@pytest.mark.parametrize(
    "base",
    [
        pytest.param(np.array(MAP_ROWS, dtype=np.float64), id="float64-array"),
        pytest.param(np.array(MAP_ROWS, dtype=np.int64), id="int64-array"),
        pytest.param(np.asfortranarray(MAP_ROWS, dtype=np.int32), id="fortran-int32"),
        pytest.param(np.array(np.array(MAP_ROWS).T, dtype=np.int32).T, id="transposed-view"),
        pytest.param(MAP_ROWS, id="nested-list"),
        pytest.param(tuple(tuple(row) for row in MAP_ROWS), id="nested-tuple"),
        # 1.75 -> 1, 0.75 -> 0 and 2.75 -> 2: truncation toward zero.
        pytest.param(np.array(MAP_ROWS, dtype=np.float64) + 0.75, id="floats-truncated"),
    ],
)
def test_array_like_maps_convert_to_the_same_map(make_sim, base):
    reference = make_sim(MAP_ROWS)
    assert_same_episodes(marlume.marlume(base, _random_seed=7), reference)


def test_fractional_values_truncate_toward_zero():
    # Values 1, 0, 0, 2 after truncation: only cell (0, 0) is water.
    sim = marlume.marlume(np.array([[1.7, 0.9, -0.7, 2.2]]), _random_seed=2)
    sim.reset()
    np.testing.assert_array_equal(sim.source_points, [[0, 0, 0], [0, 0, 0]])


def test_one_dimensional_array_is_a_single_column(make_sim):
    sim = marlume.marlume(np.ones(5, dtype=np.int32), _random_seed=4)
    assert sim.x.shape == sim.y.shape == (1, 5)
    np.testing.assert_array_equal(sim.x, [[0, 1, 2, 3, 4]])
    np.testing.assert_array_equal(sim.y, [[1, 1, 1, 1, 1]])
    assert_same_episodes(sim, make_sim(np.ones((5, 1)), _random_seed=4))


@pytest.mark.parametrize(
    "args, kwargs",
    [
        pytest.param((), {}, id="no-first-argument"),
        pytest.param((), {"_random_seed": 1}, id="only-keywords"),
        pytest.param((np.ones((2, 2, 2), dtype=np.int32),), {}, id="3d-array"),
        pytest.param((np.array(1, dtype=np.int32),), {}, id="0d-array"),
        pytest.param(([[1, 1], [1]],), {}, id="ragged-list"),
        pytest.param(([["a", "b"]],), {}, id="strings-in-array"),
        pytest.param((None,), {}, id="none"),
        pytest.param((object(),), {}, id="object"),
        pytest.param(("\ud800",), {}, id="str-not-utf8"),
        pytest.param((water(2, 2),), {"_number_of_sources": 3.0}, id="float-for-int"),
        pytest.param((water(2, 2),), {"_source_fuel": np.float64(3.0)}, id="numpy-float-for-int"),
        pytest.param((water(2, 2),), {"_random_seed": 2**31}, id="int-above-32-bit"),
        pytest.param((water(2, 2),), {"_random_seed": -(2**31) - 1}, id="int-below-32-bit"),
        pytest.param((water(2, 2),), {"_max_contamination_value": "5"}, id="str-for-int"),
        pytest.param((water(2, 2),), {"_dt": "1.0"}, id="str-for-float"),
        pytest.param((water(2, 2),), {"_kw": None}, id="none-for-float"),
        pytest.param((water(2, 2),), {"_triangular": "yes"}, id="str-for-bool"),
        pytest.param((water(2, 2),), {"_triangular": []}, id="list-for-bool"),
        pytest.param((water(2, 2),), {"_seed": 1}, id="unknown-keyword"),
        pytest.param((water(2, 2), *[1.0] * 5, 3, 5, 100, 1, False, 0), {}, id="too-many-arguments"),
    ],
)
def test_refused_arguments(capfd, args, kwargs):
    capfd.readouterr()
    with pytest.raises(TypeError) as error:
        marlume.marlume(*args, **kwargs)
    message = str(error.value)
    assert message.startswith("__init__(): incompatible constructor arguments")
    assert "1. marlume.marlume(_filepath: str" in message
    assert "2. marlume.marlume(base_matrix:" in message
    assert "Invoked with: " in message
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("seed", [-1, 0, 2**31 - 1, -(2**31), np.int64(12), np.int32(-3)])
def test_accepted_seeds(make_sim, seed):
    make_sim(water(2, 2), _random_seed=seed)


def test_integer_parameters_accept_index_objects(make_sim):
    assert make_sim(water(3, 3), _number_of_sources=np.int64(2)).source_points.shape == (2, 2)


def currents_after_reset(sim):
    sim.reset(21, np.array([[1], [2]], dtype=np.int32))
    return np.array(sim.u), np.array(sim.v)


@pytest.mark.parametrize(
    "flag, meaning",
    [(None, False), (False, False), (True, True), (np.bool_(True), True), (0, False), (2, True), (0.5, True)],
)
def test_triangular_flag_conversion(make_sim, flag, meaning):
    def build(value):
        return make_sim(water(5, 5), _number_of_sources=1, _random_seed=8, _triangular=value)

    got = currents_after_reset(build(flag))
    expected = currents_after_reset(build(meaning))
    other = currents_after_reset(build(not meaning))
    np.testing.assert_array_equal(got, expected)
    assert not np.array_equal(got, other)  # the two patterns are told apart here


@pytest.mark.parametrize("kind", ["str", "bytes", "bytearray"])
def test_path_forms(map_file, make_sim, kind):
    path = map_file("1,0,1,1\n1,1,2,1\n0,1,1,1\n")
    given = {"str": path, "bytes": path.encode(), "bytearray": bytearray(path.encode())}[kind]
    assert_same_episodes(marlume.marlume(given, _random_seed=7), make_sim(MAP_ROWS))


def test_path_as_pathlike_is_refused(map_file):
    with pytest.raises(TypeError):
        marlume.marlume(pathlib.Path(map_file("1,1\n1,1\n")))


def test_path_with_int_time_step(map_file):
    path = map_file("1,1,1,1\n1,1,1,1\n1,1,1,1\n1,1,1,1\n")
    # The int 1 only loads in the converting pass, where the path still goes to
    # the constructor from a file; it then behaves as the float 1.0.
    runs = []
    for dt in (1, 1.0):
        sim = marlume.marlume(path, _dt=dt, _gamma=0.1, _random_seed=6)
        sim.reset()
        for _ in range(3):
            sim.step()
        runs.append(np.array(sim.contamination_position))
    np.testing.assert_array_equal(runs[0], runs[1])
    assert runs[0].shape[1] > 3  # particles were emitted, so dt took effect


def test_arguments_by_position_and_keyword(map_file):
    positional = marlume.marlume(water(3, 4), 10.0, 0.5, 1.0, 1.0, 50.0, 2, 5, 1000, 9, False)
    keywords = marlume.marlume(base_matrix=water(3, 4), _random_seed=9, _number_of_sources=2)
    assert_same_episodes(positional, keywords)
    from_file = marlume.marlume(_filepath=map_file("1,1,1,1\n" * 3), _number_of_sources=2, _random_seed=9)
    assert_same_episodes(from_file, keywords)


# --- the properties -------------------------------------------------------------------


def test_properties_before_any_reset(make_sim):
    sim = make_sim(water(4, 6))
    for name, (dtype, shape) in PROPERTIES.items():
        array = getattr(sim, name)
        assert array.dtype == dtype, name
        assert array.shape == (shape or (6, 4)), name


@pytest.mark.parametrize("when", ["new", "after-reset", "after-steps"])
def test_property_arrays_are_readonly_fortran_views_of_the_instance(make_sim, when):
    sim = make_sim(water(4, 6), _gamma=0.1)
    if when != "new":
        sim.reset()
    if when == "after-steps":
        for _ in range(2):
            sim.step()
    for name in PROPERTIES:
        array = getattr(sim, name)
        assert array.base is sim, name
        assert not array.flags.writeable, name
        assert array.flags.f_contiguous, name
        assert not array.flags.owndata, name
        with pytest.raises(ValueError):
            array[...] = 0
        with pytest.raises(ValueError):
            array.flags.writeable = True


def test_each_read_is_a_new_array_over_the_same_storage(make_sim):
    sim = make_sim(water(4, 6))
    sim.reset()
    for name in PROPERTIES:
        first, second = getattr(sim, name), getattr(sim, name)
        assert first is not second
        assert first.ctypes.data == second.ctypes.data, name


def test_properties_after_reset_have_the_episode_shapes(make_sim):
    sim = make_sim(water(4, 6), _number_of_sources=2)
    sim.reset()
    shapes = {name: getattr(sim, name).shape for name in PROPERTIES}
    assert shapes == {
        "source_points": (2, 2),
        "contamination_position": (2, 2),
        "density": (4, 6),
        "x": (6, 4),
        "y": (6, 4),
        "u": (6, 4),
        "v": (6, 4),
        "wind_speed": (2,),
    }


def test_assigning_attributes_is_refused(make_sim):
    sim = make_sim(water(3, 3))
    for name in PROPERTIES:
        with pytest.raises(AttributeError):
            setattr(sim, name, np.zeros((3, 3)))
        with pytest.raises(AttributeError):
            delattr(sim, name)
    with pytest.raises(AttributeError):
        sim.something_else = 1
    with pytest.raises(AttributeError):
        sim.__dict__  # noqa: B018


def test_array_keeps_the_instance_alive(make_sim):
    sim = make_sim(water(4, 5), _gamma=0.1)
    sim.reset()
    sim.step()
    arrays = {name: getattr(sim, name) for name in PROPERTIES}
    copies = {name: np.array(array) for name, array in arrays.items()}
    del sim
    gc.collect()
    # Churn the allocator so that freed storage would be overwritten.
    junk = [np.full((64, 64), 1e300) for _ in range(200)]
    del junk
    for name, array in arrays.items():
        np.testing.assert_array_equal(array, copies[name], err_msg=name)
        assert isinstance(array.base, marlume.marlume)
    # The instance behind the arrays is still a working simulator.
    owner = arrays["x"].base
    owner.step()
    assert owner.density.sum() == owner.contamination_position.shape[1]


# --- arrays that must never dangle ---------------------------------------------------------


def assert_positions_inside(array, width, height):
    # Every value ever stored as a particle position lies inside the map, so
    # anything else means the array shows memory that is no longer a position.
    assert array.shape[0] in (0, 2)
    assert_storage_alive(array)
    if array.size:
        assert np.isfinite(array).all()
        assert (array[0] > -1).all() and (array[0] < width).all()
        assert (array[1] > -1).all() and (array[1] < height).all()


def test_old_positions_array_survives_size_changes(make_sim):
    width, height = 8, 8
    sim = make_sim(
        water(width, height),
        _dt=1.0,
        _flow=30.0,
        _gamma=0.3,
        _source_fuel=10**6,
        _max_contamination_value=10**6,
    )
    held = [sim.contamination_position]  # the empty one of a new instance
    sizes = set()
    for episode in range(3):
        sim.reset()
        held.append(sim.contamination_position)
        for _ in range(25):
            sim.step()
            held.append(sim.contamination_position)
            sizes.add(held[-1].shape[1])
        # A reset with many more particles than ever before needs new storage.
        many = np.random.default_rng(episode).uniform(0, 7.99, size=(2, 4000 * (episode + 1)))
        sim.reset(-1, np.empty((0, 0), dtype=np.int32), _contamination_position=many)
        held.append(sim.contamination_position)
        for _ in range(3):
            sim.step()
        sim.reset(-1, _contamination_position=np.array([[1.5], [2.5]]))
        held.append(sim.contamination_position)
    assert len(sizes) > 10  # the storage really was resized many times
    junk = [np.full((2, n), 1e300) for n in sorted(sizes) for _ in range(3)]
    del junk
    for array in held:
        assert array.base is sim
        assert_positions_inside(array, width, height)
        float(array.sum())  # reads every element
    # The array read last shows the current single particle.
    np.testing.assert_array_equal(held[-1], [[1.5], [2.5]])
    del sim
    gc.collect()
    for array in held:
        assert_positions_inside(array, width, height)


def test_storage_outgrown_stays_while_any_view_of_it_lives(make_sim):
    # Outgrown storage is freed once the last array over it is gone, so
    # whatever still reaches it must keep it: slices, buffers and views made
    # from a property array keep that array, and with it the storage.
    sim = make_sim(water(8, 8), _source_fuel=0, _max_contamination_value=10**6)
    rng = np.random.default_rng(5)
    derived, expected = [], []
    for episode in range(6):
        cloud = rng.uniform(0, 7.99, size=(2, 100 * 3**episode))
        sim.reset(-1, _contamination_position=cloud)
        positions = sim.contamination_position
        view = positions[:, 1:4]
        derived += [view, memoryview(positions), np.asarray(positions).T, view.view()]
        expected += [cloud[:, 1:4], cloud, cloud.T, cloud[:, 1:4]]
        del positions, view  # only what was made from the array is left
        gc.collect()
    # Every later reset outgrew the storage; churn the allocator so that
    # freed storage would be overwritten.
    junk = [np.full((2, 100 * 3**6), 1e300) for _ in range(4)]
    del junk
    for got, want in zip(derived, expected):
        got = np.asarray(got)
        assert_storage_alive(got)
        np.testing.assert_array_equal(got, want)


def test_a_watch_reached_from_python_counts_nothing_out(make_sim):
    # The weak reference that counts an array out is visible from Python;
    # calling its callback while the array lives must not let the storage go.
    import weakref

    sim = make_sim(water(8, 8), _source_fuel=0)
    sim.reset(-1, _contamination_position=np.full((2, 10), 3.5))
    held = sim.contamination_position
    (ref,) = [r for r in weakref.getweakrefs(held) if r.__callback__ is not None]
    for argument in (ref, None, held):
        assert ref.__callback__(argument) is None
    with pytest.raises(TypeError):
        type(ref.__callback__)()
    sim.reset(-1, _contamination_position=np.full((2, 5000), 2.5))  # outgrows the storage
    junk = [np.full((2, 5000), 1e300) for _ in range(8)]
    del junk
    assert_storage_alive(held)
    np.testing.assert_array_equal(held, np.full((2, 10), 3.5))


def test_stable_members_show_current_values(make_sim):
    width, height = 5, 6
    sim = make_sim(water(width, height), _number_of_sources=2, _gamma=0.2)
    before = {name: getattr(sim, name) for name in ("density", "u", "v", "wind_speed")}
    sim.reset()
    # Arrays read before the first reset stay what they were: empty.
    for name, array in before.items():
        assert array.size == 0 and float(array.sum()) == 0.0, name
    stable = ("source_points", "density", "x", "y", "u", "v", "wind_speed")
    held = {name: getattr(sim, name) for name in stable}

    def check():
        for name, array in held.items():
            assert_storage_alive(array)
            np.testing.assert_array_equal(array, getattr(sim, name), err_msg=name)

    rng = np.random.default_rng(0)
    for seed in (1, 2, -1, 3):
        sim.reset(seed)
        check()
        sim.step()
        check()
    # Given values of the same shapes are copied into the same storage.
    u = rng.normal(size=(height, width))
    v = rng.normal(size=(height, width))
    sources = np.array([[0, 4], [5, 1]], dtype=np.int32)
    sim.reset(5, sources, v, u, np.array([0.25, -0.5]), np.array([[0.5, 4.5], [5.5, 0.5]]))
    check()
    np.testing.assert_array_equal(held["u"], u)
    np.testing.assert_array_equal(held["v"], v)
    np.testing.assert_array_equal(held["wind_speed"], [0.25, -0.5])
    np.testing.assert_array_equal(held["source_points"], sources)
    np.testing.assert_array_equal(held["density"].sum(), 2)
    sim.step()
    check()
