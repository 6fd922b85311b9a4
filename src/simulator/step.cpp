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

// Random walk offset: x then y, each a uniform draw on [-2, 2) scaled by gamma.
Eigen::Vector2d SIMULATOR::random_offset() {
    const double dx = uniform_real_draw(rng, -2.0, 2.0) * gamma;
    const double dy = uniform_real_draw(rng, -2.0, 2.0) * gamma;
    return Eigen::Vector2d(dx, dy);
}

// Scattered particles touch scattered cells; asking for the cells of a
// particle a few places ahead hides most of the memory latency. A hint only:
// it changes no value.
static constexpr Eigen::Index prefetch_distance = 8;

void SIMULATOR::prefetch_cell_of(const double* position) const {
    const int cx = static_cast<int>(position[0]);
    const int cy = static_cast<int>(position[1]);
    __builtin_prefetch(&v(cy, cx));
    __builtin_prefetch(&u(cy, cx));
    __builtin_prefetch(&density(cx, cy));
    __builtin_prefetch(&cell_kinds[cell_index(cx, cy)]);
}

// Moves every particle once, in column order. Particles that leave the map
// are dropped by a stable in-place compaction: the survivors keep their order
// and every particle is visited once, with the same draws as removing each
// leaver's column on the spot, at O(N) per step.
void SIMULATOR::move_particles() {
    double* positions = contamination_position.data();
    const Eigen::Index n = contamination_position.cols();
    const double wind_x = kw * wind_speed(0);
    const double wind_y = kw * wind_speed(1);
    Eigen::Index kept = 0;
    for (Eigen::Index i = 0; i < n; ++i) {
        if (i + prefetch_distance < n)
            prefetch_cell_of(positions + 2 * (i + prefetch_distance));
        const Eigen::Vector2d d = random_offset();
        const Eigen::Vector2d p(positions[2 * i], positions[2 * i + 1]);
        // Stored positions are inside the map, so their cells index safely.
        const int cx = static_cast<int>(p.x());
        const int cy = static_cast<int>(p.y());
        // The current is sampled at the old cell: x from v, y from u.
        const double sx = d.x() + dt * (wind_x + kc * v(cy, cx));
        const double sy = d.y() + dt * (wind_y + kc * u(cy, cx));
        Eigen::Vector2d q(sx + p.x(), sy + p.y());

        int nx, ny;
        if (!is_inside(q.x(), q.y(), nx, ny)) {
            if (leave_cell(cx, cy) < 0)
                std::cout << "something weird happened, erased particle where should be none, "
                             "move out at "
                          << step_count << p.transpose() << std::endl;
            continue;
        }
        if (cell_kind(nx, ny) == water_cell) {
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
            const bool outside = !is_inside(q.x(), q.y(), cx, cy);
            if (outside) {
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
