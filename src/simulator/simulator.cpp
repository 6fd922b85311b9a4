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
      rd("/dev/urandom"),
      triangular(_triangular) {
    // A negative column count is an impossible matrix size, reported as such.
    if (number_of_sources < 0)
        throw std::bad_alloc();
    source_points = Eigen::MatrixXi::Zero(2, number_of_sources);
    build_cell_kinds();
    room.build(cell_kinds, map->width, map->height);  // no counts, no room yet
    search.set_map(map->width, map->height);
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
