#pragma once

#include <cstddef>
#include <cstdint>

#include "batch/console_sink.hpp"
#include "batch/pool.hpp"

class SIMULATOR;

// The smoothed density of one cell, as get_normalized_density(true) gives
// it for that cell: the same neighbours, in the same order, with the same
// roundings, without working out the rest of the map.
double smoothed_cell(const SIMULATOR& sim, int x, int y);

// What a vehicle at (x, y) sees: the smoothed density of the window x
// window cells around its cell (0 beyond the map), each as float32 and at
// most `high`, flattened row by row; then x and y. `out` holds window^2 + 2.
void observe_window(const SIMULATOR& sim, double x, double y, int window, float high, float* out);

// What a vehicle at (x, y) finds: its cell's count over the cap.
double found_at(const SIMULATOR& sim, double x, double y);

// One step of many envs, each with its own simulator and console.
struct EnvStep {
    SIMULATOR** sims;
    ConsoleSink** consoles;
    const std::int64_t* which;   // the envs to step
    std::size_t count;           // how many
    const double* positions;     // env i's vehicle at positions[2i], positions[2i + 1]
    int window;
    float high;
    std::size_t observation_size;  // window^2 + 2
    float* observations;           // env i's row at observations + i * observation_size
    double* rewards;
    std::int64_t* particles;
};

void step_envs(const EnvStep& batch, Pool& pool);
