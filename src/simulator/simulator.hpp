#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "map/map.hpp"
#include "simulator/cell_kind.hpp"
#include "simulator/drift_table.hpp"
#include "simulator/mt19937.hpp"
#include "simulator/position_buffer.hpp"
#include "simulator/random_draws.hpp"

namespace movement {
template <bool wide>
class MovementPass;
}

// One scenario of pollutant particles drifting over the water cells of a map.
//
// Matrices come in two orientations: map orientation is width x height with
// element (x, y) (`density`); grid orientation is height x width with element
// (y, x) (`x`, `y`, `u`, `v`). Point lists are 2 x N, row 0 x and row 1 y.
class SIMULATOR {
public:
    double dt;
    double kw;
    double kc;
    double gamma;
    double flow;
    int number_of_sources;
    int max_contamination_value;
    int source_fuel;
    int random_seed;
    float emission_accumulator = 0.0f;
    bool initiated = false;
    int step_count = 0;
    double gaussian_sigma = 1.0;
    double gaussian_kernel[5][5];
    double gaussian_kernel_sum = 0.0;
    std::unique_ptr<MAP> map;
    std::random_device rd;
    Mt19937 rng;
    bool triangular;
    double triangular_amplitude = 1.0;
    double triangular_exponent = 1.2;
    Eigen::MatrixXi source_points;
    // 2 x N particle positions, with spare capacity for cheap emission.
    PositionBuffer contamination_position;
    Eigen::MatrixXi density;
    Eigen::MatrixXi x;
    Eigen::MatrixXi y;
    Eigen::MatrixXd v;
    Eigen::MatrixXd u;
    Eigen::VectorXd wind_speed;
    // The map's cells as kinds, flat in the order of `density` (x fastest),
    // so that a cell test is one byte read instead of a walk through `grid`.
    std::vector<CellKind> cell_kinds;
    // Each cell's drift in a step, for the movement pass; it follows dt, kc,
    // the wind and the currents (which change through reset and set_currents).
    DriftTable drift;
    // The last relocation ring's candidates, where they were listed (see
    // last_block); kept to reuse its storage.
    std::vector<Eigen::Vector2d> candidates;
    // Set while one caller runs an operation on this simulator; the Python
    // binding refuses a second caller instead of letting the two race.
    std::atomic<bool> in_use{false};

    // ---- relocation: the cells with room and the rings' offsets ----------
    // One bit per cell, column by column as a search scans them: cell
    // (cx, cy) is bit 64 + cx * room_stride + cy, each column padded to
    // whole words, with one spare word before and two after. A bit is set
    // exactly when the cell is water and its count is below the cap.
    // enter_cell, leave_cell and set_count keep it exact;
    // reset rebuilds it. Near searches find their ring and its candidates
    // from these bits alone; farther ones skip the rings they prove empty.
    // Whoever writes `density` directly must call rebuild_room() before the
    // next search.
    std::vector<std::uint64_t> room_bits;
    std::size_t room_cells = 0;
    std::size_t room_stride = 0;  // bits per column: the height rounded up to 64
    // The cells with room counted per tile of room_tile x room_tile cells,
    // tile (cx / room_tile, cy / room_tile) at (cx / room_tile) *
    // room_tiles_high + cy / room_tile; kept with room_bits, so that far
    // searches pass over the tiles that hold none.
    static constexpr int room_tile = 8;
    std::vector<std::uint8_t> room_tiles;
    std::size_t room_tiles_high = 0;
    // Ring i's offsets (j, k) in scan order are ring_offsets[ring_starts[i]]
    // up to ring_starts[i + 1]; tabled as far as searches have gone, up to
    // a bound, beyond which they are worked out when scanned.
    struct RingOffset {
        int j, k;
    };
    std::vector<RingOffset> ring_offsets;
    std::vector<std::size_t> ring_starts;
    // Set with the map: an argument with x in [8, inner_x_end) lies 8
    // columns or more from the first and the last (none does where the
    // search ends before ring 7), and its sums with offsets truncate
    // exactly when its fractions stay exact_margin or more below 1.
    double inner_x_end = 0.0;
    double exact_margin = 1.0;
    bool large_blocks = false;  // the search goes as far as the large block's rings
    // A search that finds its ring in a block of cells around the argument
    // draws from that ring's cells with room as bits and lists no
    // candidates; these are its argument, block side and bits, for
    // last_candidates() to list them after all.
    struct BlockSearch {
        Eigen::Vector2d position;
        int side = 0;  // 0: the candidates are listed
        std::uint64_t found[16];
    } last_block;

    void rebuild_room();
    // The candidates of the last search's successful ring, in scan order.
    const std::vector<Eigen::Vector2d>& last_candidates();
    // ---- end relocation -----------------------------------------------

    // ---- reset: its tables and the water cells, kept so that later resets
    // allocate nothing ------------------------------------------------------
    std::vector<double> reset_rows;     // one value per row of u and v
    std::vector<double> reset_columns;  // one value per column
    std::vector<double> reset_powers;   // d^E by distance d, triangular pattern
    std::vector<std::uint64_t> water_bits;  // room_bits' layout: the water cells
    std::vector<std::uint8_t> water_tiles;  // room_tiles' layout: the water cells
    std::size_t water_cells = 0;
    // ---- end reset ----------------------------------------------------------

    SIMULATOR(std::string _filepath, double _dt, double _kw, double _kc, double _gamma,
              double _flow, int _number_of_sources, int _max_contamination_value,
              int _source_fuel, int _random_seed, bool _triangular);
    SIMULATOR(Eigen::MatrixXi base_matrix, double _dt, double _kw, double _kc, double _gamma,
              double _flow, int _number_of_sources, int _max_contamination_value,
              int _source_fuel, int _random_seed, bool _triangular);

    void reset(int _seed, Eigen::MatrixXi _source_points_pos, Eigen::MatrixXd _v,
               Eigen::MatrixXd _u, Eigen::VectorXd _wind_speed,
               Eigen::MatrixXd _contamination_position);
    void step();
    // New currents between steps, each height x width in grid orientation:
    // the way to change u and v after a reset, so that the drift follows.
    void set_currents(const Eigen::MatrixXd& new_v, const Eigen::MatrixXd& new_u);
    Eigen::MatrixXd get_normalized_density(bool gaussian) const;
    Eigen::Vector2d get_closest_neighbourgh(Eigen::Vector2d position);
    void removeColumn(Eigen::MatrixXd& matrix, unsigned int colToRemove);

private:
    SIMULATOR(std::unique_ptr<MAP> built_map, double _dt, double _kw, double _kc, double _gamma,
              double _flow, int _number_of_sources, int _max_contamination_value,
              int _source_fuel, int _random_seed, bool _triangular);

    // construction
    void build_cell_kinds();
    void build_water_bits();
    void build_coordinate_grids();
    void seed_generator();
    void build_gaussian_kernel();

    // reset
    void fill_triangular_currents();
    void fill_wave_currents();
    void restart_room();  // every water cell has room iff the cap is positive
    void validate_reset(const Eigen::MatrixXi& sources, const Eigen::MatrixXd& v_given,
                        const Eigen::MatrixXd& u_given, const Eigen::VectorXd& wind,
                        const Eigen::MatrixXd& particles) const;

    // step
    // Random walk offset: x then y, each a uniform draw on [-2, 2) scaled by gamma.
    Eigen::Vector2d random_offset() {
        const double dx = uniform_real_draw(rng, -2.0, 2.0) * gamma;
        const double dy = uniform_real_draw(rng, -2.0, 2.0) * gamma;
        return Eigen::Vector2d(dx, dy);
    }
    void move_particles();
    // The movement pass plain (movement.cpp) and with 256-bit vectors
    // (movement_avx2.cpp); each returns how many particles stay.
    // Hidden, so that the library calls them directly.
    __attribute__((visibility("hidden"))) Eigen::Index move_narrow();
    __attribute__((visibility("hidden"))) Eigen::Index move_wide();
    template <bool wide>
    friend class movement::MovementPass;
    void emit_particles();
    void report_stalled_emission(Eigen::Index source) const;

    // readout: both write every element of a width x height result
    void plain_readout(double* out) const;
    void smoothed_readout(double* out) const;

    // cells
    // Truncates a position to its cell; false when it is outside the map, also
    // for NaN. A coordinate truncates into 0 .. extent - 1 exactly when it lies
    // strictly between -1 and the extent, so the test is on the doubles.
    bool is_inside(double px, double py, int& cx, int& cy) const {
        return truncates_inside(px, py, map->width, map->height, cx, cy);
    }
    static bool truncates_inside(double px, double py, double width, double height, int& cx,
                                 int& cy) {
        if (!(px > -1.0 && px < width && py > -1.0 && py < height))
            return false;
        cx = static_cast<int>(px);
        cy = static_cast<int>(py);
        return true;
    }
    std::size_t cell_index(int cx, int cy) const {
        return static_cast<std::size_t>(cy) * static_cast<std::size_t>(map->width) +
               static_cast<std::size_t>(cx);
    }
    CellKind cell_kind(int cx, int cy) const { return cell_kinds[cell_index(cx, cy)]; }
    int cell_x(std::size_t cell) const { return static_cast<int>(cell % static_cast<std::size_t>(map->width)); }
    int cell_y(std::size_t cell) const { return static_cast<int>(cell / static_cast<std::size_t>(map->width)); }

    // Every change of a count during a step goes through these three, so
    // that whatever is kept beside `density` can follow it. A count crosses
    // the cap only by reaching it (enter) or leaving it (leave).
    // With the coordinates at hand, a crossing of the cap needs no division.
    void enter_cell(int cx, int cy) {
        if (++density.data()[cell_index(cx, cy)] == max_contamination_value)
            lose_room(cx, cy);
    }
    int leave_cell(int cx, int cy) {
        const int count = --density.data()[cell_index(cx, cy)];
        if (count + 1 == max_contamination_value)
            gain_room(cx, cy);
        return count;
    }
    // The same two by the cell's place in density's order, for loops that
    // have it at hand; the cell's coordinates are worked out only when its
    // count crosses the cap.
    void enter_cell(std::size_t cell) {
        if (++density.data()[cell] == max_contamination_value)
            lose_room(cell_x(cell), cell_y(cell));
    }
    int leave_cell(std::size_t cell) {
        const int count = --density.data()[cell];
        if (count + 1 == max_contamination_value)
            gain_room(cell_x(cell), cell_y(cell));
        return count;
    }
    void set_count(int cx, int cy, int count) {
        const bool room_before = density(cx, cy) < max_contamination_value;
        density(cx, cy) = count;
        const bool room_after = count < max_contamination_value;
        if (room_before && !room_after)
            lose_room(cx, cy);
        else if (!room_before && room_after)
            gain_room(cx, cy);
    }

    // ---- relocation -----------------------------------------------------
    std::size_t room_bit(int cx, int cy) const {
        return 64 + static_cast<std::size_t>(cx) * room_stride + static_cast<std::size_t>(cy);
    }
    // Cells of the map only: their coordinates are never negative, so the
    // divisions are unsigned, plain shifts with no rounding toward zero.
    std::size_t room_tile_index(int cx, int cy) const {
        return static_cast<std::size_t>(static_cast<unsigned>(cx) / room_tile) * room_tiles_high +
               static_cast<std::size_t>(static_cast<unsigned>(cy) / room_tile);
    }
    // Land never has room, whatever its count.
    void gain_room(int cx, int cy) {
        if (cell_kind(cx, cy) == water_cell) {
            const std::size_t bit = room_bit(cx, cy);
            room_bits[bit >> 6] |= std::uint64_t{1} << (bit & 63);
            ++room_tiles[room_tile_index(cx, cy)];
            ++room_cells;
        }
    }
    void lose_room(int cx, int cy) {
        if (cell_kind(cx, cy) == water_cell) {
            const std::size_t bit = room_bit(cx, cy);
            room_bits[bit >> 6] &= ~(std::uint64_t{1} << (bit & 63));
            --room_tiles[room_tile_index(cx, cy)];
            --room_cells;
        }
    }
    // gain_room and lose_room when `crossed`, by arithmetic rather than a
    // branch: where a count crosses the cap about as often as not (as the
    // moves of a crowded plume do), a branch on it is mispredicted often.
    void gain_room_if(bool crossed, int cx, int cy) {
        const std::uint64_t gains = crossed & (cell_kind(cx, cy) == water_cell);
        const std::size_t bit = room_bit(cx, cy);
        room_bits[bit >> 6] |= gains << (bit & 63);
        room_tiles[room_tile_index(cx, cy)] += static_cast<std::uint8_t>(gains);
        room_cells += gains;
    }
    void lose_room_if(bool crossed, int cx, int cy) {
        lose_water_room_if(crossed & (cell_kind(cx, cy) == water_cell), cx, cy);
    }
    // The same for a cell known to be water, whose kind is not read.
    void lose_water_room_if(bool crossed, int cx, int cy) {
        const std::uint64_t loses = crossed;
        const std::size_t bit = room_bit(cx, cy);
        room_bits[bit >> 6] &= ~(loses << (bit & 63));
        room_tiles[room_tile_index(cx, cy)] -= static_cast<std::uint8_t>(loses);
        room_cells -= loses;
    }
    bool has_room(std::size_t cell) const {
        return cell_kinds[cell] == water_cell && density.data()[cell] < max_contamination_value;
    }
    // The search where no small block settles it; out of line, so that the
    // common road stays short.
    __attribute__((noinline)) Eigen::Vector2d search_further(Eigen::Vector2d position, int from);
    // The search of an argument whose small block read bit `bit` (-1 for
    // none), on from there; out of line for the same reason.
    __attribute__((noinline)) Eigen::Vector2d search_past_small_block(Eigen::Vector2d position,
                                                                      int bit, bool fold_y);
    void extend_ring_table(int rings);
    void list_ring_candidates(const Eigen::Vector2d& position, int ring);
    // ---- end relocation -------------------------------------------------
};
