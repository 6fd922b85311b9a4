#pragma once

// The relocation search and the density readout exactly as they are
// defined, written plainly, one particle and one cell after another, with
// no table, block, bit or vector: the definitions the fast code in
// relocation*.cpp and density*.cpp must match bit for bit. The C++ tests
// take their expected values from here. Nothing here changes a simulator.
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "simulator/mt19937.hpp"

class SIMULATOR;

namespace reference {

// Ring i's offsets (j, k) in scan order: j outer, k inner, both from -i to
// i, taking those whose length, the integer square root of j^2 + k^2 in
// double precision truncated, is i.
std::vector<std::pair<int, int>> ring_offsets(int ring);

// The candidates of the first ring, from 1 to height / 3 + width / 3, that
// holds any, in scan order: the argument moved by each offset, kept where
// the truncated sums fall on a water cell (value 1) of the map whose count
// is below the cap. Empty when no ring holds one.
std::vector<Eigen::Vector2d> first_ring_candidates(const SIMULATOR& s,
                                                   const Eigen::Vector2d& position);

// The search: candidate m of the first ring with candidates, m drawn on
// [0, n - 1] from `rng`; the argument itself when there is none, with no
// draw (the caller writes the give-up line).
Eigen::Vector2d closest_neighbour(const SIMULATOR& s, const Eigen::Vector2d& position,
                                  Mt19937& rng);

// The readout, plain or smoothed over the 5 x 5 kernel, cell by cell in
// the order of `visitable`; all zero before the first reset.
Eigen::MatrixXd normalized_density(const SIMULATOR& s, bool gaussian);

}  // namespace reference
