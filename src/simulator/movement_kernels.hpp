#pragma once

// The arithmetic and the bookkeeping of the movement pass, plain and in
// the compiler's generic vectors: each lane takes the IEEE operation the
// scalar code would, so every version gives the same bits.
#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <type_traits>

#include <Eigen/Dense>

#include "simulator/cell_kind.hpp"
#include "simulator/compiler.hpp"

namespace movement {

// A particle's random offset takes this many outputs of the generator: two
// canonical draws of two outputs each, x then y.
constexpr std::size_t outputs_per_particle = 4;

// Particles are committed a block at a time.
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
#elif defined(__GNUC__)
    asm volatile("" : : "r"(address));
    __builtin_prefetch(address);
#else
    (void)address;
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
    MARLUME_ALWAYS_INLINE void propose(Flight& flight, const double* positions,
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
    MARLUME_ALWAYS_INLINE void locate4(const Mover& m, Flight& flight,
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
    MARLUME_ALWAYS_INLINE void propose2(const Mover& m, Flight& flight,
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

}  // namespace movement
