"""Runs in physical units on maps in metres: the drift and spread are the physics, forcing from CF files."""

import numpy as np
import pytest
from pyproj import Geod

import marlume
from marlume_tools import geo, run
from marlume_tools.ensemble import ensemble
from marlume_tools.ensemble_runners import run_once
from marlume_tools.forcing import (ForcingError, PerturbedForcing, Stretch, StretchSchedule, apply_stretch,
                                   read_forcing, uniform_currents, wind_xy)
from marlume_tools.record import record
from marlume_tools.spill import StepWarning
from marlume_tools.units import Physics, UnitsError, parse_start, plan_physical, plume_centroid
from marlume_tools.water import payload_of

import forcing_files as ff
from forcing_files import FJORD, command

START = "2026-01-05T00:00"
GEOD = Geod(ellps="WGS84")


@pytest.fixture(scope="module")
def coast(tmp_path_factory):
    """The same box with land east of 10.7 E."""
    georef = geo.projected_grid(*FJORD, 500.0)
    cells = np.where(georef.lon > 10.7, 0, 1).astype(np.int32)
    return geo.write_map_file(cells, georef, tmp_path_factory.mktemp("coast") / "coast.nc")


def expected_point(lon, lat, east_m, north_m):
    """Where a drift of (east_m, north_m) metres on the ground takes (lon, lat)."""
    azimuth = np.degrees(np.arctan2(east_m, north_m))
    end_lon, end_lat, _ = GEOD.fwd(lon, lat, azimuth, np.hypot(east_m, north_m))
    return end_lon, end_lat


def test_in_uniform_current_and_wind_the_plume_moves_by_the_drift_and_spreads_by_2Kt(sea, tmp_path):
    path, georef = sea
    cur = ff.analysis_currents(tmp_path / "cur.nc", lambda t, la, lo: 0.2 + 0 * t, lambda t, la, lo: 0.1 + 0 * t)
    wind = ff.reanalysis_winds(tmp_path / "wind.nc", lambda t, la, lo: 5.0 + 0 * t, lambda t, la, lo: -2.0 + 0 * t)
    K, hours, n = 5.0, 6, 20000
    done = run(path, out=tmp_path / "out", gif=False, progress=False, currents=cur, winds=wind,
               physics=Physics(releases=((10.5, 59.6),), start=parse_start(START), duration=hours * 3600.0,
                               dt=600.0, diffusivity=K, particles=n))
    t = hours * 3600.0
    east, north = (0.2 + 0.03 * 5.0) * t, (0.1 - 0.03 * 2.0) * t
    lon, lat = plume_centroid(georef, done.positions)
    _, _, miss = GEOD.inv(lon, lat, *expected_point(10.5, 59.6, east, north))
    assert done.positions.shape[1] == n and miss < 20.0, miss       # 7.6 km travelled; standard error ~3 m
    variance = done.positions.var(axis=1) * 500.0 ** 2                # m^2 per axis
    np.testing.assert_allclose(variance, 2 * K * t, rtol=0.05)        # sampling error ~1 %


def test_forcing_files_in_three_product_layouts_read_the_analytic_fields(tmp_path):
    east = lambda t, la, lo: 0.1 * (la - 59.0) + 0.01 * t      # noqa: E731  linear: bilinear is exact
    north = lambda t, la, lo: -0.2 * (lo - 10.0) + 0 * t        # noqa: E731
    files = [read_forcing(ff.analysis_currents(tmp_path / "a.nc", east, north), "currents"),
             read_forcing(ff.water_uv_currents(tmp_path / "b.nc", east, north), "currents"),
             read_forcing(ff.reanalysis_winds(tmp_path / "c.nc", east, north), "winds")]
    lat, lon = np.array([[59.45, 59.9]]), np.array([[10.41, 10.83]])
    when = np.datetime64("2026-01-05T07:30")
    for field in files:
        e, n = field.at(when, lat, lon)
        np.testing.assert_allclose(e, 0.1 * (lat - 59.0) + 0.01 * 7.5, atol=1e-12)
        np.testing.assert_allclose(n, -0.2 * (lon - 10.0), atol=1e-12)
    assert [f.step_seconds for f in files] == [3600.0, 3 * 3600.0, 3600.0]


def test_land_in_the_forcing_reads_zero(tmp_path):
    path = ff.analysis_currents(tmp_path / "a.nc", lambda t, la, lo: 1.0 + 0 * t, lambda t, la, lo: 0 * t,
                                land=(slice(0, 3), slice(0, 3)))
    field = read_forcing(path, "currents")
    assert np.isfinite(field.east).all() and (field.east == 0).sum() > 0
    # The first rows were the northernmost (the file's latitudes descend).
    assert field.east[0, -1, 0] == 0.0 and field.east[0, 0, 0] == 1.0


def test_a_regular_grid_with_2d_latitude_and_longitude_reads_and_a_curvilinear_one_in_its_index_space(tmp_path):
    import xarray as xr

    lat1, lon1 = np.linspace(59, 60, 5), np.linspace(10, 11, 6)
    lat2, lon2 = np.meshgrid(lat1, lon1, indexing="ij")
    rows, cols = np.meshgrid(np.arange(5.0), np.arange(6.0), indexing="ij")
    for name, lon_grid in (("regular", lon2), ("curved", lon2 + 0.1 * lat2)):
        data = xr.Dataset({"uo": (("y", "x"), 0.1 * (rows + 2 * cols), {"units": "m s-1"}),
                           "vo": (("y", "x"), np.zeros((5, 6)), {"units": "m s-1"})},
                          coords={"nav_lat": (("y", "x"), lat2), "nav_lon": (("y", "x"), lon_grid)})
        data.to_netcdf(tmp_path / f"{name}.nc", engine="h5netcdf")
        field = read_forcing(tmp_path / f"{name}.nc", "currents")
        if name == "regular":
            assert field.lon.tolist() == lon1.tolist()
        # A field linear in the grid's indices reads exactly at a point given by its fractional indices.
        fi, fj = np.array([[1.25, 3.5]]), np.array([[2.75, 0.5]])
        lat = 59 + fi * 0.25
        lon = 10 + fj * 0.2 + (0.1 * lat if name == "curved" else 0)
        np.testing.assert_allclose(field.at(None, lat, lon)[0], 0.1 * (fi + 2 * fj), atol=1e-9)


@pytest.fixture
def forcing_case(tmp_path, sea):
    """A constant forcing given as hourly frames, so the run is cut into hourly stretches."""
    path, georef = sea
    cur = ff.analysis_currents(tmp_path / "cur.nc", lambda t, la, lo: 0.15 + 0 * t, lambda t, la, lo: -0.05 + 0 * t)
    wind = ff.reanalysis_winds(tmp_path / "wind.nc", lambda t, la, lo: -3.0 + 0 * t, lambda t, la, lo: 4.0 + 0 * t)
    return path, georef, cur, wind


def test_with_constant_forcing_a_run_in_stretches_is_bit_for_bit_the_run_in_one_piece(forcing_case):
    path, georef, cur, wind = forcing_case
    cells = np.ones(georef.shape, np.int32)
    physics = Physics(releases=((10.5, 59.6), (10.7, 59.8)), start=parse_start(START), duration=5 * 3600.0,
                      dt=300.0, rate=2000 / 3600.0, particles=1500, currents=str(cur), winds=str(wind))
    hourly = plan_physical(cells, georef, physics, seed=3)
    whole = plan_physical(cells, georef, Physics(**{**physics.__dict__, "forcing_every": 1e9}), seed=3)
    assert [s.start_step for s in hourly.stretches] == [0, 12, 24, 36, 48] and len(whole.stretches) == 1
    finals = []
    for plan in (hourly, whole):
        sim = plan.scenario.build(cells)
        sim.reset(**plan.reset_arguments)
        recording = record(sim, plan.steps, every=10, scenario=plan.scenario, stretches=plan.stretches)
        finals.append((np.array(sim.contamination_position), [f.counts for f in recording.frames]))
    np.testing.assert_array_equal(finals[0][0], finals[1][0])
    for a, b in zip(finals[0][1], finals[1][1]):
        np.testing.assert_array_equal(a, b)
    assert finals[0][0].shape[1] == 1500                 # the sources emitted their fuel across the stretches


def test_a_stretch_boundary_with_no_live_particle_waits_for_one_instead_of_adding_particles():
    # gamma 0: every move is exactly dt times the field; particles leave the 1-cell-wide strip at once.
    cells = np.ones((6, 3), np.int32)
    def fresh():
        sim = marlume.marlume(cells, _dt=1.0, _kw=0.0, _kc=1.0, _gamma=0.0, _flow=0.3, _number_of_sources=1,
                              _max_contamination_value=100, _source_fuel=50, _random_seed=2)
        sim.reset(-1, np.array([[2], [1]], np.int32), _contamination_position=np.array([[2.5], [1.5]]),
                  **uniform_currents(6, 3, 0.0, 5.0), _wind_speed=wind_xy(0, 0))
        return sim
    slow = uniform_currents(6, 3, 0.25, 0.0)
    stretch = Stretch(1, v=slow["_v"], u=slow["_u"], wind=wind_xy(0, 0))

    naive = fresh()
    naive.step()                                # the particle leaves: nobody alive at step 1
    assert naive.contamination_position.shape[1] == 0
    apply_stretch(naive, stretch)               # a plain reset puts a particle on the source
    assert naive.contamination_position.shape[1] == 1

    sim, schedule = fresh(), StretchSchedule([stretch])
    counts, moves = [], []
    for k in range(12):
        before = np.array(sim.contamination_position)
        schedule.before_step(sim, k)
        sim.step()
        after = np.array(sim.contamination_position)
        counts.append(after.shape[1])
        if before.shape[1]:
            moves.append(after[:, :before.shape[1]] - before)
    assert counts[0] == 0 and max(counts) >= 1          # emitted later, by the credit, not by a reset
    assert float(sim.v[0, 0]) == 0.25
    for move in moves:                                 # every move after the boundary is the new field's
        np.testing.assert_array_equal(move, np.tile([[0.25], [0.0]], (1, move.shape[1])))


def test_folding_the_wind_into_the_current_field_is_exact():
    cells = np.ones((20, 30), np.int32)
    rng = np.random.default_rng(0)
    cur_x, cur_y = rng.normal(0, 0.01, (2, 20, 30))
    wind = np.array([0.013, -0.021])
    windage, factor = 0.03, 0.9
    common = dict(_dt=7.0, _gamma=0.3, _flow=2.0, _number_of_sources=1, _source_fuel=200, _random_seed=5)
    sources = np.array([[10], [15]], np.int32)
    plain = marlume.marlume(cells, _kw=windage, _kc=factor, **common)
    plain.reset(-1, sources, **uniform_currents(20, 30, 0, 0).__class__(
        _v=np.asfortranarray(cur_x.T), _u=np.asfortranarray(cur_y.T)), _wind_speed=wind)
    folded = marlume.marlume(cells, _kw=0.0, _kc=1.0, **common)
    fx, fy = windage * wind[0] + factor * cur_x, windage * wind[1] + factor * cur_y
    folded.reset(-1, sources, _v=np.asfortranarray(fx.T), _u=np.asfortranarray(fy.T), _wind_speed=wind_xy(0, 0))
    for _ in range(40):
        plain.step()
        folded.step()
    np.testing.assert_array_equal(plain.contamination_position, folded.contamination_position)


def test_a_step_beyond_one_cell_is_warned_with_its_figure_and_dt_auto_keeps_it_within_one(sea, coast, tmp_path,
                                                                                           capfd):
    path, georef = sea
    args = ["run", "--map", coast, "--current-ms", "0.5,0", "--duration", "2h", "--release", "10.6,59.7",
            "--no-gif", "--out"]
    assert command(*args, tmp_path / "a", "--dt", "1800") == 0
    err = capfd.readouterr().err
    # 0.5 m/s x 1800 s / 500 m = 1.8 cells of drift, 2 sqrt(1.5 K dt) / 500 m = 0.21 of random walk.
    assert err.startswith("marlume run: warning: a step can move a particle 2.01 cells (drift 1.80 + random walk 0.21)")
    assert "--dt 856 or less" in err, err
    with pytest.warns(StepWarning):
        run(coast, out=tmp_path / "b", gif=False, progress=False,
            physics=Physics(releases=((10.6, 59.7),), current=(0.5, 0.0), dt=1800.0, duration=7200.0))
    # On open water there is no land to jump over: no warning.
    assert command("run", "--map", path, *args[3:], tmp_path / "c", "--dt", "1800") == 0
    assert "warning" not in capfd.readouterr().err
    plan = plan_physical(np.ones(georef.shape, np.int32), georef,
                         Physics(releases=((10.6, 59.7),), current=(0.5, 0.0), dt="auto", duration=7200.0))
    assert plan.largest_step <= 1.0 and plan.dt <= plan.safe_dt and plan.largest_step > 0.9
    assert plan.steps * plan.dt == 7200.0 and not plan.warnings


def test_the_issue_fjord_run_drifts_where_the_analytic_drift_puts_it(tmp_path, capfd):
    # The coast this drift was laid out on: the 1 km mask, whose sound is open 2.6 km north of the release
    # (the GSHHG coast, the default, narrows it there).
    assert command("map", "--bbox", *FJORD, "--cell", "500m", "--mask", "global", "--out", tmp_path / "fjord.nc") == 0
    # A current rising linearly over the day (the stretches hold it at their middle) and a steady wind,
    # both to the north up the sound; a small diffusivity keeps the plume off its 1.5 km wide walls.
    cur = ff.analysis_currents(tmp_path / "cur.nc", lambda t, la, lo: 0 * t, lambda t, la, lo: 0.01 + 0.01 * t / 24)
    wind = ff.reanalysis_winds(tmp_path / "wind.nc", lambda t, la, lo: 0 * t, lambda t, la, lo: 0.5 + 0 * t)
    out = tmp_path / "out"
    argv = ["run", "--map", tmp_path / "fjord.nc", "--currents", cur, "--winds", wind, "--start", START,
               "--duration", "24h", "--dt", "600", "--release", "10.6,59.7", "--out", out, "--diffusivity", "0.01"]
    assert command(*argv) == 0
    assert (out / "spill.nc").is_file()
    from marlume_tools import io as mio
    data = mio.read_netcdf(out / "spill.nc")
    assert data["lat"].dims == ("x", "y") and int(data["step"][-1]) == 144

    done = run(tmp_path / "fjord.nc", out=tmp_path / "again", gif=False, progress=False, currents=cur, winds=wind,
               physics=Physics(releases=((10.6, 59.7),), start=parse_start(START), duration=86400.0, dt=600.0,
                               diffusivity=0.01))
    np.testing.assert_array_equal(done.recording.frames[-1].counts, data["counts"].values[-1])   # the same run
    travelled = (0.015 + 0.03 * 0.5) * 86400.0                       # mean current 0.015 m/s + windage x wind
    lon, lat = plume_centroid(done.georef, done.positions)
    _, _, miss = GEOD.inv(lon, lat, *expected_point(10.6, 59.7, 0.0, travelled))
    assert miss < 0.03 * travelled, (miss, travelled)
    print(f"fjord centroid error {miss:.1f} m of {travelled:.0f} m travelled")


@pytest.mark.parametrize("extra, message", [
    (["--release", "10.75,59.55"], "is on land"),
    (["--release", "11.5,59.7"], "lies outside the map"),
    (["--currents", "{d}/nothing.nc"], "has no currents"),
    (["--currents", "{d}/cms.nc"], "must be in m/s"),
    (["--currents", "{d}/small.nc"], "the north edge of the map is not covered"),
    (["--winds", "{d}/short.nc", "--duration", "48h"], "are missing"),
    (["--gamma", "0.3"], "instead of --gamma"),
    (["--currents", "{d}/small.nc", "--current-ms", "0.1,0"], "not both"),
])
def test_bad_physical_input_is_one_line_exit_2_nothing_written(coast, tmp_path, capfd, extra, message):
    import xarray as xr

    path = coast
    xr.Dataset({"temp": (("lat",), np.ones(3), {"standard_name": "sea_water_temperature"})},
               coords={"lat": [59.0, 59.5, 60.0]}).to_netcdf(tmp_path / "nothing.nc", engine="h5netcdf")
    ff.analysis_currents(tmp_path / "cms.nc", lambda t, la, lo: 10 + 0 * t, lambda t, la, lo: 0 * t, units="cm s-1")
    ff.analysis_currents(tmp_path / "small.nc", lambda t, la, lo: 0 * t, lambda t, la, lo: 0 * t, lat=(59.3, 59.9, 5))
    ff.reanalysis_winds(tmp_path / "short.nc", lambda t, la, lo: 0 * t, lambda t, la, lo: 0 * t)
    out = tmp_path / "out"
    argv = ["run", "--map", path, "--out", out, "--start", START] + [a.format(d=tmp_path) for a in extra]
    if "--release" not in extra:
        argv += ["--release", "10.6,59.7"]
    assert command(*argv) == 2
    err = capfd.readouterr().err
    assert message in err and len(err.strip().splitlines()) == 1, err
    assert not out.exists()


def test_missing_variables_are_listed(tmp_path):
    import xarray as xr

    xr.Dataset({"sst": (("lat",), np.ones(2)), "ssh": (("lat",), np.ones(2))}, coords={"lat": [0.0, 1.0]}).to_netcdf(
        tmp_path / "f.nc", engine="h5netcdf")
    with pytest.raises(ForcingError, match="it holds: sst, ssh"):
        read_forcing(tmp_path / "f.nc", "currents")


def test_ensemble_forcing_is_perturbed_per_run_from_its_seed_and_drives_each_run(forcing_case):
    path, georef, cur, wind = forcing_case
    cells = np.ones(georef.shape, np.int32)
    plan = plan_physical(cells, georef, Physics(releases=((10.5, 59.6),), start=parse_start(START),
                                                duration=3 * 3600.0, dt=600.0, currents=str(cur), winds=str(wind),
                                                particles=200), seed=0)
    seeds = (4, 5, 6)
    perturbed = PerturbedForcing(plan.forcing, seeds, wind_sigma=2.0, current_sigma=0.1)
    again = PerturbedForcing(plan.forcing, seeds, wind_sigma=2.0, current_sigma=0.1)
    assert perturbed.offsets(0) == again.offsets(0) != perturbed.offsets(1)
    common = dict(sources=plan.reset_arguments["_source_points_pos"], particles=plan.reset_arguments[
        "_contamination_position"], seeds=list(seeds), steps=plan.steps, workers=2)
    result = ensemble(plan.scenario, cells, stretches=perturbed, **common)
    same = ensemble(plan.scenario, cells, stretches=again, **common)
    np.testing.assert_array_equal(result.contact_count, same.contact_count)
    calm = ensemble(plan.scenario, cells, stretches=PerturbedForcing(plan.forcing, seeds), **common)
    assert (result.contact_count > 0).sum() > (calm.contact_count > 0).sum()   # three plumes, three places
    # Each run of the ensemble is the run made alone with its stretches.
    given = {"_source_points_pos": common["sources"], "_contamination_position": common["particles"]}
    _, counts = run_once(plan.scenario, payload_of(cells), seeds[1], plan.steps, given, perturbed(1))
    sim = plan.scenario.replace(random_seed=seeds[1]).build(cells)
    sim.reset(**given, **perturbed(1)[0].reset_arguments())
    record(sim, plan.steps, stretches=perturbed(1))
    np.testing.assert_array_equal(counts, sim.density)


def test_the_ensemble_command_takes_the_forcing_and_perturbs_it_per_run(forcing_case, tmp_path, capfd):
    path, georef, cur, wind = forcing_case
    argv = ["ensemble", "--map", path, "--currents", cur, "--winds", wind, "--start", START, "--duration", "2h",
            "--release", "10.5,59.6", "--particles", "100", "--runs", "4", "--no-progress", "--workers", "2"]
    assert command(*argv, "--out", tmp_path / "calm") == 0
    assert command(*argv, "--wind-sigma", "3", "--current-sigma", "0.2", "--out", tmp_path / "spread") == 0
    out = capfd.readouterr().out
    assert "4 runs of 12 steps of 600 s" in out
    calm, spread = (np.load(tmp_path / name / "ensemble.npz") for name in ("calm", "spread"))
    assert (spread["contact_count"] > 0).sum() > (calm["contact_count"] > 0).sum()
    # Without perturbation every run has the same drift: the runs differ only in their random walk and all reach
    # the plume's core.
    assert calm["contact_count"].max() == 4
    assert (tmp_path / "spread" / "ensemble.nc").is_file()
