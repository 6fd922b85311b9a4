"""Backward runs (where did a slick come from?) and releases over a slick's outline."""

import json

import numpy as np
import pytest

from marlume_tools import run
from marlume_tools.areas import AreaError
from marlume_tools.plan import Outputs, physical_plan
from marlume_tools.record import record
from marlume_tools.units import Physics, UnitsError, parse_start, plan_physical, plume_centroid

import forcing_files as ff
from forcing_files import command

START = "2026-01-05T00:00"


def run_plan(plan):
    sim = plan.scenario.build(plan.cells)
    sim.reset(**plan.reset_arguments)
    record(sim, plan.steps, every=plan.steps or 1, scenario=plan.scenario, stretches=plan.stretches)
    return np.array(sim.contamination_position)


def test_a_forward_run_run_backward_returns_to_the_release_within_one_cell(sea, tmp_path):
    path, georef = sea
    # Smooth forcing, varying in space and time; no diffusion, so the cloud is the trajectory of its release.
    cur = ff.analysis_currents(tmp_path / "cur.nc", lambda t, la, lo: 0.05 + 0.1 * (la - 59.6) + 0.002 * t,
                               lambda t, la, lo: 0.08 - 0.05 * (lo - 10.6) + 0 * t, hours=np.arange(0, 49.0))
    wind = ff.reanalysis_winds(tmp_path / "wind.nc", lambda t, la, lo: 2.0 + 0.1 * t + 0 * la,
                               lambda t, la, lo: -1.0 + 0 * t, hours=np.arange(0, 49.0))
    common = dict(currents=str(cur), winds=str(wind), duration=12 * 3600.0, dt=300.0, diffusivity=0.0, particles=50)
    forward = physical_plan(path, Physics(releases=((10.55, 59.6),), start=parse_start("2026-01-05T06:00"), **common))
    ahead = run_plan(forward)
    lon, lat = plume_centroid(georef, ahead)
    moved = np.hypot(*(ahead.mean(axis=1) - forward.physical.releases[:, 0]))
    assert moved > 10                                                    # the slick travelled > 10 cells
    back = physical_plan(path, Physics(releases=((lon, lat),), start=parse_start("2026-01-05T18:00"), backward=True,
                                       **common))
    home = run_plan(back).mean(axis=1)
    assert np.hypot(*(home - forward.physical.releases[:, 0])) < 1.0, (home, forward.physical.releases)


def test_a_backward_run_on_files_needs_its_start_and_the_times_before_it(sea, tmp_path, capfd):
    path, _ = sea
    cur = ff.analysis_currents(tmp_path / "cur.nc", lambda t, la, lo: 0.1 + 0 * t, lambda t, la, lo: 0 * t)
    base = ["run", "--map", path, "--currents", cur, "--release", "10.6,59.7", "--backward", "--duration", "6h",
            "--no-gif", "--out", tmp_path / "out"]
    assert command(*base) == 2
    assert "a backward run on forcing files needs --start" in capfd.readouterr().err
    assert command(*base, "--start", "2026-01-05T03:00") == 2       # 6 h back from 03:00: before the file's first time
    err = capfd.readouterr().err
    assert "the times 2026-01-04T21:00 to 2026-01-05T00:00 are missing" in err, err
    assert command(*base, "--start", "2026-01-05T12:00") == 0
    assert (tmp_path / "out" / "spill.nc").is_file()


def polygon_file(path, *rings, kind="Polygon"):
    geometry = {"type": kind, "coordinates": [[ring] for ring in rings] if kind == "MultiPolygon" else [rings[0]]}
    path.write_text(json.dumps({"type": "FeatureCollection", "features": [{"type": "Feature", "geometry": geometry,
                                                                           "properties": {}}]}))
    return path


SLICK = [[10.55, 59.62], [10.68, 59.60], [10.72, 59.68], [10.60, 59.72], [10.55, 59.62]]
SECOND = [[10.45, 59.85], [10.50, 59.85], [10.50, 59.88], [10.45, 59.85]]


@pytest.mark.parametrize("kind, rate", [("Polygon", None), ("MultiPolygon", None), ("MultiPolygon", 2000 / 3600.0)])
def test_every_initial_particle_lies_in_a_cell_the_polygon_covers(sea, tmp_path, kind, rate):
    import shapely
    from shapely.geometry import shape

    path, georef = sea
    coast = np.where(georef.lon > 10.7, 0, 1).astype(np.int32)           # part of the slick lies over land
    area = polygon_file(tmp_path / "slick.geojson", SLICK, SECOND, kind=kind)
    plan = plan_physical(coast, georef, Physics(releases=(), release_area=str(area), particles=3000, rate=rate,
                                                duration=3600.0))
    start = plan.reset_arguments["_contamination_position"]
    cells = np.floor(start).astype(int)
    geometry = shape(json.loads(area.read_text())["features"][0]["geometry"])
    covered = shapely.contains_xy(geometry, georef.lon, georef.lat) & (coast == 1)
    assert covered[cells[0], cells[1]].all()
    assert start.shape[1] == (3000 if rate is None else covered.sum())
    sources = plan.reset_arguments["_source_points_pos"]
    assert covered[sources[0], sources[1]].all() and sources.shape[1] == covered.sum()
    if rate is None:                                                    # spread evenly: each covered cell holds some
        counts = np.zeros(georef.shape, int)
        np.add.at(counts, (cells[0], cells[1]), 1)
        assert counts[covered].min() >= 3000 // covered.sum()


def test_a_release_area_runs_from_the_command(sea, tmp_path):
    path, _ = sea
    area = polygon_file(tmp_path / "slick.geojson", SLICK)
    assert command("run", "--map", path, "--release-area", area, "--current-ms", "0.1,0", "--duration", "2h",
                   "--particles", "500", "--no-gif", "--out", tmp_path / "out") == 0
    assert (tmp_path / "out" / "spill.nc").is_file()


@pytest.mark.parametrize("text, message", [
    ('{"type": "Point", "coordinates": [10.6, 59.7]}', "must be a Polygon or MultiPolygon"),
    ("not json", "is not GeoJSON"),
    ('{"type": "Polygon", "coordinates": [[[12.0, 50.0], [12.1, 50.0], [12.1, 50.1], [12.0, 50.0]]]}',
     "covers no water cell of the map (it lies outside the map)"),
    ('{"type": "FeatureCollection", "features": []}', "holds no polygon"),
])
def test_bad_release_areas_are_one_line_exit_2(sea, tmp_path, capfd, text, message):
    path, _ = sea
    area = tmp_path / "bad.geojson"
    area.write_text(text)
    assert command("run", "--map", path, "--release-area", area, "--no-gif", "--out", tmp_path / "out") == 2
    err = capfd.readouterr().err
    assert message in err and len(err.strip().splitlines()) == 1, err
    assert not (tmp_path / "out").exists()


def test_points_and_an_area_together_are_refused(sea, tmp_path):
    _, georef = sea
    with pytest.raises(UnitsError, match="not both"):
        plan_physical(np.ones(georef.shape, np.int32), georef,
                      Physics(releases=((10.6, 59.7),), release_area=str(polygon_file(tmp_path / "s.geojson", SLICK))))
    assert issubclass(AreaError, ValueError)


def test_the_first_stretch_is_given_once_by_the_reset_and_the_run_is_unchanged(sea, tmp_path):
    path, georef = sea
    cur = ff.analysis_currents(tmp_path / "cur.nc", lambda t, la, lo: 0.05 + 0.01 * t, lambda t, la, lo: 0 * t)
    plan = physical_plan(path, Physics(releases=((10.6, 59.7),), currents=str(cur), start=parse_start(START),
                                       duration=4 * 3600.0, rate=1000 / 3600.0, particles=800))
    assert plan.stretches[0].start_step > 0 and len(plan.stretches) == len(plan.physical.stretches) - 1
    again = physical_plan(path, Physics(releases=((10.6, 59.7),), currents=str(cur), start=parse_start(START),
                                        duration=4 * 3600.0, rate=1000 / 3600.0, particles=800))
    again.stretches = again.physical.stretches                      # the first stretch handed twice, as before
    np.testing.assert_array_equal(run_plan(plan), run_plan(again))
    done = run(plan, out=tmp_path / "out", outputs=Outputs(gif=False, progress=False))
    assert done.positions.shape[1] == 800
