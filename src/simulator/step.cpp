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

// Scattered particles touch scattered cells, so the pass works ahead: the
// proposed new position of the particle `lookahead` places on is computed
// early, from the outputs its offset will take (looked at, not drawn), and
// its new cell is asked for then; the old cells are asked for further ahead
// still, since the early computation reads their current. A relocation draws
// outputs of its own, which voids the proposals in flight: they are computed
// again in turn. Either way the values, the draws and their order are those
// of moving one particle after the other.
static constexpr std::size_t lookahead = 8;
static constexpr Eigen::Index old_cell_distance = 3 * static_cast<Eigen::Index>(lookahead);
// The positions themselves stream in order, one line per four particles.
static constexpr Eigen::Index stream_distance = 8 * old_cell_distance;

namespace {

// A cache hint that survives optimisation: GCC deems a function whose only
// effect is a prefetch pure and deletes calls to it once it sees through it,
// so an empty volatile statement pins the hint in place.
inline void prefetch(const void* address) {
    asm volatile("" : : "r"(address));
    __builtin_prefetch(address);
}

// One component of the random offset from its two outputs: a uniform real
// draw on [-2, 2), then scaled by gamma.
inline double offset_component(std::uint32_t low, std::uint32_t high, double gamma) {
    return ((2.0 - -2.0) * canonical_of(low, high) + -2.0) * gamma;
}

// A particle's proposed position before any test: the random offset, then
// the wind and the current of the old cell (x from v, y from u), summed in
// this order.
struct Mover {
    double dt, kc, gamma, wind_x, wind_y;
    const double* vs;
    const double* us;
    std::size_t grid_rows;

    // v and u are height x width, column-major: cell (cx, cy) at cx * height + cy.
    std::size_t grid_index(int cx, int cy) const {
        return static_cast<std::size_t>(cx) * grid_rows + static_cast<std::size_t>(cy);
    }
    void propose(double px, double py, const std::uint32_t* outputs, double& qx,
                 double& qy) const {
        const int cx = static_cast<int>(px);
        const int cy = static_cast<int>(py);
        const double dx = offset_component(outputs[0], outputs[1], gamma);
        const double dy = offset_component(outputs[2], outputs[3], gamma);
        const double sx = dx + dt * (wind_x + kc * vs[grid_index(cx, cy)]);
        const double sy = dy + dt * (wind_y + kc * us[grid_index(cx, cy)]);
        qx = sx + px;
        qy = sy + py;
    }
};

// A proposal computed ahead, usable while no relocation has drawn since.
struct Proposal {
    double qx, qy;
    std::uint64_t relocations;
    bool made;
};

}  // namespace

// Moves every particle once, in column order. Particles that leave the map
// are dropped by a stable in-place compaction: the survivors keep their order
// and every particle is visited once, with the same draws as removing each
// leaver's column on the spot, at O(N) per step.
void SIMULATOR::move_particles() {
    double* positions = contamination_position.data();
    const Eigen::Index n = contamination_position.cols();
    const Mover mover{dt, kc, gamma, kw * wind_speed(0), kw * wind_speed(1),
                      v.data(), u.data(), static_cast<std::size_t>(v.rows())};
    const int* const counts = density.data();
    const CellKind* const kinds = cell_kinds.data();
    const std::size_t map_width = static_cast<std::size_t>(map->width);
    const double width = map->width;
    const double height = map->height;
    auto flat_index = [map_width](int cx, int cy) {
        return static_cast<std::size_t>(cy) * map_width + static_cast<std::size_t>(cx);
    };
    auto prefetch_old_cell = [&](const double* position) {
        const int cx = static_cast<int>(position[0]);
        const int cy = static_cast<int>(position[1]);
        prefetch(mover.vs + mover.grid_index(cx, cy));
        prefetch(mover.us + mover.grid_index(cx, cy));
        prefetch(counts + flat_index(cx, cy));
    };

    // Slot i % lookahead holds particle i's proposal until particle i moves.
    Proposal ahead[lookahead] = {};
    std::uint64_t relocations = 0;

    Eigen::Index kept = 0;
    for (Eigen::Index i = 0; i < n; ++i) {
        if (i + old_cell_distance < n)
            prefetch_old_cell(positions + 2 * (i + old_cell_distance));
        if (i + stream_distance < n && (i & 3) == 0)
            prefetch(positions + 2 * (i + stream_distance));
        Proposal& slot = ahead[static_cast<std::size_t>(i) % lookahead];
        const double px = positions[2 * i];
        const double py = positions[2 * i + 1];
        double qx, qy;
        if (slot.made && slot.relocations == relocations) {
            qx = slot.qx;
            qy = slot.qy;
            rng.discard(4);  // the outputs the proposal was made from
        } else {
            std::uint32_t drawn[4];
            rng.take(drawn, 4);
            mover.propose(px, py, drawn, qx, qy);
        }
        // Particle i + lookahead takes its outputs right after those of the
        // particles between, if no relocation draws first.
        slot.made = false;
        if (i + static_cast<Eigen::Index>(lookahead) < n)
            if (const std::uint32_t* outputs = rng.upcoming(4 * lookahead)) {
                const double* later = positions + 2 * (i + static_cast<Eigen::Index>(lookahead));
                mover.propose(later[0], later[1], outputs + 4 * (lookahead - 1), slot.qx, slot.qy);
                slot.relocations = relocations;
                slot.made = true;
                int lx, ly;
                if (truncates_inside(slot.qx, slot.qy, width, height, lx, ly)) {
                    prefetch(counts + flat_index(lx, ly));
                    prefetch(kinds + flat_index(lx, ly));
                }
            }
        // Stored positions are inside the map, so their cells index safely.
        const int cx = static_cast<int>(px);
        const int cy = static_cast<int>(py);

        int nx, ny;
        if (!truncates_inside(qx, qy, width, height, nx, ny)) {
            if (leave_cell(cx, cy) < 0)
                std::cout << "something weird happened, erased particle where should be none, "
                             "move out at "
                          << step_count << Eigen::Vector2d(px, py).transpose() << std::endl;
            continue;
        }
        if (kinds[flat_index(nx, ny)] == water_cell) {
            // Leave the old cell first: staying inside a cell that holds
            // exactly the cap needs no search.
            if (leave_cell(cx, cy) < 0) {
                std::cout << "something weird happened, erased particle where should be none, "
                             "move in at "
                          << step_count << "  " << Eigen::Vector2d(px, py).transpose()
                          << std::endl;
                set_count(cx, cy, 0);
            }
            if (density(nx, ny) >= max_contamination_value) {
                ++relocations;
                try {
                    const Eigen::Vector2d q = get_closest_neighbourgh(Eigen::Vector2d(qx, qy));
                    qx = q.x();
                    qy = q.y();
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
                enter_cell(static_cast<int>(qx), static_cast<int>(qy));
            } else {
                enter_cell(nx, ny);
            }
        } else {
            qx = px;  // blocked by land: stays, its draws spent
            qy = py;
        }
        positions[2 * kept] = qx;
        positions[2 * kept + 1] = qy;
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
