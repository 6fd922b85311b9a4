#include "simulator/simulator.hpp"

// Counts scaled by the cap, on visitable cells only. Before the first reset
// there are no counts yet and the readout is all zero.
Eigen::MatrixXd SIMULATOR::get_normalized_density(bool gaussian) const {
    Eigen::MatrixXd result = Eigen::MatrixXd::Zero(map->width, map->height);
    if (!initiated)
        return result;
    const double cap = static_cast<double>(max_contamination_value);
    for (const auto& cell : map->visitable) {
        const int cx = cell.first;
        const int cy = cell.second;
        result(cx, cy) = gaussian ? smoothed_density_at(cx, cy)
                                  : static_cast<double>(density(cx, cy)) / cap;
    }
    return result;
}

// Kernel-weighted mean of the scaled counts of the qualifying neighbours,
// the weights renormalised to them. The window keeps two cells off the lower
// edges and the upper x edge but only one off the upper y edge.
double SIMULATOR::smoothed_density_at(int cx, int cy) const {
    const double cap = static_cast<double>(max_contamination_value);
    const int w = map->width;
    const int h = map->height;
    double weight = gaussian_kernel_sum;
    double total = 0.0;
    for (int dx = -2; dx <= 2; ++dx) {
        for (int dy = -2; dy <= 2; ++dy) {
            const int nx = cx + dx;
            const int ny = cy + dy;
            const double k = gaussian_kernel[dx + 2][dy + 2];
            if (nx >= 2 && nx <= w - 3 && ny >= 2 && ny <= h - 2 && cell_kind(nx, ny) != zero_cell) {
                double t = static_cast<double>(density(nx, ny)) * k;
                t = t / cap;
                total = total + t;
            } else {
                weight = weight - k;
            }
        }
    }
    return total / weight;
}
