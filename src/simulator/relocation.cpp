#include <cmath>
#include <cstdint>
#include <iostream>

#include "simulator/random_draws.hpp"
#include "simulator/simulator.hpp"

namespace {

// Largest r with r * r <= n, for n >= 0, exact for every int64 n in use.
std::int64_t floor_sqrt(std::int64_t n) {
    auto r = static_cast<std::int64_t>(std::sqrt(static_cast<double>(n)));
    while (r * r > n) --r;
    while ((r + 1) * (r + 1) <= n) ++r;
    return r;
}

// Smallest r >= 0 with r * r >= n.
std::int64_t ceil_sqrt(std::int64_t n) {
    if (n <= 0) return 0;
    const std::int64_t r = floor_sqrt(n);
    return r * r == n ? r : r + 1;
}

// Inside the map along one axis: the coordinate truncates to 0 .. extent - 1.
bool inside_axis(double c, int extent) { return c > -1.0 && c < extent; }

}  // namespace

// Ring i holds the offsets (j, k) whose length truncates to i, that is
// i^2 <= j^2 + k^2 < (i + 1)^2. They are visited in the scan order of the
// square around the ring (j outer, k inner, both increasing), but only the
// ring's own offsets are generated: for each j, |k| runs over one interval.
Eigen::Vector2d SIMULATOR::get_closest_neighbourgh(Eigen::Vector2d position) {
    const int w = map->width;
    const int h = map->height;
    const int rings = h / 3 + w / 3;
    // No cell has room when the cap is 0 or less (counts never go negative),
    // nor on a map without water: give up without scanning.
    const bool any_room = max_contamination_value > 0 && !map->visitable.empty();
    for (std::int64_t i = 1; any_room && i <= rings; ++i) {
        candidates.clear();
        for (std::int64_t j = -i; j <= i; ++j) {
            const double X = position.x() + static_cast<double>(j);
            if (!inside_axis(X, w))
                continue;
            const std::int64_t k_low = ceil_sqrt(i * i - j * j);
            const std::int64_t k_high = std::min(i, floor_sqrt((i + 1) * (i + 1) - 1 - j * j));
            if (k_low > k_high)
                continue;
            const int cx = static_cast<int>(X);
            auto consider = [&](std::int64_t k) {
                const double Y = position.y() + static_cast<double>(k);
                if (!inside_axis(Y, h))
                    return;
                const int cy = static_cast<int>(Y);
                if (cell_kind(cx, cy) == water_cell && density(cx, cy) < max_contamination_value)
                    candidates.emplace_back(X, Y);
            };
            for (std::int64_t k = -k_high; k <= -k_low; ++k) consider(k);
            for (std::int64_t k = std::max<std::int64_t>(k_low, 1); k <= k_high; ++k) consider(k);
        }
        if (!candidates.empty()) {
            const int last = static_cast<int>(candidates.size()) - 1;
            return candidates[uniform_int_draw(rng, 0, last)];
        }
    }
    std::cout << "looked for too long" << std::endl;
    return position;
}
