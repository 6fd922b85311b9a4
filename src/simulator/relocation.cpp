#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

#include "simulator/kernels.hpp"
#include "simulator/random_draws.hpp"
#include "simulator/simulator.hpp"

namespace {

// Largest r with r * r <= n, for n >= 0, exact for every int64 n in use.
std::int64_t floor_sqrt(std::int64_t n) {
    auto r = static_cast<std::int64_t>(std::sqrt(static_cast<double>(n)));
    while (r * r > n) --r;
    while ((r + 1) * (r + 1) <= n) ++r;
    return r;
}

// floor_sqrt for the small n of most searches, from a table.
struct SmallRoots {
    unsigned char root[4096];
    SmallRoots() {
        for (int n = 0, r = 0; n < 4096; ++n) {
            while ((r + 1) * (r + 1) <= n) ++r;
            root[n] = static_cast<unsigned char>(r);
        }
    }
};
const SmallRoots small_roots;

std::int64_t quick_floor_sqrt(std::int64_t n) {
    return n < 4096 ? small_roots.root[n] : floor_sqrt(n);
}

// Smallest r >= 0 with r * r >= n.
std::int64_t ceil_sqrt(std::int64_t n) {
    if (n <= 0) return 0;
    const std::int64_t r = floor_sqrt(n);
    return r * r == n ? r : r + 1;
}

// Inside the map along one axis: the coordinate truncates to 0 .. extent - 1.
bool inside_axis(double c, int extent) { return c > -1.0 && c < extent; }

// Rings whose offsets are tabled at most (about 52,000 offsets, 420 kB);
// farther rings are worked out when scanned.
constexpr int max_tabled_rings = 128;

// Calls `visit(j, k)` for the offsets of ring i in scan order: j outer, k
// inner, both increasing; for each j, |k| runs over one interval.
template <typename Visit>
void for_each_ring_offset(std::int64_t i, Visit&& visit) {
    for (std::int64_t j = -i; j <= i; ++j) {
        const std::int64_t k_low = ceil_sqrt(i * i - j * j);
        const std::int64_t k_high = std::min(i, floor_sqrt((i + 1) * (i + 1) - 1 - j * j));
        if (k_low > k_high)
            continue;
        for (std::int64_t k = -k_high; k <= -k_low; ++k) visit(j, k);
        for (std::int64_t k = std::max<std::int64_t>(k_low, 1); k <= k_high; ++k) visit(j, k);
    }
}

// False when c + j, rounded to double, can truncate to trunc(c) + j + 1 for
// some j >= 0 with |c + j| below `reach`: that takes a fractional part within
// half an ulp of 1. Coordinates in (-1, 0) truncate to 0 and never do.
bool sums_truncate_exactly(double c, double reach) {
    if (c < 0.0)
        return true;
    const double fraction = c - std::floor(c);  // exact
    return 1.0 - fraction >= reach * 0x1p-52;
}

// The same for a coordinate c > -1 that truncates to `cell`.
bool sums_truncate_exactly(double c, int cell, double reach) {
    const double fraction = c - cell;  // exact for c >= 0; negative, and true, in (-1, 0)
    return 1.0 - fraction >= reach * 0x1p-52;
}

// The cells with room as bits, in lines of `length` bits (the columns of
// the map): bit `length` * line + at of the line array, plus 64.
struct RoomBits {
    const std::uint64_t* words;
    std::int64_t length;
    std::int64_t lines;

    // 64 bits starting at bit `from` (>= 0, within the spare words).
    std::uint64_t window(std::int64_t from) const {
        const std::uint64_t* at = words + (from >> 6);
        const unsigned shift = static_cast<unsigned>(from & 63);
        // The high word's share is shifted twice so that no shift reaches 64.
        return (at[0] >> shift) | ((at[1] << 1) << (63 - shift));
    }
};

// Rings up to this one fit in 64-bit windows centred on a cell's column bits.
constexpr int window_rings = 31;

// Ring i's offsets (j, k) with |j| = a as the bits 32 + k of a window.
struct WindowRings {
    std::uint64_t mask[window_rings + 1][window_rings + 1] = {};
    WindowRings() {
        for (int i = 1; i <= window_rings; ++i)
            for (int a = 0; a <= i; ++a)
                for (int k = -i; k <= i; ++k) {
                    const int n = a * a + k * k;
                    if (i * i <= n && n < (i + 1) * (i + 1))
                        mask[i][a] |= std::uint64_t{1} << (32 + k);
                }
    }
};
const WindowRings window_rings_table;

// The columns around cell (cx, cy) as 64-bit windows: bit 32 + k of column
// j is the cell (cx + j, cy + k); cells outside the map read 0. Columns
// are whole words apart, so every window starts at the same bit of a word.
struct NearColumns {
    // Squared distances from here on are beyond every window ring.
    static constexpr std::int64_t none = (window_rings + 1) * (window_rings + 1);
    // The windows read, at 32 + j, for |j| up to `reached`.
    struct Seen {
        std::uint64_t column[65];
        std::int64_t reached;
    };

    const std::uint64_t* first;  // the word of column 0 where windows start
    std::int64_t column_words;
    unsigned shift;
    std::int64_t cx, cy, width;
    std::uint64_t rows_inside;

    NearColumns(const RoomBits& room, std::int64_t x, std::int64_t y, std::int64_t height)
        : first(room.words + ((y + 32) >> 6)),
          column_words(room.length / 64),
          shift(static_cast<unsigned>((y + 32) & 63)),
          cx(x),
          cy(y),
          width(room.lines) {
        const std::int64_t low = std::max<std::int64_t>(0, 32 - cy);
        const std::int64_t high = std::min<std::int64_t>(63, height + 31 - cy);
        rows_inside = (~std::uint64_t{0} << low) & (~std::uint64_t{0} >> (63 - high));
    }

    std::uint64_t column(std::int64_t j) const {
        const std::int64_t x = cx + j;
        if (x < 0 || x >= width)
            return 0;
        const std::uint64_t* at = first + x * column_words;
        return ((at[0] >> shift) | ((at[1] << 1) << (63 - shift))) & rows_inside;
    }

    // The windows of the columns up to `reach` (at most window_rings) each side.
    void read(Seen& seen, std::int64_t reach) const {
        for (std::int64_t j = -reach; j <= reach; ++j) seen.column[32 + j] = column(j);
        seen.reached = reach;
    }
};

// The cells with room counted per tile of 8 x 8 (RoomIndex::tiles):
// `wide` tiles across, `high` down.
struct RoomTiles {
    static_assert(RoomIndex::tile == 8, "a tile's column is one byte of room bits");
    const std::uint8_t* counts;
    std::int64_t wide, high;
};

// Smallest |d| of a set bit r of `byte` (row `first_row` + r) from row cy
// at d = first_row + r - cy, for a byte that is not 0.
inline std::int64_t nearest_in_byte(unsigned byte, std::int64_t first_row, std::int64_t cy) {
    const std::int64_t at = cy - first_row;  // cy's bit, perhaps outside the byte
    if (at <= 0)
        return __builtin_ctz(byte) - at;
    if (at >= 7)
        return at - (31 - __builtin_clz(byte));
    const unsigned up = byte >> at;                 // rows cy and after
    const unsigned down = byte & ((2u << at) - 1u);  // rows cy and before
    std::int64_t best = 8;
    if (up != 0)
        best = __builtin_ctz(up);
    if (down != 0)
        best = std::min<std::int64_t>(best, at - (31 - __builtin_clz(down)));
    return best;
}

// Squared distance from cell (cx, cy) to the nearest cell with room, or
// `limit` when none is nearer. Tiles are visited in square rings around
// the cell's own; a tile is read, column byte by byte, only when it holds
// room and its nearest cell could beat the best so far. Ring r's tiles lie
// 8 r - 7 cells or more away along one axis, which ends the walk.
std::int64_t nearest_room_distance2(const RoomTiles& tiles, const RoomBits& bits,
                                    std::int64_t cx, std::int64_t cy, std::int64_t limit) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(bits.words);
    std::int64_t best = limit;
    auto read_tile = [&](std::int64_t tx, std::int64_t ty) {
        const std::int64_t x_end = std::min(8 * tx + 8, bits.lines);
        for (std::int64_t x = 8 * tx; x < x_end; ++x) {
            const std::int64_t dx2 = (x - cx) * (x - cx);
            if (dx2 >= best)
                continue;
            const unsigned byte = bytes[(64 + x * bits.length + 8 * ty) / 8];
            if (byte == 0)
                continue;
            const std::int64_t dy = nearest_in_byte(byte, 8 * ty, cy);
            best = std::min(best, dx2 + dy * dy);
        }
    };
    auto visit = [&](std::int64_t tx, std::int64_t ty) {
        if (tx < 0 || tx >= tiles.wide || ty < 0 || ty >= tiles.high ||
            tiles.counts[tx * tiles.high + ty] == 0)
            return;
        const std::int64_t gx = std::max<std::int64_t>({0, 8 * tx - cx, cx - 8 * tx - 7});
        const std::int64_t gy = std::max<std::int64_t>({0, 8 * ty - cy, cy - 8 * ty - 7});
        if (gx * gx + gy * gy < best)
            read_tile(tx, ty);
    };
    const std::int64_t tcx = cx / 8;
    const std::int64_t tcy = cy / 8;
    const std::int64_t last =
        std::max({tcx, tiles.wide - 1 - tcx, tcy, tiles.high - 1 - tcy});
    visit(tcx, tcy);
    for (std::int64_t r = 1; r <= last; ++r) {
        const std::int64_t gap = 8 * r - 7;
        if (gap * gap >= best)
            break;
        for (std::int64_t tx = tcx - r; tx <= tcx + r; ++tx) {
            visit(tx, tcy - r);
            visit(tx, tcy + r);
        }
        for (std::int64_t ty = tcy - r + 1; ty <= tcy + r - 1; ++ty) {
            visit(tcx - r, ty);
            visit(tcx + r, ty);
        }
    }
    return best;
}

// Ring i's candidates (i <= window_rings) in scan order from the windows of
// the cells with room, for an argument x, y >= 0 whose sums x + j and y + k
// truncate to cx + j and cy + k wherever those are 0 or more. Sums that
// land in (-1, 0) fold onto column or row 0, as the definition has it; they
// are worked out, since x - 1 can round to -1 when x is tiny.
void list_near_ring(const Eigen::Vector2d& position, int ring, const NearColumns& near,
                    const NearColumns::Seen& seen, std::vector<Eigen::Vector2d>& candidates) {
    const double px = position.x();
    const double py = position.y();
    const std::int64_t fold_column = -1 - near.cx;
    const std::int64_t fold_row = -1 - near.cy;
    // The bit of row -1, to be read as row 0, when the ring reaches it.
    const std::uint64_t row_fold =
        fold_row >= -ring && py + static_cast<double>(fold_row) > -1.0
            ? std::uint64_t{1} << (32 + fold_row)
            : 0;
    auto window = [&](std::int64_t j) {
        const std::uint64_t bits = seen.column[32 + j];
        return bits | ((bits >> 1) & row_fold);
    };
    const std::uint64_t* masks = window_rings_table.mask[ring];
    // The columns that hold candidates are gathered first, without a
    // branch per column: the few that hold any are then listed.
    std::uint64_t found[2 * window_rings + 1];
    std::int64_t holding[2 * window_rings + 1];
    std::int64_t columns = 0;
    if (ring <= near.cx && ring <= near.cy) {
        for (std::int64_t j = -ring; j <= ring; ++j) {  // nothing folds
            found[columns] = seen.column[32 + j] & masks[j < 0 ? -j : j];
            holding[columns] = j;
            columns += found[columns] != 0;
        }
    } else {
        for (std::int64_t j = -ring; j <= ring; ++j) {
            const std::uint64_t bits =
                j != fold_column ? window(j)
                                 : (px + static_cast<double>(j) > -1.0 ? window(j + 1) : 0);
            found[columns] = bits & masks[j < 0 ? -j : j];
            holding[columns] = j;
            columns += found[columns] != 0;
        }
    }
    candidates.clear();
    for (std::int64_t c = 0; c < columns; ++c) {
        std::uint64_t bits = found[c];
        const double X = px + static_cast<double>(holding[c]);
        do {
            const std::int64_t k = __builtin_ctzll(bits) - 32;
            candidates.emplace_back(X, py + static_cast<double>(k));
            bits &= bits - 1;
        } while (bits != 0);
    }
}

// Ring i's candidates of any ring from the bits of the cells with room,
// under the conditions of list_near_ring. Ring i's offsets in column j form
// two runs of k, lower then upper; each is read as whole windows of a run
// of rows, row -1 standing for row 0 when its sum lies in (-1, 0).
void list_ring_from_bits(const Eigen::Vector2d& position, std::int64_t ring,
                         const RoomBits& bits, std::int64_t cx, std::int64_t cy,
                         std::int64_t height, std::vector<Eigen::Vector2d>& candidates) {
    const double px = position.x();
    const double py = position.y();
    const bool row_folds = py + static_cast<double>(-1 - cy) > -1.0;
    candidates.clear();
    // Rows cy + k_from .. cy + k_to of the column at bit `column`.
    auto run = [&](std::int64_t column, double X, std::int64_t k_from, std::int64_t k_to) {
        if (k_from > k_to)
            return;
        if (cy + k_from <= -1 && -1 <= cy + k_to && row_folds && bits.window(column) & 1)
            candidates.emplace_back(X, py + static_cast<double>(-1 - cy));
        const std::int64_t y_low = std::max<std::int64_t>(0, cy + k_from);
        const std::int64_t y_high = std::min<std::int64_t>(height - 1, cy + k_to);
        for (std::int64_t y = y_low; y <= y_high; y += 64) {
            const std::int64_t count = std::min<std::int64_t>(64, y_high - y + 1);
            std::uint64_t found = bits.window(column + y);
            if (count < 64)
                found &= (std::uint64_t{1} << count) - 1;
            for (; found != 0; found &= found - 1) {
                const std::int64_t k = y + __builtin_ctzll(found) - cy;
                candidates.emplace_back(X, py + static_cast<double>(k));
            }
        }
    };
    // Column j's runs are k_low <= |k| <= k_high: the least k with k^2 >=
    // ring^2 - j^2 and the largest with k^2 < (ring + 1)^2 - j^2, at most
    // ring. Both move by little from one column to the next, so they are
    // stepped there rather than taken as square roots.
    std::int64_t k_low = 0;
    std::int64_t k_high = 0;
    for (std::int64_t j = -ring; j <= ring; ++j) {
        const std::int64_t low_target = ring * ring - j * j;
        while (k_low * k_low < low_target) ++k_low;
        while (k_low > 0 && (k_low - 1) * (k_low - 1) >= low_target) --k_low;
        const std::int64_t high_bound = (ring + 1) * (ring + 1) - 1 - j * j;
        while ((k_high + 1) * (k_high + 1) <= high_bound) ++k_high;
        while (k_high * k_high > high_bound) --k_high;
        const double X = px + static_cast<double>(j);
        std::int64_t x = cx + j;
        if (x == -1 && X > -1.0)
            x = 0;  // the sum lies in (-1, 0): column 0
        if (x < 0 || x >= bits.lines)
            continue;
        const std::int64_t k_top = std::min(ring, k_high);
        const std::int64_t column = 64 + x * bits.length;
        run(column, X, -k_top, -k_low);
        run(column, X, std::max<std::int64_t>(k_low, 1), k_top);
    }
}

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
const BlockRings<16> small_block_rings;
const BlockRings<32> large_block_rings;

template <int N>
const BlockRings<N>& block_rings();
template <>
const BlockRings<16>& block_rings<16>() { return small_block_rings; }
template <>
const BlockRings<32>& block_rings<32>() { return large_block_rings; }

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
__attribute__((noinline)) int block_draw_narrow(const BlockPlace& p, int from, Mt19937& rng,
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

#if defined(__GNUC__) && defined(__x86_64__)
#define MARLUME_WIDE __attribute__((target("avx2,popcnt,bmi,bmi2")))

// The small block's draw from its sixteen columns' raw words, columns 0-3
// and 8-11 in `low`, 4-7 and 12-15 in `high`: packing the two pairs of
// halves puts them in order. Its rings are tested at once.
MARLUME_WIDE inline __attribute__((always_inline)) int small_block_draw(
    __m256i low, __m256i high, unsigned phase, std::uint32_t inside, std::uint32_t fold,
    Mt19937& rng, std::uint64_t* found) {
    const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(phase));
    __m256i a = _mm256_and_si256(_mm256_srl_epi32(low, shift), _mm256_set1_epi32(static_cast<int>(inside)));
    __m256i b = _mm256_and_si256(_mm256_srl_epi32(high, shift), _mm256_set1_epi32(static_cast<int>(inside)));
    const __m256i folds = _mm256_set1_epi32(static_cast<int>(fold));
    a = _mm256_or_si256(a, _mm256_and_si256(_mm256_srli_epi32(a, 1), folds));
    b = _mm256_or_si256(b, _mm256_and_si256(_mm256_srli_epi32(b, 1), folds));
    const __m256i block = _mm256_packus_epi32(a, b);
    // The first ring holding any is 1 plus the count of i below the last
    // with rings 1 to i all empty; all tested at once.
    constexpr int last = BlockRings<16>::last;
    const auto* within = reinterpret_cast<const __m256i*>(small_block_rings.within);
    if (_mm256_testz_si256(block, _mm256_loadu_si256(within + last)))
        return -1;
    int ring = 1;
    for (int i = 1; i < last; ++i) ring += _mm256_testz_si256(block, _mm256_loadu_si256(within + i));
    const __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(small_block_rings.mask[ring]));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(found), _mm256_and_si256(block, m));
    const int c0 = __builtin_popcountll(found[0]);
    const int c1 = c0 + __builtin_popcountll(found[1]);
    const int c2 = c1 + __builtin_popcountll(found[2]);
    const int n = c2 + __builtin_popcountll(found[3]);
    const int drawn = uniform_index_draw(rng, n);
    const int w = (drawn >= c0) + (drawn >= c1) + (drawn >= c2);
    const int before[4] = {0, c0, c1, c2};  // indexed, not chosen by branches
    const std::uint64_t pick = _pdep_u64(std::uint64_t{1} << (drawn - before[w]), found[w]);
    return 64 * w + static_cast<int>(_tzcnt_u64(pick));
}

// Each column is its own load, straight into the vector: gathers are slow
// on many processors, and a vector read of words just stored stalls.
#define MARLUME_SMALL_BLOCK_COLUMNS(column)                                                   \
    _mm256_setr_epi32(column(0), column(1), column(2), column(3), column(8), column(9),       \
                      column(10), column(11)),                                                \
        _mm256_setr_epi32(column(4), column(5), column(6), column(7), column(12), column(13), \
                          column(14), column(15))

// Column c of a block, from the start of its group of four columns: group
// + 0, 1, 2 or 3 strides, each an address mode, with no chain of sums.
inline __attribute__((always_inline)) const unsigned char* column_in_group(
    const unsigned char* group, std::size_t stride, int c) {
    switch (c & 3) {
        case 0: return group;
        case 1: return group + stride;
        case 2: return group + 2 * stride;
        default: return group + 3 * stride;
    }
}

// The small block of an argument at least 8 from the first and last column:
// its columns start at `first`, `column_bytes` apart.
MARLUME_WIDE int inner_block_draw_wide(const unsigned char* first, std::size_t column_bytes,
                                       unsigned phase, std::uint32_t inside, std::uint32_t fold,
                                       Mt19937& rng, std::uint64_t* found) {
    // The starts of the four groups of four columns, for column_in_group.
    const unsigned char* groups[4] = {first, first + 4 * column_bytes, first + 8 * column_bytes,
                                      first + 12 * column_bytes};
    auto column = [&](int c) {
        std::int32_t bits;
        std::memcpy(&bits, column_in_group(groups[c >> 2], column_bytes, c), sizeof bits);
        return bits;
    };
    return small_block_draw(MARLUME_SMALL_BLOCK_COLUMNS(column), phase, inside, fold, rng, found);
}

// The small block anywhere.
MARLUME_WIDE int small_block_draw_wide(const BlockPlace& p, Mt19937& rng, std::uint64_t* found) {
    const BlockRows<16> rows(p);
    auto column = [&](int c) { return static_cast<std::int32_t>(raw_column<16>(p, rows, c)); };
    return small_block_draw(MARLUME_SMALL_BLOCK_COLUMNS(column), rows.phase,
                            static_cast<std::uint32_t>(rows.inside),
                            static_cast<std::uint32_t>(rows.fold), rng, found);
}

// The large block's four 256-bit vectors of eight columns each, from
// `column(c)`, column c's raw 64 bits: loaded straight into the vectors,
// with no copy through memory between.
template <typename Column>
MARLUME_WIDE inline __attribute__((always_inline)) void large_block_vectors(
    Column column, const BlockRows<32>& rows, __m256i* block) {
    const __m128i phase = _mm_cvtsi32_si128(static_cast<int>(rows.phase));
    const __m256i inside = _mm256_set1_epi32(static_cast<int>(rows.inside));
    const __m256i fold = _mm256_set1_epi32(static_cast<int>(rows.fold));
    const __m256i low_words = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
    for (int v = 0; v < 4; ++v) {
        const int c = 8 * v;
        const __m256i a = _mm256_srl_epi64(
            _mm256_setr_epi64x(column(c), column(c + 1), column(c + 2), column(c + 3)), phase);
        const __m256i b = _mm256_srl_epi64(
            _mm256_setr_epi64x(column(c + 4), column(c + 5), column(c + 6), column(c + 7)), phase);
        __m256i columns = _mm256_blend_epi32(_mm256_permutevar8x32_epi32(a, low_words),
                                             _mm256_permutevar8x32_epi32(b, low_words), 0xf0);
        columns = _mm256_and_si256(columns, inside);
        block[v] = _mm256_or_si256(columns, _mm256_and_si256(_mm256_srli_epi32(columns, 1), fold));
    }
}

// The large block in four 256-bit vectors of eight columns, for rings from
// `from` on.
MARLUME_WIDE int large_block_draw_wide(const BlockPlace& p, int from, Mt19937& rng,
                                       std::uint64_t* found) {
    const BlockRows<32> rows(p);
    __m256i block[4];
    if (p.bx >= 16 && p.bx + 15 < p.width) {
        const unsigned char* first =
            p.room + static_cast<std::size_t>(p.bx - 16) * p.column_bytes + rows.offset;
        // As for the small block: each group of four columns by address modes.
        const std::size_t stride = p.column_bytes;
        auto column = [&](int c) {
            const unsigned char* group = first + static_cast<std::size_t>(c >> 2) * (4 * stride);
            std::int64_t bits;
            std::memcpy(&bits, column_in_group(group, stride, c), sizeof bits);
            return bits;
        };
        large_block_vectors(column, rows, block);
    } else {
        auto column = [&](int c) { return static_cast<std::int64_t>(raw_column<32>(p, rows, c)); };
        large_block_vectors(column, rows, block);
    }
    // Every ring from `from` on is tested, and the first holding any taken:
    // a loop that stops at it would stop at a ring no predictor foresees.
    unsigned holding = 0;
    for (int i = from; i <= BlockRings<32>::last; ++i) {
        const __m256i* masks = reinterpret_cast<const __m256i*>(large_block_rings.mask[i]);
        __m256i any = _mm256_setzero_si256();
        for (int v = 0; v < 4; ++v)
            any = _mm256_or_si256(any, _mm256_and_si256(block[v], _mm256_loadu_si256(masks + v)));
        holding |= static_cast<unsigned>(!_mm256_testz_si256(any, any)) << i;
    }
    if (holding == 0)
        return -1;
    const int ring = __builtin_ctz(holding);
    const __m256i* masks = reinterpret_cast<const __m256i*>(large_block_rings.mask[ring]);
    for (int v = 0; v < 4; ++v)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(found) + v,
                            _mm256_and_si256(block[v], _mm256_loadu_si256(masks + v)));
    int counts[16];
    int n = 0;
    for (int w = 0; w < 16; ++w) {
        counts[w] = __builtin_popcountll(found[w]);
        n += counts[w];
    }
    const int drawn = uniform_index_draw(rng, n);
    // The drawn cell's word: the words whose running count stays at or
    // below the draw come before it; counted, not searched by branches.
    int w = 0;
    int before = 0;
    int running = 0;
    for (int k = 0; k < 15; ++k) {
        running += counts[k];
        const bool past = running <= drawn;
        w += past;
        before = past ? running : before;
    }
    const std::uint64_t pick = _pdep_u64(std::uint64_t{1} << (drawn - before), found[w]);
    return 64 * w + static_cast<int>(_tzcnt_u64(pick));
}

inline bool wide_blocks() { return kernels::avx2_active(); }
#undef MARLUME_SMALL_BLOCK_COLUMNS
#undef MARLUME_WIDE
#else
inline bool wide_blocks() { return false; }
#endif

}  // namespace

void SIMULATOR::rebuild_room() {
    const bool counted = static_cast<std::size_t>(density.size()) == cell_kinds.size();
    room.rebuild(counted ? density.data() : nullptr, max_contamination_value, map->width,
                 map->height);
}

// A search that stops before ring 7 must not take a ring of the small
// block beyond its last: none takes the short road.
void SearchState::set_map(int width, int height) {
    const int rings = height / 3 + width / 3;
    inner_x_end = rings >= 7 ? width - 7.0 : 0.0;
    large_blocks = rings >= 15;
    exact_margin = (static_cast<double>(std::max(width, height)) + rings + 2.0) * 0x1p-52;
}

const std::vector<Eigen::Vector2d>& SIMULATOR::last_candidates() {
    const int n = search.last_block.side;
    if (n != 0) {
        search.candidates.clear();
        for (int w = 0; w < n * n / 64; ++w)
            for (std::uint64_t bits = search.last_block.found[w]; bits != 0; bits &= bits - 1) {
                const int bit = 64 * w + __builtin_ctzll(bits);
                search.candidates.emplace_back(search.last_block.position.x() + static_cast<double>(bit / n - n / 2),
                                        search.last_block.position.y() + static_cast<double>(bit % n - n / 2));
            }
        search.last_block.side = 0;
    }
    return search.candidates;
}

// Tables rings up to `rings` - 1; throws before changing anything.
void SIMULATOR::extend_ring_table(int rings) {
    if (search.ring_starts.empty())
        search.ring_starts.assign(2, 0);  // ring 0 holds no offset
    const int tabled = static_cast<int>(search.ring_starts.size()) - 1;
    std::size_t size = search.ring_offsets.size();
    for (int i = tabled; i < rings; ++i) size += 8 * static_cast<std::size_t>(i) + 8;
    search.ring_offsets.reserve(size);  // an upper bound of the new offsets
    search.ring_starts.reserve(static_cast<std::size_t>(rings) + 1);
    for (int i = tabled; i < rings; ++i) {
        for_each_ring_offset(i, [&](std::int64_t j, std::int64_t k) {
            search.ring_offsets.push_back({static_cast<int>(j), static_cast<int>(k)});
        });
        search.ring_starts.push_back(search.ring_offsets.size());
    }
}

// Ring i's candidates in scan order. A ring wholly inside the map around an
// argument whose sums x + j truncate exactly reaches cell (cx + j, cy + k)
// at offset (j, k), so only the count is read; elsewhere each sum is formed
// and truncated as the definition says.
void SIMULATOR::list_ring_candidates(const Eigen::Vector2d& position, int ring) {
    const int w = map->width;
    const int h = map->height;
    const double px = position.x();
    const double py = position.y();
    search.candidates.clear();
    const double reach = static_cast<double>(std::max(w, h)) + ring + 2.0;
    int cx = 0, cy = 0;
    const bool inside = is_inside(px, py, cx, cy);  // an argument off the map has no cell
    const bool tabled = ring + 1 < static_cast<int>(search.ring_starts.size());
    if (tabled && inside && px >= 0.0 && py >= 0.0 && cx - ring >= 0 && cx + ring <= w - 1 &&
        cy - ring >= 0 && cy + ring <= h - 1 && sums_truncate_exactly(px, reach) &&
        sums_truncate_exactly(py, reach)) {
        const CellKind* kinds = cell_kinds.data();
        const int* counts = density.data();
        const int cap = max_contamination_value;
        const std::ptrdiff_t stride = w;
        const std::ptrdiff_t centre = static_cast<std::ptrdiff_t>(cy) * stride + cx;
        const SearchState::RingOffset* offset = search.ring_offsets.data() + search.ring_starts[ring];
        const std::size_t size = search.ring_starts[ring + 1] - search.ring_starts[ring];
        // Every offset is written, and kept only when its cell has room.
        search.candidates.resize(size);
        Eigen::Vector2d* out = search.candidates.data();
        std::size_t kept = 0;
        for (std::size_t o = 0; o < size; ++o) {
            const std::ptrdiff_t cell = centre + offset[o].k * stride + offset[o].j;
            out[kept] = Eigen::Vector2d(px + offset[o].j, py + offset[o].k);
            kept += static_cast<std::size_t>(kinds[cell] == water_cell) &
                    static_cast<std::size_t>(counts[cell] < cap);
        }
        search.candidates.resize(kept);
        return;
    }
    auto consider = [&](std::int64_t j, std::int64_t k) {
        const double X = px + static_cast<double>(j);
        const double Y = py + static_cast<double>(k);
        if (!inside_axis(X, w) || !inside_axis(Y, h))
            return;
        if (has_room(static_cast<std::size_t>(static_cast<int>(Y)) * static_cast<std::size_t>(w) +
                     static_cast<std::size_t>(static_cast<int>(X))))
            search.candidates.emplace_back(X, Y);
    };
    if (tabled) {
        for (std::size_t o = search.ring_starts[ring]; o < search.ring_starts[ring + 1]; ++o)
            consider(search.ring_offsets[o].j, search.ring_offsets[o].k);
    } else {
        for_each_ring_offset(ring, consider);
    }
}

// Ring i holds the offsets (j, k) whose length truncates to i, that is
// i^2 <= j^2 + k^2 < (i + 1)^2. Where a block of cells around the argument
// holds all of ring i's cells, the ring's candidates are its bits with room.
Eigen::Vector2d SIMULATOR::get_closest_neighbourgh(Eigen::Vector2d position) {
    search.last_block.side = 0;
    const double px = position.x();
    const double py = position.y();
    // Most arguments lie 8 columns or more from the first and the last, on
    // the map, with sums that truncate exactly: their small block reads its
    // columns without bounds.
    if (px >= 8.0 && px < search.inner_x_end && py >= 0.0 && py < map->height) {
        const int cx = static_cast<int>(px);
        const int cy = static_cast<int>(py);
        if (1.0 - (px - cx) >= search.exact_margin && 1.0 - (py - cy) >= search.exact_margin) {
            // Row -1 folds onto row 0 only for blocks that reach it, within
            // 15 rows of it; elsewhere the test is skipped.
            const bool fold_y = cy <= 15 && py + static_cast<double>(-1 - cy) > -1.0;
            std::uint64_t* found = search.last_block.found;
            const unsigned char* room_bytes = reinterpret_cast<const unsigned char*>(room.bits.data());
            const std::size_t column_bytes = room.stride / 8;
            int bit;
#if defined(__GNUC__) && defined(__x86_64__)
            if (wide_blocks()) {
                // BlockRows<16>'s figures for a block whose columns are all on the map.
                const auto first_row = static_cast<std::size_t>(cy + 56);
                const int low = std::max(0, 8 - cy);
                const int high = std::min(15, map->height + 7 - cy);
                const std::uint32_t inside = (0xffffu >> (15 - high)) & (0xffffu << low);
                const std::uint32_t fold = static_cast<std::uint32_t>(fold_y & (cy <= 7))
                                           << ((7 - cy) & 31);
                bit = inner_block_draw_wide(room_bytes + static_cast<std::size_t>(cx - 8) * column_bytes +
                                                first_row / 8,
                                            column_bytes, static_cast<unsigned>(first_row % 8),
                                            inside, fold, rng, found);
                // Most relocations end here, on a road with little to keep.
                if (bit >= 0) {
                    search.last_block.position = position;
                    search.last_block.side = 16;
                    return block_cell_position(position, bit, 16);
                }
            } else
#endif
            {
                const BlockPlace place{room_bytes, map->width, map->height, column_bytes,
                                       cx,   cy,         false,       fold_y};
                bit = block_draw_narrow<16>(place, 1, rng, found);
            }
            return search_past_small_block(position, bit, fold_y);
        }
    }
    return search_further(position, 1);
}

// The rest of get_closest_neighbourgh's search for an argument on its
// common road, whose small block drew `bit` or found no ring with room.
Eigen::Vector2d SIMULATOR::search_past_small_block(Eigen::Vector2d position, int bit,
                                                   bool fold_y) {
    const double px = position.x();
    const int cx = static_cast<int>(px);
    const int cy = static_cast<int>(position.y());
    int side = 16;
    int beyond = BlockRings<16>::last + 1;
    if (bit < 0 && search.large_blocks) {
        // Its large block may reach column -1.
        const bool fold_x = px + static_cast<double>(-1 - cx) > -1.0;
        const BlockPlace place{reinterpret_cast<const unsigned char*>(room.bits.data()),
                               map->width,
                               map->height,
                               room.stride / 8,
                               cx,
                               cy,
                               fold_x,
                               fold_y};
        std::uint64_t* found = search.last_block.found;
#if defined(__GNUC__) && defined(__x86_64__)
        bit = wide_blocks() ? large_block_draw_wide(place, beyond, rng, found)
                            : block_draw_narrow<32>(place, beyond, rng, found);
#else
        bit = block_draw_narrow<32>(place, beyond, rng, found);
#endif
        side = 32;
        beyond = BlockRings<32>::last + 1;
    }
    if (bit >= 0) {
        search.last_block.position = position;
        search.last_block.side = side;
        return block_cell_position(position, bit, side);
    }
    return search_further(position, beyond);
}

// The search for any argument, from ring `from` on: those before are known
// to hold no candidate. Rings that provably hold none are not scanned
// either. A candidate at offset (j, k) lies in a cell at most |j| and |k|
// from the argument's own cell (folding (-1, 0) into cell 0 only moves it
// closer), so its ring is at least the integer part of the distance from
// that cell to the nearest cell with room; where the rounding of x + j could
// put a cell one further, no ring is skipped. Where x + j truncates exactly,
// that nearest cell is itself a candidate of that ring, so the ring is the
// first with a candidate. The nearest cell is found through the tiles of the
// cells with room, which skip the full stretches of a crowded plume.
Eigen::Vector2d SIMULATOR::search_further(Eigen::Vector2d position, int from) {
    const int rings = map->height / 3 + map->width / 3;
    // No cell has room when the cap is 0 or less (counts never go negative),
    // nor on a map without water: give up without scanning.
    const bool any_room = max_contamination_value > 0 && !map->visitable.empty() && room.cells > 0;
    int first = rings + 1;
    if (any_room) {
        const double px = position.x();
        const double py = position.y();
        const double reach = static_cast<double>(std::max(map->width, map->height)) + rings + 2.0;
        int cx, cy;
        if (!is_inside(px, py, cx, cy) || !sums_truncate_exactly(px, cx, reach) ||
            !sums_truncate_exactly(py, cy, reach)) {
            first = from;
        } else {
            // An argument in (-1, 0) whose sums with offsets up to 16 do not
            // round up to the next integer reaches the cells of a block.
            if (rings >= BlockRings<16>::last && (px >= 0.0 || px + 16.0 < 16.0) &&
                (py >= 0.0 || py + 16.0 < 16.0)) {
                BlockPlace place;
                place.room = reinterpret_cast<const unsigned char*>(room.bits.data());
                place.width = map->width;
                place.height = map->height;
                place.column_bytes = room.stride / 8;
                place.bx = cx - (px < 0.0);
                place.by = cy - (py < 0.0);
                place.fold_x = px + static_cast<double>(-1 - place.bx) > -1.0;
                place.fold_y = py + static_cast<double>(-1 - place.by) > -1.0;
                std::uint64_t* found = search.last_block.found;
                const bool wide = wide_blocks();
                int side = 16;
                int bit = -1;
                if (from <= BlockRings<16>::last) {
#if defined(__GNUC__) && defined(__x86_64__)
                    bit = wide && from == 1 ? small_block_draw_wide(place, rng, found)
                                            : block_draw_narrow<16>(place, from, rng, found);
#else
                    bit = block_draw_narrow<16>(place, from, rng, found);
#endif
                }
                if (bit < 0 && rings >= BlockRings<32>::last && from <= BlockRings<32>::last) {
                    side = 32;
                    const int beyond = std::max(from, BlockRings<16>::last + 1);
#if defined(__GNUC__) && defined(__x86_64__)
                    bit = wide ? large_block_draw_wide(place, beyond, rng, found)
                               : block_draw_narrow<32>(place, beyond, rng, found);
#else
                    bit = block_draw_narrow<32>(place, beyond, rng, found);
#endif
                }
                if (bit >= 0) {
                    search.last_block.position = position;
                    search.last_block.side = side;
                    return block_cell_position(position, bit, side);
                }
            }
            const RoomBits bits{room.bits.data(), static_cast<std::int64_t>(room.stride),
                                map->width};
            const RoomTiles tiles{room.tiles.data(),
                                  static_cast<std::int64_t>(room.tiles.size() / room.tiles_high),
                                  static_cast<std::int64_t>(room.tiles_high)};
            const std::int64_t beyond = (static_cast<std::int64_t>(rings) + 1) * (rings + 1);
            const std::int64_t nearest = nearest_room_distance2(
                tiles, bits, cx, cy, std::max(beyond, NearColumns::none));
            const std::int64_t d2 = std::min(nearest, NearColumns::none);
            if (d2 > 0 && d2 < NearColumns::none) {
                first = static_cast<int>(quick_floor_sqrt(d2));
                // An argument in (-1, 0) shares cell 0 with its sum at +1,
                // so its offsets do not map one to one onto cells.
                if (first <= rings && px >= 0.0 && py >= 0.0) {
                    const NearColumns near(bits, cx, cy, map->height);
                    NearColumns::Seen seen;
                    near.read(seen, first);
                    list_near_ring(position, first, near, seen, search.candidates);
                    if (!search.candidates.empty()) {
                        const int last = static_cast<int>(search.candidates.size()) - 1;
                        return search.candidates[uniform_int_draw(rng, 0, last)];
                    }
                }
            } else if (d2 == 0) {
                first = 1;  // the own cell has room: the rings say nothing
            } else {
                const std::int64_t far = std::min(nearest, beyond);
                if (far < beyond) {
                    first = static_cast<int>(quick_floor_sqrt(far));  // beyond the windows
                    if (px >= 0.0 && py >= 0.0) {
                        list_ring_from_bits(position, first, bits, cx, cy, map->height,
                                            search.candidates);
                        if (!search.candidates.empty()) {
                            const int last = static_cast<int>(search.candidates.size()) - 1;
                            return search.candidates[uniform_int_draw(rng, 0, last)];
                        }
                    }
                }
            }
        }
    }
    for (int i = first; i <= rings; ++i) {
        const int tabled = static_cast<int>(search.ring_starts.size()) - 1;
        if (i >= tabled && tabled < max_tabled_rings)
            extend_ring_table(std::min(max_tabled_rings, std::max(i + 1, 2 * tabled)));
        list_ring_candidates(position, i);
        if (!search.candidates.empty()) {
            const int last = static_cast<int>(search.candidates.size()) - 1;
            return search.candidates[uniform_int_draw(rng, 0, last)];
        }
    }
    std::cout << "looked for too long" << std::endl;
    return position;
}
