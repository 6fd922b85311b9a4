#include <algorithm>
#include <iostream>
#include <limits>
#include <stdexcept>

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

// Scattered particles touch scattered cells, so the pass asks for cells
// ahead of use: the old cell of a particle far ahead (its current and count),
// and the new cell of a particle a few places ahead, found from the outputs
// that its offset will take if no relocation draws first. Hints only: they
// change no value and no draw.
static constexpr Eigen::Index old_cell_distance = 16;
static constexpr Eigen::Index new_cell_distance = 4;

namespace {

// A cache hint that survives optimisation: GCC deems a function whose only
// effect is a prefetch pure and deletes calls to it once it sees through it,
// so an empty volatile statement pins the hint in place.
inline void prefetch(const void* address) {
    asm volatile("" : : "r"(address));
    __builtin_prefetch(address);
}

// What the movement of one particle reads beside its position.
struct Drift {
    double dt, kc, wind_x, wind_y;
};

// The step of a particle before the random walk; the current is sampled at
// the old cell: x from v, y from u. The sums run in this order.
inline double drift_step(double offset, double dt, double wind, double kc, double current) {
    return offset + dt * (wind + kc * current);
}

}  // namespace

// Moves every particle once, in column order. Particles that leave the map
// are dropped by a stable in-place compaction: the survivors keep their order
// and every particle is visited once, with the same draws as removing each
// leaver's column on the spot, at O(N) per step.
void SIMULATOR::move_particles() {
    double* positions = contamination_position.data();
    const Eigen::Index n = contamination_position.cols();
    const Drift drift{dt, kc, kw * wind_speed(0), kw * wind_speed(1)};
    const double* const vs = v.data();
    const double* const us = u.data();
    const int* const counts = density.data();
    const CellKind* const kinds = cell_kinds.data();
    const std::size_t grid_rows = static_cast<std::size_t>(v.rows());
    // v and u are height x width, column-major: cell (cx, cy) at cx * height + cy.
    auto grid_index = [grid_rows](int cx, int cy) {
        return static_cast<std::size_t>(cx) * grid_rows + static_cast<std::size_t>(cy);
    };
    auto prefetch_old_cell = [&](const double* position) {
        const int cx = static_cast<int>(position[0]);
        const int cy = static_cast<int>(position[1]);
        prefetch(vs + grid_index(cx, cy));
        prefetch(us + grid_index(cx, cy));
        prefetch(counts + cell_index(cx, cy));
        prefetch(kinds + cell_index(cx, cy));
    };
    auto prefetch_new_cell = [&](const double* position, const std::uint32_t* outputs) {
        const int cx = static_cast<int>(position[0]);
        const int cy = static_cast<int>(position[1]);
        const double dx = (4.0 * canonical_of(outputs[0], outputs[1]) + -2.0) * gamma;
        const double dy = (4.0 * canonical_of(outputs[2], outputs[3]) + -2.0) * gamma;
        const double qx = drift_step(dx, drift.dt, drift.wind_x, drift.kc, vs[grid_index(cx, cy)]);
        const double qy = drift_step(dy, drift.dt, drift.wind_y, drift.kc, us[grid_index(cx, cy)]);
        int nx, ny;
        if (is_inside(qx + position[0], qy + position[1], nx, ny)) {
            prefetch(counts + cell_index(nx, ny));
            prefetch(kinds + cell_index(nx, ny));
        }
    };

    Eigen::Index kept = 0;
    for (Eigen::Index i = 0; i < n; ++i) {
        if (i + old_cell_distance < n)
            prefetch_old_cell(positions + 2 * (i + old_cell_distance));
        if (i + new_cell_distance < n)
            if (const std::uint32_t* ahead = rng.upcoming(4 * (new_cell_distance + 1)))
                prefetch_new_cell(positions + 2 * (i + new_cell_distance),
                                  ahead + 4 * new_cell_distance);
        const Eigen::Vector2d d = random_offset();
        const Eigen::Vector2d p(positions[2 * i], positions[2 * i + 1]);
        // Stored positions are inside the map, so their cells index safely.
        const int cx = static_cast<int>(p.x());
        const int cy = static_cast<int>(p.y());
        const double sx = drift_step(d.x(), drift.dt, drift.wind_x, drift.kc, vs[grid_index(cx, cy)]);
        const double sy = drift_step(d.y(), drift.dt, drift.wind_y, drift.kc, us[grid_index(cx, cy)]);
        Eigen::Vector2d q(sx + p.x(), sy + p.y());

        int nx, ny;
        if (!is_inside(q.x(), q.y(), nx, ny)) {
            if (leave_cell(cx, cy) < 0)
                std::cout << "something weird happened, erased particle where should be none, "
                             "move out at "
                          << step_count << p.transpose() << std::endl;
            continue;
        }
        if (kinds[cell_index(nx, ny)] == water_cell) {
            // Leave the old cell first: staying inside a cell that holds
            // exactly the cap needs no search.
            if (leave_cell(cx, cy) < 0) {
                std::cout << "something weird happened, erased particle where should be none, "
                             "move in at "
                          << step_count << "  " << p.transpose() << std::endl;
                set_count(cx, cy, 0);
            }
            if (density(nx, ny) >= max_contamination_value) {
                try {
                    q = get_closest_neighbourgh(q);
                } catch (...) {
                    // Out of memory mid-pass: this particle stays where it
                    // was and the unvisited ones close up behind the visited.
                    enter_cell(cx, cy);
                    const Eigen::Index unvisited = n - i;
                    if (kept < i)
                        std::copy(positions + 2 * i, positions + 2 * n, positions + 2 * kept);
                    contamination_position.truncate(kept + unvisited);
                    throw;
                }
            }
            enter_cell(static_cast<int>(q.x()), static_cast<int>(q.y()));
        } else {
            q = p;  // blocked by land: stays, its draws spent
        }
        positions[2 * kept] = q.x();
        positions[2 * kept + 1] = q.y();
        ++kept;
    }
    contamination_position.truncate(kept);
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
            if (!is_inside(q.x(), q.y(), cx, cy)) {
                std::cout << "something really bad happened with simulator, particle spawned "
                             "outside map"
                          << std::endl;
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
            emission_accumulator = emission_accumulator - 1.0f;
        }
    }
}
