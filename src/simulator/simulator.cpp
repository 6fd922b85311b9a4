#include "simulator/simulator.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <new>

SIMULATOR::SIMULATOR(std::string _filepath, double _dt, double _kw, double _kc, double _gamma,
                     double _flow, int _number_of_sources, int _max_contamination_value,
                     int _source_fuel, int _random_seed, bool _triangular)
    : SIMULATOR(std::make_unique<MAP>(_filepath), _dt, _kw, _kc, _gamma, _flow,
                _number_of_sources, _max_contamination_value, _source_fuel, _random_seed,
                _triangular) {}

SIMULATOR::SIMULATOR(Eigen::MatrixXi base_matrix, double _dt, double _kw, double _kc,
                     double _gamma, double _flow, int _number_of_sources,
                     int _max_contamination_value, int _source_fuel, int _random_seed,
                     bool _triangular)
    : SIMULATOR(std::make_unique<MAP>(std::move(base_matrix)), _dt, _kw, _kc, _gamma, _flow,
                _number_of_sources, _max_contamination_value, _source_fuel, _random_seed,
                _triangular) {}

// The nondeterministic source is the platform's default device: it needs no
// file descriptor per simulator, so thousands of simulators can coexist.
SIMULATOR::SIMULATOR(std::unique_ptr<MAP> built_map, double _dt, double _kw, double _kc,
                     double _gamma, double _flow, int _number_of_sources,
                     int _max_contamination_value, int _source_fuel, int _random_seed,
                     bool _triangular)
    : dt(_dt),
      kw(_kw),
      kc(_kc),
      gamma(_gamma),
      flow(_flow),
      number_of_sources(_number_of_sources),
      max_contamination_value(_max_contamination_value),
      source_fuel(_source_fuel),
      random_seed(_random_seed),
      map(std::move(built_map)),
      rd("default"),
      triangular(_triangular) {
    // A negative column count is an impossible matrix size, reported as such.
    if (number_of_sources < 0)
        throw std::bad_alloc();
    source_points = Eigen::MatrixXi::Zero(2, number_of_sources);
    build_cell_kinds();
    // relocation: no counts, no room yet
    room_stride = (static_cast<std::size_t>(map->height) + 63) / 64 * 64;
    room_bits.assign(static_cast<std::size_t>(map->width) * room_stride / 64 + 3, 0);
    room_tiles_high = static_cast<std::size_t>((map->height + room_tile - 1) / room_tile);
    room_tiles.assign(static_cast<std::size_t>((map->width + room_tile - 1) / room_tile) *
                          room_tiles_high,
                      0);
    // A search that stops before ring 7 must not take a ring of the small
    // block beyond its last: none takes the short road.
    const int rings = map->height / 3 + map->width / 3;
    inner_x_end = rings >= 7 ? map->width - 7.0 : 0.0;
    large_blocks = rings >= 15;
    exact_margin = (static_cast<double>(std::max(map->width, map->height)) + rings + 2.0) * 0x1p-52;
    build_water_bits();
    build_coordinate_grids();
    seed_generator();
    build_gaussian_kernel();
}

void SIMULATOR::build_cell_kinds() {
    const std::size_t w = static_cast<std::size_t>(map->width);
    cell_kinds.resize(w * static_cast<std::size_t>(map->height));
    for (std::size_t cy = 0; cy < map->grid.size(); ++cy) {
        const auto& values = map->grid[cy].second;
        for (std::size_t cx = 0; cx < w; ++cx)
            cell_kinds[cy * w + cx] = values[cx] == 1   ? water_cell
                                      : values[cx] == 0 ? zero_cell
                                                        : other_cell;
    }
}

// The water cells in the layout of room_bits, for resets to start from.
void SIMULATOR::build_water_bits() {
    water_bits.assign(room_bits.size(), 0);
    water_tiles.assign(room_tiles.size(), 0);
    water_cells = 0;
    for (int cx = 0; cx < map->width; ++cx)
        for (int cy = 0; cy < map->height; ++cy)
            if (cell_kind(cx, cy) == water_cell) {
                const std::size_t bit = room_bit(cx, cy);
                water_bits[bit >> 6] |= std::uint64_t{1} << (bit & 63);
                ++water_tiles[room_tile_index(cx, cy)];
                ++water_cells;
            }
}

void SIMULATOR::restart_room() {
    if (max_contamination_value > 0) {
        std::copy(water_bits.begin(), water_bits.end(), room_bits.begin());
        std::copy(water_tiles.begin(), water_tiles.end(), room_tiles.begin());
        room_cells = water_cells;
    } else {
        std::fill(room_bits.begin(), room_bits.end(), std::uint64_t{0});
        std::fill(room_tiles.begin(), room_tiles.end(), std::uint8_t{0});
        room_cells = 0;
    }
}

// Integer linear spacing of n points from 0 to n, as Eigen's integer LinSpaced
// gives it: 0..n-1 for n >= 3, but (0, 2) for n = 2 and (1) for n = 1.
static Eigen::VectorXi integer_spacing(int n) {
    return Eigen::VectorXi::LinSpaced(n, 0, n);
}

void SIMULATOR::build_coordinate_grids() {
    const int h = map->height;
    const int w = map->width;
    y = integer_spacing(h).replicate(1, w);
    x = integer_spacing(w).transpose().replicate(h, 1);
}

void SIMULATOR::seed_generator() {
    if (random_seed == -1) {
        rng.seed(rd());
        *console << "no seed specified (-1), using random seed" << std::endl;
    } else {
        rng.seed(static_cast<std::uint32_t>(random_seed));
    }
}

// The squared distance enters as the square of its square root and the sum
// is accumulated in loop order: both fix the last bits of the weights.
void SIMULATOR::build_gaussian_kernel() {
    const double pi = 3.141592653589793;
    const double s2 = (gaussian_sigma + gaussian_sigma) * gaussian_sigma;
    const double den = pi * s2;
    gaussian_kernel_sum = 0.0;
    for (int i = 0; i < 5; ++i) {
        for (int j = 0; j < 5; ++j) {
            const double dx = i - 2;
            const double dy = j - 2;
            const double r = std::sqrt(dx * dx + dy * dy);
            gaussian_kernel[i][j] = std::exp(-(r * r) / s2) / den;
            gaussian_kernel_sum += gaussian_kernel[i][j];
        }
    }
}

void SIMULATOR::removeColumn(Eigen::MatrixXd& matrix, unsigned int colToRemove) {
    if (matrix.cols() == 0)
        return;  // nothing to remove; the unsigned count below would wrap
    const unsigned int n = static_cast<unsigned int>(matrix.cols()) - 1;
    const unsigned int r = static_cast<unsigned int>(matrix.rows());
    if (colToRemove < n)
        matrix.block(0, colToRemove, r, n - colToRemove) = matrix.rightCols(n - colToRemove).eval();
    matrix.conservativeResize(r, n);
}
