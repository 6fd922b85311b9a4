#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "map/map.hpp"
#include "simulator/position_buffer.hpp"

// What the hot loops need to know of a map value, in one byte: the movement
// pass and the relocation take only 1 as water, the emission pass only 0 as
// land, and the smoothed readout every nonzero value as part of the sea.
enum CellKind : std::uint8_t { zero_cell = 0, water_cell = 1, other_cell = 2 };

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
    std::mt19937 rng;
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
    // The last relocation ring's candidates; kept to reuse its storage.
    std::vector<Eigen::Vector2d> candidates;
    // Set while one caller runs an operation on this simulator; the Python
    // binding refuses a second caller instead of letting the two race.
    std::atomic<bool> in_use{false};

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
    void validate_reset(const Eigen::MatrixXi& sources, const Eigen::MatrixXd& v_given,
                        const Eigen::MatrixXd& u_given, const Eigen::VectorXd& wind,
                        const Eigen::MatrixXd& particles) const;

    // step
    Eigen::Vector2d random_offset();
    void move_particles();
    void prefetch_cell_of(const double* position) const;
    void emit_particles();
    void report_stalled_emission(Eigen::Index source) const;

    // readout
    double smoothed_density_at(int cx, int cy) const;

    // cells
    bool is_inside(double px, double py, int& cx, int& cy) const;
    std::size_t cell_index(int cx, int cy) const {
        return static_cast<std::size_t>(cy) * static_cast<std::size_t>(map->width) +
               static_cast<std::size_t>(cx);
    }
    CellKind cell_kind(int cx, int cy) const { return cell_kinds[cell_index(cx, cy)]; }

    // Every change of a count during a step goes through these three, so
    // that whatever is kept beside `density` can follow it.
    void enter_cell(int cx, int cy) { ++density(cx, cy); }
    int leave_cell(int cx, int cy) { return --density(cx, cy); }
    void set_count(int cx, int cy, int count) { density(cx, cy) = count; }
};
