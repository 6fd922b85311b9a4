#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "simulator/cell_kind.hpp"

// The cells with room, for the relocation search: its one invariant is that
// a cell's bit is set exactly when the cell is water (map value 1) and its
// count is below the cap. Land never has room, whatever its count.
//
// One bit per cell, column by column as a search scans them: cell (cx, cy)
// is bit 64 + cx * stride + cy, each column padded to whole words, with one
// spare word before and two after. The same cells are counted per tile of
// 8 x 8 cells, tile (cx / 8, cy / 8) at (cx / 8) * tiles_high + cy / 8, so
// that far searches pass over the tiles that hold none, and in all.
//
// The counts change a cell's room only by reaching the cap (lose) or
// leaving it (gain): the simulator's count methods (enter_cell, leave_cell,
// set_count and the movement pass's fast forms) tell the index; reset
// restarts it from the water cells; whoever writes `density` directly must
// rebuild it before the next search.
struct RoomIndex {
    static constexpr int tile = 8;

    std::vector<std::uint64_t> bits;
    std::vector<std::uint8_t> tiles;
    std::size_t cells = 0;       // cells with room
    std::size_t stride = 0;      // bits per column: the height rounded up to 64
    std::size_t tiles_high = 0;  // tiles per column of tiles
    // The water cells in the same layout: the room of every water cell,
    // which resets start from.
    std::vector<std::uint64_t> water_bits;
    std::vector<std::uint8_t> water_tiles;
    std::size_t water_cells = 0;
    // The map's cells as kinds, flat in the order of `density` (x fastest).
    const CellKind* kinds = nullptr;
    std::size_t width = 0;

    // Sized for a map, no cell with room yet; the water cells tabled.
    void build(const std::vector<CellKind>& cell_kinds, int map_width, int map_height);
    // Every water cell has room when the cap is positive, none otherwise.
    void restart(bool cap_positive);
    // Worked out again from counts in the order of `density`.
    void rebuild(const int* counts, int cap, int map_width, int map_height);

    std::size_t bit(int cx, int cy) const {
        return 64 + static_cast<std::size_t>(cx) * stride + static_cast<std::size_t>(cy);
    }
    // Cells of the map only: their coordinates are never negative, so the
    // divisions are unsigned, plain shifts with no rounding toward zero.
    std::size_t tile_index(int cx, int cy) const {
        return static_cast<std::size_t>(static_cast<unsigned>(cx) / tile) * tiles_high +
               static_cast<std::size_t>(static_cast<unsigned>(cy) / tile);
    }
    bool is_water(int cx, int cy) const {
        return kinds[static_cast<std::size_t>(cy) * width + static_cast<std::size_t>(cx)] ==
               water_cell;
    }

    void gain(int cx, int cy) {
        if (is_water(cx, cy))
            mark(bits, tiles, cells, cx, cy);
    }
    void lose(int cx, int cy) {
        if (is_water(cx, cy)) {
            const std::size_t b = bit(cx, cy);
            bits[b >> 6] &= ~(std::uint64_t{1} << (b & 63));
            --tiles[tile_index(cx, cy)];
            --cells;
        }
    }
    // gain and lose when `crossed`, by arithmetic rather than a branch:
    // where a count crosses the cap about as often as not (as the moves of
    // a crowded plume do), a branch on it is mispredicted often.
    void gain_if(bool crossed, int cx, int cy) {
        const std::uint64_t gains = crossed & is_water(cx, cy);
        const std::size_t b = bit(cx, cy);
        bits[b >> 6] |= gains << (b & 63);
        tiles[tile_index(cx, cy)] += static_cast<std::uint8_t>(gains);
        cells += gains;
    }
    void lose_if(bool crossed, int cx, int cy) { lose_water_if(crossed & is_water(cx, cy), cx, cy); }
    // The same for a cell known to be water, whose kind is not read.
    void lose_water_if(bool crossed, int cx, int cy) {
        const std::uint64_t loses = crossed;
        const std::size_t b = bit(cx, cy);
        bits[b >> 6] &= ~(loses << (b & 63));
        tiles[tile_index(cx, cy)] -= static_cast<std::uint8_t>(loses);
        cells -= loses;
    }

private:
    // Sets the cell's bit, counts it in its tile and in all.
    void mark(std::vector<std::uint64_t>& into_bits, std::vector<std::uint8_t>& into_tiles,
              std::size_t& into_cells, int cx, int cy) const {
        const std::size_t b = bit(cx, cy);
        into_bits[b >> 6] |= std::uint64_t{1} << (b & 63);
        ++into_tiles[tile_index(cx, cy)];
        ++into_cells;
    }
};
