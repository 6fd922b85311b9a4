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
#include <type_traits>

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

// Scattered particles touch scattered cells, so the pass works in blocks
// and ahead of itself. Some blocks ahead, the old cells of the particles are
// located and their drift and count asked for; a block or two ahead, the
// proposed new positions are computed, from the outputs their offsets will
// take (looked at, not drawn), and their new cells asked for; then the block
// is committed particle by particle in order. A relocation draws outputs of
// its own, which voids the proposals in flight: they are computed again in
// turn. Either way the values, the draws and their order are those of moving
// one particle after the other.
namespace {

constexpr Eigen::Index block = 8;
// Each stage works in batches of several blocks, so that its setup is paid
// once per batch: the proposals reach between proposal_lead and
// proposal_lead + proposal_batch beyond the block at hand, the old cells
// between origin_lead and origin_lead + origin_batch.
constexpr Eigen::Index proposal_lead = block;
constexpr Eigen::Index proposal_batch = 2 * block;
constexpr Eigen::Index origin_lead = 4 * block;
constexpr Eigen::Index origin_batch = 4 * block;
static_assert(proposal_lead + proposal_batch <= origin_lead,
              "proposals need the old cells of their particles");
constexpr std::size_t ring = 128;  // a power of two above the farthest lead + block
static_assert(ring >= static_cast<std::size_t>(origin_lead + origin_batch + block) &&
                  (ring & (ring - 1)) == 0,
              "the rings must hold every particle in flight");
// The positions stream in order and are asked for a block at a time.
constexpr Eigen::Index stream_lead = 256;

// A cache hint that survives optimisation: GCC deems a function whose only
// effect is a prefetch pure and deletes calls to it once it sees through it,
// so the hint is an instruction of its own (on x86 with the address folded
// into it), or pinned in place by an empty volatile statement.
inline void prefetch(const void* address) {
#if defined(__GNUC__) && defined(__x86_64__)
    asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(address)));
#else
    asm volatile("" : : "r"(address));
    __builtin_prefetch(address);
#endif
}

// The x and y of a particle as one value: each lane takes the IEEE operation
// the scalar code would, so the bits are the same.
typedef double Pair __attribute__((vector_size(16)));
typedef std::uint64_t PairBits __attribute__((vector_size(16)));

// Vectors read and written in place in arrays of their elements, by a
// vector access, which may alias its elements only (unlike a copy of bytes),
// so that the compiler keeps what it holds of other types across the stores.
typedef double PairAt __attribute__((vector_size(16), aligned(8)));

inline Pair load_pair(const double* from) { return *reinterpret_cast<const PairAt*>(from); }
inline void store_pair(double* to, Pair p) { *reinterpret_cast<PairAt*>(to) = p; }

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

// The count of the cell whose drift pair is at `pair` in cell_currents.
template <typename Count>
inline Count* count_of_pair(Count* counts, std::size_t pair) {
    typedef typename std::conditional<std::is_const<Count>::value, const char, char>::type Byte;
    return reinterpret_cast<Count*>(reinterpret_cast<Byte*>(counts) + 2 * pair);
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

// The particles in flight, by index modulo `ring`: the old cell, the
// proposed position and where it lands. The old cell is kept as the place
// of its drift pair, twice its place in density's order, which indexes both
// the drifts and (scaled by half an int) the counts without a shift.
struct Flight {
    std::size_t origins[ring];
    Pair proposals[ring];
    std::size_t landings[ring];
};

// The proposal arithmetic: the random offset, then the drift of the old
// cell (x from v, y from u), summed in this order.
struct Mover {
    double gamma;
    Pair extent;
    const double* currents;  // the drift per cell in density's order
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
        const Pair drift = load_pair(currents + flight.origins[slot]);
        const Pair q = (offset_pair(outputs, gamma) + drift) + load_pair(positions + 2 * j);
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

// Four particles (or two) at a time in 256-bit vectors: written with the
// compiler's generic vectors, so that the pass compiled for processors that
// have them uses them throughout, lane by lane the same IEEE operations (no
// fused multiply-add). The cells are indexed in 32 bits: maps of up to 2^31
// cells.
typedef double Quad __attribute__((vector_size(32)));
typedef std::uint64_t QuadBits __attribute__((vector_size(32)));
typedef std::int64_t QuadMask __attribute__((vector_size(32)));
typedef std::int32_t Int4 __attribute__((vector_size(16)));
typedef std::uint32_t Word4 __attribute__((vector_size(16)));
typedef std::uint64_t Place4 __attribute__((vector_size(32)));
typedef std::int32_t Int2 __attribute__((vector_size(8)));
typedef std::uint32_t Word2 __attribute__((vector_size(8)));
typedef std::uint64_t Place2 __attribute__((vector_size(16)));
typedef double QuadAt __attribute__((vector_size(32), aligned(8)));
typedef std::uint64_t Place4At __attribute__((vector_size(32), aligned(8)));
typedef std::uint64_t Place2At __attribute__((vector_size(16), aligned(8)));

struct WideMover {
    Quad gamma, extent;
    Int4 row_steps;   // (1, width) twice: a cell's place from its (cx, cy)
    Word4 pair_steps;  // (2, 2 width) twice: the place of its drift pair

    explicit WideMover(const Mover& m)
        : gamma{m.gamma, m.gamma, m.gamma, m.gamma},
          extent{m.extent[0], m.extent[1], m.extent[0], m.extent[1]},
          row_steps{1, static_cast<std::int32_t>(m.map_width), 1,
                    static_cast<std::int32_t>(m.map_width)},
          pair_steps{2, 2 * static_cast<std::uint32_t>(m.map_width), 2,
                     2 * static_cast<std::uint32_t>(m.map_width)} {}

    // The old cells of particles j .. j + 3, from j's slot on.
    __attribute__((always_inline)) void locate4(const Mover& m, Flight& flight,
                                                const double* positions, Eigen::Index j) const {
        const std::size_t slot = static_cast<std::size_t>(j) & (ring - 1);
        const Quad first = *reinterpret_cast<const QuadAt*>(positions + 2 * j);
        const Quad second = *reinterpret_cast<const QuadAt*>(positions + 2 * j + 4);
        // Stored positions are inside the map: every truncation is defined.
        const Word4 a = (Word4)__builtin_convertvector(first, Int4) * pair_steps;
        const Word4 b = (Word4)__builtin_convertvector(second, Int4) * pair_steps;
        const Word4 pairs = __builtin_shufflevector(a, b, 0, 2, 4, 6) +
                            __builtin_shufflevector(a, b, 1, 3, 5, 7);
        *reinterpret_cast<Place4At*>(&flight.origins[slot]) =
            __builtin_convertvector(pairs, Place4);
        for (int k = 0; k < 4; ++k) {
            const std::size_t origin = pairs[k];
            prefetch(m.currents + origin);
            prefetch(count_of_pair(m.counts, origin));
        }
    }

    // The proposals of particles j and j + 1 (j even) from their eight outputs.
    __attribute__((always_inline)) void propose2(const Mover& m, Flight& flight,
                                                 const double* positions, Eigen::Index j,
                                                 const std::uint32_t* outputs) const {
        const std::size_t slot = static_cast<std::size_t>(j) & (ring - 1);
        QuadBits words;  // lane k: high_k << 32 | low_k, as offset_pair takes them
        std::memcpy(&words, outputs, sizeof words);
        const Quad low = (Quad)((words & 0xffffffffu) | 0x4330000000000000u) - 0x1p52;
        const Quad high = (Quad)((words >> 32) | 0x4530000000000000u) - 0x1p84;
        const Quad offset = ((high + low) * 0x1p-62 + -2.0) * gamma;
        const Pair drift0 = load_pair(m.currents + flight.origins[slot]);
        const Pair drift1 = load_pair(m.currents + flight.origins[slot + 1]);
        const Quad drift = __builtin_shufflevector(drift0, drift1, 0, 1, 2, 3);
        const Quad q = (offset + drift) + *reinterpret_cast<const QuadAt*>(positions + 2 * j);
        *reinterpret_cast<QuadAt*>(&flight.proposals[slot]) = q;
        const QuadMask lanes = (q > -1.0) & (q < extent);
        const QuadMask inside = lanes & __builtin_shufflevector(lanes, lanes, 1, 0, 3, 2);
        // A particle off the map truncates as (0, 0), so that its cell indexes safely.
        const Int4 cells = __builtin_convertvector((Quad)((QuadMask)q & inside), Int4) * row_steps;
        const Int2 places = __builtin_shufflevector(cells, cells, 0, 2) +
                            __builtin_shufflevector(cells, cells, 1, 3);
        const Place2 landing = __builtin_convertvector((Word2)places, Place2) |
                               ~(Place2)__builtin_shufflevector(inside, inside, 0, 2);
        *reinterpret_cast<Place2At*>(&flight.landings[slot]) = landing;
        const std::size_t cell0 = static_cast<std::uint32_t>(places[0]);
        const std::size_t cell1 = static_cast<std::uint32_t>(places[1]);
        prefetch(m.counts + cell0);
        prefetch(m.kinds + cell0);
        prefetch(m.counts + cell1);
        prefetch(m.kinds + cell1);
    }
};

// The 256-bit pass indexes cells in 32 bits.
bool wide_pass(std::size_t cells) { return kernels::avx2_active() && cells <= 0x7fffffffu; }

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

// The pass itself, compiled once plain and once for 256-bit vectors; returns
// how many particles stay. Positions ahead of the one being moved are read
// early; they are not written before their turn.
template <bool wide>
__attribute__((always_inline)) inline Eigen::Index SIMULATOR::move_pass() {
    double* positions = contamination_position.data();
    const Eigen::Index n = contamination_position.cols();
    const Mover mover{gamma,
                      Pair{static_cast<double>(map->width), static_cast<double>(map->height)},
                      drift.pairs.data(),
                      static_cast<std::size_t>(map->width),
                      density.data(),
                      cell_kinds.data()};
    const WideMover wide_mover(mover);
    int* const counts = density.data();
    const CellKind* const kinds = cell_kinds.data();
    // The common moves in two tests against one bound: a count c leaves its
    // cell without a message or a change of room when c - 1 lies in
    // 0 .. cap - 2, and one enters without a search or a change of room
    // when c does; no count does with a cap below 1.
    const int cap = max_contamination_value;
    const unsigned plain_below = cap >= 1 ? static_cast<unsigned>(cap) - 1u : 0u;

    Flight flight;
    Eigen::Index located = 0;  // origins are known below this particle
    Eigen::Index i = 0;        // the particle being moved

    auto locate_up_to = [&](Eigen::Index end) __attribute__((always_inline)) {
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
    };
    // Proposals of the particles from `from` on, as far as `end` and the
    // engine's current block allow, where `skip` outputs come before those
    // of particle `from`; particle j takes the 4 outputs after those of the
    // particles before it. Returns where the proposals end.
    auto propose_up_to = [&flight, &mover, &wide_mover, positions, this](
                             Eigen::Index from, std::size_t skip,
                             Eigen::Index end) __attribute__((always_inline)) {
        const std::size_t buffered = rng.buffered();
        if (skip >= buffered)
            return from;
        end = std::min(end, from + static_cast<Eigen::Index>((buffered - skip) / 4));
        if (end <= from)
            return from;
        const std::uint32_t* outputs =
            rng.upcoming(skip + 4 * static_cast<std::size_t>(end - from)) + skip;
        Eigen::Index j = from;
        if constexpr (wide) {
            if ((j & 1) != 0) {  // pairs start at even slots, side by side in the ring
                mover.propose(flight, positions, j, outputs);
                ++j;
                outputs += 4;
            }
            for (; j + 2 <= end; j += 2, outputs += 8)
                wide_mover.propose2(mover, flight, positions, j, outputs);
        } else {
            (void)wide_mover;
        }
        for (; j < end; ++j, outputs += 4)
            mover.propose(flight, positions, j, outputs);
        return end;
    };

    // The engine's next output is the first of particle `engine_at`'s four;
    // the proposals from there on looked at their outputs without taking
    // them, so they are taken before anything else draws.
    Eigen::Index engine_at = 0;
    // Where the proposals end and where the engine stands.
    struct Ahead {
        Eigen::Index proposed, engine_at;
    };
    // Particle i has no valid proposal (a relocation drew since, or the
    // outputs run past the engine's block): the outputs used are taken, and
    // proposals made from i on; out of line, as it is rare.
    auto renew = [&flight, &mover, &propose_up_to, positions, this](
                     Eigen::Index i, Eigen::Index engine_at, Eigen::Index end)
                     __attribute__((noinline, cold)) {
        rng.discard(4 * static_cast<std::size_t>(i - engine_at));
        if (rng.buffered() >= 4)
            return Ahead{propose_up_to(i, 0, end), i};
        std::uint32_t drawn[4];
        rng.take(drawn, 4);
        mover.propose(flight, positions, i, drawn);
        return Ahead{i + 1, i + 1};
    };

    // A full cell: the search finds the place, drawing after the outputs
    // the pass has used (those of particles engine_at to i); out of line,
    // so that the loop's own counters stay in registers. Not cold (which
    // would also compile it for size): in a crowded plume most particles
    // come here.
    auto relocate = [this, positions, n](Pair q, std::size_t origin, Eigen::Index i,
                                         Eigen::Index kept, Eigen::Index engine_at)
                        __attribute__((noinline)) {
        rng.discard(4 * static_cast<std::size_t>(i + 1 - engine_at));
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
        // The cell found has room, so it is water (or, where no cell has
        // room, it is the full cell landed on, which cannot reach the cap
        // again); whether this particle fills it is as good as a coin toss.
        const int cx = static_cast<int>(q[0]);
        const int cy = static_cast<int>(q[1]);
        lose_water_room_if(++density.data()[cell_index(cx, cy)] == max_contamination_value, cx,
                           cy);
        return q;
    };
    // The count changes that need more than the count, out of line: leaving
    // a cell that held none or that gains room (p is the position before
    // the move, in that cell), and entering the cell of q, which loses its
    // room. Both take the cell by its coordinates, which the change of room
    // needs, rather than working them out by a division.
    auto leave_rarely = [this](const double* p, bool moved_in) __attribute__((noinline, cold)) {
        const int cx = static_cast<int>(p[0]);
        const int cy = static_cast<int>(p[1]);
        if (leave_cell(cx, cy) < 0) {
            report_missing(moved_in, step_count, p[0], p[1]);
            if (moved_in)
                set_count(cx, cy, 0);
        }
    };
    // Most particles of a crowded plume leave a full cell, but far from all:
    // the count drops to `left` (0 or more) and the room follows without a
    // branch on whether it is gained.
    auto leave_crowded = [this, cap](int* count, int left, const double* p)
                             __attribute__((always_inline)) {
        *count = left;
        gain_room_if(left + 1 == cap, static_cast<int>(p[0]), static_cast<int>(p[1]));
    };
    auto enter_rarely = [this](Pair q) __attribute__((noinline, cold)) {
        enter_cell(static_cast<int>(q[0]), static_cast<int>(q[1]));
    };
    auto take = [this](std::size_t outputs) __attribute__((noinline)) { rng.discard(outputs); };

    double* kept_end = positions;  // the particles that stay end here
    Eigen::Index proposed = 0;  // proposals are valid from i up to this particle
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
        if (located < std::min(n, stop + origin_lead))
            locate_up_to(std::min(n, stop + origin_lead + origin_batch));
        if (!crowded && proposed < std::min(n, stop + proposal_lead))
            proposed = propose_up_to(proposed, 4 * static_cast<std::size_t>(proposed - engine_at),
                                     std::min(n, stop + proposal_lead + proposal_batch));
        // The block's particles, by a loop made twice: plain, and for a
        // crowded pass, whose moves out of a cell all go through
        // leave_crowded and whose particles are proposed one at a time, in
        // the loop.
        int relocations = 0;
        auto move_block = [&](auto crowd) __attribute__((always_inline)) {
            constexpr bool crowded_block = decltype(crowd)::value;
            // A crowded block takes no move out of a cell as plain.
            const unsigned leave_below = crowded_block ? 0u : plain_below;
            while (i < stop) {
                if (i >= proposed) {
                    // Crowded, particle i alone is proposed from the outputs
                    // after those of the particles since engine_at, left
                    // untaken as in any proposal ahead.
                    const std::size_t skip = 4 * static_cast<std::size_t>(i - engine_at);
                    if (crowded_block && rng.buffered() >= skip + 4) {
                        mover.propose(flight, positions, i, rng.upcoming(skip + 4) + skip);
                        proposed = i + 1;
                    } else {
                        const Ahead ahead = renew(i, engine_at, crowded_block ? i + 1 : stop);
                        proposed = ahead.proposed;
                        engine_at = ahead.engine_at;
                    }
                }
                // A run of particles with valid proposals.
                Eigen::Index run_end = std::min(stop, proposed);
                for (; i < run_end; ++i) {
                    const std::size_t slot = static_cast<std::size_t>(i) & (ring - 1);
                    const std::size_t origin_pair = flight.origins[slot];
                    int* const origin_count = count_of_pair(counts, origin_pair);
                    const std::size_t landing = flight.landings[slot];
                    if (landing == off_map) {
                        const unsigned left = static_cast<unsigned>(*origin_count) - 1u;
                        if (left < plain_below)
                            *origin_count = static_cast<int>(left);
                        else
                            leave_rarely(positions + 2 * i, false);
                        continue;
                    }
                    Pair q = flight.proposals[slot];
                    if (__builtin_expect(kinds[landing] == water_cell, 1)) {
                        // Leave the old cell first: staying inside a cell that
                        // holds exactly the cap needs no search.
                        const unsigned left = static_cast<unsigned>(*origin_count) - 1u;
                        if (left < leave_below)
                            *origin_count = static_cast<int>(left);
                        else if (crowded_block && static_cast<int>(left) >= 0)
                            leave_crowded(origin_count, static_cast<int>(left), positions + 2 * i);
                        else
                            leave_rarely(positions + 2 * i, true);
                        const int count = counts[landing];
                        if (static_cast<unsigned>(count) < plain_below) {
                            counts[landing] = count + 1;
                        } else if (count >= cap) {
                            q = relocate(q, origin_pair / 2, i, (kept_end - positions) / 2,
                                         engine_at);
                            ++relocations;
                            // The search drew: later proposals are void.
                            engine_at = i + 1;
                            proposed = i + 1;
                            run_end = i + 1;
                        } else {
                            enter_rarely(q);
                        }
                    } else {
                        q = load_pair(positions + 2 * i);  // blocked by land: stays, its draws spent
                    }
                    store_pair(kept_end, q);
                    kept_end += 2;
                }
            }
        };
        if (crowded)
            move_block(std::true_type{});
        else
            move_block(std::false_type{});
        crowded = relocations > 1;
    }
    take(4 * static_cast<std::size_t>(n - engine_at));
    return (kept_end - positions) / 2;
}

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

Eigen::Index SIMULATOR::move_narrow() { return move_pass<false>(); }

#if defined(__GNUC__) && defined(__x86_64__)
__attribute__((target("avx2"))) Eigen::Index SIMULATOR::move_wide() { return move_pass<true>(); }
#else
Eigen::Index SIMULATOR::move_wide() { return move_pass<false>(); }
#endif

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
