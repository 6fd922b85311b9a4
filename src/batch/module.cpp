// What Python sees of the batch layer (`marlume_tools._batch`): many
// simulators advanced on a C++ thread pool with the interpreter lock let go
// once per call, their console lines counted per simulator.
#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "batch/console_sink.hpp"
#include "batch/ensemble_runs.hpp"
#include "batch/env_steps.hpp"
#include "batch/pool.hpp"
#include "batch/swarm_steps.hpp"
#include "python/instance.hpp"
#include "simulator/simulator.hpp"

namespace py = pybind11;
using marlume_python::Held;
using marlume_python::InUse;
using marlume_python::simulator_of;

namespace {

// C order is what lets rows be addressed as plain offsets such as `observations + i * size`.
// Leaving out pybind11's forcecast flag means an argument is converted only where numpy holds the
// cast safe: int32 can become int64, but float64 cannot.
template <typename T>
using Array = py::array_t<T, py::array::c_style>;

// An array argument of the shape the call needs; output arrays are taken
// without conversion (a converted copy would take the results instead).
template <typename T>
const T* shaped(const Array<T>& array, const std::vector<py::ssize_t>& shape, const char* name) {
    // The rank is compared first, so the loop asks only for dimensions the array has. Callers pass
    // an extent of -1 when an array they took a size from has the wrong rank; no array has that
    // extent, so such a call fails here with the argument's name.
    bool fits = array.ndim() == static_cast<py::ssize_t>(shape.size());
    for (std::size_t d = 0; fits && d < shape.size(); ++d)
        fits = array.shape(static_cast<py::ssize_t>(d)) == shape[d];
    if (!fits)
        throw std::invalid_argument(std::string(name) + ": wrong shape");
    return array.data();
}

// The pointer goes straight into numpy's own buffer and owns nothing: it holds while the caller's
// `Array` argument lives, which is the whole call. That is what lets worker threads write results
// without the interpreter lock.
template <typename T>
T* writable(Array<T>& array, const std::vector<py::ssize_t>& shape, const char* name) {
    // Called for its check alone. The test after it gives a read-only array an error that carries
    // the argument's name, which `mutable_data` would not.
    shaped(array, shape, name);
    if (!array.writeable())
        throw std::invalid_argument(std::string(name) + ": not writeable");
    return array.mutable_data();
}

// A vehicle must stand on a cell of the map: its find and its window read
// the cells around it. `position` is its x and y.
void check_inside(const SIMULATOR& sim, const double* position, py::ssize_t vehicle) {
    const double x = position[0];
    const double y = position[1];
    // Written as a negated "inside" so that NaN, which fails every comparison, is refused too. The
    // test is on the doubles, before truncation: -0.5 would truncate to cell 0. On a map 10 wide,
    // 9.99 passes as cell 9 and 10.0 does not.
    if (!(x >= 0.0 && x < sim.map->width && y >= 0.0 && y < sim.map->height))
        throw py::index_error("vehicle " + std::to_string(vehicle) + " at (" + std::to_string(x) +
                              ", " + std::to_string(y) + ") is outside the map (" +
                              std::to_string(sim.map->width) + " x " +
                              std::to_string(sim.map->height) + ")");
}

// The map of a simulator in map orientation, as the constructor from a matrix takes it.
Eigen::MatrixXi map_matrix(const MAP& map) {
    Eigen::MatrixXi matrix(map.width, map.height);
    // x runs in the inner loop because Eigen stores the matrix by columns, so this order fills it
    // front to back.
    for (int y = 0; y < map.height; ++y)
        for (int x = 0; x < map.width; ++x)
            matrix(x, y) = map.value(x, y);
    return matrix;
}

// The matrix is a copy built while `reading` is still in scope, so Python gets values that no
// longer depend on the simulator.
Eigen::MatrixXi simulator_map(py::handle object) {
    SIMULATOR& sim = simulator_of(object);
    const InUse reading(sim);
    return map_matrix(*sim.map);
}

// Turns Python's (start step, v, u, wind) tuples into one list per run. An empty outer list gives
// an empty result, which `one_run` takes as "no run has stretches"; a run without any needs an
// empty list of its own as soon as another run has some.
std::vector<std::vector<FieldStretch>> stretches_of(const py::list& runs, std::size_t count,
                                                    int width, int height) {
    std::vector<std::vector<FieldStretch>> all;
    if (runs.empty())
        return all;
    // `one_run` indexes the result by run number without a further check, so the lengths must
    // agree here.
    if (runs.size() != count)
        throw std::invalid_argument("stretches: one list per run");
    for (const auto& run : runs) {
        all.emplace_back();
        // Starting from 0 lets one comparison refuse both a negative first step and a falling one.
        // Order matters because `one_run` only looks at the next stretch in line: after starts 5,
        // 2 the second would never match and would block all that follow. Equal starts are
        // allowed; with 3, 3 the later one takes effect.
        int last = 0;
        for (const auto& item : run.cast<py::sequence>()) {
            auto t = item.cast<py::tuple>();
            FieldStretch s{t[0].cast<int>(), t[1].cast<Eigen::MatrixXd>(), t[2].cast<Eigen::MatrixXd>(),
                           t[3].cast<Eigen::VectorXd>()};
            if (s.start_step < last)
                throw std::invalid_argument("stretches: start steps must not go down nor below 0");
            // The fields are indexed (y, x), so their shape is the transpose of the width x height
            // matrix that `map_matrix` gives.
            if (s.v.rows() != height || s.v.cols() != width || s.u.rows() != height ||
                s.u.cols() != width || s.wind.size() != 2)
                throw std::invalid_argument("stretches: v and u must be height x width and wind of length 2");
            last = s.start_step;
            all.back().push_back(std::move(s));
        }
    }
    return all;
}

// The shared forcing (start steps, four stretches x width x height arrays, four
// width x height arrays, windage, current factor) and the runs x 4 offsets; the
// arrays stay the caller's, C-ordered float64, for the whole call.
SharedForcing shared_of(const py::object& given, std::size_t runs, int width, int height) {
    // For None the plan keeps an empty `starts`, and that emptiness is how `one_run` knows to use
    // the per-run lists instead.
    SharedForcing f;
    if (given.is_none())
        return f;
    auto t = given.cast<py::tuple>();
    // Widened before multiplying, so the product is not formed in int.
    const auto cells = static_cast<py::ssize_t>(width) * height;
    f.starts = t[0].cast<std::vector<int>>();
    const auto stretches = static_cast<py::ssize_t>(f.starts.size());
    auto data = [&](py::handle item, py::ssize_t count, const char* what) {
        // Borrowed, not converted, so the pointer refers to the caller's memory. `isinstance` must
        // come first: flags and size are only meaningful once the item is known to be a float64
        // array. Only the total is compared, not the shape: 3 stretches on a 100 x 50 map need
        // 15000 values, which `fold_shared` reads at k * cells + x * height + y.
        auto array = py::reinterpret_borrow<py::array>(item);
        if (!py::isinstance<Array<double>>(array) || !(array.flags() & py::array::c_style) || array.size() != count)
            throw std::invalid_argument(std::string("shared forcing: ") + what + " must be C-ordered float64 of the map's size");
        // The local reference ends here, but the tuple the caller passed still holds the array,
        // and the bound call holds the tuple until it returns.
        return static_cast<const double*>(array.data());
    };
    f.current_east = data(t[1], stretches * cells, "current_east");
    f.current_north = data(t[2], stretches * cells, "current_north");
    f.wind_east = data(t[3], stretches * cells, "wind_east");
    f.wind_north = data(t[4], stretches * cells, "wind_north");
    f.east_x = data(t[5], cells, "east_x");
    f.east_y = data(t[6], cells, "east_y");
    f.north_x = data(t[7], cells, "north_x");
    f.north_y = data(t[8], cells, "north_y");
    f.windage = t[9].cast<double>();
    f.current_factor = t[10].cast<double>();
    f.offsets = data(t[11], static_cast<py::ssize_t>(runs) * 4, "offsets");
    // The same rule as for per-run stretches: the first start is held against 0, each later one
    // against its predecessor, and equal starts pass.
    for (std::size_t k = 0; k < f.starts.size(); ++k)
        if (f.starts[k] < (k == 0 ? 0 : f.starts[k - 1]))
            throw std::invalid_argument("shared forcing: start steps must not go down nor below 0");
    return f;
}

// Builds the whole plan and checks the arguments while the interpreter lock is held, reducing
// every Python object to plain copies or raw pointers. Only then is the lock let go and the runs
// started, so a refused argument is reported before any run begins.
void run_ensemble_call(py::handle model, Array<int> seeds, int steps, Eigen::MatrixXi sources,
                       Eigen::VectorXd wind, Eigen::MatrixXd particles, const py::list& stretches,
                       const std::vector<std::string>& kinds, bool echo, int threads,
                       Array<std::int32_t> contact, Array<std::int64_t> count_sum,
                       Array<std::int32_t> count_max, std::optional<Array<std::int32_t>> arrival_hist,
                       std::optional<Array<std::int32_t>> arrivals, Array<std::int64_t> lines,
                       std::pair<std::int64_t, int> fault_at, int contact_count, const py::object& shared) {
    // Settings and map only, which no call changes after construction.
    const SIMULATOR& m = simulator_of(model);
    EnsemblePlan plan;
    plan.map = map_matrix(*m.map);
    plan.settings = {m.dt, m.kw, m.kc, m.gamma, m.flow, m.number_of_sources,
                     m.max_contamination_value, m.source_fuel, m.triangular};
    // The number of seeds is the number of runs; the sizes of `stretches`, `offsets` and
    // `arrivals` are all checked against it.
    plan.seeds.assign(seeds.data(), seeds.data() + seeds.size());
    if (steps < 0)
        throw std::invalid_argument("steps must be at least 0");
    if (threads < 1)
        throw std::invalid_argument("threads must be at least 1");
    plan.steps = steps;
    plan.sources = std::move(sources);
    plan.wind = std::move(wind);
    plan.particles = std::move(particles);
    plan.stretches = stretches_of(stretches, plan.seeds.size(), m.map->width, m.map->height);
    plan.shared = shared_of(shared, plan.seeds.size(), m.map->width, m.map->height);
    // `RunStretches` reads the shared forcing whenever there is one, so lists given beside it
    // would be passed over without notice.
    if (!plan.shared.starts.empty() && !plan.stretches.empty())
        throw std::invalid_argument("give either stretches per run or a shared forcing, not both");
    plan.fault_run = fault_at.first;
    plan.fault_step = fault_at.second;
    // With 0, an empty cell would count as reached as soon as any cell in its block of 32 held a
    // particle, since `record_arrivals` tests count >= contact_count.
    if (contact_count < 1)
        throw std::invalid_argument("contact_count must be at least 1");
    plan.contact_count = contact_count;
    const auto cells = static_cast<py::ssize_t>(m.map->width) * m.map->height;
    const auto runs = static_cast<py::ssize_t>(plan.seeds.size());
    // Nothing here clears the output arrays: the runs add to `contact`, `count_sum`,
    // `arrival_hist` and `lines` and raise `count_max` from whatever they hold, so plain totals
    // need arrays that start at zero. Rows of `arrivals` are overwritten.
    EnsembleSums sums;
    sums.cells = static_cast<std::size_t>(cells);
    sums.contact = writable(contact, {cells}, "contact");
    sums.count_sum = writable(count_sum, {cells}, "count_sum");
    sums.count_max = writable(count_max, {cells}, "count_max");
    // One row more than there are steps, because row 0 counts the cells already reached after the
    // first reset: 10 steps need 11 rows.
    if (arrival_hist)
        sums.arrival_hist = writable(*arrival_hist, {steps + 1, cells}, "arrival_hist");
    if (arrivals)
        sums.arrivals = writable(*arrivals, {runs, cells}, "arrivals");
    // The extra entry takes the lines that match none of the kinds.
    sums.lines = writable(lines, {static_cast<py::ssize_t>(kinds.size()) + 1}, "lines");
    // From here to the end no Python object may be touched. The pool is declared after the release
    // and so is destroyed before the lock is taken back.
    const py::gil_scoped_release unlocked;
    // No more threads than runs, yet at least one when there are no seeds: 8 threads asked for 3
    // runs gives 3, for 0 runs gives 1.
    Pool pool(std::max(1, std::min<int>(threads, static_cast<int>(std::max<py::ssize_t>(runs, 1)))));
    run_ensemble(plan, pool, kinds, echo, sums);
}

// Steps one simulator with its lines going into `console`; returns its particle count.
std::int64_t step_counted(py::handle object, ConsoleSink& console) {
    // Declared before the lock is released, so it is destroyed after the lock is back, also when
    // the step throws. The same order is kept in the calls below.
    Held held(py::make_tuple(object));
    SIMULATOR& sim = *held.sims[0];
    const py::gil_scoped_release unlocked;
    step_into(sim, console);
    return static_cast<std::int64_t>(sim.contamination_position.cols());
}

// Checks everything first and then hands raw pointers to `step_envs`, so a bad argument is
// reported before any vehicle moves or any simulator steps. The arrays have a row for each of the
// k simulators even when `which` names only a few.
void step_envs_call(Pool& pool, const py::sequence& sims, const py::sequence& consoles,
                    Array<std::int64_t> which, Array<double> deltas, Array<double> positions,
                    Array<double> found, Array<std::int64_t> steps, double goal, std::int64_t max_steps,
                    int window, float high, Array<float> observations, Array<double> rewards,
                    Array<std::int64_t> particles, Array<bool> terminated, Array<bool> truncated,
                    Array<std::int64_t> lines) {
    Held held(sims);
    const auto k = static_cast<py::ssize_t>(held.sims.size());
    std::vector<ConsoleSink*> sinks;
    for (const auto& console : consoles)
        sinks.push_back(&console.cast<ConsoleSink&>());
    if (static_cast<py::ssize_t>(sinks.size()) != k)
        throw std::invalid_argument("one console per simulator");
    if (window < 1 || window % 2 == 0)
        throw std::invalid_argument("window must be an odd positive number of cells");
    const auto size = static_cast<py::ssize_t>(window) * window + 2;
    const auto kinds = k > 0 ? static_cast<py::ssize_t>(sinks[0]->counts.size()) : 0;
    // Each env copies its console's whole count vector into its row of `lines`; one longer than
    // `kinds` would run on into the next env's row.
    for (const ConsoleSink* sink : sinks)
        if (static_cast<py::ssize_t>(sink->counts.size()) != kinds)
            throw std::invalid_argument("every console must count the same kinds");
    // Each entry of `which` becomes a pool job that writes its env's simulator and rows without
    // locking, so an env named twice could be stepped by two threads at once. With 4 simulators,
    // [2, 0] passes while [2, 2] and [4] are refused.
    std::vector<bool> chosen(static_cast<std::size_t>(k), false);
    for (py::ssize_t i = 0; i < which.size(); ++i) {
        const std::int64_t env = which.data()[i];
        if (env < 0 || env >= k || chosen[static_cast<std::size_t>(env)])
            throw std::invalid_argument("which: env indices must be distinct and in range");
        chosen[static_cast<std::size_t>(env)] = true;
    }
    for (SIMULATOR* sim : held.sims)
        if (!sim->initiated)
            throw std::runtime_error("Environment not initiated!");
    // Only the envs about to step need a valid position. Once checked it stays valid, because
    // `move_vehicle` keeps the old position when a move would leave the map.
    double* where = writable(positions, {k, 2}, "positions");
    for (py::ssize_t i = 0; i < which.size(); ++i) {
        const std::int64_t env = which.data()[i];
        check_inside(*held.sims[static_cast<std::size_t>(env)], where + 2 * env, env);
    }
    // The values are matched to fields by position alone, so their order must follow the
    // declaration of `EnvStep`. `found` and `steps` are running totals kept in the caller's arrays
    // from call to call.
    EnvStep batch{held.sims.data(), sinks.data(), which.data(), static_cast<std::size_t>(which.size()),
                  static_cast<std::size_t>(k), shaped(deltas, {k, 2}, "deltas"),
                  where, writable(found, {k}, "found"),
                  writable(steps, {k}, "steps"), goal, max_steps, window, high, static_cast<std::size_t>(size),
                  writable(observations, {k, size}, "observations"), writable(rewards, {k}, "rewards"),
                  writable(particles, {k}, "particles"), writable(terminated, {k}, "terminated"),
                  writable(truncated, {k}, "truncated"), writable(lines, {k, kinds}, "lines"),
                  static_cast<std::size_t>(kinds)};
    const py::gil_scoped_release unlocked;
    step_envs(batch, pool);
}

// Observations and finds of vehicles on one simulator, without stepping it.
void observe_call(py::handle object, Array<double> positions, int window, float high,
                  Array<float> observations, Array<double> rewards) {
    Held held(py::make_tuple(object));
    const SIMULATOR& sim = *held.sims[0];
    // A wrong rank gives -1 here and is then refused by `shaped` below.
    const auto n = positions.ndim() == 2 ? positions.shape(0) : -1;
    if (window < 1 || window % 2 == 0)
        throw std::invalid_argument("window must be an odd positive number of cells");
    // A window of 5 gives rows of 27: 25 cells, then x and y.
    const auto size = static_cast<py::ssize_t>(window) * window + 2;
    const double* where = shaped(positions, {n, 2}, "positions");
    float* out = writable(observations, {n, size}, "observations");
    double* found = writable(rewards, {n}, "rewards");
    // Tests the density itself, since that is the array `found_at` and `observe_window` index by
    // cell.
    if (sim.density.size() != static_cast<Eigen::Index>(sim.map->width) * sim.map->height)
        throw std::runtime_error("Environment not initiated!");
    for (py::ssize_t v = 0; v < n; ++v)
        check_inside(sim, where + 2 * v, v);
    const py::gil_scoped_release unlocked;
    for (py::ssize_t v = 0; v < n; ++v) {
        found[v] = found_at(sim, where[2 * v], where[2 * v + 1]);
        observe_window(sim, where[2 * v], where[2 * v + 1], window, high, out + v * size);
    }
}

// New currents between steps, the way to change u and v after a reset: the
// drift that the next step uses follows them. The module's own arrays of u
// and v are read-only views; a write into their memory past this call is
// not seen by the drift.
void set_currents_call(py::handle object, const Eigen::MatrixXd& v, const Eigen::MatrixXd& u) {
    SIMULATOR& sim = simulator_of(object);
    // Named so that it lasts until `set_currents` has returned; an unnamed temporary would end on
    // this line.
    const InUse changing(sim);
    if (!sim.initiated)
        throw std::runtime_error("Environment not initiated!");
    sim.set_currents(v, u);
}

// A swarm's step (actions given) or its observations alone (actions empty); see swarm_steps.hpp.
std::int64_t step_swarm_call(py::handle object, ConsoleSink& console, Array<std::int64_t> actions,
                             Array<double> positions, int window, float high, int position_mode, float extent_x,
                             float extent_y, bool teammates, Array<float> observations, Array<double> found,
                             Array<std::int8_t> masks) {
    Held held(py::make_tuple(object));
    const auto n = positions.ndim() == 2 ? positions.shape(0) : -1;
    if (window < 1 || window % 2 == 0 || position_mode < 0 || position_mode > 2)
        throw std::invalid_argument("window must be odd and positive, position_mode 0, 1 or 2");
    const auto cells = static_cast<py::ssize_t>(window) * window;
    // The row length follows the options: a window of 5 gives 25 values, 2 more for a nonzero
    // `position_mode` and another 25 with `teammates`, so 52 with both.
    const auto size = cells + (position_mode == 0 ? 0 : 2) + (teammates ? cells : 0);
    const auto mask_size = masks.ndim() == 2 ? masks.shape(1) : -1;
    if (mask_size != 5 && mask_size != 6)
        throw std::invalid_argument("masks: one row of 5 or 6 per vehicle");
    // An empty array selects the observation-only form and is passed on as a null pointer.
    if (actions.size() != 0 && actions.size() != n)
        throw std::invalid_argument("actions: one per vehicle, or none");
    SwarmStep swarm{held.sims[0], &console, actions.size() ? actions.data() : nullptr, static_cast<std::size_t>(n),
                    writable(positions, {n, 2}, "positions"), window, high, position_mode, extent_x, extent_y,
                    teammates, static_cast<std::size_t>(size), writable(observations, {n, size}, "observations"),
                    writable(found, {n}, "found"), writable(masks, {n, mask_size}, "masks"),
                    static_cast<std::size_t>(mask_size)};
    if (!swarm.sim->initiated)
        throw std::runtime_error("Environment not initiated!");
    for (py::ssize_t v = 0; v < n; ++v)
        check_inside(*swarm.sim, swarm.positions + 2 * v, v);
    const py::gil_scoped_release unlocked;
    step_swarm(swarm);
    return static_cast<std::int64_t>(swarm.sim->contamination_position.cols());
}

// Swarm i's step for each i of `which`, on the pool (see swarm_steps.hpp); rows as step_swarm_call's, one block a swarm.
void step_swarms_call(Pool& pool, const py::sequence& sims, const py::sequence& consoles, Array<std::int64_t> which,
                      Array<std::int64_t> actions, Array<double> positions, int window, float high, int position_mode,
                      Array<float> extents, bool teammates, Array<float> observations, Array<double> found,
                      Array<std::int8_t> masks, Array<std::int64_t> particles) {
    Held held(sims);
    const auto k = static_cast<py::ssize_t>(held.sims.size());
    std::vector<ConsoleSink*> sinks;
    for (const auto& console : consoles)
        sinks.push_back(&console.cast<ConsoleSink&>());
    // The vehicle count comes from the actions, so they cannot be left out here as they can for a
    // single swarm; the test for n < 1 catches both a wrong rank and zero vehicles.
    const auto n = actions.ndim() == 2 ? actions.shape(1) : -1;
    if (static_cast<py::ssize_t>(sinks.size()) != k || n < 1)
        throw std::invalid_argument("one console per simulator, actions of shape (swarms, vehicles)");
    if (window < 1 || window % 2 == 0 || position_mode < 0 || position_mode > 2)
        throw std::invalid_argument("window must be odd and positive, position_mode 0, 1 or 2");
    const auto cells = static_cast<py::ssize_t>(window) * window;
    const auto size = cells + (position_mode == 0 ? 0 : 2) + (teammates ? cells : 0);
    const auto mask_size = masks.ndim() == 3 ? masks.shape(2) : -1;
    if (mask_size != 5 && mask_size != 6)
        throw std::invalid_argument("masks: rows of 5 or 6 per vehicle");
    const std::int64_t* codes = shaped(actions, {k, n}, "actions");
    double* where = writable(positions, {k, n, 2}, "positions");
    const float* extent = shaped(extents, {k, 2}, "extents");
    float* rows = writable(observations, {k, n, size}, "observations");
    double* finds = writable(found, {k, n}, "found");
    std::int8_t* allowed = writable(masks, {k, n, mask_size}, "masks");
    std::int64_t* counts = writable(particles, {k}, "particles");
    std::vector<bool> chosen(static_cast<std::size_t>(k), false);
    for (py::ssize_t i = 0; i < which.size(); ++i) {
        const std::int64_t swarm = which.data()[i];
        if (swarm < 0 || swarm >= k || chosen[static_cast<std::size_t>(swarm)])
            throw std::invalid_argument("which: swarm indices must be distinct and in range");
        chosen[static_cast<std::size_t>(swarm)] = true;
    }
    // Positions lie swarm by swarm, two values a vehicle: with n = 3, vehicle 1 of swarm 2 starts
    // at (2 * 3 + 1) * 2 = 14.
    for (py::ssize_t i = 0; i < which.size(); ++i) {
        const std::int64_t swarm = which.data()[i];
        for (py::ssize_t v = 0; v < n; ++v)
            check_inside(*held.sims[static_cast<std::size_t>(swarm)], where + (swarm * n + v) * 2, v);
    }
    // Built for all k swarms, not just the chosen ones, so that entry i is swarm i and the numbers
    // in `which` can index it directly.
    std::vector<SwarmStep> swarms;
    for (py::ssize_t i = 0; i < k; ++i) {
        if (!held.sims[static_cast<std::size_t>(i)]->initiated)
            throw std::runtime_error("Environment not initiated!");
        swarms.push_back(SwarmStep{held.sims[static_cast<std::size_t>(i)], sinks[static_cast<std::size_t>(i)],
                                   codes + i * n, static_cast<std::size_t>(n), where + i * n * 2, window, high,
                                   position_mode, extent[2 * i], extent[2 * i + 1], teammates,
                                   static_cast<std::size_t>(size), rows + i * n * size, finds + i * n,
                                   allowed + i * n * mask_size, static_cast<std::size_t>(mask_size)});
    }
    {
        // The inner block ends the release early, so the lock is held again for the loop that
        // follows.
        const py::gil_scoped_release unlocked;
        step_swarms(swarms.data(), which.data(), static_cast<std::size_t>(which.size()), pool);
    }
    // Covers every swarm, so those not stepped have their current count written too.
    for (py::ssize_t i = 0; i < k; ++i)
        counts[i] = static_cast<std::int64_t>(held.sims[static_cast<std::size_t>(i)]->contamination_position.cols());
}

// Returns a copy, so an array Python keeps is not changed by later steps or by `clear`.
Array<std::int64_t> counts_of(const ConsoleSink& console) {
    Array<std::int64_t> out(static_cast<py::ssize_t>(console.counts.size()));
    std::copy(console.counts.begin(), console.counts.end(), out.mutable_data());
    return out;
}

}  // namespace

PYBIND11_MODULE(_batch, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Many simulators at once on a C++ thread pool (the batch layer of marlume_tools)";
    py::module_::import("marlume");  // registers the simulator class this module takes

    py::class_<ConsoleSink>(m, "Console")
        .def(py::init<const std::vector<std::string>&, bool>(), py::arg("kinds"), py::arg("echo") = false)
        .def_property_readonly("counts", &counts_of)
        .def_property_readonly("total", [](const ConsoleSink& console) {
            // The typed zero makes the sum run in 64 bits; a plain 0 would add up in int.
            return std::accumulate(console.counts.begin(), console.counts.end(), std::int64_t{0});
        })
        .def("clear", &ConsoleSink::clear_counts);
    // The holder's deleter is `PoolDrop`, so that is what runs when Python lets go of a pool.
    // Reusing one pool matters for `step_envs`: it keeps the running estimate of seconds per job
    // there and picks its thread count from it.
    py::class_<Pool, std::unique_ptr<Pool, PoolDrop>>(m, "Pool")
        .def(py::init<int>(), py::arg("threads"))
        .def_property_readonly("threads", &Pool::threads);

    m.def("simulator_map", &simulator_map, py::arg("sim"));
    m.def("set_currents", &set_currents_call, py::arg("sim"), py::arg("v"), py::arg("u"));
    m.def("step", &step_counted, py::arg("sim"), py::arg("console"));
    // With `noconvert` a float32 `rewards` array raises a TypeError instead of having a temporary
    // filled and dropped. `positions` is only read here, so it may be converted.
    m.def("observe", &observe_call, py::arg("sim"), py::arg("positions"), py::arg("window"),
          py::arg("high"), py::arg("observations").noconvert(), py::arg("rewards").noconvert());
    m.def("step_swarm", &step_swarm_call, py::arg("sim"), py::arg("console"), py::arg("actions"),
          py::arg("positions"), py::arg("window"), py::arg("high"), py::arg("position_mode"), py::arg("extent_x"),
          py::arg("extent_y"), py::arg("teammates"), py::arg("observations"), py::arg("found"), py::arg("masks"));
    m.def("step_swarms", &step_swarms_call, py::arg("pool"), py::arg("sims"), py::arg("consoles"), py::arg("which"),
          py::arg("actions"), py::arg("positions"), py::arg("window"), py::arg("high"), py::arg("position_mode"),
          py::arg("extents"), py::arg("teammates"), py::arg("observations"), py::arg("found"), py::arg("masks"),
          py::arg("particles"));
    // `positions`, `found` and `steps` are updated in place and so must not be converted either;
    // `which` and `deltas` are only read.
    m.def("step_envs", &step_envs_call, py::arg("pool"), py::arg("sims"), py::arg("consoles"),
          py::arg("which"), py::arg("deltas"), py::arg("positions").noconvert(), py::arg("found").noconvert(),
          py::arg("steps").noconvert(), py::arg("goal"), py::arg("max_steps"), py::arg("window"),
          py::arg("high"), py::arg("observations").noconvert(), py::arg("rewards").noconvert(),
          py::arg("particles").noconvert(), py::arg("terminated").noconvert(),
          py::arg("truncated").noconvert(), py::arg("lines").noconvert());
    // Passing None for `arrival_hist` or `arrivals` skips that output. The default `fault_at` of
    // (-1, -1) matches nothing, as runs count from 0 and steps from 1.
    m.def("run_ensemble", &run_ensemble_call, py::arg("model"), py::arg("seeds"), py::arg("steps"),
          py::arg("sources"), py::arg("wind"), py::arg("particles"), py::arg("stretches"), py::arg("kinds"), py::arg("echo"),
          py::arg("threads"), py::arg("contact").noconvert(), py::arg("count_sum").noconvert(), py::arg("count_max").noconvert(),
          py::arg("arrival_hist").noconvert(), py::arg("arrivals").noconvert(), py::arg("lines").noconvert(),
          py::arg("fault_at") = std::pair<std::int64_t, int>(-1, -1), py::arg("contact_count") = 1,
          py::arg("shared") = py::none());
    // Ending studies early, and the fuel a simulator has left (the core keeps it to itself).
    m.def("request_stop", [] { stop_requested().store(true); });
    // The flag is one for the whole process and stays set until cleared here. While it is set, a
    // run returns before its next step without adding to the cell sums, so a later ensemble would
    // give incomplete results too.
    m.def("clear_stop", [] { stop_requested().store(false); });
    m.def("stop_requested", [] { return stop_requested().load(); });
    m.def("source_fuel", [](py::handle sim) { return simulator_of(sim).source_fuel; }, py::arg("sim"));
}
