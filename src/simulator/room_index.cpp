/*
 * Keeps which water cells are below the cap, as one bit per cell with counts per tile and in all.
 * build sizes the tables and must run first. restart and rebuild then refill them in place, from
 * the water tables or from given counts.
 */
#include "simulator/room_index.hpp"

#include <algorithm>

void RoomIndex::build(const std::vector<CellKind>& cell_kinds, int map_width, int map_height) {
    // Only the pointer is kept, so the caller's vector must outlive the index and not reallocate.
    kinds = cell_kinds.data();
    width = static_cast<std::size_t>(map_width);
    stride = (static_cast<std::size_t>(map_height) + 63) / 64 * 64;
    // Height 65 gives stride 128, so width 100 takes 200 words plus the 3 spare.
    bits.assign(static_cast<std::size_t>(map_width) * stride / 64 + 3, 0);
    tiles_high = static_cast<std::size_t>((map_height + tile - 1) / tile);
    tiles.assign(static_cast<std::size_t>((map_width + tile - 1) / tile) * tiles_high, 0);
    cells = 0;
    water_bits.assign(bits.size(), 0);
    water_tiles.assign(tiles.size(), 0);
    water_cells = 0;
    for (int cx = 0; cx < map_width; ++cx)
        for (int cy = 0; cy < map_height; ++cy)
            if (is_water(cx, cy))
                mark(water_bits, water_tiles, water_cells, cx, cy);
}

void RoomIndex::restart(bool cap_positive) {
    if (cap_positive) {
        std::copy(water_bits.begin(), water_bits.end(), bits.begin());
        std::copy(water_tiles.begin(), water_tiles.end(), tiles.begin());
        cells = water_cells;
    } else {
        std::fill(bits.begin(), bits.end(), std::uint64_t{0});
        std::fill(tiles.begin(), tiles.end(), std::uint8_t{0});
        cells = 0;
    }
}

void RoomIndex::rebuild(const int* counts, int cap, int map_width, int map_height) {
    // Cleared first because mark only adds: old bits would stay set and old counts would be added
    // to.
    std::fill(bits.begin(), bits.end(), std::uint64_t{0});
    std::fill(tiles.begin(), tiles.end(), std::uint8_t{0});
    cells = 0;
    if (counts == nullptr)
        return;  // no counts yet: no room anywhere
    for (int cx = 0; cx < map_width; ++cx)
        for (int cy = 0; cy < map_height; ++cy)
            if (is_water(cx, cy) &&
                counts[static_cast<std::size_t>(cy) * width + static_cast<std::size_t>(cx)] < cap)
                mark(bits, tiles, cells, cx, cy);
}
