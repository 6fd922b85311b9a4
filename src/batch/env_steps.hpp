#pragma once

#include <cstddef>
#include <cstdint>

#include "batch/console_sink.hpp"
#include "batch/pool.hpp"

class SIMULATOR;

// What a vehicle at (x, y) sees: the smoothed density of the window x
// window cells around its cell (0 beyond the map), each as float32 and at
// most `high`, flattened row by row; then x and y. `out` holds window^2 + 2.
void observe_window(const SIMULATOR& sim, double x, double y, int window, float high, float* out);

// What a vehicle at (x, y) finds: its cell's count over the cap.
double found_at(const SIMULATOR& sim, double x, double y);

// One step of many envs, each with its own simulator, console and vehicle:
// the vehicle moves by its delta where that stays inside the map on water,
// the simulator steps, and the env's find, observation, particle count,
// flags and console lines are written into its rows. Envs not in `which`
// get reward 0 and both flags false and keep their rows otherwise.
struct EnvStep {
    SIMULATOR** sims;
    ConsoleSink** consoles;
    const std::int64_t* which;   // the envs to step
    std::size_t count;           // how many
    std::size_t envs;            // all envs
    const double* deltas;        // env i's move: deltas[2i], deltas[2i + 1]
    double* positions;           // env i's vehicle at positions[2i], positions[2i + 1]
    double* found;               // what each env found so far in its episode
    std::int64_t* steps;         // steps of each env's episode
    double goal;                 // NaN: no goal
    std::int64_t max_steps;
    int window;
    float high;
    std::size_t observation_size;  // window^2 + 2
    float* observations;           // env i's row at observations + i * observation_size
    double* rewards;
    std::int64_t* particles;
    bool* terminated;
    bool* truncated;
    std::int64_t* lines;  // env i's console counts at lines + i * line_kinds
    std::size_t line_kinds;
};

void step_envs(const EnvStep& batch, Pool& pool);
