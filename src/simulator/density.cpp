#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "simulator/simulator.hpp"

namespace {

// The smoothed readout's view of the simulator: flat counts and kinds, the
// kernel as 25 weights in visiting order (dx outer, dy inner), and the
// quotients (count * weight) / cap of small counts, looked up by the index
// of the weight among the kernel's distinct values. A quotient from the
// table is the same IEEE value as one worked out on the spot.
struct Smoothing {
    const int* counts;
    const CellKind* kinds;
    std::int64_t width, height;
    double cap;
    double weights[25];
    int weight_class[25];
    double kernel_sum;
    int table_counts;  // counts 0 .. table_counts - 1 are tabled
    std::vector<double> quotients;  // [class * table_counts + count]

    double quotient(int term, int count) const {
        if (count >= 0 && count < table_counts)
            return quotients[static_cast<std::size_t>(weight_class[term] * table_counts + count)];
        double t = static_cast<double>(count) * weights[term];
        return t / cap;
    }

    // The kernel-weighted mean of the qualifying neighbours, in visiting order.
    double at(std::int64_t cx, std::int64_t cy) const {
        double weight = kernel_sum;
        double total = 0.0;
        for (int dx = -2, term = 0; dx <= 2; ++dx) {
            for (int dy = -2; dy <= 2; ++dy, ++term) {
                const std::int64_t nx = cx + dx;
                const std::int64_t ny = cy + dy;
                const std::size_t cell = static_cast<std::size_t>(ny * width + nx);
                if (nx >= 2 && nx <= width - 3 && ny >= 2 && ny <= height - 2 &&
                    kinds[cell] != zero_cell)
                    total = total + quotient(term, counts[cell]);
                else
                    weight = weight - weights[term];
            }
        }
        return total / weight;
    }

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

}  // namespace

// Counts scaled by the cap, on visitable cells only. Before the first reset
// there are no counts yet and the readout is all zero.
Eigen::MatrixXd SIMULATOR::get_normalized_density(bool gaussian) const {
    const Eigen::Index w = map->width;
    const Eigen::Index h = map->height;
    if (!initiated)
        return Eigen::MatrixXd::Zero(w, h);
    Eigen::MatrixXd result(w, h);  // every element is written below
    if (gaussian)
        smoothed_readout(result.data());
    else
        plain_readout(result.data());
    return result;
}

namespace {

// Scaled counts of water cells, +0.0 elsewhere, in one pass in memory
// order. The quotient is formed for every cell and its bits masked off
// where the cell is not water, so the loop has no branch and vectorises.
// The division bounds the pass, so a run of cells that all hold 0 is
// written as +0.0 without dividing, which is what 0 / cap gives for a
// positive cap (whatever the kinds: land reads +0.0 too).
void scale_water_counts(double* __restrict out, const int* __restrict counts,
                        const CellKind* __restrict kinds, std::size_t cells, double cap) {
    constexpr std::size_t run = 16;
    const bool zeros_read_zero = cap > 0.0;
    for (std::size_t start = 0; start < cells; start += run) {
        const std::size_t end = std::min(cells, start + run);
        int any = 0;
        for (std::size_t c = start; c < end; ++c) any |= counts[c];
        if (any == 0 && zeros_read_zero) {
            for (std::size_t c = start; c < end; ++c) out[c] = 0.0;
            continue;
        }
        for (std::size_t c = start; c < end; ++c) {
            const double q = static_cast<double>(counts[c]) / cap;
            std::uint64_t bits;
            std::memcpy(&bits, &q, sizeof bits);
            bits &= -static_cast<std::uint64_t>(kinds[c] == water_cell);
            std::memcpy(out + c, &bits, sizeof bits);
        }
    }
}

}  // namespace

// Visitable cells are exactly the cells of value 1.
void SIMULATOR::plain_readout(double* out) const {
    scale_water_counts(out, density.data(), cell_kinds.data(), cell_kinds.size(),
                       static_cast<double>(max_contamination_value));
}

// Row by row (y outer, x inner, the result's memory order). A window whose
// qualifying neighbours all hold 0 particles reads exactly +0.0 when the
// cap is positive (each share is +0.0) and the weight left is positive; such
// windows are found from the bitwise or of the counts over the window and
// written without summing. Other cells take the exact sum.
void SIMULATOR::smoothed_readout(double* out) const {
    const std::int64_t w = map->width;
    const std::int64_t h = map->height;
    Smoothing s{density.data(), cell_kinds.data(), w, h,
                static_cast<double>(max_contamination_value), {}, {}, gaussian_kernel_sum, 0, {}};
    std::vector<double> distinct;
    for (int dx = 0, term = 0; dx < 5; ++dx)
        for (int dy = 0; dy < 5; ++dy, ++term) {
            const double k = gaussian_kernel[dx][dy];
            s.weights[term] = k;
            auto same = std::find_if(distinct.begin(), distinct.end(), [&](double d) {
                return std::memcmp(&d, &k, sizeof d) == 0;
            });
            s.weight_class[term] = static_cast<int>(same - distinct.begin());
            if (same == distinct.end())
                distinct.push_back(k);
        }
    s.table_counts = static_cast<int>(
        std::clamp<std::int64_t>(static_cast<std::int64_t>(max_contamination_value) + 1, 64, 1024));
    s.quotients.resize(distinct.size() * static_cast<std::size_t>(s.table_counts));
    for (std::size_t c = 0; c < distinct.size(); ++c)
        for (int count = 0; count < s.table_counts; ++count) {
            double t = static_cast<double>(count) * distinct[c];
            s.quotients[c * static_cast<std::size_t>(s.table_counts) + count] = t / s.cap;
        }

    // The weight left when no neighbour qualifies is the rounding residue of
    // the sum; with any neighbour qualifying it is at least the smallest
    // weight less 25 roundings of the sum, positive for any kernel of
    // positive weights that are not vanishingly small against their sum.
    double residue = gaussian_kernel_sum;
    double smallest = s.weights[0];
    for (double k : s.weights) {
        residue = residue - k;
        smallest = std::min(smallest, k);
    }
    const bool zero_windows_read_zero =
        max_contamination_value > 0 && residue > 0.0 && smallest > gaussian_kernel_sum * 0x1p-40;

    // Per row, padded by two cells on each side: the or of the counts and
    // the and of "not value 0" over the window's rows, then over its columns.
    // Cells outside the window's bounds never qualify and count as 0 and land.
    const std::size_t padded = static_cast<std::size_t>(w) + 4;
    std::vector<int> column_any(padded), window_any(padded);
    std::vector<unsigned char> column_sea(padded), window_sea(padded);
    // Whether a row holds particles in the window's columns, and the first
    // and last such column: a row whose window rows hold none reads +0.0
    // throughout, and in the others only the cells within two columns of
    // those spans can have a window that holds any.
    std::vector<int> row_any(static_cast<std::size_t>(h), 0);
    std::vector<std::int64_t> row_first(static_cast<std::size_t>(h), w);
    std::vector<std::int64_t> row_last(static_cast<std::size_t>(h), -1);
    for (std::int64_t y = 0; y < h; ++y) {
        int any = 0;
        const int* counts = s.counts + y * w;
        for (std::int64_t x = 2; x <= w - 3; ++x) any |= counts[x];
        row_any[static_cast<std::size_t>(y)] = any;
        if (any != 0) {
            std::int64_t first = 2, last = w - 3;
            while (counts[first] == 0) ++first;
            while (counts[last] == 0) --last;
            row_first[static_cast<std::size_t>(y)] = first;
            row_last[static_cast<std::size_t>(y)] = last;
        }
    }
    for (std::int64_t cy = 0; cy < h; ++cy) {
        const std::int64_t y_low = std::max<std::int64_t>(2, cy - 2);
        const std::int64_t y_high = std::min<std::int64_t>(h - 2, cy + 2);
        // The cells worked out: all of them, or those near the spans.
        std::int64_t x_begin = 0, x_end = w;
        if (zero_windows_read_zero) {
            std::int64_t first = w, last = -1;
            for (std::int64_t y = y_low; y <= y_high; ++y) {
                first = std::min(first, row_first[static_cast<std::size_t>(y)]);
                last = std::max(last, row_last[static_cast<std::size_t>(y)]);
            }
            if (last < 0) {
                std::fill(out + cy * w, out + cy * w + w, 0.0);
                continue;
            }
            x_begin = std::max<std::int64_t>(0, first - 2);
            x_end = std::min<std::int64_t>(w, last + 3);
        }
        // The columns the windows of those cells read, as 0 and land
        // outside the window's bounds.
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
        for (std::int64_t x = x_begin; x < x_end; ++x) {
            window_any[x] = any[x - 2] | any[x - 1] | any[x] | any[x + 1] | any[x + 2];
            window_sea[x] = sea[x - 2] & sea[x - 1] & sea[x] & sea[x + 1] & sea[x + 2];
        }
        double* row_out = out + cy * w;
        const CellKind* row_kinds = s.kinds + cy * w;
        std::fill(row_out, row_out + x_begin, 0.0);
        for (std::int64_t cx = x_begin; cx < x_end; ++cx) {
            if (row_kinds[cx] != water_cell || (zero_windows_read_zero && window_any[cx] == 0))
                row_out[cx] = 0.0;
            else if (window_sea[cx])
                row_out[cx] = s.inside_sea_at(s.counts + cy * w + cx);
            else
                row_out[cx] = s.at(cx, cy);
        }
        std::fill(row_out + x_end, row_out + w, 0.0);
    }
}
