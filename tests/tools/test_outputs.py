"""Outputs in the field's conventions: runs in stretches, frames streamed to CF netCDF, the
particle cloud as a ragged array, pictures on the map, and output sets that appear whole or not at all."""

import dataclasses
import json
import os
import signal
import tracemalloc
from datetime import datetime, timezone

import numpy as np
import pytest
from PIL import Image

from marlume_tools import io as mio
from marlume_tools import plot
from marlume_tools.cli import main
from marlume_tools.forcing import Stretch, uniform_currents, wind_xy
from marlume_tools.geo import Georef
from marlume_tools.record import Frame, frame_steps, record
from marlume_tools.scenario import Scenario
from marlume_tools.spill import gif_frames, gif_steps

WIDTH, HEIGHT = 20, 30


def projected_georef(width=WIDTH, height=HEIGHT, cell=500.0, lat0=59.7, lon0=10.6):
    """A small map in a transverse Mercator projection centred on the box, north up, 500 m cells."""
    pyproj = pytest.importorskip("pyproj")
    crs = pyproj.CRS.from_proj4(f"+proj=tmerc +lat_0={lat0} +lon_0={lon0} +k=1 +ellps=WGS84 +units=m")
    north = (np.arange(width)[::-1] - (width - 1) / 2) * cell
    east = (np.arange(height) - (height - 1) / 2) * cell
    e, n = np.meshgrid(east, north)
    lon, lat = pyproj.Transformer.from_crs(crs, "EPSG:4326", always_xy=True).transform(e, n)
    mapping = {k: v for k, v in crs.to_cf().items() if k != "crs_wkt"}
    return Georef(lat=np.asarray(lat), lon=np.asarray(lon), crs_wkt=crs.to_wkt(), grid_mapping=mapping,
                  x_m=north, y_m=east, cell_m=cell)


def degree_georef(width=WIDTH, height=HEIGHT):
    """A map in 0.01-degree cells, north up."""
    return mio.georef_of_axes(40.8 - 0.01 * (np.arange(width) + 0.5), 14.0 + 0.01 * (np.arange(height) + 0.5),
                              width, height)


GEOREFS = {"none": lambda: None, "degrees": degree_georef, "projected": projected_georef,
           # A projection known only by its WKT: the grid mapping is worked out from it.
           "projected-wkt": lambda: dataclasses.replace(projected_georef(), grid_mapping={})}

SETTINGS = Scenario(dt=1.0, kw=0.2, kc=0.1, gamma=0.6, flow=3.0, number_of_sources=2, source_fuel=300,
                    random_seed=11)


def sea():
    cells = np.ones((WIDTH, HEIGHT), np.int32)
    cells[:3] = 0
    cells[10:12, 5:15] = 0
    return cells


def fresh(scenario=SETTINGS, cells=None, **reset):
    cells = sea() if cells is None else cells
    sim = scenario.build(cells)
    sim.reset(5, **reset)
    return sim, cells


def cf_errors(path):
    """The high-priority (error) findings of the IOOS checker's CF 1.8 suite on a file."""
    import warnings

    from compliance_checker.runner import CheckSuite, ComplianceChecker

    with warnings.catch_warnings():   # the checker's own deprecation notices about suites not used here
        warnings.simplefilter("ignore", DeprecationWarning)
        CheckSuite.load_all_available_checkers()
    report = f"{path}.cf.json"
    ComplianceChecker.run_checker(os.fspath(path), ["cf:1.8"], 0, "normal", output_filename=report,
                                  output_format="json")
    with open(report) as stream:
        findings = json.load(stream)["cf:1.8"]["high_priorities"]
    os.unlink(report)
    return [(f["name"], f["msgs"]) for f in findings if f["value"][0] < f["value"][1]]


# ----------------------------------------------------------------------------
# Runs in stretches


def constant_stretches(starts, along_x=0.05, along_y=-0.1, wind=(0.3, 0.2)):
    c = uniform_currents(WIDTH, HEIGHT, along_x, along_y)
    return [Stretch(start, v=c["_v"], u=c["_u"], wind=wind_xy(*wind)) for start in starts]


def assert_same_frames(one, other):
    assert [f.step for f in one] == [f.step for f in other]
    for a, b in zip(one, other):
        np.testing.assert_array_equal(a.density, b.density)
        np.testing.assert_array_equal(a.counts, b.counts)
        np.testing.assert_array_equal(a.positions, b.positions)


@pytest.mark.parametrize("starts", [[0], [0, 1, 2, 3], [0, 7, 13, 14, 29], [9]])
def test_with_constant_forcing_a_run_in_stretches_is_the_run_in_one_piece(starts):
    piece = constant_stretches([0])[0]
    whole, _ = fresh(**piece.reset_arguments())
    expected = record(whole, 30, every=3, scenario=SETTINGS)
    # Without a stretch at 0 the run starts from the same fields given to its reset.
    stretched, _ = fresh(**piece.reset_arguments())
    got = record(stretched, 30, every=3, scenario=SETTINGS, stretches=constant_stretches(starts))
    assert_same_frames(expected.frames, got.frames)
    np.testing.assert_array_equal(whole.contamination_position, stretched.contamination_position)
    assert got.fuel_left == expected.fuel_left and got.particles == expected.particles


def test_a_stretch_changes_the_fields_from_its_start_step_on():
    calm, windy = constant_stretches([0], wind=(0.0, 0.0))[0], constant_stretches([12], wind=(0.0, 1.5))[0]
    sim, _ = fresh(**calm.reset_arguments())
    changed = record(sim, 20, every=1, scenario=SETTINGS, stretches=[calm, windy])
    np.testing.assert_array_equal(sim.wind_speed, [0.0, 1.5])
    twin, _ = fresh(**calm.reset_arguments())
    steady = record(twin, 20, every=1, scenario=SETTINGS)
    assert_same_frames(steady.frames[:13], changed.frames[:13])   # up to the state at step 12
    moved = [np.mean(f.positions[1]) - np.mean(s.positions[1]) for f, s in zip(changed.frames, steady.frames)]
    assert moved[20] > 1.0   # the new wind pushes the cloud along y
    np.testing.assert_array_equal(changed.wind_speed, [0.0, 0.0])   # the recording keeps the first stretch's


@pytest.mark.parametrize("starts, message", [([0, 0], "two stretches"), ([31], "outside"), ([-1], "outside")])
def test_bad_stretch_tables_are_refused(starts, message):
    sim, _ = fresh()
    with pytest.raises(ValueError, match=message):
        record(sim, 30, stretches=constant_stretches(starts))


# ----------------------------------------------------------------------------
# Frames streamed to the data file


class Collect:
    def __init__(self):
        self.frames = []

    def add(self, frame):
        self.frames.append(frame)


def test_a_sink_gets_every_frame_and_the_recording_keeps_only_the_last():
    sim, _ = fresh()
    sink = Collect()
    streamed = record(sim, 23, every=5, sink=sink)
    kept = record(fresh()[0], 23, every=5)
    assert_same_frames(kept.frames, sink.frames)
    assert [f.step for f in streamed.frames] == [23] == [frame_steps(23, 5)[-1]]


@pytest.mark.parametrize("kind", sorted(GEOREFS))
def test_spill_file_holds_every_frame_the_cloud_and_passes_the_cf_check(tmp_path, kind):
    georef = GEOREFS[kind]()
    start = datetime(2026, 1, 5, 6, 0, tzinfo=timezone.utc) if kind != "none" else None
    sim, cells = fresh()
    path = tmp_path / "spill.nc"
    with mio.SpillFile(path, cells.shape, dt=600.0, start=start, georef=georef, base_map=cells) as out:
        recording = record(fresh()[0], 17, every=4, scenario=SETTINGS, base_map=cells)
        for frame in recording.frames:
            out.add(frame)
        out.finish(recording)
    assert cf_errors(path) == []
    data = mio.read_netcdf(path)
    origin = np.datetime64("2026-01-05T06:00:00" if start else "1970-01-01T00:00:00")
    kept = np.array([0, 4, 8, 12, 16, 17])
    np.testing.assert_array_equal(data["time"].values, origin + kept * np.timedelta64(600, "s"))
    # The cloud of each frame, back from the ragged array.
    ends = np.cumsum(data["particle_count"].values)
    assert data["particle_count"].attrs["sample_dimension"] == "obs"
    # Stored as float32 (the simulation is float64): the rounding and nothing else, within the stated precision.
    for frame, end, count in zip(recording.frames, ends, data["particle_count"].values):
        for name, row in (("particle_x", 0), ("particle_y", 1)):
            stored = data[name].values[end - count:end]
            assert stored.dtype == np.float32
            np.testing.assert_array_equal(stored, frame.positions[row].astype(np.float32))
            assert np.abs(stored - frame.positions[row]).max() <= data[name].attrs["precision_cells"]
    np.testing.assert_array_equal(data["land"].values, cells)
    assert data["land"].attrs["flag_meanings"] == "land water"
    for name in data.variables:
        assert "units" in data[name].attrs or name in ("crs", "time"), name   # time's units went into decoding
        assert {"standard_name", "long_name"} & set(data[name].attrs), name
    if georef is None:
        assert "lat" not in data and "particle_lat" not in data
        return
    assert data["lat"].dims == (("x",) if kind == "degrees" else ("x", "y"))
    assert {"lat", "lon"} <= set(data["density"].coords)
    # Each particle's latitude and longitude, worked out independently of the grid's interpolation.
    px, py = np.concatenate([frame.positions for frame in recording.frames], axis=1)   # the simulator's float64
    if kind == "degrees":
        lat, lon = 40.8 - 0.01 * px, 14.0 + 0.01 * py
    else:
        pyproj = pytest.importorskip("pyproj")
        inverse = pyproj.Transformer.from_crs(pyproj.CRS.from_wkt(georef.crs_wkt), "EPSG:4326", always_xy=True)
        lon, lat = inverse.transform((py - HEIGHT / 2) * 500.0, (WIDTH / 2 - px) * 500.0)
    # Within the precision the file states, in metres (a degree is at most 111.7 km).
    for name, exact in (("particle_lat", lat), ("particle_lon", lon)):
        off_m = np.abs(data[name].values.astype(np.float64) - exact).max() * 111_700.0
        assert off_m <= data[name].attrs["precision_m"] < 1.0, name
    if kind.startswith("projected"):
        assert data["density"].attrs["grid_mapping"] == "crs"
        assert data["crs"].attrs["grid_mapping_name"] == "transverse_mercator"
        np.testing.assert_array_equal(data["projection_y"].values, georef.x_m)


def test_between_cell_centres_positions_follow_the_projected_grid():
    georef = projected_georef()
    pyproj = pytest.importorskip("pyproj")
    back = pyproj.Transformer.from_crs("EPSG:4326", pyproj.CRS.from_wkt(georef.crs_wkt), always_xy=True)
    positions = np.array([[0.0, 3.25, 10.0, 19.9], [0.0, 7.75, 15.0, 29.9]])
    lon, lat = mio.cells_to_lonlat(georef, positions)
    east, north = back.transform(lon, lat)
    # Cell k spans positions k to k + 1: metres = (position - 0.5 - centre index) * cell from the centre cell.
    np.testing.assert_allclose(east, (positions[1] - HEIGHT / 2) * 500.0, atol=0.05)
    np.testing.assert_allclose(north, (WIDTH / 2 - positions[0]) * 500.0, atol=0.05)


@pytest.mark.slow
def test_a_long_run_keeps_one_frame_in_memory_and_grows_its_file_on_disk(tmp_path):
    cells = np.ones((60, 80), np.int32)
    scenario = Scenario(dt=1.0, kw=0.0, kc=0.0, gamma=0.3, flow=2.0, number_of_sources=1, source_fuel=400,
                        max_contamination_value=50, random_seed=2)
    sizes = []

    def peak(steps):
        sizes.clear()
        sim = scenario.build(cells)
        sim.reset(2, **uniform_currents(60, 80, 0.0, 0.0), _wind_speed=[0.0, 0.0],
                  _source_points_pos=[[30], [40]])
        path = tmp_path / f"long{steps}.nc"
        tracemalloc.start()
        with mio.SpillFile(path, cells.shape, base_map=cells) as out:
            class Watch:
                def add(self, frame):
                    out.add(frame)
                    if frame.step % 200 == 0:
                        sizes.append(os.path.getsize(path))
            out.finish(record(sim, steps, every=2, sink=Watch()))
        used = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        return used, mio.read_netcdf(path)["density"].shape[0]

    short, frames_short = peak(200)
    long, frames_long = peak(1600)
    assert (frames_short, frames_long) == (101, 801)
    # 700 more frames (a frame is 60 x 80 x 12 bytes, 57 KB): kept in memory they would add 40 MB.
    assert long < short + 8_000_000, (short, long)
    # The long run's file at steps 0, 200, ..., 1600: it grows while the run goes.
    assert len(sizes) == 9 and sizes == sorted(sizes) and sizes[-1] > sizes[4] > sizes[0]


@pytest.mark.slow
@pytest.mark.parametrize("form", ["nc", "npz"])
def test_marlume_run_without_a_gif_streams_and_stays_bounded(tmp_path, capfd, form):
    def peak(steps):
        tracemalloc.start()
        status = main(["run", "--map", "bay", "--steps", str(steps), "--every", "2", "--no-gif", "--format", form,
                       "--out", str(tmp_path / str(steps))])
        used = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        capfd.readouterr()
        assert status == 0
        return used

    short, long = peak(100), peak(800)
    # 350 more frames of the bay (141 KB each with its cloud) kept in memory would add about 50 MB.
    assert long < short + 10_000_000, (short, long)
    read = mio.read_netcdf if form == "nc" else mio.read_npz
    assert read(tmp_path / "800" / f"spill.{form}")["density"].shape[0] == 401


# ----------------------------------------------------------------------------
# The ensemble's data file


@pytest.mark.parametrize("kind", sorted(GEOREFS))
def test_ensemble_file_passes_the_cf_check_with_its_coordinates(tmp_path, kind, capfd):
    from marlume_tools import ensemble
    from marlume_tools.ensemble_files import save_ensemble

    georef = GEOREFS[kind]()
    result = ensemble(Scenario(source_fuel=100, random_seed=1), sea(), runs=3, steps=6, keep_arrivals=True)
    paths = save_ensemble(result, tmp_path / "out", georef=georef)
    capfd.readouterr()
    path = tmp_path / "out" / "ensemble.nc"
    assert str(path) in paths
    assert cf_errors(path) == []
    data = mio.read_netcdf(path)
    np.testing.assert_array_equal(data["first_arrivals"].values, result.first_arrivals)
    np.testing.assert_array_equal(data["seeds"].values, result.seeds)
    for name in data.variables:
        assert "units" in data[name].attrs or "units" in data[name].encoding or name == "crs", name
        assert {"standard_name", "long_name"} & set(data[name].attrs), name
    assert ("lat" in data.coords) == (georef is not None)


# ----------------------------------------------------------------------------
# Pictures


def test_the_animation_paints_each_cell_where_matplotlib_draws_it(tmp_path):
    cells = sea()
    density = np.zeros(cells.shape)
    density[5, 20] = 1.0
    density[15:18, 2:4] = 0.5
    frames = [Frame(k, density * (k + 1) / 3, np.zeros((0, 0), np.int32), 7) for k in range(3)]
    gif = plot.animate(frames, tmp_path / "a.gif", cells, sources=[[16], [25]], georef=degree_georef(), dt=60.0)
    # The same last picture through matplotlib alone.
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    canvas = plot._GifCanvas(cells.shape, cells, [[16], [25]], 1.0, 80, degree_georef(), "x")
    fig = Figure(figsize=plot._figure_size(cells.shape), dpi=80)
    FigureCanvasAgg(fig)
    ax = fig.subplots()
    plot.draw_field(ax, frames[-1].density, cells, sources=[[16], [25]], vmax=1.0)
    plot.decorate_map(ax, degree_georef())
    ax.set_title("x")
    fig.tight_layout()
    fig.canvas.draw()
    truth = np.asarray(fig.canvas.buffer_rgba())[..., :3]
    with Image.open(gif) as animation:
        assert animation.n_frames == 3
        animation.seek(2)
        ours = np.asarray(animation.convert("RGB"))
    assert ours.shape == truth.shape == (canvas.height, canvas.width, 3)
    # Inside the map's axes every pixel has matplotlib's colour, up to the palette's rounding.
    box = ax.bbox
    rows = slice(int(canvas.height - box.y1) + 2, int(canvas.height - box.y0) - 2)
    cols = slice(int(box.x0) + 2, int(box.x1) - 2)
    close = np.abs(ours[rows, cols].astype(int) - truth[rows, cols]).max(axis=2) <= 12
    assert close.mean() > 0.97, close.mean()
    hot = np.abs(truth[rows, cols].astype(int) - plot._colour_levels(3)[1]).max(axis=2) <= 12
    assert hot.sum() > 50 and close[hot].mean() > 0.9   # the half-density block, where the field shows


def test_the_animation_shows_frames_chosen_before_the_run():
    steps, every = 1000, 3
    kept = frame_steps(steps, every)
    fake = [Frame(k, np.zeros((1, 1)), np.zeros((1, 1), np.int32), 0) for k in kept]
    assert gif_steps(steps, every) == [f.step for f in gif_frames(fake)]
    sink = plot.GifFrames(gif_steps(steps, every))
    for frame in fake:
        sink.add(frame)
    assert len(sink.frames) == 150 and sink.frames[0].step == 0 and sink.frames[-1].step == steps


@pytest.mark.parametrize("kind", ["degrees", "projected"])
def test_maps_that_know_where_they_are_get_latitude_longitude_ticks_and_a_scale_bar(kind):
    georef = GEOREFS[kind]()
    fig, ax = plot._pyplot().subplots()
    plot.draw_field(ax, np.zeros((WIDTH, HEIGHT)), sea(), colorbar=False)
    plot.decorate_map(ax, georef)
    labels = [t.get_text() for t in ax.get_yticklabels()] + [t.get_text() for t in ax.get_xticklabels()]
    assert all(label.endswith(("N", "E")) for label in labels) and len(labels) >= 4
    bars = [a for a in ax.artists if type(a).__name__ == "AnchoredSizeBar"]
    assert len(bars) == 1
    # 30 cells of 500 m (or of 0.01 degrees at 40.7 N, 843 m) across: a round length under a quarter of it.
    text = bars[0].txt_label.get_text()
    assert text == ("2 km" if kind == "projected" else "5 km")
    assert plot.cell_km(georef) == pytest.approx(0.5 if kind == "projected" else 0.843, rel=1e-3)
    plot._pyplot().close(fig)


def test_a_frame_title_tells_the_time_in_hours_since_the_start():
    assert plot.frame_title(36, 5, dt=600.0) == "+6.00 h, step 36, 5 particles"
    assert plot.frame_title(144, 5, dt=600.0, start=datetime(2026, 1, 5)).startswith("2026-01-06 00:00 UTC (+24.0 h)")


# ----------------------------------------------------------------------------
# The output set of a run appears whole or not at all


def listing(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*"))


def test_a_folder_in_the_way_of_the_data_file_stops_the_run_before_anything_is_written(tmp_path, capfd):
    (tmp_path / "spill.nc").mkdir()
    before = listing(tmp_path)
    assert main(["run", "--map", "bay", "--steps", "3", "--out", str(tmp_path)]) == 2
    err = capfd.readouterr().err
    assert "spill.nc" in err and "in the way" in err and len(err.strip().splitlines()) == 1
    assert listing(tmp_path) == before


def interrupt(*args, **kwargs):
    os.kill(os.getpid(), signal.SIGINT)


@pytest.mark.parametrize("where", ["data", "picture", "animation"])
def test_ctrl_c_while_writing_leaves_nothing_partial_and_keeps_the_old_set(tmp_path, capfd, monkeypatch, where):
    assert main(["run", "--map", "bay", "--steps", "6", "--out", str(tmp_path)]) == 0
    old = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    assert sorted(old) == ["spill.gif", "spill.nc", "spill.png"]
    target = {"data": (mio.SpillFile, "add"), "picture": (plot, "write_recording_png"),
              "animation": (plot._GifCanvas, "picture")}[where]
    monkeypatch.setattr(*target, interrupt)
    assert main(["run", "--map", "bay", "--steps", "9", "--seed", "3", "--out", str(tmp_path)]) == 130
    assert "interrupted" in capfd.readouterr().err
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir()} == old


def test_the_set_is_written_data_first_and_moved_into_place_at_the_end(tmp_path, monkeypatch, capfd):
    from marlume_tools import staging

    seen = []
    real = staging.staged_folder

    def watched(*args, **kwargs):
        manager = real(*args, **kwargs)

        class Watch:
            def __enter__(self):
                self.staging = manager.__enter__()
                return self.staging

            def __exit__(self, *exc):
                seen.append((list(self.staging.names), sorted(os.listdir(tmp_path))))
                return manager.__exit__(*exc)

        return Watch()

    monkeypatch.setattr(staging, "staged_folder", watched)
    assert main(["run", "--map", "bay", "--steps", "4", "--out", str(tmp_path)]) == 0
    capfd.readouterr()
    names, present_before_the_move = seen[0]
    assert names == ["spill.nc", "spill.png", "spill.gif"]
    assert [n for n in present_before_the_move if not n.startswith(".spill-")] == []
    assert sorted(os.listdir(tmp_path)) == ["spill.gif", "spill.nc", "spill.png"]


def test_the_console_marks_are_read_while_the_run_goes_and_the_accounting_stays_exact(monkeypatch):
    from marlume_tools import record as record_module
    from marlume_tools.console import capture_console

    monkeypatch.setattr(record_module, "_DRAIN_EVERY", 5)
    # A source on the top edge with the wind away from it: some emissions land outside the map,
    # and nothing emitted can leave, so every particle alive beyond the first was emitted.
    scenario = Scenario(dt=10.0, kw=0.5, kc=0.0, gamma=0.8, flow=3.7, number_of_sources=1,
                        max_contamination_value=1000, source_fuel=10_000, random_seed=3)
    sim = scenario.build(np.ones((80, 80), np.int32))
    sim.reset(3, _source_points_pos=[[0], [40]], _wind_speed=[1.0, 0.0],
              _contamination_position=[[5.5], [40.5]], **uniform_currents(80, 80, 0.0, 0.0))
    with capture_console() as console:
        recording = record(sim, 12, every=4, scenario=scenario, console=console)
        assert console.marks == []
    assert recording.console["spawns outside the map"] > 0
    assert recording.emitted == recording.particles - 1 and recording.left_map == 0
