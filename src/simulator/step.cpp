#include <iostream>
#include <limits>
#include <stdexcept>

#include "simulator/kernels.hpp"
#include "simulator/random_draws.hpp"
#include "simulator/simulator.hpp"

void SIMULATOR::step() {
    if (!initiated)
        throw std::runtime_error("Environment not initiated!");
    move_particles();
    emit_particles();
    // Wraps instead of overflowing after 2^31 steps without a reset.
    step_count = static_cast<int>(static_cast<unsigned int>(step_count) + 1u);
}

namespace movement {

// The message of a particle leaving a cell that counted none, kept out of
// the hot loop.
void report_missing(bool moved_in, int step, double px, double py) {
    std::cout << "something weird happened, erased particle where should be none, ";
    if (moved_in)
        std::cout << "move in at " << step << "  " << Eigen::Vector2d(px, py).transpose()
                  << std::endl;
    else
        std::cout << "move out at " << step << Eigen::Vector2d(px, py).transpose() << std::endl;
}

}  // namespace movement

// The 256-bit pass indexes cells in 32 bits.
static bool wide_pass(std::size_t cells) { return kernels::avx2_active() && cells <= 0x7fffffffu; }

// Moves every particle once, in column order. Particles that leave the map
// are dropped by a stable in-place compaction: the survivors keep their order
// and every particle is visited once, with the same draws as removing each
// leaver's column on the spot, at O(N) per step.
void SIMULATOR::move_particles() {
    drift.pairs_for(dt, kc, kw * wind_speed(0), kw * wind_speed(1), v, u);
    const Eigen::Index kept =
        wide_pass(static_cast<std::size_t>(density.size())) ? move_wide() : move_narrow();
    contamination_position.truncate(kept);
}

static void say_spawned_outside_map() {
    std::cout << "something really bad happened with simulator, particle spawned outside map"
              << std::endl;
}

// Rounding the credit to single precision relies on IEEE conversion, which
// also turns magnitudes beyond float's range into infinities.
static_assert(std::numeric_limits<float>::is_iec559, "IEEE single precision needed");

// Each source adds `flow` to the shared single-precision credit and emits
// while credit * dt exceeds 1 and the shared fuel lasts.
void SIMULATOR::emit_particles() {
    if (source_points.cols() == 0 || source_fuel <= 0)
        return;
    for (Eigen::Index s = 0; s < source_points.cols() && source_fuel > 0; ++s) {
        emission_accumulator = static_cast<float>(static_cast<double>(emission_accumulator) + flow);
        const double xs = source_points(0, s);
        const double ys = source_points(1, s);
        while (static_cast<double>(emission_accumulator) * dt > 1.0 && source_fuel > 0) {
            const Eigen::Vector2d d = random_offset();
            Eigen::Vector2d q(d.x() + xs, d.y() + ys);
            int cx, cy;
            const bool outside = !is_inside(q.x(), q.y(), cx, cy);
            if (outside) {
                say_spawned_outside_map();
            } else {
                if (cell_kind(cx, cy) == zero_cell) {
                    q = Eigen::Vector2d(xs, ys);
                    cx = static_cast<int>(xs);
                    cy = static_cast<int>(ys);
                }
                if (density(cx, cy) >= max_contamination_value)
                    q = get_closest_neighbourgh(q);
                contamination_position.append(q.x(), q.y());
                enter_cell(static_cast<int>(q.x()), static_cast<int>(q.y()));
                --source_fuel;
            }
            const double before = static_cast<double>(emission_accumulator) * dt;
            emission_accumulator = emission_accumulator - 1.0f;
            if (outside && !(static_cast<double>(emission_accumulator) * dt < before)) {
                report_stalled_emission(s);
                break;
            }
        }
    }
}

// An attempt that spends no fuel ends the loop only through the credit; when
// the credit did not move toward the end (too large for single precision to
// count down, or a negative time step) the loop would never end.
void SIMULATOR::report_stalled_emission(Eigen::Index source) const {
    std::cout << "emission stopped at source " << source
              << ": an attempt outside the map left the credit no nearer its end" << std::endl;
}
