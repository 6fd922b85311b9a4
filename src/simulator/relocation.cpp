#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>

#include "simulator/kernels.hpp"
#include "simulator/random_draws.hpp"
#include "simulator/relocation_blocks.hpp"
#include "simulator/relocation_rings.hpp"
#include "simulator/simulator.hpp"

using namespace relocation;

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
            if (kernels::avx2_active()) {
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
                if (bit >= 0)
                    return block_result(position, bit, 16);
            } else {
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
        bit = kernels::avx2_active() ? large_block_draw_wide(place, beyond, rng, found)
                                     : block_draw_narrow<32>(place, beyond, rng, found);
        side = 32;
        beyond = BlockRings<32>::last + 1;
    }
    if (bit >= 0)
        return block_result(position, bit, side);
    return search_further(position, beyond);
}

// The search for any argument, from ring `from` on: those before are known
// to hold no candidate. Rings that provably hold none are not scanned
// either: a block around the argument settles the near rings, the tiles of
// the cells with room the first ring that can hold a candidate.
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
            int bit, side;
            if (draw_from_blocks(position, cx, cy, from, rings, bit, side))
                return block_result(position, bit, side);
            first = list_nearest_ring(position, cx, cy, rings);
            if (!search.candidates.empty())
                return draw_candidate();
        }
    }
    return scan_rings(position, first, rings);
}

// The blocks around an argument on the map whose sums truncate exactly, for
// the rings from `from` on; an argument in (-1, 0) whose sums with offsets
// up to 16 do not round up to the next integer reaches their cells too.
// True when a ring held a cell with room: `bit` of a block of `side`.
bool SIMULATOR::draw_from_blocks(const Eigen::Vector2d& position, int cx, int cy, int from,
                                 int rings, int& bit, int& side) {
    const double px = position.x();
    const double py = position.y();
    if (rings < BlockRings<16>::last || !(px >= 0.0 || px + 16.0 < 16.0) ||
        !(py >= 0.0 || py + 16.0 < 16.0))
        return false;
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
    const bool wide = kernels::avx2_active();
    side = 16;
    bit = -1;
    if (from <= BlockRings<16>::last)
        bit = wide && from == 1 ? small_block_draw_wide(place, rng, found)
                                : block_draw_narrow<16>(place, from, rng, found);
    if (bit < 0 && rings >= BlockRings<32>::last && from <= BlockRings<32>::last) {
        side = 32;
        const int beyond = std::max(from, BlockRings<16>::last + 1);
        bit = wide ? large_block_draw_wide(place, beyond, rng, found)
                   : block_draw_narrow<32>(place, beyond, rng, found);
    }
    return bit >= 0;
}

// The first ring that can hold a candidate, from the distance between the
// argument's cell and the nearest cell with room: a candidate at offset
// (j, k) lies in a cell at most |j| and |k| from the argument's own cell
// (folding (-1, 0) into cell 0 only moves it closer), so its ring is at
// least the integer part of that distance. Where x + j truncates exactly,
// that nearest cell is itself a candidate of that ring, which is then the
// first with one: its candidates are listed (left empty otherwise). The
// nearest cell is found through the tiles of the cells with room, which
// skip the full stretches of a crowded plume.
int SIMULATOR::list_nearest_ring(const Eigen::Vector2d& position, int cx, int cy, int rings) {
    const double px = position.x();
    const double py = position.y();
    search.candidates.clear();
    const RoomBits bits{room.bits.data(), static_cast<std::int64_t>(room.stride), map->width};
    const RoomTiles tiles{room.tiles.data(),
                          static_cast<std::int64_t>(room.tiles.size() / room.tiles_high),
                          static_cast<std::int64_t>(room.tiles_high)};
    const std::int64_t beyond = (static_cast<std::int64_t>(rings) + 1) * (rings + 1);
    const std::int64_t nearest =
        nearest_room_distance2(tiles, bits, cx, cy, std::max(beyond, NearColumns::none));
    const std::int64_t d2 = std::min(nearest, NearColumns::none);
    if (d2 == 0)
        return 1;  // the own cell has room: the rings say nothing
    if (d2 < NearColumns::none) {
        const int first = static_cast<int>(quick_floor_sqrt(d2));
        // An argument in (-1, 0) shares cell 0 with its sum at +1, so its
        // offsets do not map one to one onto cells.
        if (first <= rings && px >= 0.0 && py >= 0.0) {
            const NearColumns near(bits, cx, cy, map->height);
            NearColumns::Seen seen;
            near.read(seen, first);
            list_near_ring(position, first, near, seen, search.candidates);
        }
        return first;
    }
    const std::int64_t far = std::min(nearest, beyond);
    if (far >= beyond)
        return rings + 1;
    const int first = static_cast<int>(quick_floor_sqrt(far));  // beyond the windows
    if (px >= 0.0 && py >= 0.0)
        list_ring_from_bits(position, first, bits, cx, cy, map->height, search.candidates);
    return first;
}

// Rings `first` to `rings` one by one, read from the counts.
Eigen::Vector2d SIMULATOR::scan_rings(const Eigen::Vector2d& position, int first, int rings) {
    for (int i = first; i <= rings; ++i) {
        const int tabled = static_cast<int>(search.ring_starts.size()) - 1;
        if (i >= tabled && tabled < max_tabled_rings)
            extend_ring_table(std::min(max_tabled_rings, std::max(i + 1, 2 * tabled)));
        list_ring_candidates(position, i);
        if (!search.candidates.empty())
            return draw_candidate();
    }
    say_looked_too_long();
    return position;
}

// One of the listed candidates, by the index draw.
Eigen::Vector2d SIMULATOR::draw_candidate() {
    const int last = static_cast<int>(search.candidates.size()) - 1;
    return search.candidates[uniform_int_draw(rng, 0, last)];
}

// The cell of bit `bit` of a block of side `side`, kept for last_candidates().
Eigen::Vector2d SIMULATOR::block_result(const Eigen::Vector2d& position, int bit, int side) {
    search.last_block.position = position;
    search.last_block.side = side;
    return block_cell_position(position, bit, side);
}

void SIMULATOR::say_looked_too_long() const { *console << "looked for too long" << std::endl; }
