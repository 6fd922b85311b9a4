"""Particle clouds in spill.nc: their float32 storage and lon/lat, the writer threads, the clouds kept."""

import threading
import time

import numpy as np
import pytest

from marlume_tools import io as mio
from marlume_tools.clouds import CloudChoice, CloudPlace
from marlume_tools.record import Frame, record
from marlume_tools.scenario import Scenario
from marlume_tools.writer import BlockWriter


def cloud_frames(shape, steps=(0, 5, 10, 12), n=5000, seed=1):
    """Frames whose clouds cover the whole map and its edges, as the simulator's positions (float64)."""
    rng = np.random.default_rng(seed)
    frames = []
    for step in steps:
        positions = np.stack([rng.uniform(0, shape[0], n), rng.uniform(0, shape[1], n)])
        positions[:, :4] = [[0.0, shape[0] - 1e-9, 0.25, shape[0] - 0.25], [0.0, shape[1] - 1e-9, shape[1] - 0.25, 0.25]]
        counts = np.zeros(shape, np.int32)
        frames.append(Frame(step=step, density=rng.random(shape), counts=counts, particles=n, positions=positions))
    return frames


def write(path, frames, shape, georef=None, **options):
    with mio.SpillFile(path, shape, dt=600.0, georef=georef, **options) as out:
        for frame in frames:
            out.add(frame)
    return mio.read_netcdf(path)


@pytest.mark.parametrize("box, cell", [((39.9, 13.8, 40.905, 14.9), 500.0),    # the benchmarks' bay
                                       ((58.0, 4.0, 63.0, 12.0), 5000.0)])     # a wide box, curved grid
def test_particle_lon_lat_agree_with_pyproj_within_the_precision_the_file_states(tmp_path, box, cell):
    pyproj = pytest.importorskip("pyproj")
    from marlume_tools.geo import lonlat_of, projected_grid

    georef = projected_grid(*box, cell)
    frames = cloud_frames(georef.shape)
    data = write(tmp_path / "s.nc", frames, georef.shape, georef=georef)
    positions = np.concatenate([f.positions for f in frames], axis=1)
    exact_lon, exact_lat = lonlat_of(georef, positions[0], positions[1])   # pyproj, per point, float64
    _, _, off_m = pyproj.Geod(ellps="WGS84").inv(exact_lon, exact_lat, data["particle_lon"].values.astype(float),
                                                  data["particle_lat"].values.astype(float))
    stated = data["particle_lat"].attrs["precision_m"]
    assert data["particle_lon"].attrs["precision_m"] == stated
    assert off_m.max() <= stated < cell / 500   # within 0.2 % of a cell, 0.3 m on 500-m cells
    assert "float32" in data.attrs["particle_storage"] and data["particle_lat"].dtype == np.float32
    # The stated bound is a bound, not a wild guess: within a few times what is seen.
    assert stated < 4 * off_m.max() + 0.05


def test_on_degree_cells_the_shortcut_is_exact_but_for_float32():
    georef = mio.georef_of_axes(40.8 - 0.01 * (np.arange(20) + 0.5), 14.0 + 0.01 * (np.arange(30) + 0.5), 20, 30)
    place = CloudPlace(georef)
    x, y = np.array([0.0, 3.25, 19.99], np.float32), np.array([29.9, 0.0, 7.75], np.float32)
    lon, lat = place.lonlat(x, y)
    np.testing.assert_allclose(lat, 40.8 - 0.01 * x.astype(float), atol=4e-6)
    np.testing.assert_allclose(lon, 14.0 + 0.01 * y.astype(float), atol=2e-6)
    assert place.interpolation_m < 1e-6


def test_the_writer_threads_write_the_same_file_as_writing_in_place(tmp_path):
    from marlume_tools.geo import projected_grid

    pytest.importorskip("pyproj")
    georef = projected_grid(59.4, 10.4, 59.95, 10.85, 2000.0)
    frames = cloud_frames(georef.shape, steps=tuple(range(0, 200, 5)), n=20000)
    threaded = write(tmp_path / "a.nc", frames, georef.shape, georef=georef)
    in_place = write(tmp_path / "b.nc", frames, georef.shape, georef=georef, threaded=False)
    for name in ("density", "counts", "time", "particle_count", "particle_x", "particle_y", "particle_lat",
                 "particle_lon"):
        np.testing.assert_array_equal(threaded[name].values, in_place[name].values, err_msg=name)


def test_the_simulation_is_the_same_whatever_is_kept(tmp_path):
    cells = np.ones((30, 40), np.int32)
    scenario = Scenario(dt=1.0, kw=0.1, kc=0.1, gamma=0.5, flow=4.0, number_of_sources=1, source_fuel=500,
                        random_seed=3)
    ends = []
    for clouds in ("every", "none", CloudChoice(3, every=4, steps=37), None):
        sim = scenario.build(cells)
        sim.reset(3)
        if clouds is None:
            record(sim, 37, every=4)
        else:
            with mio.SpillFile(tmp_path / "s.nc", cells.shape, clouds=clouds) as out:
                out.finish(record(sim, 37, every=4, sink=out))
        ends.append(np.array(sim.contamination_position))
    for end in ends[1:]:
        np.testing.assert_array_equal(end, ends[0])


class Broken(Exception):
    pass


def test_a_writer_error_reaches_the_run_and_leaves_no_output_set(tmp_path, monkeypatch):
    from marlume_tools.plan import Outputs, cell_plan
    from marlume_tools.spill import run

    calls = []

    def failing(self, block):
        calls.append(threading.current_thread().name)
        raise Broken("disk full")

    monkeypatch.setattr(mio.SpillFile, "_write_block", failing)
    with pytest.raises(Broken, match="disk full"):
        run(cell_plan("bay", steps=40), out=tmp_path, outputs=Outputs(every=1, gif=False, progress=False))
    assert calls and calls[0] == "marlume-spill-writer"
    assert list(tmp_path.iterdir()) == []
    time.sleep(0.2)
    assert not [t for t in threading.enumerate() if t.name.startswith("marlume-spill")]


def test_block_writer_keeps_order_bounds_its_queue_and_stops_at_once():
    done = []
    gate = threading.Event()

    def slow(block):
        gate.wait(5)
        done.append(block)

    writer = BlockWriter(slow, blocks=1)
    writer.put(0)           # taken by the thread
    writer.put(1)           # waits in the queue
    started = time.perf_counter()
    blocked = threading.Thread(target=writer.put, args=(2,), daemon=True)
    blocked.start()
    blocked.join(0.2)
    assert blocked.is_alive()   # the queue is full: the putter waits
    gate.set()
    blocked.join(5)
    writer.finish()
    assert done == [0, 1, 2]
    gate.clear()
    stuck = BlockWriter(slow)
    stuck.put("long")
    started = time.perf_counter()
    stuck.abandon(timeout=0.2)
    assert time.perf_counter() - started < 1.0
    gate.set()


def test_block_writer_raises_its_error_where_blocks_are_put():
    def fail(block):
        raise OSError(28, "No space left on device")

    writer = BlockWriter(fail)
    writer.put(1)
    with pytest.raises(OSError, match="No space"):
        writer.drain()
    with pytest.raises(OSError, match="No space"):
        writer.put(2)
    writer.abandon()


@pytest.mark.parametrize("clouds, every, counts", [
    ("every", "3", [1, 1, 1, 1, 1]),
    ("2", "3", [1, 0, 1, 0, 1]),        # every 2nd kept frame, and the last
    ("none", "3", None),
    ("every", "30min", [1, 1, 1, 1, 1]),  # 30 min of 600-s steps: every 3 steps
])
def test_the_command_keeps_the_clouds_asked_for_at_the_frames_asked_for(tmp_path, capfd, clouds, every, counts):
    from marlume_tools.cli import main

    status = main(["run", "--map", "trieste", "--duration", "2h", "--particles", "50", "--every", every,
                   "--clouds", clouds, "--out", str(tmp_path), "--no-gif"])
    assert status == 0, capfd.readouterr().err
    data = mio.read_netcdf(tmp_path / "spill.nc")
    assert data["step"].values.tolist() == [0, 3, 6, 9, 12]
    if clouds != "every":
        from test_outputs import cf_errors

        assert cf_errors(tmp_path / "spill.nc") == []
    if counts is None:
        assert "obs" not in data.dims and not [v for v in data.variables if str(v).startswith("particle_")]
        assert data.attrs["clouds"] == "none"
        return
    kept = (data["particle_count"].values > 0).astype(int).tolist()
    assert kept == counts and data["particle_count"].values.max() == 50


@pytest.mark.parametrize("option, value", [("--clouds", "some"), ("--clouds", "0"), ("--every", "0"),
                                           ("--every", "1parsec"), ("--every", "0h"), ("--every", "2.5")])
def test_bad_clouds_and_intervals_are_one_line_and_write_nothing(tmp_path, capfd, option, value):
    from marlume_tools.cli import main

    try:
        status = main(["run", "--map", "bay", "--steps", "3", option, value, "--out", str(tmp_path / "o")])
    except SystemExit as stop:   # refused by the option parser
        status = stop.code
    assert status == 2
    err = capfd.readouterr().err
    assert len(err.strip().splitlines()) == 1 and "error" in err
    assert not (tmp_path / "o").exists()


def test_ctrl_c_ends_a_run_whose_writer_is_stuck_and_leaves_nothing(tmp_path, capfd, monkeypatch):
    import os
    import signal

    from marlume_tools.cli import main

    monkeypatch.setattr(mio.SpillFile, "_write_block", lambda self, block: time.sleep(3))
    timer = threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    started = time.perf_counter()
    try:
        status = main(["run", "--map", "bay", "--steps", "400", "--every", "1", "--no-gif", "--out", str(tmp_path)])
    finally:
        timer.cancel()
    assert status == 130 and "interrupted" in capfd.readouterr().err
    assert time.perf_counter() - started < 2.5
    assert list(tmp_path.iterdir()) == []
