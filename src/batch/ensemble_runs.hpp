#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "batch/pool.hpp"

// The constructor's settings of every run but its seed.
struct RunSettings {
    double dt, kw, kc, gamma, flow;
    int number_of_sources, max_contamination_value, source_fuel;
    bool triangular;
};

// Fields that hold from `start_step` on: the run is reset with its live
// particles, its sources, seed -1 and these fields after that many steps
// (at 0: by the run's first reset).
struct FieldStretch {
    int start_step;
    Eigen::MatrixXd v, u;
    Eigen::VectorXd wind;
};

// The forcing every run shares, as the companion's forcing plan holds it: for
// stretch k, from step starts[k] on, the current and the 10-m wind in m/s
// (east, north), map orientation (stretch, x, y); `to_cells` turns m/s into
// cells per second. Each run adds its own four constant offsets and folds the
// field when a stretch starts, into a buffer of its thread, so no run holds
// a copy (the fold is the companion's, operation for operation).
struct SharedForcing {
    std::vector<int> starts;
    const double* current_east = nullptr;  // stretches x cells, each of the four
    const double* current_north = nullptr;
    const double* wind_east = nullptr;
    const double* wind_north = nullptr;
    const double* east_x = nullptr;  // cells, each of the four: ground (east, north) -> cells (x, y)
    const double* east_y = nullptr;
    const double* north_x = nullptr;
    const double* north_y = nullptr;
    double windage = 0.0, current_factor = 1.0;
    const double* offsets = nullptr;  // runs x 4: wind east, wind north, current east, current north
};

// What every run of an ensemble does: a fresh simulator from the map and
// its seed, one reset, `steps` steps.
struct EnsemblePlan {
    Eigen::MatrixXi map;  // map orientation, width x height
    RunSettings settings;
    std::vector<int> seeds;
    int steps = 0;
    Eigen::MatrixXi sources;  // 0 x 0: drawn by each run
    Eigen::VectorXd wind;     // empty: drawn by each run
    Eigen::MatrixXd particles;  // 2 x N particles every run starts with; 0 x 0: one on each source
    std::vector<std::vector<FieldStretch>> stretches;  // one list per run, or none at all
    int contact_count = 1;  // a cell is reached once it holds at least this many particles (a concentration threshold)
    SharedForcing shared;  // used when it has stretches (then `stretches` is empty)
    // Fault injection for tests: run `fault_run` runs out of memory before step `fault_step`.
    std::int64_t fault_run = -1;
    int fault_step = -1;
};

// Integer sums over runs, cells in the simulator's storage order (x
// fastest). Runs add into them with atomic integer operations, so the sums
// do not depend on which thread ran a run or when.
struct EnsembleSums {
    std::size_t cells = 0;
    std::int32_t* contact = nullptr;       // cells: runs that reached the cell
    std::int64_t* count_sum = nullptr;     // cells: final counts summed
    std::int32_t* count_max = nullptr;     // cells: final counts, the largest
    std::int32_t* arrival_hist = nullptr;  // (steps + 1) x cells: runs first reaching it at step s; or none
    std::int32_t* arrivals = nullptr;      // runs x cells, -1 where never; or none
    std::int64_t* lines = nullptr;         // console lines by kind
};

constexpr std::int32_t never_reached = -1;

// Set (from any thread, e.g. by a signal handler's code) to end every ensemble
// call at its runs' next step; the call then returns with its sums incomplete.
std::atomic<bool>& stop_requested();

void run_ensemble(const EnsemblePlan& plan, Pool& pool, const std::vector<std::string>& kinds,
                  bool echo, const EnsembleSums& sums);
