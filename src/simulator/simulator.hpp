#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "map/map.hpp"
#include "simulator/compiler.hpp"
#include "simulator/cell_kind.hpp"
#include "simulator/drift_table.hpp"
#include "simulator/mt19937.hpp"
#include "simulator/position_buffer.hpp"
#include "simulator/random_draws.hpp"
#include "simulator/room_index.hpp"
#include "simulator/search_state.hpp"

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

    // ---- caches and scratch, none of it part of the state above ---------
    // The map's cells as kinds, flat in the order of `density` (x fastest),
    // so that a cell test is one byte read instead of a walk through `grid`.
    std::vector<CellKind> cell_kinds;
    // Each cell's drift in a step, for the movement pass; it follows dt, kc,
    // the wind and the currents (which change through reset and set_currents).
    DriftTable drift;
    // The water cells with room, which the relocation search reads.
    RoomIndex room;
    SearchState search;
    ResetTables reset_tables;
    // Set while one caller runs an operation on this simulator; the Python
    // binding refuses a second caller instead of letting the two race.
    std::atomic<bool> in_use{false};
    // Where the diagnostic lines go: standard output unless a caller that
    // runs many simulators gives each its own stream.
    std::ostream* console = &std::cout;

    // The room worked out again from `density`, for code that wrote it directly.
    void rebuild_room();
    // The candidates of the last search's successful ring, in scan order.
    const std::vector<Eigen::Vector2d>& last_candidates();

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
    void build_coordinate_grids();
    void seed_generator();
    void build_gaussian_kernel();

    // reset
    void fill_triangular_currents();
    void fill_wave_currents();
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
    MARLUME_HIDDEN Eigen::Index move_narrow();
    MARLUME_HIDDEN Eigen::Index move_wide();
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
    // strictly between -1 and the extent, so the test is on the doubles; an
    // extent of 0 has no cell, though (-1, 0) would pass that test.
    bool is_inside(double px, double py, int& cx, int& cy) const {
        return truncates_inside(px, py, map->width, map->height, cx, cy);
    }
    static bool truncates_inside(double px, double py, double width, double height, int& cx,
                                 int& cy) {
        if (!(px > -1.0 && px < width && py > -1.0 && py < height) || width < 1.0 || height < 1.0)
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

    // ---- counts, cap and room ------------------------------------------
    // Every change of a count goes through the methods below, so that
    // whatever is kept beside `density` (the room index) can follow it. A
    // count crosses the cap only by reaching it (enter) or leaving it
    // (leave). The general forms come first; then the fast forms of the
    // movement pass, each named by what its caller already knows, so that
    // it does only what that case needs.
    // With the coordinates at hand, a crossing of the cap needs no division.
    void enter_cell(int cx, int cy) {
        if (++density.data()[cell_index(cx, cy)] == max_contamination_value)
            room.lose(cx, cy);
    }
    int leave_cell(int cx, int cy) {
        const int count = --density.data()[cell_index(cx, cy)];
        if (count + 1 == max_contamination_value)
            room.gain(cx, cy);
        return count;
    }
    // The same two by the cell's place in density's order, for loops that
    // have it at hand; the cell's coordinates are worked out only when its
    // count crosses the cap.
    void enter_cell(std::size_t cell) {
        if (++density.data()[cell] == max_contamination_value)
            room.lose(cell_x(cell), cell_y(cell));
    }
    int leave_cell(std::size_t cell) {
        const int count = --density.data()[cell];
        if (count + 1 == max_contamination_value)
            room.gain(cell_x(cell), cell_y(cell));
        return count;
    }
    void set_count(int cx, int cy, int count) {
        const bool room_before = density(cx, cy) < max_contamination_value;
        density(cx, cy) = count;
        const bool room_after = count < max_contamination_value;
        if (room_before && !room_after)
            room.lose(cx, cy);
        else if (!room_before && room_after)
            room.gain(cx, cy);
    }

    // The fast forms take the count's address and the cap the caller holds
    // in registers: a count store may alias a member, which would then be
    // read again. A count that stays below the cap after an entry, or that
    // was below it before a leave, changes no room.
    static void enter_below_cap(int* count, int before, int cap) {
        assert(before + 1 < cap);
        (void)cap;
        *count = before + 1;
    }
    static void leave_below_cap(int* count, int left, int cap) {
        assert(left >= 0 && left + 1 < cap);
        (void)cap;
        *count = left;
    }
    // Entering a water cell (cx, cy) that had room: it loses it on reaching the cap.
    void enter_water_with_room(int* count, int cap, int cx, int cy) {
        room.lose_water_if(++*count == cap, cx, cy);
    }
    // Leaving cell (cx, cy) with `left` (0 or more) after the leave: it
    // gains room when it held the cap, without a branch on whether it did.
    void leave_crowded(int* count, int left, int cap, int cx, int cy) {
        *count = left;
        room.gain_if(left + 1 == cap, cx, cy);
    }
    // ---- end counts, cap and room ----------------------------------------

    // ---- relocation -----------------------------------------------------
    bool has_room(std::size_t cell) const {
        return cell_kinds[cell] == water_cell && density.data()[cell] < max_contamination_value;
    }
    // The search where no small block settles it; out of line, so that the
    // common road stays short.
    MARLUME_NOINLINE Eigen::Vector2d search_further(Eigen::Vector2d position, int from);
    // The search of an argument whose small block read bit `bit` (-1 for
    // none), on from there; out of line for the same reason.
    MARLUME_NOINLINE Eigen::Vector2d search_past_small_block(Eigen::Vector2d position, int bit,
                                                             bool fold_y);
    // The stages of search_further, and what ends a search; hidden, so that
    // the library calls them directly. The first three are parts of
    // search_further alone, inlined there.
#define MARLUME_STAGE inline MARLUME_ALWAYS_INLINE
    MARLUME_STAGE bool draw_from_blocks(const Eigen::Vector2d& position, int cx, int cy,
                                        int from, int rings, int& bit, int& side);
    MARLUME_STAGE int list_nearest_ring(const Eigen::Vector2d& position, int cx, int cy,
                                        int rings);
    MARLUME_HIDDEN Eigen::Vector2d scan_rings(const Eigen::Vector2d& position, int first,
                                              int rings);
    MARLUME_STAGE Eigen::Vector2d draw_candidate();
#undef MARLUME_STAGE
    MARLUME_HIDDEN Eigen::Vector2d block_result(const Eigen::Vector2d& position, int bit,
                                                int side);
    MARLUME_HIDDEN void extend_ring_table(int rings);
    MARLUME_HIDDEN void list_ring_candidates(const Eigen::Vector2d& position, int ring);
    // The line of a search that gives up.
    void say_looked_too_long() const;
    // ---- end relocation -------------------------------------------------
};
