#pragma once

// The movement pass of a step: every particle moved once, in column order,
// with the draws and results of moving one particle after the other.
//
// Scattered particles touch scattered cells, so the pass works in blocks
// and ahead of itself, in three stages:
//   locate   some blocks ahead, the old cells of the particles are found
//            and their drift and count asked for;
//   propose  a block or two ahead, the new positions are computed from the
//            outputs their offsets will take (looked at, not drawn) and
//            their new cells asked for;
//   commit   the block particle by particle in order: counts, room, and a
//            relocation where the new cell is full.
// A relocation draws outputs of its own, which voids the proposals in
// flight: they are made again in turn. Particles that leave the map are
// dropped by a stable compaction behind the commit. Included by the plain
// build of the pass (movement.cpp) and the AVX2 one (movement_avx2.cpp).
#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "simulator/movement_kernels.hpp"
#include "simulator/simulator.hpp"

namespace movement {

// The message of a particle leaving a cell that counted none (step.cpp).
MARLUME_COLD MARLUME_NOINLINE void report_missing(std::ostream& console, bool moved_in, int step,
                                                  double px, double py);

// Hidden, so that the library calls its out-of-line members directly.
template <bool wide>
class MARLUME_HIDDEN MovementPass {
public:
    explicit MovementPass(SIMULATOR& simulator)
        : sim(simulator),
          positions(simulator.contamination_position.data()),
          n(simulator.contamination_position.cols()),
          mover{simulator.gamma,
                Pair{static_cast<double>(simulator.map->width),
                     static_cast<double>(simulator.map->height)},
                simulator.drift.pairs.data(),
                static_cast<std::size_t>(simulator.map->width),
                simulator.density.data(),
                simulator.cell_kinds.data()},
          wide_mover(mover),
          counts(simulator.density.data()),
          kinds(simulator.cell_kinds.data()),
          cap(simulator.max_contamination_value),
          plain_below(cap >= 1 ? static_cast<unsigned>(cap) - 1u : 0u) {}

    // Moves every particle; returns how many stay. Positions ahead of the
    // one being moved are read early; they are not written before their turn.
    MARLUME_ALWAYS_INLINE Eigen::Index run() {
        const Eigen::Index n = this->n;
        Progress at{0, 0, 0, 0, positions};
        // In a crowded plume most particles relocate, and each relocation
        // voids the proposals made ahead: after a block with several,
        // propose only the particle at hand until a block goes by with at
        // most one.
        bool crowded = false;
        for (Eigen::Index start = 0; start < n; start += block) {
            const Eigen::Index stop = std::min(n, start + block);
            stream_positions(start);
            if (at.located < std::min(n, stop + origin_lead))
                locate_up_to(at.located, std::min(n, stop + origin_lead + origin_batch));
            if (!crowded && at.proposed < std::min(n, stop + proposal_lead))
                at.proposed = propose_up_to(at.proposed, skipped(at.proposed, at.engine_at),
                                            std::min(n, stop + proposal_lead + proposal_batch));
            const int relocations = crowded ? commit_block(at, stop, std::true_type{})
                                            : commit_block(at, stop, std::false_type{});
            crowded = relocations > 1;
        }
        take(skipped(n, at.engine_at));
        return (at.kept_end - positions) / 2;
    }

private:
    // Where the pass stands. The engine's next output is the first of
    // particle `engine_at`'s; the proposals from there on looked at their
    // outputs without taking them, so they are taken before anything else
    // draws.
    struct Progress {
        Eigen::Index located;   // origins are known below this particle
        Eigen::Index i;         // the particle being moved
        Eigen::Index proposed;  // proposals are valid from i up to this particle
        Eigen::Index engine_at;
        double* kept_end;       // the particles that stay end here
    };
    // Where the proposals end and where the engine stands.
    struct Ahead {
        Eigen::Index proposed, engine_at;
    };

    SIMULATOR& sim;
    double* const positions;
    const Eigen::Index n;
    const Mover mover;
    const WideMover wide_mover;
    int* const counts;
    const CellKind* const kinds;
    // The common moves in two tests against one bound: a count c leaves its
    // cell without a message or a change of room when c - 1 lies in
    // 0 .. cap - 2, and one enters without a search or a change of room
    // when c does; no count does with a cap below 1.
    const int cap;
    const unsigned plain_below;
    Flight flight;

    // The outputs of the particles from `engine_at` up to `particle`.
    static std::size_t skipped(Eigen::Index particle, Eigen::Index engine_at) {
        return outputs_per_particle * static_cast<std::size_t>(particle - engine_at);
    }

    // The positions stream in order and are asked for a block at a time.
    MARLUME_ALWAYS_INLINE void stream_positions(Eigen::Index start) const {
        if (start + stream_lead + block <= n) {
            static_assert(block * 2 * sizeof(double) == 128, "a block's positions are two lines");
            prefetch(positions + 2 * (start + stream_lead));
            prefetch(positions + 2 * (start + stream_lead) + 8);
        }
    }

    // Stage one: the old cells of the particles from `located` up to `end`.
    MARLUME_ALWAYS_INLINE void locate_up_to(Eigen::Index& located, Eigen::Index end) {
        if constexpr (wide) {
            for (; located + 4 <= end && (located & 3) == 0; located += 4)
                wide_mover.locate4(mover, flight, positions, located);
        }
        for (; located < end; ++located) {
            const double* p = positions + 2 * located;
            // Stored positions are inside the map, so their cells index safely.
            const std::size_t origin = 2 * mover.flat_index(load_pair(p));
            flight.origins[static_cast<std::size_t>(located) & (ring - 1)] = origin;
            prefetch(mover.currents + origin);
            prefetch(count_of_pair(counts, origin));
        }
    }

    // Stage two: proposals of the particles from `from` on, as far as `end`
    // and the engine's current block allow, where `skip` outputs come
    // before those of particle `from`; each particle takes its outputs
    // after those of the particles before it. Returns where the proposals end.
    MARLUME_ALWAYS_INLINE Eigen::Index propose_up_to(Eigen::Index from,
                                                              std::size_t skip,
                                                              Eigen::Index end) {
        const std::size_t buffered = sim.rng.buffered();
        if (skip >= buffered)
            return from;
        end = std::min(end, from + static_cast<Eigen::Index>((buffered - skip) /
                                                             outputs_per_particle));
        if (end <= from)
            return from;
        const std::uint32_t* outputs = sim.rng.upcoming(skip + skipped(end, from)) + skip;
        Eigen::Index j = from;
        if constexpr (wide) {
            if ((j & 1) != 0) {  // pairs start at even slots, side by side in the ring
                mover.propose(flight, positions, j, outputs);
                ++j;
                outputs += outputs_per_particle;
            }
            for (; j + 2 <= end; j += 2, outputs += 2 * outputs_per_particle)
                wide_mover.propose2(mover, flight, positions, j, outputs);
        }
        for (; j < end; ++j, outputs += outputs_per_particle)
            mover.propose(flight, positions, j, outputs);
        return end;
    }

    // Particle i has no valid proposal (a relocation drew since, or the
    // outputs run past the engine's block): the outputs used are taken, and
    // proposals made from i on; out of line, as it is rare.
    MARLUME_NOINLINE MARLUME_COLD Ahead renew(Eigen::Index i, Eigen::Index engine_at,
                                                Eigen::Index end) {
        sim.rng.discard(skipped(i, engine_at));
        if (sim.rng.buffered() >= outputs_per_particle)
            return Ahead{propose_up_to(i, 0, end), i};
        std::uint32_t drawn[outputs_per_particle];
        sim.rng.take(drawn, outputs_per_particle);
        mover.propose(flight, positions, i, drawn);
        return Ahead{i + 1, i + 1};
    }

    // Particle i gets a proposal if it has none. Crowded, it alone is
    // proposed, from the outputs after those of the particles since
    // engine_at, left untaken as in any proposal ahead.
    template <bool crowded>
    MARLUME_ALWAYS_INLINE void ensure_proposal(Progress& at, Eigen::Index stop) {
        const std::size_t skip = skipped(at.i, at.engine_at);
        if (crowded && sim.rng.buffered() >= skip + outputs_per_particle) {
            mover.propose(flight, positions, at.i,
                          sim.rng.upcoming(skip + outputs_per_particle) + skip);
            at.proposed = at.i + 1;
        } else {
            const Ahead ahead = renew(at.i, at.engine_at, crowded ? at.i + 1 : stop);
            at.proposed = ahead.proposed;
            at.engine_at = ahead.engine_at;
        }
    }

    // Stage three: the block's particles up to `stop`, committed in order;
    // returns how many relocated. Made twice: plain, and for a crowded
    // pass, whose moves out of a cell all go through leave_crowded and
    // whose particles are proposed one at a time, here.
    template <typename Crowd>
    MARLUME_ALWAYS_INLINE int commit_block(Progress& at, Eigen::Index stop, Crowd) {
        constexpr bool crowded = Crowd::value;
        // Copies the loop keeps in registers: a member would be read again
        // after every store of a count, which might alias it.
        int* const counts = this->counts;
        const CellKind* const kinds = this->kinds;
        double* const positions = this->positions;
        const int cap = this->cap;
        const unsigned plain_below = this->plain_below;
        // A crowded block takes no move out of a cell as plain.
        const unsigned leave_below = crowded ? 0u : plain_below;
        int relocations = 0;
        while (at.i < stop) {
            if (at.i >= at.proposed)
                ensure_proposal<crowded>(at, stop);
            // A run of particles with valid proposals.
            Eigen::Index run_end = std::min(stop, at.proposed);
            for (; at.i < run_end; ++at.i) {
                const Eigen::Index i = at.i;
                const std::size_t slot = static_cast<std::size_t>(i) & (ring - 1);
                const std::size_t origin_pair = flight.origins[slot];
                int* const origin_count = count_of_pair(counts, origin_pair);
                const std::size_t landing = flight.landings[slot];
                if (landing == off_map) {
                    leave_cell<false>(origin_count, plain_below, positions + 2 * i, false);
                    continue;
                }
                Pair q = flight.proposals[slot];
                if (MARLUME_LIKELY(kinds[landing] == water_cell)) {
                    // Leave the old cell first: staying inside a cell that
                    // holds exactly the cap needs no search.
                    leave_cell<crowded>(origin_count, leave_below, positions + 2 * i, true);
                    const int count = counts[landing];
                    if (static_cast<unsigned>(count) < plain_below) {
                        SIMULATOR::enter_below_cap(counts + landing, count, cap);
                    } else if (count >= cap) {
                        q = relocate(q, origin_pair / 2, i, (at.kept_end - positions) / 2,
                                     at.engine_at);
                        ++relocations;
                        // The search drew: later proposals are void.
                        at.engine_at = i + 1;
                        at.proposed = i + 1;
                        run_end = i + 1;
                    } else {
                        enter_rarely(q);
                    }
                } else {
                    q = load_pair(positions + 2 * i);  // blocked by land: stays, its draws spent
                }
                store_pair(at.kept_end, q);
                at.kept_end += 2;
            }
        }
        return relocations;
    }

    // A particle leaves its old cell, for the map or for water (moved_in):
    // the count drops by one where that needs nothing else, when it lies
    // below `below` after the drop.
    template <bool crowded>
    MARLUME_ALWAYS_INLINE void leave_cell(int* origin_count, unsigned below,
                                                   const double* p, bool moved_in) {
        const unsigned left = static_cast<unsigned>(*origin_count) - 1u;
        if (left < below)
            SIMULATOR::leave_below_cap(origin_count, static_cast<int>(left), cap);
        else if (crowded && static_cast<int>(left) >= 0)
            leave_crowded(origin_count, static_cast<int>(left), p);
        else
            leave_rarely(p, moved_in);
    }

    // A full cell: the search finds the place, drawing after the outputs
    // the pass has used (those of particles engine_at to i); out of line,
    // so that the loop's own counters stay in registers. Not cold (which
    // would also compile it for size): in a crowded plume most particles
    // come here.
    MARLUME_NOINLINE Pair relocate(Pair q, std::size_t origin, Eigen::Index i,
                                            Eigen::Index kept, Eigen::Index engine_at) {
        sim.rng.discard(skipped(i + 1, engine_at));
        try {
            const Eigen::Vector2d found = sim.get_closest_neighbourgh(Eigen::Vector2d(q[0], q[1]));
            q = Pair{found.x(), found.y()};
        } catch (...) {
            keep_unvisited(origin, i, kept);
            throw;
        }
        // The cell found has room, so it is water (or, where no cell has
        // room, it is the full cell landed on, which cannot reach the cap
        // again); whether this particle fills it is as good as a coin toss.
        const int cx = static_cast<int>(q[0]);
        const int cy = static_cast<int>(q[1]);
        sim.enter_water_with_room(counts + sim.cell_index(cx, cy), cap, cx, cy);
        return q;
    }

    // Out of memory mid-pass: particle i stays where it was (its old cell
    // counts it again) and the unvisited ones close up behind the visited.
    MARLUME_COLD void keep_unvisited(std::size_t origin, Eigen::Index i,
                                              Eigen::Index kept) {
        sim.enter_cell(origin);
        const Eigen::Index unvisited = n - i;
        if (kept < i)
            std::copy(positions + 2 * i, positions + 2 * n, positions + 2 * kept);
        sim.contamination_position.truncate(kept + unvisited);
    }

    // The count changes that need more than the count, out of line: leaving
    // a cell that held none or that gains room (p is the position before
    // the move, in that cell), and entering the cell of q, which loses its
    // room. Both take the cell by its coordinates, which the change of room
    // needs, rather than working them out by a division.
    MARLUME_NOINLINE MARLUME_COLD void leave_rarely(const double* p, bool moved_in) {
        const int cx = static_cast<int>(p[0]);
        const int cy = static_cast<int>(p[1]);
        if (sim.leave_cell(cx, cy) < 0) {
            report_missing(*sim.console, moved_in, sim.step_count, p[0], p[1]);
            if (moved_in)
                sim.set_count(cx, cy, 0);
        }
    }
    MARLUME_NOINLINE MARLUME_COLD void enter_rarely(Pair q) {
        sim.enter_cell(static_cast<int>(q[0]), static_cast<int>(q[1]));
    }

    // Most particles of a crowded plume leave a full cell, but far from all:
    // the count drops to `left` (0 or more) and the room follows without a
    // branch on whether it is gained.
    MARLUME_ALWAYS_INLINE void leave_crowded(int* count, int left, const double* p) {
        sim.leave_crowded(count, left, cap, static_cast<int>(p[0]), static_cast<int>(p[1]));
    }

    MARLUME_NOINLINE void take(std::size_t outputs) { sim.rng.discard(outputs); }
};

}  // namespace movement
