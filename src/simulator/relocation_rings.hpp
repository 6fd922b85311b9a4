#pragma once

// The rings of the relocation search beyond the blocks: ring offsets, the
// exactness of a sum's truncation, the near windows of the cells with room,
// and the walk over the tiles to the nearest cell with room. For
// relocation.cpp alone, in a namespace of its own there, so that the
// search inlines the helpers it calls once.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <Eigen/Dense>

#include "simulator/room_index.hpp"

namespace relocation {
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
std::int64_t nearest_in_byte(unsigned byte, std::int64_t first_row, std::int64_t cy) {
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

}  // namespace
}  // namespace relocation
