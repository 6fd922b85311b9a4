#include "batch/env_steps.hpp"

#include <algorithm>

#include "simulator/simulator.hpp"

double smoothed_cell(const SIMULATOR& sim, int x, int y) {
    const int w = sim.map->width;
    const int h = sim.map->height;
    const std::size_t width = static_cast<std::size_t>(w);
    if (sim.cell_kinds[static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)] != water_cell)
        return 0.0;
    const double cap = static_cast<double>(sim.max_contamination_value);
    const int* counts = sim.density.data();
    // A qualifying neighbour holding no particle adds +0.0 (0 * k / cap with a
    // positive cap), which leaves the sum as it is: it is passed over.
    const bool skip_empty = cap > 0.0;
    double s = sim.gaussian_kernel_sum;
    double a = 0.0;
    for (int dx = -2; dx <= 2; ++dx)
        for (int dy = -2; dy <= 2; ++dy) {
            const int xn = x + dx;
            const int yn = y + dy;
            const double k = sim.gaussian_kernel[dx + 2][dy + 2];
            const std::size_t cell = static_cast<std::size_t>(yn) * width + static_cast<std::size_t>(xn);
            if (xn >= 2 && xn <= w - 3 && yn >= 2 && yn <= h - 2 && sim.cell_kinds[cell] != zero_cell) {
                if (counts[cell] == 0 && skip_empty)
                    continue;
                double t = static_cast<double>(counts[cell]) * k;
                t = t / cap;
                a = a + t;
            } else {
                s = s - k;
            }
        }
    return a / s;
}

void observe_window(const SIMULATOR& sim, double x, double y, int window, float high, float* out) {
    const int r = window / 2;
    const int cx = static_cast<int>(x);
    const int cy = static_cast<int>(y);
    for (int i = 0; i < window; ++i)
        for (int j = 0; j < window; ++j) {
            const int px = cx - r + i;
            const int py = cy - r + j;
            float value = 0.0f;
            if (px >= 0 && px < sim.map->width && py >= 0 && py < sim.map->height)
                value = static_cast<float>(smoothed_cell(sim, px, py));
            out[i * window + j] = std::min(value, high);
        }
    out[window * window] = static_cast<float>(x);
    out[window * window + 1] = static_cast<float>(y);
}

double found_at(const SIMULATOR& sim, double x, double y) {
    return static_cast<double>(sim.density(static_cast<int>(x), static_cast<int>(y))) /
           static_cast<double>(sim.max_contamination_value);
}

void step_envs(const EnvStep& batch, Pool& pool) {
    pool.run(batch.count, [&](std::size_t job, std::size_t) {
        const std::size_t env = static_cast<std::size_t>(batch.which[job]);
        SIMULATOR& sim = *batch.sims[env];
        ConsoleSink& console = *batch.consoles[env];
        std::ostream* before = sim.console;
        sim.console = &console.stream;
        try {
            sim.step();
        } catch (...) {
            sim.console = before;
            console.drain();
            throw;
        }
        sim.console = before;
        console.drain();
        const double x = batch.positions[2 * env];
        const double y = batch.positions[2 * env + 1];
        batch.rewards[env] = found_at(sim, x, y);
        batch.particles[env] = static_cast<std::int64_t>(sim.contamination_position.cols());
        observe_window(sim, x, y, batch.window, batch.high,
                       batch.observations + env * batch.observation_size);
    });
}
