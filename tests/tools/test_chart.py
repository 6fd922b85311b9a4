"""An ensemble on the chart: its files and pictures georeferenced and timed, and every output carrying
the study's record, from which the study is made again bit for bit."""

import json
import os

import numpy as np
import pytest
import xarray as xr

from marlume_tools import geo, provenance
from marlume_tools.cli import main
from marlume_tools.ensemble import rerun
from marlume_tools.runners import Threads

import forcing_files as ff
from test_outputs import cf_errors

FJORD = (59.40, 10.40, 59.95, 10.85)
START = "2026-01-05T00:00"


def command(capfd, *argv):
    try:
        status = main([str(a) for a in argv])
    except SystemExit as done:   # the parser's own errors
        status = done.code
    out, err = capfd.readouterr()
    return status, out, err


@pytest.fixture(scope="module")
def fjord(tmp_path_factory):
    """A map of the fjord's box in 1 km cells with land east of 10.7 E, hourly currents and winds."""
    folder = tmp_path_factory.mktemp("fjord")
    georef = geo.projected_grid(*FJORD, 1000.0)
    cells = np.where(georef.lon > 10.7, 0, 1).astype(np.int32)
    path = geo.write_map_file(cells, georef, folder / "fjord.nc")
    cur = ff.analysis_currents(folder / "cur.nc", lambda t, la, lo: 0.15 + 0 * t, lambda t, la, lo: -0.05 + 0 * t)
    wind = ff.reanalysis_winds(folder / "wind.nc", lambda t, la, lo: 3.0 + 0 * t, lambda t, la, lo: 1.0 + 0 * t)
    return path, cur, wind


@pytest.fixture(scope="module")
def study(fjord, tmp_path_factory):
    """A physical ensemble made by the command, as a colleague would receive it."""
    path, cur, wind = fjord
    out = tmp_path_factory.mktemp("study") / "ensemble"
    argv = ["ensemble", "--map", path, "--currents", cur, "--winds", wind, "--start", "2026-01-05T03:00",
            "--duration", "3h", "--release", "10.55,59.65", "--particles", "200", "--runs", "6",
            "--wind-sigma", "1.5", "--current-sigma", "0.05", "--no-progress", "--workers", "2", "--out", out]
    status = main([str(a) for a in argv])
    assert status == 0
    return out


def test_the_ensemble_file_is_on_the_chart_and_in_time(study):
    path = study / "ensemble.nc"
    assert cf_errors(path) == []
    with xr.open_dataset(path) as data:
        assert {"lat", "lon", "projection_y", "projection_x", "time"} <= set(data.coords)
        assert data["contact_probability"].attrs["grid_mapping"] == "crs"
        assert data["time"].values == np.datetime64("2026-01-05T03:00")
        median = data["first_arrival_median_time"].values
        steps = data["first_arrival_median"].values
        reached = steps >= 0
        # CF times decode to datetimes: the start plus the step times 600 s; never reached is NaT.
        np.testing.assert_array_equal(median[reached], np.datetime64("2026-01-05T03:00", "ns")
                                      + (steps[reached] * 600).astype("timedelta64[s]"))
        assert np.isnat(median[~reached]).all() and reached.any()
        assert data.attrs["time_coverage_start"] == "2026-01-05T03:00:00Z"
        assert data.attrs["time_coverage_end"] == "2026-01-05T06:00:00Z"
        assert data.attrs["map"] == "fjord.nc"


def test_every_output_records_the_study(study, fjord):
    path, cur, wind = fjord
    with xr.open_dataset(study / "ensemble.nc") as data:
        attributes = dict(data.attrs)
    assert attributes["forcing_currents_sha256"] == provenance.sha256_of(cur)
    assert attributes["forcing_winds_sha256"] == provenance.sha256_of(wind)
    assert attributes["map_sha256"] == provenance.sha256_of(path)
    assert attributes["physics_windage"] == 0.03 and attributes["physics_diffusivity"] == 1.0
    assert json.loads(attributes["physics_releases"]) == [[10.55, 59.65]]
    assert attributes["ensemble_wind_sigma"] == 1.5 and attributes["ensemble_runs"] == 6
    assert attributes["command_line"].startswith("marlume ensemble --map")
    assert attributes["package_version"]
    with np.load(study / "ensemble.npz") as packed:
        assert provenance.record_of({"provenance": str(packed["provenance"])}) == provenance.record_of(attributes)


def test_a_colleague_makes_the_study_again_from_the_file_alone(study):
    with xr.open_dataset(study / "ensemble.nc") as data:
        attributes = dict(data.attrs)
        saved = {name: data[name].values for name in ("contact_count", "mean_density", "max_density",
                                                        "first_arrival_median", "first_arrival_quantile", "seeds")}
    again = rerun(provenance.record_of(attributes), runner=Threads(3))
    for name, values in saved.items():
        np.testing.assert_array_equal(getattr(again, name), values, err_msg=name)


def test_a_changed_forcing_file_is_refused_when_the_study_is_made_again(study, tmp_path):
    with xr.open_dataset(study / "ensemble.nc") as data:
        record = provenance.record_of(dict(data.attrs))
    copy = tmp_path / "cur.nc"
    copy.write_bytes(open(record["forcing_files"]["currents"]["path"], "rb").read() + b"\0")
    record["forcing_files"]["currents"]["path"] = os.fspath(copy)
    with pytest.raises(ValueError, match="has changed since the study"):
        provenance.plan_of(record)


def test_a_cell_study_on_a_sample_is_made_again_and_its_run_is_recorded_too(tmp_path, capfd):
    status, out, _ = command(capfd, "ensemble", "--map", "naples", "--runs", "3", "--steps", "15", "--no-progress",
                             "--out", tmp_path / "e")
    assert status == 0
    with xr.open_dataset(tmp_path / "e" / "ensemble.nc") as data:
        attributes, count = dict(data.attrs), data["contact_count"].values
        assert data.attrs["map"] == "naples" and "lat" in data.coords
    np.testing.assert_array_equal(rerun(provenance.record_of(attributes)).contact_count, count)
    status, _, _ = command(capfd, "run", "--map", "naples", "--steps", "5", "--no-gif", "--out", tmp_path / "r")
    assert status == 0
    with xr.open_dataset(tmp_path / "r" / "spill.nc") as data:
        record = provenance.record_of(dict(data.attrs))
    assert record["map"]["sample"] == "naples" and record["steps"] == 5 and "ensemble" not in record


def test_the_summary_says_when_the_study_runs_and_on_which_forcing(fjord, tmp_path, capfd):
    path, cur, wind = fjord
    status, out, _ = command(capfd, "ensemble", "--map", path, "--currents", cur, "--winds", wind, "--start", START,
                             "--duration", "1h", "--release", "10.55,59.65", "--particles", "50", "--runs", "2",
                             "--no-progress", "--out", tmp_path / "e")
    assert status == 0
    assert "from 2026-01-05 00:00 to 2026-01-05 01:00 UTC; forcing: currents cur.nc, winds wind.nc" in out


def test_a_missing_map_with_forcing_is_no_map_file(fjord, tmp_path, capfd):
    _, cur, _ = fjord
    status, _, err = command(capfd, "run", "--map", tmp_path / "no_such.nc", "--currents", cur, "--out", tmp_path)
    assert status == 2 and "no map file" in err and len(err.strip().splitlines()) == 1


# ----------------------------------------------------------------------------
# The shoreline at risk


def straight_coast_plan(steps=120):
    """Land from row 40 down, a source at (10, 30), and a wind blowing straight onshore (along +x)."""
    from marlume_tools.plan import SpillPlan
    from marlume_tools.scenario import Scenario

    cells = np.ones((50, 61), np.int32)
    cells[40:] = 0
    scenario = Scenario(dt=1.0, kw=1.0, kc=0.0, gamma=0.3, flow=2.0, number_of_sources=1, source_fuel=300,
                        max_contamination_value=1000)
    return SpillPlan(cells, scenario, steps=steps,
                     reset_arguments={"_source_points_pos": np.array([[10], [30]]), "_wind_speed": np.array([0.5, 0.0])})


def test_on_a_straight_coast_the_cells_opposite_the_release_are_hit_first(tmp_path):
    from marlume_tools.ensemble import ensemble
    from marlume_tools.shoreline import coastal_cells, shoreline_rows

    result = ensemble(straight_coast_plan(), runs=12, runner=Threads(2))
    coast = coastal_cells(result.water.astype(np.int32))
    assert np.array_equal(np.nonzero(coast.any(axis=1))[0], [39])   # the coast is the last water row
    rows = shoreline_rows(result)
    assert rows and {row["x"] for row in rows} == {39}
    assert abs(rows[0]["y"] - 30) <= 2
    arrival = {row["y"]: row["first_arrival_step"] for row in rows}
    near = [arrival[y] for y in range(28, 33) if y in arrival]
    far = [step for y, step in arrival.items() if abs(y - 30) >= 6]
    assert near and far and max(near) < min(far)
    assert [row["first_arrival_step"] for row in rows] == sorted(row["first_arrival_step"] for row in rows)
    # 58 steps at half a cell a step bring the plume from row 10 to row 39.
    assert 50 <= rows[0]["first_arrival_step"] <= 62

    paths = result.save(tmp_path / "e")
    assert {os.path.basename(p) for p in paths} >= {"shoreline.csv", "shoreline.png"}
    table = (tmp_path / "e" / "shoreline.csv").read_text().splitlines()
    assert table[0] == "x,y,contact_probability,first_arrival_step,first_arrival_hours,first_arrival_utc"
    assert table[1].startswith(f"39,{rows[0]['y']},")
    assert cf_errors(tmp_path / "e" / "ensemble.nc") == []
    with xr.open_dataset(tmp_path / "e" / "ensemble.nc") as data:
        np.testing.assert_array_equal(data["shoreline"].values, coast)
        first = data["shoreline_first_arrival"].values
        assert first[39, rows[0]["y"]] == np.datetime64("1970-01-01", "ns") + np.timedelta64(rows[0]["first_arrival_step"], "s")
        assert np.isnat(first[~coast]).all()
        probability = data["shoreline_contact_probability"].values
        np.testing.assert_array_equal(probability[coast], result.contact_probability[coast])
        assert np.isnan(probability[~coast]).all()


def test_a_run_against_the_coast_counts_its_particles_at_the_coast(tmp_path, capfd):
    from marlume_tools.plan import Outputs
    from marlume_tools.shoreline import at_the_coast
    from marlume_tools.spill import run

    done = run(straight_coast_plan(200), out=tmp_path, outputs=Outputs(gif=False, progress=False))
    last = done.recording.frames[-1]
    at_coast, at_sea = at_the_coast(last.counts, done.recording.base_map)
    assert at_coast + at_sea == last.particles and at_coast > 0.5 * last.particles
    with xr.open_dataset(tmp_path / "spill.nc") as data:
        assert (data.attrs["particles_at_the_coast"], data.attrs["particles_at_sea"]) == (at_coast, at_sea)


# ----------------------------------------------------------------------------
# Concentrations and thresholds


@pytest.fixture(scope="module")
def open_sea(tmp_path_factory):
    georef = geo.projected_grid(*FJORD, 500.0)
    return geo.write_map_file(np.ones(georef.shape, np.int32), georef, tmp_path_factory.mktemp("sea") / "sea.nc")


def p10_area(path, particles, threshold):
    """Cells with a probability of contact of at least 0.1 over 50 runs of a 20 t spill of `particles` particles."""
    from marlume_tools.ensemble import ensemble
    from marlume_tools.plan import physical_plan
    from marlume_tools.units import Physics

    physics = Physics(releases=((10.6, 59.7),), duration=6 * 3600.0, particles=particles, current=(0.1, 0.05),
                      wind=(2.0, -1.0), diffusivity=5.0)
    plan = physical_plan(path, physics, seed=1, mass=20000.0, threshold=threshold)
    result = ensemble(plan, runs=50, runner=Threads(4), wind_sigma=1.0, current_sigma=0.05)
    return int((result.contact_probability >= 0.1).sum())


def test_at_a_threshold_the_area_at_risk_no_longer_grows_with_the_particles(open_sea):
    few, many = p10_area(open_sea, 1000, 0.001), p10_area(open_sea, 10_000, 0.001)
    assert few > 20 and abs(many - few) < 0.1 * few, (few, many)
    # Without a threshold a single particle counts as contact, and ten times the particles reach further.
    assert p10_area(open_sea, 10_000, None) > 1.1 * p10_area(open_sea, 1000, None)


def test_a_mass_gives_kg_per_m2_in_the_files_and_the_colour_bars(open_sea, tmp_path, capfd):
    common = ["--map", open_sea, "--release", "10.6,59.7", "--current-ms", "0.1,0.05", "--duration", "2h",
              "--particles", "500"]
    status, _, err = command(capfd, "run", *common, "--volume", "25m3", "--density", "0.9", "--out", tmp_path / "r")
    assert status == 0, err
    with xr.open_dataset(tmp_path / "r" / "spill.nc") as data:
        concentration = data["surface_concentration"]
        assert concentration.attrs["units"] == "kg m-2" and data.attrs["mass_kg"] == 22500.0
        # Each particle carries 45 kg on a cell of 500 m x 500 m.
        np.testing.assert_allclose(concentration.values, data["counts"].values[-1] * 45.0 / 250_000.0)
    assert cf_errors(tmp_path / "r" / "spill.nc") == []
    status, _, err = command(capfd, "ensemble", *common, "--mass", "20t", "--threshold", "0.002kg/m2", "--runs", "3",
                             "--no-progress", "--out", tmp_path / "e")
    assert status == 0, err
    with xr.open_dataset(tmp_path / "e" / "ensemble.nc") as data:
        assert data["mean_concentration"].attrs["units"] == "kg m-2"
        assert "0.002 kg m-2" in data["contact_probability"].attrs["long_name"]
        assert data.attrs["threshold_kg_m2"] == 0.002
        # 40 kg a particle: a cell reaches 0.002 kg/m2 with 13 particles; fewer at the end than at any time.
        assert data["max_concentration"].values.max() <= 40.0 * 500 / 250_000.0
    assert cf_errors(tmp_path / "e" / "ensemble.nc") == []
    from marlume_tools.ensemble_pictures import pictures_of
    from marlume_tools.ensemble import rerun
    with xr.open_dataset(tmp_path / "e" / "ensemble.nc") as data:
        again = rerun(provenance.record_of(dict(data.attrs)))
        np.testing.assert_array_equal(again.contact_count, data["contact_count"].values)
    labels = {picture.name: picture.label for picture in pictures_of(again)}
    assert "kg/m²" in labels["mean_density"] and "0.002 kg/m²" in labels["contact_probability"]


@pytest.mark.parametrize("extra, message", [
    (["--threshold", "0.1kg/m2"], "needs the spill's mass"),
    (["--mass", "20t", "--volume", "3m3"], "not both"),
    (["--volume", "3m3"], "go together"),
    (["--mass", "20 tonnes"], "cannot read the mass"),
])
def test_bad_loading_is_one_line(open_sea, tmp_path, capfd, extra, message):
    status, _, err = command(capfd, "run", "--map", open_sea, "--release", "10.6,59.7", "--duration", "1h", *extra,
                             "--out", tmp_path / "r")
    assert status == 2 and message in err and len(err.strip().splitlines()) == 1, err
    assert not (tmp_path / "r").exists()


# ----------------------------------------------------------------------------
# Pictures: the extent, the centroid track


def test_the_auto_extent_holds_the_plume_with_a_margin_and_a_few_km_at_least():
    from marlume_tools.plot import auto_view, cell_km

    georef = geo.projected_grid(*FJORD, 500.0)
    reached = np.zeros(georef.shape, bool)
    reached[60:62, 20:23] = True                     # a plume of 1 x 1.5 km
    x0, x1, y0, y1 = auto_view(reached, georef)
    assert x0 <= 60 and x1 >= 62 and y0 <= 20 and y1 >= 23
    assert min(x1 - x0, y1 - y0) * cell_km(georef) >= 5.0
    reached[5:115, 5:45] = True                      # a plume over most of the map: the whole map
    assert auto_view(reached, georef) is None


def test_pictures_follow_the_extent_and_a_bad_extent_is_refused_before_the_run(open_sea, tmp_path, capfd):
    from PIL import Image

    common = ["run", "--map", open_sea, "--release", "10.6,59.7", "--current-ms", "0.1,0.05", "--duration", "2h",
              "--particles", "200"]
    sizes = {}
    for name, extent in (("auto", []), ("full", ["--extent", "full"]), ("box", ["--extent", "59.6", "10.5", "59.8",
                                                                           "10.7"])):
        status, _, err = command(capfd, *common, *extent, "--out", tmp_path / name)
        assert status == 0, err
        with Image.open(tmp_path / name / "spill.png") as picture, Image.open(tmp_path / name / "spill.gif") as gif:
            sizes[name] = picture.size
            assert gif.n_frames > 1
    # The whole fjord box is tall and narrow; the plume's few km and the box are near square.
    assert sizes["full"][1] > 1.3 * sizes["full"][0]
    assert sizes["auto"][1] < 1.2 * sizes["auto"][0] and sizes["box"][1] < 1.5 * sizes["box"][0]
    for extent, message in ((["50", "10.5", "51", "10.7"], "outside the map"), (["59.6", "10.5"], "--extent takes"),
                            (["big"], "expected auto, full or four numbers")):
        status, _, err = command(capfd, *common, "--extent", *extent, "--out", tmp_path / "bad")
        assert status == 2 and message in err and len(err.strip().splitlines()) == 1, err
        assert not (tmp_path / "bad").exists()
    status, _, err = command(capfd, "run", "--map", "bay", "--steps", "3", "--extent", "40", "14", "41", "15",
                             "--out", tmp_path / "bad")
    assert status == 2 and "knows where it lies" in err and not (tmp_path / "bad").exists()


def test_the_centroid_track_follows_the_plume_frame_by_frame(open_sea, tmp_path):
    from marlume_tools.plan import Outputs, physical_plan
    from marlume_tools.spill import run
    from marlume_tools.units import Physics

    plan = physical_plan(open_sea, Physics(releases=((10.6, 59.7),), duration=3600.0, particles=100,
                                           current=(0.2, 0.0)))
    done = run(plan, out=tmp_path, outputs=Outputs(every=2, progress=False))
    from marlume_tools.plot import PlumeTrack

    track = PlumeTrack(plan.cells.shape)
    for frame in done.recording.frames:
        track.add(frame)
    last = track.points[-1]
    assert last[0] == plan.steps
    np.testing.assert_allclose(last[1:], done.positions.mean(axis=1))


def test_the_run_summary_splits_the_particles_at_the_coast_from_those_at_sea(tmp_path, capfd):
    from marlume_tools import maps

    plan = straight_coast_plan()
    path = maps.write_map(plan.cells, tmp_path / "coast.csv")
    status, out, err = command(capfd, "run", "--map", path, "--source", "10,30", "--wind", "0.5,0", "--kw", "1",
                               "--kc", "0", "--gamma", "0.3", "--dt", "1", "--flow", "2", "--source-fuel", "300",
                               "--max-contamination-value", "1000", "--steps", "150", "--no-gif", "--out", tmp_path / "r")
    assert status == 0, err
    rows = {line.strip("│ ").split("│")[0].strip(): line.split("│")[-2].strip() for line in out.splitlines()
            if line.count("│") >= 3}
    alive, coast, sea = int(rows["particles alive"]), int(rows["at the coast"]), int(rows["at sea"])
    assert coast + sea == alive and coast > sea


def test_a_threshold_gives_the_same_study_on_dask_as_on_threads(open_sea, dask_cluster):
    from marlume_tools.ensemble import ensemble
    from marlume_tools.plan import physical_plan
    from marlume_tools.runners import Dask
    from marlume_tools.units import Physics

    physics = Physics(releases=((10.6, 59.7),), duration=3 * 3600.0, particles=2000, current=(0.1, 0.05),
                      diffusivity=5.0)
    plan = physical_plan(open_sea, physics, seed=1, mass=20000.0, threshold=0.002)
    here = ensemble(plan, runs=6, runner=Threads(2), current_sigma=0.05)
    there = ensemble(plan, runs=6, runner=Dask(client=dask_cluster.client), current_sigma=0.05)
    np.testing.assert_array_equal(here.contact_count, there.contact_count)
    np.testing.assert_array_equal(here.first_arrival_median, there.first_arrival_median)
    plain = ensemble(physical_plan(open_sea, physics, seed=1, mass=20000.0), runs=6, runner=Threads(2),
                     current_sigma=0.05)
    assert 0 < here.contact_count.sum() < plain.contact_count.sum()
