#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "simulator/kernels.hpp"
#include "simulator/simulator.hpp"
#include "simulator/smoothing.hpp"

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
void scale_water_counts(double* MARLUME_RESTRICT out, const int* MARLUME_RESTRICT counts,
                        const CellKind* MARLUME_RESTRICT kinds, std::size_t cells, double cap) {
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

namespace {

// Whether each row holds particles in the window's columns, and the first
// and last such column: a row whose window rows hold none reads +0.0
// throughout, and in the others only the cells within two columns of those
// spans can have a window that holds any.
// A row is full when every cell of the window's columns holds particles
// and is not of value 0: where five full rows meet, every window of the
// cells two columns in from those is wholly in the sea and holds some.
struct RowSpans {
    std::vector<std::int64_t> first, last;
    std::vector<unsigned char> full;

    explicit RowSpans(const smoothing::Smoothing& s)
        : first(static_cast<std::size_t>(s.height), s.width),
          last(static_cast<std::size_t>(s.height), -1),
          full(static_cast<std::size_t>(s.height), 0) {
        for (std::int64_t y = 0; y < s.height; ++y) {
            const int* counts = s.counts + y * s.width;
            int any = 0;
            for (std::int64_t x = 2; x <= s.width - 3; ++x) any |= counts[x];
            if (any == 0)
                continue;
            std::int64_t from = 2, to = s.width - 3;
            while (counts[from] == 0) ++from;
            while (counts[to] == 0) --to;
            first[static_cast<std::size_t>(y)] = from;
            last[static_cast<std::size_t>(y)] = to;
            full[static_cast<std::size_t>(y)] = row_is_full(s, y);
        }
    }
    // Stops soon after the first cell that is empty or of value 0: at once
    // in a sparse plume.
    static bool row_is_full(const smoothing::Smoothing& s, std::int64_t y) {
        return smoothing::all_held_in_sea(s.counts + y * s.width, s.kinds + y * s.width, 2,
                                          s.width - 2);
    }
    // Whether the windows of row cy's cells 4 .. width - 5 are all in the
    // sea and hold particles.
    bool band_full(const smoothing::Smoothing& s, std::int64_t cy) const {
        if (cy < 4 || cy > s.height - 4 || s.width < 9)
            return false;
        for (std::int64_t y = cy - 2; y <= cy + 2; ++y)
            if (!full[static_cast<std::size_t>(y)])
                return false;
        return true;
    }
    // The cells of row cy whose windows can hold particles; empty when none.
    void cells_near(const smoothing::Smoothing& s, std::int64_t cy, std::int64_t& begin,
                    std::int64_t& end) const {
        std::int64_t from = s.width, to = -1;
        for (std::int64_t y = std::max<std::int64_t>(2, cy - 2);
             y <= std::min<std::int64_t>(s.height - 2, cy + 2); ++y) {
            from = std::min(from, first[static_cast<std::size_t>(y)]);
            to = std::max(to, last[static_cast<std::size_t>(y)]);
        }
        begin = to < 0 ? 0 : std::max<std::int64_t>(0, from - 2);
        end = to < 0 ? 0 : std::min<std::int64_t>(s.width, to + 3);
    }
};

// Cells x_begin .. x_end - 1 of row cy (the others are written +0.0): cells
// that are not water read +0.0, and so do windows that hold no particle
// where such windows read +0.0; long runs of cells whose windows lie wholly
// in the sea are summed together, from the planes, short ones cell by
// cell; every other cell alone.
// In a full band (RowSpans) the windows are read only for the cells
// outside its columns.
void write_row(const smoothing::Smoothing& s, const smoothing::RowWindows& windows,
               smoothing::SharePlanes& planes, bool zero_windows_read_zero, bool band_full,
               std::int64_t cy, std::int64_t x_begin, std::int64_t x_end, double* row_out) {
    const CellKind* row_kinds = s.kinds + cy * s.width;
    const bool wide = kernels::avx2_active();
    constexpr std::int64_t long_run = 32;
    const int* window_any = windows.window_any.data();
    const unsigned char* window_sea = windows.window_sea.data();
    // The columns of a full band, or none.
    const std::int64_t band_from = band_full ? 4 : s.width;
    const std::int64_t band_to = band_full ? s.width - 5 : -1;
    auto in_sea_run = [&](std::int64_t cx) {
        if (cx >= band_from && cx <= band_to)
            return row_kinds[cx] == water_cell;
        return row_kinds[cx] == water_cell && window_sea[cx] &&
               !(zero_windows_read_zero && window_any[cx] == 0);
    };
    std::fill(row_out, row_out + x_begin, 0.0);
    for (std::int64_t cx = x_begin; cx < x_end;) {
        if (in_sea_run(cx)) {
            std::int64_t run_end = cx + 1;
            // In a full band the run is one of water cells, found many at a time.
            if (cx >= band_from && cx <= band_to)
                run_end = smoothing::water_run_end(row_kinds, run_end, std::min(x_end, band_to + 1));
            while (run_end < x_end && in_sea_run(run_end)) ++run_end;
            if (run_end - cx < long_run) {
                for (; cx < run_end; ++cx)
                    row_out[cx] = s.inside_sea_at(s.counts + cy * s.width + cx);
                continue;
            }
            planes.cover(s, cy, cx - 2, run_end + 2);
            if (wide)
                smoothing::sum_sea_windows_avx2(s, planes, cy, cx, run_end, row_out);
            else
                smoothing::sum_sea_windows(s, planes, cy, cx, run_end, row_out);
            cx = run_end;
            continue;
        }
        auto reads_zero = [&](std::int64_t x) {
            return row_kinds[x] != water_cell || (zero_windows_read_zero && window_any[x] == 0);
        };
        if (reads_zero(cx)) {
            row_out[cx] = 0.0;
            ++cx;
            continue;
        }
        // The cells that take the exact sum one after the other, together.
        std::int64_t exact_end = cx + 1;
        while (exact_end < x_end && !in_sea_run(exact_end) && !reads_zero(exact_end)) ++exact_end;
        s.at_each(cx, exact_end, cy, row_out);
        cx = exact_end;
    }
    std::fill(row_out + x_end, row_out + s.width, 0.0);
}

}  // namespace

// Row by row (y outer, x inner, the result's memory order). A window whose
// qualifying neighbours all hold 0 particles reads exactly +0.0 when the
// cap is positive (each share is +0.0) and the weight left is positive;
// such windows are found from the bitwise or of the counts over the window
// and written without summing. Other cells take the exact sum.
void SIMULATOR::smoothed_readout(double* out) const {
    const smoothing::Smoothing s(density.data(), cell_kinds.data(), map->width, map->height,
                                 max_contamination_value, gaussian_kernel, gaussian_kernel_sum);
    const bool zero_windows_read_zero = s.zero_windows_read_zero();
    const RowSpans spans(s);
    smoothing::RowWindows windows(s.width);
    smoothing::SharePlanes planes(s);
    for (std::int64_t cy = 0; cy < s.height; ++cy) {
        double* row_out = out + cy * s.width;
        std::int64_t x_begin = 0, x_end = s.width;  // the cells worked out
        if (zero_windows_read_zero) {
            spans.cells_near(s, cy, x_begin, x_end);
            if (x_begin >= x_end) {
                std::fill(row_out, row_out + s.width, 0.0);
                continue;
            }
        }
        const bool band_full = spans.band_full(s, cy);
        if (band_full) {
            windows.read(s, cy, 0, 4);
            windows.read(s, cy, s.width - 4, s.width);
        } else {
            windows.read(s, cy, x_begin, x_end);
        }
        write_row(s, windows, planes, zero_windows_read_zero, band_full, cy, x_begin, x_end,
                  row_out);
    }
}
