#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <Eigen/Dense>

// What the relocation search keeps between calls to save work, none of it
// part of its result: storage for a ring's candidates, the rings' offsets
// as far as searches have gone, the figures of the map that pick a
// search's road, and the last block drawn from.
struct SearchState {
    // The last ring's candidates, where they were listed (see last_block);
    // kept to reuse its storage.
    std::vector<Eigen::Vector2d> candidates;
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
    // SIMULATOR::last_candidates() to list them after all.
    struct BlockSearch {
        Eigen::Vector2d position;
        int side = 0;  // 0: the candidates are listed
        std::uint64_t found[16];
    } last_block;

    // The figures of a map of this size.
    void set_map(int width, int height);
};

// Tables that reset fills, kept so that later resets allocate nothing.
struct ResetTables {
    std::vector<double> rows;     // one value per row of u and v
    std::vector<double> columns;  // one value per column
    std::vector<double> powers;   // d^E by distance d, triangular pattern
};
