#pragma once

// The blocks of the relocation search: the cells around an argument as
// bits, read a block at a time; the plain draw here, the AVX2 ones in
// relocation_blocks_avx2.cpp (kernels.hpp chooses).
#include <algorithm>
#include <cstdint>
#include <cstring>

#include <Eigen/Dense>

#include "simulator/mt19937.hpp"
#include "simulator/random_draws.hpp"

namespace relocation MARLUME_HIDDEN {

// ---- Blocks: the cells around an argument as bits -----------------------
//
// A block of side N (16 or 32) is N columns of N bits: bit b of column c
// stands for the offset (j, k) = (c - N / 2, b - N / 2). Read as one number
// of N * N bits, column c from bit N * c on, its bits run through the
// offsets j-major, k-minor: a ring's scan order. Rings below N / 2 lie
// wholly inside.
//
// Offset j reaches column bx + j, bx the floor of x: for x >= 0 whose sums
// truncate exactly that is the definition's cell. For x in (-1, 0), bx is
// -1: x + j lies in (j - 1, j) for j >= 1 (the caller excludes an x so tiny
// that x + j rounds to j) and x + 0 in cell 0, which is column -1 folded
// onto 0. Column -1 is column 0 when its sum lies in (-1, 0), as the
// definition has it, and columns off the map are empty; rows likewise.
struct BlockPlace {
    const unsigned char* room;  // the room bits as bytes
    std::int64_t width, height;
    std::size_t column_bytes;
    std::int64_t bx, by;
    bool fold_x, fold_y;
};

template <int N>
struct BlockRings {
    static constexpr int words = N * N / 64;
    static constexpr int last = N / 2 - 1;
    std::uint64_t mask[last + 1][words] = {};
    std::uint64_t within[last + 1][words] = {};  // rings 1 to i together
    BlockRings() {
        for (int i = 1; i <= last; ++i)
            for (int j = -N / 2; j < N / 2; ++j)
                for (int k = -N / 2; k < N / 2; ++k) {
                    const int n = j * j + k * k;
                    if (i * i <= n && n < (i + 1) * (i + 1)) {
                        const int bit = N * (j + N / 2) + k + N / 2;
                        mask[i][bit >> 6] |= std::uint64_t{1} << (bit & 63);
                    }
                }
        for (int i = 1; i <= last; ++i)
            for (int w = 0; w < words; ++w) within[i][w] = within[i - 1][w] | mask[i][w];
    }
};
inline const BlockRings<16> small_block_rings;
inline const BlockRings<32> large_block_rings;

template <int N>
const BlockRings<N>& block_rings();
template <>
inline const BlockRings<16>& block_rings<16>() { return small_block_rings; }
template <>
inline const BlockRings<32>& block_rings<32>() { return large_block_rings; }

// Where a block's rows are in every column, and which of them are on the map.
template <int N>
struct BlockRows {
    std::size_t offset;     // from a column's first byte to the byte of its row by - N / 2
    unsigned phase;         // that row's bit in the byte
    std::uint64_t inside;   // the bits of rows 0 .. height - 1
    std::uint64_t fold;     // the bit of row -1 where it stands for row 0, or 0

    explicit BlockRows(const BlockPlace& p) {
        // From the spare word on, the row by - N / 2 >= -N / 2 - 1 is at bit:
        const auto first_row = static_cast<std::size_t>(p.by - N / 2 + 64);
        offset = first_row / 8;
        phase = static_cast<unsigned>(first_row % 8);
        const std::int64_t low = std::max<std::int64_t>(0, N / 2 - p.by);
        const std::int64_t high = std::min<std::int64_t>(N - 1, p.height - 1 - p.by + N / 2);
        inside = (~std::uint64_t{0} >> (63 - high)) & (~std::uint64_t{0} << low);
        const bool folds = p.fold_y & (p.by <= N / 2 - 1);
        fold = static_cast<std::uint64_t>(folds) << ((N / 2 - 1 - p.by) & 63);
    }
};

// Column c's room bits from row by - N / 2 on, that row at bit `phase`
// (N + 7 bits at least), or 0 for a column off the map.
template <int N>
std::uint64_t raw_column(const BlockPlace& p, const BlockRows<N>& rows, int c) {
    std::int64_t x = p.bx - N / 2 + c;
    if (x == -1 && p.fold_x)
        x = 0;
    if (x < 0 || x >= p.width)
        return 0;
    const unsigned char* at = p.room + static_cast<std::size_t>(x) * p.column_bytes + rows.offset;
    if (N == 16) {
        std::uint32_t bits;
        std::memcpy(&bits, at, sizeof bits);
        return bits;
    }
    std::uint64_t bits;
    std::memcpy(&bits, at, sizeof bits);
    return bits;
}

// The argument moved by the offset of bit `bit` (>= 0) of a block of side
// 16 or 32: shifts and masks, as a division by a side unknown to the
// compiler costs more than the rest of a near search.
inline Eigen::Vector2d block_cell_position(const Eigen::Vector2d& position, int bit, int side) {
    const int shift = side == 16 ? 4 : 5;
    return Eigen::Vector2d(position.x() + static_cast<double>((bit >> shift) - side / 2),
                           position.y() + static_cast<double>((bit & (side - 1)) - side / 2));
}

// Set bits of a word, without relying on a processor instruction.
inline int count_bits(std::uint64_t x) {
    x = x - ((x >> 1) & 0x5555555555555555u);
    x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
    x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0fu;
    return static_cast<int>((x * 0x0101010101010101u) >> 56);
}

// Draws one of the cells with room of the first ring from `from` on that
// holds any, as its bit in the block; -1 when no ring below N / 2 does.
// That ring's cells with room are left in `found`.
template <int N>
MARLUME_NOINLINE int block_draw_narrow(const BlockPlace& p, int from, Mt19937& rng,
                                                std::uint64_t* found) {
    using Rings = BlockRings<N>;
    const Rings& table = block_rings<N>();
    const BlockRows<N> rows(p);
    std::uint64_t block[Rings::words] = {};
    for (int c = 0; c < N; ++c) {
        std::uint64_t column = (raw_column<N>(p, rows, c) >> rows.phase) & rows.inside;
        column |= (column >> 1) & rows.fold;
        block[c * N / 64] |= column << (c * N % 64);
    }
    int ring = from;
    for (;; ++ring) {
        if (ring > Rings::last)
            return -1;
        std::uint64_t any = 0;
        for (int w = 0; w < Rings::words; ++w) any |= block[w] & table.mask[ring][w];
        if (any != 0)
            break;
    }
    int n = 0;
    for (int w = 0; w < Rings::words; ++w) {
        found[w] = block[w] & table.mask[ring][w];
        n += count_bits(found[w]);
    }
    int m = uniform_index_draw(rng, n);
    int w = 0;
    for (;; ++w) {
        const int here = count_bits(found[w]);
        if (m < here)
            break;
        m -= here;
    }
    std::uint64_t bits = found[w];
    for (; m > 0; --m) bits &= bits - 1;
    return 64 * w + __builtin_ctzll(bits);
}

// The same draws with 256-bit vectors, where the processor has them:
// the small block of an argument at least 8 from the first and last
// column, whose columns start at `first`, `column_bytes` apart, from row
// bit `phase`; the small block anywhere; the large block from ring `from`.
#if defined(__GNUC__) && defined(__x86_64__)
#define MARLUME_AVX2_BLOCKS __attribute__((target("avx2,popcnt,bmi,bmi2")))
#else
#define MARLUME_AVX2_BLOCKS
#endif
MARLUME_AVX2_BLOCKS int inner_block_draw_wide(const unsigned char* first, std::size_t column_bytes,
                                              unsigned phase, std::uint32_t inside,
                                              std::uint32_t fold, Mt19937& rng,
                                              std::uint64_t* found);
MARLUME_AVX2_BLOCKS int small_block_draw_wide(const BlockPlace& p, Mt19937& rng,
                                              std::uint64_t* found);
MARLUME_AVX2_BLOCKS int large_block_draw_wide(const BlockPlace& p, int from, Mt19937& rng,
                                              std::uint64_t* found);

}  // namespace relocation
