#include <algorithm>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif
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

// Scattered particles touch scattered cells, so the pass works in blocks
// and ahead of itself. Some blocks ahead, the old cells of the particles are
// located and their current and count asked for; a block or two ahead, the
// proposed new positions are computed, from the outputs their offsets will
// take (looked at, not drawn), and their new cells asked for; then the block
// is committed particle by particle in order. A relocation draws outputs of
// its own, which voids the proposals in flight: they are computed again in
// turn. Either way the values, the draws and their order are those of moving
// one particle after the other.
namespace {

constexpr Eigen::Index block = 8;
constexpr Eigen::Index proposal_lead = 2 * block;  // proposals made this far ahead
constexpr Eigen::Index origin_lead = 4 * block;    // old cells located this far ahead
constexpr std::size_t ring = 64;                   // a power of two above both leads + block
static_assert(ring >= static_cast<std::size_t>(origin_lead + block) && (ring & (ring - 1)) == 0,
              "the rings must hold every particle in flight");
// The positions stream in order and are asked for a block at a time.
constexpr Eigen::Index stream_lead = 8 * origin_lead;

// A cache hint that survives optimisation: GCC deems a function whose only
// effect is a prefetch pure and deletes calls to it once it sees through it,
// so an empty volatile statement pins the hint in place.
inline void prefetch(const void* address) {
    asm volatile("" : : "r"(address));
    __builtin_prefetch(address);
}

// The x and y of a particle as one value: each lane takes the IEEE operation
// the scalar code would, so the bits are the same.
typedef double Pair __attribute__((vector_size(16)));
typedef std::uint64_t PairBits __attribute__((vector_size(16)));

inline Pair load_pair(const double* from) {
    Pair p;
    std::memcpy(&p, from, sizeof p);
    return p;
}
inline void store_pair(double* to, Pair p) { std::memcpy(to, &p, sizeof p); }

// Both random offset components from their four outputs (low x, high x,
// low y, high y): the uniform real draws on [-2, 2), scaled by gamma, as
// offset_component and canonical_of make them. A 32-bit word w placed in
// the significand of 2^52 (of 2^84, one step up 32 bits) is 2^52 + w
// (2^84 + w * 2^32) exactly, so each high * 2^32 + low is the same single
// rounding; the range 4 times 2^-64 is the exact scaling 2^-62.
inline Pair offset_pair(const std::uint32_t* outputs, double gamma) {
    PairBits words;  // lane k: high_k << 32 | low_k
    std::memcpy(&words, outputs, sizeof words);
    const Pair low = (Pair)((words & 0xffffffffu) | 0x4330000000000000u) - 0x1p52;
    const Pair high = (Pair)((words >> 32) | 0x4530000000000000u) - 0x1p84;
    return ((high + low) * 0x1p-62 + -2.0) * gamma;
}

// Where a proposal lands: its cell's place in density's order, or `off_map`.
constexpr std::size_t off_map = ~std::size_t{0};

// The map test on the doubles: a coordinate truncates into 0 .. extent - 1
// exactly when it lies strictly between -1 and the extent; NaN never does.
inline bool inside_map(Pair q, Pair extent) {
#if defined(__SSE2__)
    const __m128d above = _mm_cmpgt_pd((__m128d)q, _mm_set1_pd(-1.0));
    const __m128d below = _mm_cmplt_pd((__m128d)q, (__m128d)extent);
    return _mm_movemask_pd(_mm_and_pd(above, below)) == 3;
#else
    return q[0] > -1.0 && q[0] < extent[0] && q[1] > -1.0 && q[1] < extent[1];
#endif
}

// The particles in flight, by index modulo `ring`: the place of the old
// cell, the proposed position and where it lands.
struct Flight {
    std::size_t origins[ring];
    Pair proposals[ring];
    std::size_t landings[ring];
};

// The proposal arithmetic: the random offset, then the wind and the current
// of the old cell (x from v, y from u), summed in this order.
struct Mover {
    double dt, kc, gamma;
    Pair wind, extent;
    const double* currents;  // (v, u) per cell in density's order
    std::size_t map_width;
    const int* counts;
    const CellKind* kinds;

    // Cells of positions on the map only, where every truncation is defined
    // and the same at any width.
    std::size_t flat_index(Pair p) const {
        return static_cast<std::size_t>(static_cast<std::int64_t>(p[1])) * map_width +
               static_cast<std::size_t>(static_cast<std::int64_t>(p[0]));
    }
    // Particle j's proposal from its four outputs into its slot; its new
    // cell is asked for.
    __attribute__((always_inline)) void propose(Flight& flight, const double* positions,
                                                Eigen::Index j,
                                                const std::uint32_t* outputs) const {
        const std::size_t slot = static_cast<std::size_t>(j) & (ring - 1);
        const Pair current = load_pair(currents + 2 * flight.origins[slot]);
        const Pair q =
            (offset_pair(outputs, gamma) + dt * (wind + kc * current)) + load_pair(positions + 2 * j);
        flight.proposals[slot] = q;
        if (inside_map(q, extent)) {
            const std::size_t cell = flat_index(q);
            flight.landings[slot] = cell;
            prefetch(counts + cell);
            prefetch(kinds + cell);
        } else {
            flight.landings[slot] = off_map;
        }
    }
};

// Proposals of particles from .. to - 1, whose outputs follow one another.
void propose_span(const Mover& given, Flight& flight, const double* positions,
                  const std::uint32_t* outputs, Eigen::Index from, Eigen::Index to) {
    const Mover mover = given;  // a copy the stores into the ring cannot alias
    for (Eigen::Index j = from; j < to; ++j, outputs += 4)
        mover.propose(flight, positions, j, outputs);
}

#if defined(__GNUC__) && defined(__x86_64__)
// The same two particles at a time in 256-bit vectors, lane by lane the
// same IEEE operations (no fused multiply-add), for processors that have
// them. The cells are indexed in 32 bits: maps of up to 2^31 cells.
typedef double Quad __attribute__((vector_size(32)));
typedef std::uint64_t QuadBits __attribute__((vector_size(32)));

__attribute__((target("avx2"))) void propose_span_wide(const Mover& given, Flight& flight,
                                                       const double* positions,
                                                       const std::uint32_t* outputs,
                                                       Eigen::Index from, Eigen::Index to) {
    const Mover mover = given;  // a copy the stores into the ring cannot alias
    Eigen::Index j = from;
    if ((j & 1) != 0 && j < to) {  // pairs start at even slots, side by side in the ring
        mover.propose(flight, positions, j, outputs);
        ++j;
        outputs += 4;
    }
    const Quad wind{mover.wind[0], mover.wind[1], mover.wind[0], mover.wind[1]};
    const __m256d extent = _mm256_setr_pd(mover.extent[0], mover.extent[1], mover.extent[0],
                                          mover.extent[1]);
    const __m128i row_steps = _mm_setr_epi32(1, static_cast<int>(mover.map_width), 1,
                                             static_cast<int>(mover.map_width));
    for (; j + 2 <= to; j += 2, outputs += 8) {
        const std::size_t slot = static_cast<std::size_t>(j) & (ring - 1);
        QuadBits words;
        std::memcpy(&words, outputs, sizeof words);
        const Quad low = (Quad)((words & 0xffffffffu) | 0x4330000000000000u) - 0x1p52;
        const Quad high = (Quad)((words >> 32) | 0x4530000000000000u) - 0x1p84;
        const Quad offset = ((high + low) * 0x1p-62 + -2.0) * mover.gamma;
        const Pair first = load_pair(mover.currents + 2 * flight.origins[slot]);
        const Pair second = load_pair(mover.currents + 2 * flight.origins[slot + 1]);
        const Quad current = (Quad)_mm256_set_m128d((__m128d)second, (__m128d)first);
        Quad p;
        std::memcpy(&p, positions + 2 * j, sizeof p);
        const Quad q = (offset + mover.dt * (wind + mover.kc * current)) + p;
        std::memcpy(&flight.proposals[slot], &q, sizeof q);
        const __m256d lanes = _mm256_and_pd(_mm256_cmp_pd((__m256d)q, _mm256_set1_pd(-1.0), _CMP_GT_OQ),
                                            _mm256_cmp_pd((__m256d)q, extent, _CMP_LT_OQ));
        const int inside = _mm256_movemask_pd(lanes);
        // Lanes off the map truncate as 0, so both cells index safely.
        const __m128i cells = _mm256_cvttpd_epi32(_mm256_and_pd((__m256d)q, lanes));
        const __m128i places = _mm_mullo_epi32(cells, row_steps);
        const std::uint64_t both = static_cast<std::uint64_t>(
            _mm_cvtsi128_si64(_mm_hadd_epi32(places, places)));
        const std::size_t cell0 = static_cast<std::uint32_t>(both);
        const std::size_t cell1 = static_cast<std::size_t>(both >> 32);
        prefetch(mover.counts + cell0);
        prefetch(mover.kinds + cell0);
        prefetch(mover.counts + cell1);
        prefetch(mover.kinds + cell1);
        flight.landings[slot] = (inside & 3) == 3 ? cell0 : off_map;
        flight.landings[slot + 1] = (inside & 12) == 12 ? cell1 : off_map;
    }
    if (j < to)
        mover.propose(flight, positions, j, outputs);
}
#endif

// The wide variant where the processor has it and the generator uses its
// wide kernel too (tests switch both at once to compare the results).
bool wide_proposals(std::size_t cells) {
#if defined(__GNUC__) && defined(__x86_64__)
    return Mt19937::wide_kernel() && cells <= 0x7fffffffu;
#else
    (void)cells;
    return false;
#endif
}

// The message of a particle leaving a cell that counted none, kept out of
// the hot loop.
[[gnu::cold, gnu::noinline]] void report_missing(bool moved_in, int step, double px, double py) {
    std::cout << "something weird happened, erased particle where should be none, ";
    if (moved_in)
        std::cout << "move in at " << step << "  " << Eigen::Vector2d(px, py).transpose()
                  << std::endl;
    else
        std::cout << "move out at " << step << Eigen::Vector2d(px, py).transpose() << std::endl;
}

}  // namespace

// The currents in the order the movement pass reads them: the (v, u) of a
// cell side by side, cells in density's order, so a particle's current is
// one line. Taken tile by tile so that both sides of the transpose stay cached.
void SIMULATOR::build_cell_currents() {
    const Eigen::Index h = v.rows();
    const Eigen::Index w = v.cols();
    constexpr Eigen::Index tile = 64;
    double* pairs = cell_currents.data();
    for (Eigen::Index y0 = 0; y0 < h; y0 += tile) {
        const Eigen::Index y1 = std::min(h, y0 + tile);
        for (Eigen::Index cx = 0; cx < w; ++cx) {
            const double* v_column = v.data() + cx * h;
            const double* u_column = u.data() + cx * h;
            for (Eigen::Index cy = y0; cy < y1; ++cy) {
                pairs[2 * (cy * w + cx)] = v_column[cy];
                pairs[2 * (cy * w + cx) + 1] = u_column[cy];
            }
        }
    }
}

// Moves every particle once, in column order. Particles that leave the map
// are dropped by a stable in-place compaction: the survivors keep their order
// and every particle is visited once, with the same draws as removing each
// leaver's column on the spot, at O(N) per step. Positions ahead of the one
// being moved are read early; they are not written before their turn.
void SIMULATOR::move_particles() {
    if (cell_currents_stale) {
        build_cell_currents();
        cell_currents_stale = false;
    }
    double* positions = contamination_position.data();
    const Eigen::Index n = contamination_position.cols();
    const Mover mover{dt,
                      kc,
                      gamma,
                      Pair{kw * wind_speed(0), kw * wind_speed(1)},
                      Pair{static_cast<double>(map->width), static_cast<double>(map->height)},
                      cell_currents.data(),
                      static_cast<std::size_t>(map->width),
                      density.data(),
                      cell_kinds.data()};
    const int* const counts = density.data();
    const CellKind* const kinds = cell_kinds.data();

    Flight flight;
    const bool wide = wide_proposals(density.size());
    Eigen::Index located = 0;   // origins are known below this particle
    Eigen::Index proposed = 0;  // proposals are valid from i up to this particle
    // Outputs of particles before i that their proposals used but that are
    // not yet taken from the engine: taken before anything else draws.
    std::size_t untaken = 0;
    Eigen::Index i = 0;

    auto locate_up_to = [&](Eigen::Index end) {
        for (; located < end; ++located) {
            const double* p = positions + 2 * located;
            // Stored positions are inside the map, so their cells index safely.
            const std::size_t origin = mover.flat_index(load_pair(p));
            flight.origins[static_cast<std::size_t>(located) & (ring - 1)] = origin;
            prefetch(mover.currents + 2 * origin);
            prefetch(counts + origin);
        }
    };
    // Proposals from `proposed` on, as far as `end` and the engine's current
    // block allow; particle j takes the 4 outputs after those of the
    // particles before it.
    auto propose_up_to = [&](Eigen::Index end) {
        const std::size_t skip = untaken + 4 * static_cast<std::size_t>(proposed - i);
        const std::size_t buffered = rng.buffered();
        if (skip >= buffered)
            return;
        end = std::min(end, proposed + static_cast<Eigen::Index>((buffered - skip) / 4));
        if (end <= proposed)
            return;
        const std::uint32_t* outputs =
            rng.upcoming(skip + 4 * static_cast<std::size_t>(end - proposed)) + skip;
#if defined(__GNUC__) && defined(__x86_64__)
        if (wide)
            propose_span_wide(mover, flight, positions, outputs, proposed, end);
        else
#endif
            propose_span(mover, flight, positions, outputs, proposed, end);
        proposed = end;
    };
    auto take_untaken = [&] {
        rng.discard(untaken);
        untaken = 0;
    };

    // A full cell: the search finds the place, drawing after the outputs
    // the pass has used; out of line, so that the loop's own counters stay
    // in registers.
    auto relocate = [this, positions, n](Pair q, std::size_t origin, Eigen::Index i,
                                         Eigen::Index kept,
                                         std::size_t untaken) __attribute__((noinline)) {
        rng.discard(untaken);
        try {
            const Eigen::Vector2d found = get_closest_neighbourgh(Eigen::Vector2d(q[0], q[1]));
            q = Pair{found.x(), found.y()};
        } catch (...) {
            // Out of memory mid-pass: this particle stays where it was and
            // the unvisited ones close up behind the visited.
            enter_cell(origin);
            const Eigen::Index unvisited = n - i;
            if (kept < i)
                std::copy(positions + 2 * i, positions + 2 * n, positions + 2 * kept);
            contamination_position.truncate(kept + unvisited);
            throw;
        }
        enter_cell(static_cast<int>(q[0]), static_cast<int>(q[1]));
        return q;
    };

    Eigen::Index kept = 0;
    // In a crowded plume most particles relocate, and each relocation voids
    // the proposals made ahead: after a block with several, propose only the
    // particle at hand until a block goes by with at most one.
    bool crowded = false;
    for (Eigen::Index start = 0; start < n; start += block) {
        const Eigen::Index stop = std::min(n, start + block);
        if (start + stream_lead + block <= n) {
            static_assert(block * 2 * sizeof(double) == 128, "a block's positions are two lines");
            prefetch(positions + 2 * (start + stream_lead));
            prefetch(positions + 2 * (start + stream_lead) + 8);
        }
        locate_up_to(std::min(n, stop + origin_lead));
        if (!crowded)
            propose_up_to(std::min(n, stop + proposal_lead));
        int relocations = 0;
        for (; i < stop; ++i) {
            const std::size_t slot = static_cast<std::size_t>(i) & (ring - 1);
            if (i < proposed) {
                untaken += 4;
            } else {
                // No valid proposal: a relocation drew since, or the
                // outputs run past the engine's block.
                take_untaken();
                if (rng.buffered() >= 4) {
                    propose_up_to(crowded ? i + 1 : stop);
                    untaken += 4;
                } else {
                    std::uint32_t drawn[4];
                    rng.take(drawn, 4);
                    mover.propose(flight, positions, i, drawn);
                    proposed = i + 1;
                }
            }
            const std::size_t origin = flight.origins[slot];
            const std::size_t landing = flight.landings[slot];
            if (landing == off_map) {
                if (leave_cell(origin) < 0)
                    report_missing(false, step_count, positions[2 * i], positions[2 * i + 1]);
                continue;
            }
            Pair q = flight.proposals[slot];
            if (kinds[landing] == water_cell) {
                // Leave the old cell first: staying inside a cell that holds
                // exactly the cap needs no search.
                if (leave_cell(origin) < 0) {
                    const double px = positions[2 * i];
                    const double py = positions[2 * i + 1];
                    report_missing(true, step_count, px, py);
                    set_count(static_cast<int>(px), static_cast<int>(py), 0);
                }
                if (counts[landing] >= max_contamination_value) {
                    q = relocate(q, origin, i, kept, untaken);
                    ++relocations;
                    untaken = 0;
                    proposed = i + 1;  // the search drew: later proposals are void
                } else {
                    enter_cell(landing);
                }
            } else {
                q = load_pair(positions + 2 * i);  // blocked by land: stays, its draws spent
            }
            store_pair(positions + 2 * kept, q);
            ++kept;
        }
        crowded = relocations > 1;
    }
    take_untaken();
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
