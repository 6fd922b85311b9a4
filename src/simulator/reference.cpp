/*
 * Finds a relocation target and the density readout by direct loops over offsets and cells.
 * closest_neighbour draws one index into the list from first_ring_candidates, which walks the
 * rings of ring_offsets outward until one yields a cell; normalized_density calls smoothed_at per
 * visitable cell when smoothing is asked for. The simulator is only read, and the engine passed in
 * is the one state that advances.
 */
#include "simulator/reference.hpp"

#include <cmath>

#include "simulator/random_draws.hpp"
#include "simulator/simulator.hpp"

namespace reference {

std::vector<std::pair<int, int>> ring_offsets(int ring) {
    std::vector<std::pair<int, int>> offsets;
    // Ring 1 is the 8 cells around the centre, as the square root of 2 truncates to 1; (2, 2), at
    // about 2.83, falls in ring 2.
    for (int j = -ring; j <= ring; ++j)
        for (int k = -ring; k <= ring; ++k)
            if (static_cast<int>(std::sqrt(static_cast<double>(j * j + k * k))) == ring)
                offsets.emplace_back(j, k);
    return offsets;
}

std::vector<Eigen::Vector2d> first_ring_candidates(const SIMULATOR& s,
                                                   const Eigen::Vector2d& position) {
    const int w = s.map->width;
    const int h = s.map->height;
    for (int i = 1; i <= h / 3 + w / 3; ++i) {
        std::vector<Eigen::Vector2d> found;
        for (const auto& [j, k] : ring_offsets(i)) {
            const double X = position.x() + j;
            const double Y = position.y() + k;
            // The casts below truncate toward zero, so a sum of -0.5 belongs to cell 0, hence the
            // bound of -1. Written as a negated test, it also rejects NaN before the cast.
            if (!(X > -1.0 && X < w && Y > -1.0 && Y < h))
                continue;  // the cell of (X, Y) is off the map
            const int cx = static_cast<int>(X);
            const int cy = static_cast<int>(Y);
            if (s.map->value(cx, cy) == 1 && s.density(cx, cy) < s.max_contamination_value)
                found.emplace_back(X, Y);
        }
        if (!found.empty())
            return found;
    }
    return {};
}

Eigen::Vector2d closest_neighbour(const SIMULATOR& s, const Eigen::Vector2d& position,
                                  Mt19937& rng) {
    const std::vector<Eigen::Vector2d> found = first_ring_candidates(s, position);
    if (found.empty())
        return position;
    // The list is not empty here, so the upper bound is at least 0; a single candidate takes no
    // engine output.
    return found[static_cast<std::size_t>(
        uniform_int_draw(rng, 0, static_cast<int>(found.size()) - 1))];
}

namespace {

// The kernel-weighted mean of the qualifying neighbours of (x, y): shares
// added and weights of the others subtracted in visiting order.
double smoothed_at(const SIMULATOR& s, int x, int y) {
    const int w = s.map->width;
    const int h = s.map->height;
    const double cap = static_cast<double>(s.max_contamination_value);
    double weight = s.gaussian_kernel_sum;
    double total = 0.0;
    for (int dx = -2; dx <= 2; ++dx)
        for (int dy = -2; dy <= 2; ++dy) {
            const int nx = x + dx;
            const int ny = y + dy;
            const double k = s.gaussian_kernel[dx + 2][dy + 2];
            if (nx >= 2 && nx <= w - 3 && ny >= 2 && ny <= h - 2 && s.map->value(nx, ny) != 0) {
                // Multiply, divide, then add: each step rounds, so regrouping them could change
                // the last bits of the result.
                double t = static_cast<double>(s.density(nx, ny)) * k;
                t = t / cap;
                total = total + t;
            } else {
                weight = weight - k;
            }
        }
    return total / weight;
}

}  // namespace

Eigen::MatrixXd normalized_density(const SIMULATOR& s, bool gaussian) {
    Eigen::MatrixXd result = Eigen::MatrixXd::Zero(s.map->width, s.map->height);
    if (!s.initiated)
        return result;
    const double cap = static_cast<double>(s.max_contamination_value);
    // Cells that are not visitable keep the zero of the initial fill.
    for (const auto& [x, y] : s.map->visitable)
        result(x, y) = gaussian ? smoothed_at(s, x, y) : static_cast<double>(s.density(x, y)) / cap;
    return result;
}

}  // namespace reference
