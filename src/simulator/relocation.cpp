#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>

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

// The cells with room as bits: cell c is bit 64 + c.
struct RoomBits {
    const std::uint64_t* words;
    std::int64_t width;
    std::int64_t height;

    // 64 bits starting at bit `from` (>= 0, within the spare words).
    std::uint64_t window(std::int64_t from) const {
        const std::uint64_t* at = words + (from >> 6);
        const unsigned shift = static_cast<unsigned>(from & 63);
        return shift == 0 ? at[0] : (at[0] >> shift) | (at[1] << (64 - shift));
    }

    // First set bit in [from, to], or to + 1.
    std::int64_t first_set(std::int64_t from, std::int64_t to) const {
        std::int64_t word = from >> 6;
        const std::int64_t last_word = to >> 6;
        std::uint64_t w = words[word] & (~std::uint64_t{0} << (from & 63));
        while (w == 0) {
            if (++word > last_word)
                return to + 1;
            w = words[word];
        }
        const std::int64_t at = word * 64 + __builtin_ctzll(w);
        return at <= to ? at : to + 1;
    }

    // Last set bit in [from, to], or from - 1.
    std::int64_t last_set(std::int64_t from, std::int64_t to) const {
        std::int64_t word = to >> 6;
        const std::int64_t first_word = from >> 6;
        std::uint64_t w = words[word] & (~std::uint64_t{0} >> (63 - (to & 63)));
        while (w == 0) {
            if (word == first_word)
                return from - 1;
            w = words[--word];
        }
        const std::int64_t at = word * 64 + 63 - __builtin_clzll(w);
        return at >= from ? at : from - 1;
    }

    // Smallest |dx| of a cell with room in `row` at most `reach` from cx, or
    // reach + 1. Near cells come from one 64-bit window around cx.
    std::int64_t nearest_in_row(std::int64_t row, std::int64_t cx, std::int64_t reach) const {
        if (reach < 0)
            return 0;
        const std::int64_t centre = 64 + row * width + cx;
        const std::int64_t low_x = std::max<std::int64_t>(0, cx - reach);
        const std::int64_t high_x = std::min<std::int64_t>(width - 1, cx + reach);
        // Window bit b is x = cx - 32 + b; keep only x in [low_x, high_x].
        std::uint64_t near = window(centre - 32);
        const std::int64_t first_bit = std::max<std::int64_t>(0, low_x - cx + 32);
        const std::int64_t last_bit = std::min<std::int64_t>(63, high_x - cx + 32);
        if (first_bit > last_bit)
            return reach + 1;
        near &= (~std::uint64_t{0} << first_bit) & (~std::uint64_t{0} >> (63 - last_bit));
        std::int64_t best = reach + 1;
        const std::uint64_t right = near >> 32;
        if (right != 0)
            best = __builtin_ctzll(right);
        const std::uint64_t left = near & 0xffffffffu;
        if (left != 0)
            best = std::min<std::int64_t>(best, 32 - (63 - __builtin_clzll(left)));
        if (best <= 31 || (last_bit < 63 && first_bit > 0))
            return best;  // the window saw every cell that could be nearer
        const std::int64_t base = 64 + row * width;
        if (last_bit == 63 && best > 31 && high_x >= cx + 32) {
            const std::int64_t at = first_set(centre + 32, base + high_x);
            if (at <= base + high_x)
                best = std::min(best, at - centre);
        }
        if (first_bit == 0 && best > 32 && low_x <= cx - 33) {
            const std::int64_t at = last_set(base + low_x, centre - 33);
            if (at >= base + low_x)
                best = std::min(best, centre - at);
        }
        return best;
    }

    // Squared distance from cell (cx, cy) to the nearest cell with room, or
    // `beyond` when none is nearer; rows are visited outward from cy.
    std::int64_t nearest_distance2(std::int64_t cx, std::int64_t cy, std::int64_t beyond) const {
        std::int64_t best = beyond;
        std::int64_t reach = quick_floor_sqrt(best - 1);
        auto search_row = [&](std::int64_t row, std::int64_t t2) {
            const std::int64_t dx = nearest_in_row(row, cx, reach);
            if (dx <= reach && t2 + dx * dx < best) {
                best = t2 + dx * dx;
                reach = best > 0 ? quick_floor_sqrt(best - 1) : -1;
            }
        };
        for (std::int64_t t = 0; t * t < best; ++t) {
            const bool below = cy - t >= 0;
            const bool above = cy + t <= height - 1;
            if (!below && !above)
                break;
            if (below)
                search_row(cy - t, t * t);
            if (best == 0)
                break;  // the own cell: nothing is nearer
            if (above && t > 0 && t * t < best)
                search_row(cy + t, t * t);
        }
        return best;
    }
};

}  // namespace

void SIMULATOR::rebuild_room() {
    std::fill(room_bits.begin(), room_bits.end(), std::uint64_t{0});
    room_cells = 0;
    const std::size_t cells = cell_kinds.size();
    if (static_cast<std::size_t>(density.size()) != cells)
        return;  // no counts yet: no room anywhere
    for (std::size_t word = 0; word * 64 < cells; ++word) {
        const std::size_t end = std::min(cells, word * 64 + 64);
        std::uint64_t bits = 0;
        for (std::size_t cell = word * 64; cell < end; ++cell)
            bits |= static_cast<std::uint64_t>(has_room(cell)) << (cell & 63);
        room_bits[word + 1] = bits;
        room_cells += static_cast<std::size_t>(__builtin_popcountll(bits));
    }
}

// Tables rings up to `rings` - 1; throws before changing anything.
void SIMULATOR::extend_ring_table(int rings) {
    if (ring_starts.empty())
        ring_starts.assign(2, 0);  // ring 0 holds no offset
    const int tabled = static_cast<int>(ring_starts.size()) - 1;
    std::size_t size = ring_offsets.size();
    for (int i = tabled; i < rings; ++i) size += 8 * static_cast<std::size_t>(i) + 8;
    ring_offsets.reserve(size);  // an upper bound of the new offsets
    ring_starts.reserve(static_cast<std::size_t>(rings) + 1);
    for (int i = tabled; i < rings; ++i) {
        for_each_ring_offset(i, [&](std::int64_t j, std::int64_t k) {
            ring_offsets.push_back({static_cast<int>(j), static_cast<int>(k)});
        });
        ring_starts.push_back(ring_offsets.size());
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
    candidates.clear();
    const double reach = static_cast<double>(std::max(w, h)) + ring + 2.0;
    const int cx = static_cast<int>(px);
    const int cy = static_cast<int>(py);
    const bool tabled = ring + 1 < static_cast<int>(ring_starts.size());
    if (tabled && px >= 0.0 && py >= 0.0 && cx - ring >= 0 && cx + ring <= w - 1 &&
        cy - ring >= 0 && cy + ring <= h - 1 && sums_truncate_exactly(px, reach) &&
        sums_truncate_exactly(py, reach)) {
        const CellKind* kinds = cell_kinds.data();
        const int* counts = density.data();
        const int cap = max_contamination_value;
        const std::ptrdiff_t stride = w;
        const std::ptrdiff_t centre = static_cast<std::ptrdiff_t>(cy) * stride + cx;
        const RingOffset* offset = ring_offsets.data() + ring_starts[ring];
        const std::size_t size = ring_starts[ring + 1] - ring_starts[ring];
        // Every offset is written, and kept only when its cell has room.
        candidates.resize(size);
        Eigen::Vector2d* out = candidates.data();
        std::size_t kept = 0;
        for (std::size_t o = 0; o < size; ++o) {
            const std::ptrdiff_t cell = centre + offset[o].k * stride + offset[o].j;
            out[kept] = Eigen::Vector2d(px + offset[o].j, py + offset[o].k);
            kept += static_cast<std::size_t>(kinds[cell] == water_cell) &
                    static_cast<std::size_t>(counts[cell] < cap);
        }
        candidates.resize(kept);
        return;
    }
    auto consider = [&](std::int64_t j, std::int64_t k) {
        const double X = px + static_cast<double>(j);
        const double Y = py + static_cast<double>(k);
        if (!inside_axis(X, w) || !inside_axis(Y, h))
            return;
        if (has_room(static_cast<std::size_t>(static_cast<int>(Y)) * static_cast<std::size_t>(w) +
                     static_cast<std::size_t>(static_cast<int>(X))))
            candidates.emplace_back(X, Y);
    };
    if (tabled) {
        for (std::size_t o = ring_starts[ring]; o < ring_starts[ring + 1]; ++o)
            consider(ring_offsets[o].j, ring_offsets[o].k);
    } else {
        for_each_ring_offset(ring, consider);
    }
}

// Ring i holds the offsets (j, k) whose length truncates to i, that is
// i^2 <= j^2 + k^2 < (i + 1)^2. Rings that provably hold no candidate are
// not scanned. A candidate at offset (j, k) lies in a cell at most |j| and
// |k| from the argument's own cell (folding (-1, 0) into cell 0 only moves
// it closer), so its ring is at least the integer part of the distance from
// that cell to the nearest cell with room; where the rounding of x + j could
// put a cell one further, no ring is skipped.
Eigen::Vector2d SIMULATOR::get_closest_neighbourgh(Eigen::Vector2d position) {
    const int rings = map->height / 3 + map->width / 3;
    // No cell has room when the cap is 0 or less (counts never go negative),
    // nor on a map without water: give up without scanning.
    const bool any_room = max_contamination_value > 0 && !map->visitable.empty() && room_cells > 0;
    int first = rings + 1;
    if (any_room) {
        const double reach = static_cast<double>(std::max(map->width, map->height)) + rings + 2.0;
        if (!sums_truncate_exactly(position.x(), reach) ||
            !sums_truncate_exactly(position.y(), reach)) {
            first = 1;
        } else {
            const RoomBits bits{room_bits.data(), map->width, map->height};
            const std::int64_t beyond = (static_cast<std::int64_t>(rings) + 1) * (rings + 1);
            const std::int64_t d2 = bits.nearest_distance2(static_cast<int>(position.x()),
                                                           static_cast<int>(position.y()), beyond);
            if (d2 < beyond)
                first = static_cast<int>(std::max<std::int64_t>(1, quick_floor_sqrt(d2)));
        }
    }
    for (int i = first; i <= rings; ++i) {
        const int tabled = static_cast<int>(ring_starts.size()) - 1;
        if (i >= tabled && tabled < max_tabled_rings)
            extend_ring_table(std::min(max_tabled_rings, std::max(i + 1, 2 * tabled)));
        list_ring_candidates(position, i);
        if (!candidates.empty()) {
            const int last = static_cast<int>(candidates.size()) - 1;
            return candidates[uniform_int_draw(rng, 0, last)];
        }
    }
    std::cout << "looked for too long" << std::endl;
    return position;
}
