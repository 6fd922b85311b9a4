/*
 * Moves swarms of vehicles over their simulators' maps and writes what each vehicle observes.
 * step_swarm() applies the moves, steps the simulator and only then observes, so every row and
 * mask reflects the positions after all moves. step_swarms() runs this once per chosen swarm on
 * the pool and keeps a smoothed job time there, which sets the thread count of the next call.
 * Swarms of one call may run at the same time, so they must not share a simulator or output
 * arrays.
 */
#include "batch/swarm_steps.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include "batch/env_steps.hpp"
#include "batch/pool.hpp"
#include "simulator/simulator.hpp"

namespace {

constexpr int moves[5][2] = {{0, 0}, {1, 0}, {-1, 0}, {0, 1}, {0, -1}};

bool is_water(const SIMULATOR& sim, double x, double y) {
    // Negating the whole test also refuses a NaN coordinate, for which each comparison is false,
    // before the casts to int.
    if (!(x >= 0.0 && x < sim.map->width && y >= 0.0 && y < sim.map->height))
        return false;
    // Cells lie row by row: on a map 10 wide, (3.5, 2.0) is cell 2 * 10 + 3 = 23.
    const std::size_t cell = static_cast<std::size_t>(static_cast<int>(y)) * static_cast<std::size_t>(sim.map->width) +
                             static_cast<std::size_t>(static_cast<int>(x));
    return sim.cell_kinds[cell] == water_cell;
}

bool is_held(const SwarmStep& swarm, double x, double y, std::size_t except) {
    for (std::size_t v = 0; v < swarm.vehicles; ++v)
        if (v != except && swarm.positions[2 * v] == x && swarm.positions[2 * v + 1] == y)
            return true;
    return false;
}

void move_all(const SwarmStep& swarm) {
    // Positions change in place: a vehicle can enter a cell that an earlier one just left, but is
    // blocked by a later one that has yet to move.
    for (std::size_t v = 0; v < swarm.vehicles; ++v) {
        const std::int64_t action = swarm.actions[v];
        if (action < 1 || action > 4)
            continue;  // stay or search
        const double x = swarm.positions[2 * v] + moves[action][0];
        const double y = swarm.positions[2 * v + 1] + moves[action][1];
        if (is_water(*swarm.sim, x, y) && !is_held(swarm, x, y, v)) {
            swarm.positions[2 * v] = x;
            swarm.positions[2 * v + 1] = y;
        }
    }
}

void observe_vehicle(const SwarmStep& swarm, std::size_t v, std::vector<float>& raw) {
    const SIMULATOR& sim = *swarm.sim;
    const double x = swarm.positions[2 * v];
    const double y = swarm.positions[2 * v + 1];
    const std::size_t cells = static_cast<std::size_t>(swarm.window) * static_cast<std::size_t>(swarm.window);
    float* row = swarm.observations + v * swarm.row_size;
    swarm.found[v] = found_at(sim, x, y);
    observe_window(sim, x, y, swarm.window, swarm.high, raw.data());
    std::copy(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(cells), row);
    std::size_t at = cells;
    if (swarm.position_mode == 1) {
        row[at++] = raw[cells];
        row[at++] = raw[cells + 1];
    } else if (swarm.position_mode == 2) {
        row[at++] = raw[cells] / swarm.extent_x;
        row[at++] = raw[cells + 1] / swarm.extent_y;
    }
    if (swarm.teammates) {
        float* mates = row + at;
        std::fill(mates, mates + cells, 0.0f);
        const int r = swarm.window / 2;
        for (std::size_t u = 0; u < swarm.vehicles; ++u) {
            if (u == v)
                continue;
            // The window is centred on this vehicle: with window 5, r is 2, and a mate at +1 in x
            // and -2 in y gives i = 3, j = 0, entry 15.
            const int i = static_cast<int>(swarm.positions[2 * u]) - static_cast<int>(x) + r;
            const int j = static_cast<int>(swarm.positions[2 * u + 1]) - static_cast<int>(y) + r;
            if (i >= 0 && i < swarm.window && j >= 0 && j < swarm.window)
                mates[i * swarm.window + j] = 1.0f;
        }
    }
    std::int8_t* mask = swarm.masks + v * swarm.mask_size;
    mask[0] = 1;
    for (int a = 1; a < 5; ++a) {
        const double tx = x + moves[a][0];
        const double ty = y + moves[a][1];
        // Two masks may allow the same free cell; if both vehicles choose it, the first to move
        // gets it.
        mask[a] = static_cast<std::int8_t>(is_water(sim, tx, ty) && !is_held(swarm, tx, ty, v));
    }
    for (std::size_t a = 5; a < swarm.mask_size; ++a)
        mask[a] = 1;
}

}  // namespace

void step_swarm(const SwarmStep& swarm) {
    if (swarm.actions != nullptr) {
        move_all(swarm);
        step_into(*swarm.sim, *swarm.console);
    }
    // One scratch buffer serves all vehicles: the window's cells, then the two position values
    // read after them.
    std::vector<float> raw(static_cast<std::size_t>(swarm.window) * static_cast<std::size_t>(swarm.window) + 2);
    for (std::size_t v = 0; v < swarm.vehicles; ++v)
        observe_vehicle(swarm, v, raw);
}

// As step_envs: a call takes as many threads as its swarms' measured work fills
// (waking a thread costs tens of microseconds; a small swarm's step a few).
constexpr double swarm_work_per_thread = 60e-6;

void step_swarms(const SwarmStep* swarms, const std::int64_t* which, std::size_t count, Pool& pool) {
    const double expected = pool.job_seconds() * static_cast<double>(count);
    // Ten swarms at 35 microseconds each expect 350, so at most 5 threads. The floor of 1 matters
    // because 0 would ask run() for all threads; it also applies while nothing has been measured.
    const int most = std::max(1, std::min(pool.threads(), static_cast<int>(expected / swarm_work_per_thread)));
    std::atomic<std::int64_t> nanoseconds{0};
    pool.run(count, [&](std::size_t job, std::size_t) {
        const auto start = std::chrono::steady_clock::now();
        step_swarm(swarms[static_cast<std::size_t>(which[job])]);
        nanoseconds += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
                           .count();
    }, most);
    if (count > 0) {
        const double per_job = static_cast<double>(nanoseconds.load()) * 1e-9 / static_cast<double>(count);
        // The first measurement is taken as it is; later ones count a quarter, so 40 microseconds
        // followed by 80 gives 50.
        pool.set_job_seconds(pool.job_seconds() == 0.0 ? per_job : 0.75 * pool.job_seconds() + 0.25 * per_job);
    }
}
