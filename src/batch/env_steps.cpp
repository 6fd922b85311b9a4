#include "batch/env_steps.hpp"

#include <algorithm>
#include <vector>
#include <cmath>
#include <atomic>
#include <chrono>

#include "simulator/simulator.hpp"

// The window's cells share their neighbours: whether each neighbour of the
// block around the window qualifies (the readout's bounds and a nonzero map
// value) and its count are looked up once, then every window cell sums its
// 25 in the readout's order, with its roundings.
void observe_window(const SIMULATOR& sim, double x, double y, int window, float high, float* out) {
    const int w = sim.map->width;
    const int h = sim.map->height;
    const std::size_t width = static_cast<std::size_t>(w);
    const int r = window / 2;
    const int cx = static_cast<int>(x);
    const int cy = static_cast<int>(y);
    const int side = window + 4;
    const int x0 = cx - r - 2;
    const int y0 = cy - r - 2;
    thread_local std::vector<int> counts;
    thread_local std::vector<unsigned char> qualifies;
    counts.assign(static_cast<std::size_t>(side) * side, 0);
    qualifies.assign(static_cast<std::size_t>(side) * side, 0);
    for (int i = 0; i < side; ++i)
        for (int j = 0; j < side; ++j) {
            const int xn = x0 + i;
            const int yn = y0 + j;
            if (xn >= 2 && xn <= w - 3 && yn >= 2 && yn <= h - 2) {
                const std::size_t cell = static_cast<std::size_t>(yn) * width + static_cast<std::size_t>(xn);
                const std::size_t at = static_cast<std::size_t>(i * side + j);
                qualifies[at] = sim.cell_kinds[cell] != zero_cell;
                counts[at] = sim.density.data()[cell];
            }
        }
    const double cap = static_cast<double>(sim.max_contamination_value);
    const bool skip_empty = cap > 0.0;  // an empty neighbour adds +0.0: passed over
    // No particle anywhere near and every neighbour qualifying: each water
    // cell sums +0.0 over the whole kernel's weight, +0.0.
    bool all_qualify = true;
    int any = 0;
    for (std::size_t at = 0; at < counts.size(); ++at) {
        any |= counts[at];
        all_qualify = all_qualify && qualifies[at];
    }
    const bool empty = skip_empty && any == 0 && all_qualify && sim.gaussian_kernel_sum > 0.0;
    for (int i = 0; i < window; ++i)
        for (int j = 0; j < window; ++j) {
            const int px = cx - r + i;
            const int py = cy - r + j;
            float value = 0.0f;
            if (px >= 0 && px < w && py >= 0 && py < h &&
                sim.cell_kinds[static_cast<std::size_t>(py) * width + static_cast<std::size_t>(px)] == water_cell &&
                !empty) {
                double s = sim.gaussian_kernel_sum;
                double a = 0.0;
                for (int dx = 0; dx < 5; ++dx)
                    for (int dy = 0; dy < 5; ++dy) {
                        const std::size_t at = static_cast<std::size_t>((i + dx) * side + (j + dy));
                        const double k = sim.gaussian_kernel[dx][dy];
                        if (!qualifies[at]) {
                            s = s - k;
                        } else if (counts[at] != 0 || !skip_empty) {
                            double t = static_cast<double>(counts[at]) * k;
                            t = t / cap;
                            a = a + t;
                        }
                    }
                value = static_cast<float>(a / s);
            }
            out[i * window + j] = std::min(value, high);
        }
    out[window * window] = static_cast<float>(x);
    out[window * window + 1] = static_cast<float>(y);
}

double found_at(const SIMULATOR& sim, double x, double y) {
    return static_cast<double>(sim.density(static_cast<int>(x), static_cast<int>(y))) /
           static_cast<double>(sim.max_contamination_value);
}

// A thread woken for this call should have work worth its wake-up: the
// call takes as many threads as its envs' expected work fills this much.
constexpr double work_per_thread = 60e-6;

namespace {

// As SpillSearch moves its vehicle: inside the map and on water, or not at all.
void move_vehicle(const SIMULATOR& sim, double* position, const double* delta) {
    const double x = position[0] + delta[0];
    const double y = position[1] + delta[1];
    if (!(x >= 0.0 && x < sim.map->width && y >= 0.0 && y < sim.map->height))
        return;
    const std::size_t cell = static_cast<std::size_t>(static_cast<int>(y)) * static_cast<std::size_t>(sim.map->width) +
                             static_cast<std::size_t>(static_cast<int>(x));
    if (sim.cell_kinds[cell] == water_cell) {
        position[0] = x;
        position[1] = y;
    }
}

void step_one_env(const EnvStep& batch, std::size_t env) {
    SIMULATOR& sim = *batch.sims[env];
    ConsoleSink& console = *batch.consoles[env];
    double* position = batch.positions + 2 * env;
    move_vehicle(sim, position, batch.deltas + 2 * env);
    step_into(sim, console);
    const double reward = found_at(sim, position[0], position[1]);
    batch.rewards[env] = reward;
    batch.found[env] = batch.found[env] + reward;
    const std::int64_t steps = ++batch.steps[env];
    const bool ended = !std::isnan(batch.goal) && batch.found[env] >= batch.goal;
    batch.terminated[env] = ended;
    batch.truncated[env] = !ended && steps >= batch.max_steps;
    batch.particles[env] = static_cast<std::int64_t>(sim.contamination_position.cols());
    std::copy(console.counts.begin(), console.counts.end(), batch.lines + env * batch.line_kinds);
    observe_window(sim, position[0], position[1], batch.window, batch.high,
                   batch.observations + env * batch.observation_size);
}

}  // namespace

void step_envs(const EnvStep& batch, Pool& pool) {
    for (std::size_t env = 0; env < batch.envs; ++env) {
        batch.rewards[env] = 0.0;
        batch.terminated[env] = false;
        batch.truncated[env] = false;
    }
    const double expected = pool.job_seconds() * static_cast<double>(batch.count);
    const int most = std::max(1, std::min(pool.threads(), static_cast<int>(expected / work_per_thread)));
    std::atomic<std::int64_t> nanoseconds{0};
    pool.run(batch.count, [&](std::size_t job, std::size_t) {
        const auto start = std::chrono::steady_clock::now();
        step_one_env(batch, static_cast<std::size_t>(batch.which[job]));
        nanoseconds += std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
    }, most);
    if (batch.count > 0) {
        const double per_job = static_cast<double>(nanoseconds.load()) * 1e-9 / static_cast<double>(batch.count);
        // The first call sets the estimate; later ones move it gently, as plumes grow.
        pool.set_job_seconds(pool.job_seconds() == 0.0 ? per_job : 0.75 * pool.job_seconds() + 0.25 * per_job);
    }
}
