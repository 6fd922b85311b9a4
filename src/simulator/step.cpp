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
void report_missing(std::ostream& console, bool moved_in, int step, double px, double py) {
    console << "something weird happened, erased particle where should be none, ";
    if (moved_in)
        console << "move in at " << step << "  " << Eigen::Vector2d(px, py).transpose()
                  << std::endl;
    else
        console << "move out at " << step << Eigen::Vector2d(px, py).transpose() << std::endl;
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

static void say_spawned_outside_map(std::ostream& console) {
    console << "something really bad happened with simulator, particle spawned outside map" << std::endl;
}

// Rounding the credit to single precision relies on IEEE conversion, which
// also turns magnitudes beyond float's range into infinities.
static_assert(std::numeric_limits<float>::is_iec559, "IEEE single precision needed");

namespace {

// Whether every emission attempt of a source at (xs, ys) lands off the map.
// A non-finite gamma makes every offset non-finite (0 times infinity is
// NaN). The components of a finite one are multiples of 2^-52 gamma, so one
// whose least step, 2^-52 |gamma|, carries the source past both edges of an
// axis leaves the map unless that component is exactly 0: about one attempt
// in 10^16, which is neglected.
bool attempts_miss_map(double gamma, double xs, double ys, int width, int height) {
    if (!std::isfinite(gamma))
        return true;
    const double least = std::abs(gamma) * 0x1p-52;
    auto passes_both_edges = [least](double source, int extent) {
        return source - least <= -1.0 && source + least >= static_cast<double>(extent);
    };
    return passes_both_edges(xs, width) || passes_both_edges(ys, height);
}

// Whether the emission loop of a source would go on past `attempts` attempts
// that spend no fuel: the credit counted down as the loop counts it.
bool credit_outlasts(float credit, double dt, int attempts) {
    for (int k = 0; k < attempts; ++k) {
        if (!(static_cast<double>(credit) * dt > 1.0))
            return false;
        credit = credit - 1.0f;
    }
    return static_cast<double>(credit) * dt > 1.0;
}

// A source whose attempts all land off the map makes them as always while
// they are this few, each with its line; with more credit than that it is
// stopped for the step before its first, so that a step's time is bounded
// by its fuel and its map rather than by its credit.
constexpr int lost_attempts_made = 16;

MARLUME_COLD MARLUME_NOINLINE void report_lost_emission(std::ostream& console, Eigen::Index source) {
    console << "emission stopped at source " << source
              << ": every attempt would land outside the map" << std::endl;
}

}  // namespace

// Each source adds `flow` to the shared single-precision credit and emits
// while credit * dt exceeds 1 and the shared fuel lasts.
void SIMULATOR::emit_particles() {
    if (source_points.cols() == 0 || source_fuel <= 0)
        return;
    for (Eigen::Index s = 0; s < source_points.cols() && source_fuel > 0; ++s) {
        emission_accumulator = static_cast<float>(static_cast<double>(emission_accumulator) + flow);
        const double xs = source_points(0, s);
        const double ys = source_points(1, s);
        if (attempts_miss_map(gamma, xs, ys, map->width, map->height) &&
            credit_outlasts(emission_accumulator, dt, lost_attempts_made)) {
            report_lost_emission(*console, s);
            continue;
        }
        while (static_cast<double>(emission_accumulator) * dt > 1.0 && source_fuel > 0) {
            const Eigen::Vector2d d = random_offset();
            Eigen::Vector2d q(d.x() + xs, d.y() + ys);
            int cx, cy;
            const bool outside = !is_inside(q.x(), q.y(), cx, cy);
            if (outside) {
                say_spawned_outside_map(*console);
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
    *console << "emission stopped at source " << source
              << ": an attempt outside the map left the credit no nearer its end" << std::endl;
}
