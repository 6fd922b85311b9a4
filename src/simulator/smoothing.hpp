#pragma once

// The pieces of the smoothed readout (density.cpp): the kernel and its
// quotient tables, the windows of a row, and the shares of the cells whose
// windows lie wholly in the sea, summed many cells at a time.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "simulator/cell_kind.hpp"

namespace smoothing {

constexpr int terms = 25;  // the 5 x 5 neighbours, dx outer, dy inner

// The readout's view of the simulator: flat counts and kinds, the kernel as
// 25 weights in visiting order, and the quotients (count * weight) / cap of
// small counts, looked up by the index of the weight among the kernel's
// distinct values. A quotient from the table is the same IEEE value as one
// worked out on the spot.
struct Smoothing {
    const int* counts;
    const CellKind* kinds;
    std::int64_t width, height;
    double cap;
    double kernel_sum;
    double weights[terms];
    int weight_class[terms];
    std::vector<double> distinct;  // the kernel's distinct weights
    int table_counts = 0;           // counts 0 .. table_counts - 1 are tabled
    std::vector<double> quotients;  // [class * table_counts + count]
    // Every share of a count of 0 or more is +0.0 or more (a positive cap,
    // weights not vanishingly small), and of a negative count below 0.
    bool shares_are_not_negative_zero = false;

    Smoothing(const int* counts, const CellKind* kinds, std::int64_t width, std::int64_t height,
              int cap, const double (&kernel)[5][5], double kernel_sum);

    double class_quotient(int c, int count) const {
        if (count >= 0 && count < table_counts)
            return quotients[static_cast<std::size_t>(c * table_counts + count)];
        double t = static_cast<double>(count) * distinct[static_cast<std::size_t>(c)];
        return t / cap;
    }
    double quotient(int term, int count) const { return class_quotient(weight_class[term], count); }

    // inside_sea_at for a window whose 25 neighbours all hold `count`.
    double uniform_at(int count) const {
        double total = 0.0;
        for (int term = 0; term < terms; ++term) total = total + quotient(term, count);
        return total / kernel_sum;
    }
    // Whether a window whose qualifying neighbours all hold 0 particles
    // reads exactly +0.0, so that it need not be summed.
    bool zero_windows_read_zero() const;
    // The kernel-weighted mean of the qualifying neighbours, in visiting order.
    double at(std::int64_t cx, std::int64_t cy) const;
    // at() of cells x_from .. x_to - 1 of row cy into out[x], four cells
    // side by side so that their chains of additions overlap.
    void at_each(std::int64_t x_from, std::int64_t x_to, std::int64_t cy, double* out) const;
    // The same for a cell whose 25 neighbours all lie inside the window's
    // bounds and are not of value 0: every term takes part, nothing is
    // subtracted from the weight.
    double inside_sea_at(const int* centre) const {
        double total = 0.0;
        for (int dx = -2, term = 0; dx <= 2; ++dx)
            for (int dy = -2; dy <= 2; ++dy, ++term)
                total = total + quotient(term, centre[dy * width + dx]);
        return total / kernel_sum;
    }
};

// Whether cells x_from .. x_to - 1 all hold particles and none is of value
// 0; stops within a stretch of cells of the first that does not.
inline bool all_held_in_sea(const int* counts, const CellKind* kinds, std::int64_t x_from,
                            std::int64_t x_to) {
    constexpr std::int64_t stretch = 64;
    for (std::int64_t x = x_from; x < x_to; x += stretch) {
        const std::int64_t end = std::min(x_to, x + stretch);
        // Counts and kinds in loops of their own, each of one width, so
        // that both vectorise.
        int empty = 0;
        for (std::int64_t c = x; c < end; ++c) empty |= counts[c] == 0;
        int land = 0;
        for (std::int64_t c = x; c < end; ++c) land |= kinds[c] == zero_cell;
        if (empty | land)
            return false;
    }
    return true;
}

// The first of x_from .. x_to - 1 that is not a water cell, x_to if none;
// eight cells at a time.
inline std::int64_t water_run_end(const CellKind* kinds, std::int64_t x_from, std::int64_t x_to) {
    constexpr std::uint64_t all_water = 0x0101010101010101ull * water_cell;
    std::int64_t x = x_from;
    for (; x + 8 <= x_to; x += 8) {
        std::uint64_t eight;
        std::memcpy(&eight, kinds + x, sizeof eight);
        if (eight != all_water)
            break;
    }
    while (x < x_to && kinds[x] == water_cell) ++x;
    return x;
}

// One row's windows, padded by two cells on each side: the or of the counts
// and the and of "not value 0" over the window's rows, then its columns.
// Cells outside the window's bounds never qualify and count as 0 and land.
struct RowWindows {
    std::vector<int> column_any, window_any;
    std::vector<unsigned char> column_sea, window_sea;

    explicit RowWindows(std::int64_t width);
    // The windows of the cells x_begin .. x_end - 1 of row cy.
    void read(const Smoothing& s, std::int64_t cy, std::int64_t x_begin, std::int64_t x_end);
};

// Inline: the readout of a sparse plume calls it for every row it works out.
inline void RowWindows::read(const Smoothing& s, std::int64_t cy, std::int64_t x_begin,
                             std::int64_t x_end) {
    const std::int64_t w = s.width;
    const std::int64_t y_low = std::max<std::int64_t>(2, cy - 2);
    const std::int64_t y_high = std::min<std::int64_t>(s.height - 2, cy + 2);
    // The columns the windows of those cells read, as 0 and land outside
    // the window's bounds.
    const std::int64_t column_begin = std::max<std::int64_t>(-2, x_begin - 2);
    const std::int64_t column_end = std::min<std::int64_t>(w + 2, x_end + 2);
    int* any = column_any.data() + 2;
    unsigned char* sea = column_sea.data() + 2;
    std::fill(any + column_begin, any + column_end, 0);
    std::fill(sea + column_begin, sea + column_end, static_cast<unsigned char>(0));
    const bool rows_inside = y_high - y_low == 4;
    if (w >= 5 && y_low <= y_high) {
        const std::int64_t inner_begin = std::max<std::int64_t>(2, column_begin);
        const std::int64_t inner_end = std::min<std::int64_t>(w - 2, column_end);
        for (std::int64_t x = inner_begin; x < inner_end; ++x) sea[x] = rows_inside;
        for (std::int64_t ny = y_low; ny <= y_high; ++ny) {
            const int* counts = s.counts + ny * w;
            const CellKind* kinds = s.kinds + ny * w;
            for (std::int64_t x = inner_begin; x < inner_end; ++x) {
                any[x] |= counts[x];
                sea[x] &= static_cast<unsigned char>(kinds[x] != zero_cell);
            }
        }
    }
    // Through plain pointers: a store of a byte may alias anything, a
    // vector's own pointer included, which would be read again every time.
    int* __restrict window_any_at = window_any.data();
    unsigned char* __restrict window_sea_at = window_sea.data();
    const int* __restrict any_at = any;
    const unsigned char* __restrict sea_at = sea;
    for (std::int64_t x = x_begin; x < x_end; ++x) {
        window_any_at[x] = any_at[x - 2] | any_at[x - 1] | any_at[x] | any_at[x + 1] | any_at[x + 2];
        window_sea_at[x] = sea_at[x - 2] & sea_at[x - 1] & sea_at[x] & sea_at[x + 1] & sea_at[x + 2];
    }
}

// The quotients of each class for five rows, the rows a window of the
// current row reads, each row in the slot of its index modulo 5 with the
// columns it was worked out for: the shares of cells whose windows lie in
// the sea are read from here, each quotient worked out once. A row whose
// columns all hold one count is kept as that count alone while the five
// rows of the current row all hold the same one: every window of those
// columns then has one value (Smoothing::uniform_at), and no share is read.
struct SharePlanes {
    std::size_t planes_per_slot;            // the kernel's distinct weights
    // Columns per plane, one line more than a multiple of 8, so that the
    // 25 planes a sum reads do not start at the same offset of a page and
    // crowd the same sets of the cache.
    std::int64_t padded;
    std::vector<double> values;             // [slot][class][x]
    std::vector<double> pairs;              // [class][a + 8 b][2], made when first needed
    std::int64_t row[5] = {-1, -1, -1, -1, -1};
    std::int64_t from[5] = {}, to[5] = {};  // the columns of each slot's row
    bool uniform[5] = {};                   // the slot holds one count, not its planes
    int uniform_count[5] = {};

    SharePlanes(const Smoothing& s);
    const double* plane(std::int64_t y, int c) const { return values.data() + place(y, c); }
    // Rows cy - 2 .. cy + 2 worked out over columns x_from .. x_to - 1.
    void cover(const Smoothing& s, std::int64_t cy, std::int64_t x_from, std::int64_t x_to);
    // Whether the five rows of cy hold one count, `count`, over the columns
    // covered (their planes are then not worked out).
    bool one_count(std::int64_t cy, int& count) const {
        const std::size_t slot = static_cast<std::size_t>(cy % 5);
        count = uniform_count[slot];
        for (std::int64_t y = cy - 2; y <= cy + 2; ++y) {
            const std::size_t at = static_cast<std::size_t>(y % 5);
            if (!uniform[at] || uniform_count[at] != count)
                return false;
        }
        return true;
    }

private:
    std::size_t place(std::int64_t y, int c) const {
        return (static_cast<std::size_t>(y % 5) * planes_per_slot + static_cast<std::size_t>(c)) *
               static_cast<std::size_t>(padded);
    }
    void take(const Smoothing& s, std::int64_t y, std::int64_t x_from, std::int64_t x_to);
    void widen(const Smoothing& s, std::size_t slot, std::int64_t x_from, std::int64_t x_to);
    void fill(const Smoothing& s, std::int64_t y, std::int64_t x_from, std::int64_t x_to);
};

// The quotients of counts[x_from .. x_to - 1], all within the tables, for
// every class: out[c][x] = tables[c][counts[x]]. (Gathers with 256-bit
// vectors were slower here than these plain loads.)
void look_up_shares(double* const* out, const double* const* tables, std::size_t classes,
                    const int* counts, std::int64_t x_from, std::int64_t x_to);
// The same for counts of 0 .. 7 only, from tables of pairs, 128 doubles
// for each class one after the other: entry a + 8 b of a class holds the
// quotients of a and b, the shares of two cells side by side, so that two
// cells take one load of a table that stays in the nearest cache. Plain,
// and with 256-bit vectors (smoothing_avx2.cpp).
void look_up_small_shares(double* const* out, const double* pairs, std::size_t classes,
                          const int* counts, std::int64_t x_from, std::int64_t x_to);
void look_up_small_shares_avx2(double* const* out, const double* pairs, std::size_t classes,
                               const int* counts, std::int64_t x_from, std::int64_t x_to);

// Cells a .. b - 1 of row cy, whose windows lie wholly in the sea: their
// 25 shares, read from the planes, added in visiting order for each cell,
// several cells at a time, then divided by the kernel's sum. Plain, and
// with 256-bit vectors (smoothing_avx2.cpp).
void sum_sea_windows(const Smoothing& s, const SharePlanes& planes, std::int64_t cy,
                     std::int64_t a, std::int64_t b, double* row_out);
void sum_sea_windows_avx2(const Smoothing& s, const SharePlanes& planes, std::int64_t cy,
                          std::int64_t a, std::int64_t b, double* row_out);

// Whether the five rows from `counts` on hold `count` at every column of
// x_from .. x_to - 1.
__attribute__((always_inline)) inline bool rows_hold(const int* counts, std::int64_t width,
                                                     std::int64_t x_from, std::int64_t x_to,
                                                     int count) {
    for (int dy = 0; dy < 5; ++dy, counts += width) {
        unsigned differ = 0;
        for (std::int64_t x = x_from; x < x_to; ++x) differ |= static_cast<unsigned>(counts[x] ^ count);
        if (differ != 0)
            return false;
    }
    return true;
}

// The body of both, for vectors V of `lanes` doubles (the compiler's
// generic vectors, lane by lane the scalar IEEE operations): each term's row
// of shares from the planes, then per group of cells the 25 additions in
// order, the group in `vectors` vectors.
template <typename V, int lanes, int vectors>
__attribute__((always_inline)) inline void add_window_shares(const Smoothing& s,
                                                             const SharePlanes& planes,
                                                             std::int64_t cy, std::int64_t a,
                                                             std::int64_t b, double* row_out) {
    typedef double At __attribute__((vector_size(sizeof(V)), aligned(8)));
    int count;
    if (planes.one_count(cy, count)) {
        std::fill(row_out + a, row_out + b, s.uniform_at(count));
        return;
    }
    const double* shares[terms];
    for (int dx = -2, t = 0; dx <= 2; ++dx)
        for (int dy = -2; dy <= 2; ++dy, ++t)
            shares[t] = planes.plane(cy + dy, s.weight_class[t]) + dx;
    constexpr std::int64_t group = lanes * vectors;
    const double kernel_sum = s.kernel_sum;
    // 0.0 + t is t itself unless t is -0.0.
    const int first = s.shares_are_not_negative_zero ? 1 : 0;
    // The windows of a group whose 5 x (group + 4) cells all hold one count
    // all read that count's one value.
    const int* centre = s.counts + cy * s.width;
    bool have_last = false;
    int last_count = 0;
    double last_value = 0.0;
    std::int64_t x = a;
    for (; x + group <= b; x += group) {
        const int count = centre[x];
        if (centre[x - 2] == count && centre[x + group + 1] == count &&
            rows_hold(centre - 2 * s.width, s.width, x - 2, x + group + 2, count)) {
            if (!have_last || count != last_count) {
                last_value = s.uniform_at(count);
                last_count = count;
                have_last = true;
            }
            for (int k = 0; k < group; ++k) row_out[x + k] = last_value;
            continue;
        }
        V total[vectors];
        for (int v = 0; v < vectors; ++v)
            total[v] = first ? *reinterpret_cast<const At*>(shares[0] + x + v * lanes) : V{} + 0.0;
        for (int t = first; t < terms; ++t) {
            const double* p = shares[t] + x;
            for (int v = 0; v < vectors; ++v)
                total[v] = total[v] + *reinterpret_cast<const At*>(p + v * lanes);
        }
        for (int v = 0; v < vectors; ++v)
            *reinterpret_cast<At*>(row_out + x + v * lanes) = total[v] / kernel_sum;
    }
    for (; x < b; ++x) {
        double total = 0.0;
        for (int t = 0; t < terms; ++t) total = total + shares[t][x];
        row_out[x] = total / kernel_sum;
    }
}

}  // namespace smoothing
