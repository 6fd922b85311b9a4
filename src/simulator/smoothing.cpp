/*
 * Averages the counts around a cell with a 5 x 5 kernel: each qualifying neighbour adds count *
 * weight / cap, and the total is divided by the weight of the neighbours that qualified. Smoothing
 * holds the weights and tabled quotients; at and at_each work from the counts directly. For whole
 * rows, SharePlanes keeps the quotients of the five rows around the current one, so that moving to
 * the next row works out just one new row, and sum_sea_windows hands them to a vector sum.
 * Additions and subtractions keep one fixed term order, because their rounding depends on it.
 */
#include "simulator/smoothing.hpp"

#include <algorithm>
#include <cstring>

#include "simulator/kernels.hpp"

namespace smoothing {

Smoothing::Smoothing(const int* counts_, const CellKind* kinds_, std::int64_t width_,
                     std::int64_t height_, int cap_, const double (&kernel)[5][5],
                     double kernel_sum_)
    : counts(counts_),
      kinds(kinds_),
      width(width_),
      height(height_),
      cap(static_cast<double>(cap_)),
      kernel_sum(kernel_sum_) {
    // Terms run with dx outside and dy inside, term = 5 * dx + dy, the order in which at and
    // at_each walk the window; the three must agree or cells would get each other's weights.
    for (int dx = 0, term = 0; dx < 5; ++dx)
        for (int dy = 0; dy < 5; ++dy, ++term) {
            const double k = kernel[dx][dy];
            weights[term] = k;
            // Equal weights share one class and so one table. The comparison is on the bits, so
            // 0.0 and -0.0 stay apart and a NaN matches its own pattern, which == would not do.
            auto same = std::find_if(distinct.begin(), distinct.end(), [&](double d) {
                return std::memcmp(&d, &k, sizeof d) == 0;
            });
            // For a new weight this is the old size of the list, which becomes its index once it
            // is pushed.
            weight_class[term] = static_cast<int>(same - distinct.begin());
            if (same == distinct.end())
                distinct.push_back(k);
        }
    // Tables cover counts 0 to cap within limits: a cap of 10 gives 64 entries, 100 gives 101,
    // 5000 gives 1024. The sum is taken in 64 bits so that the largest int cap does not overflow.
    // The lower limit also guarantees the entries 0 to 7 that the pair table reads.
    table_counts = static_cast<int>(std::clamp<std::int64_t>(static_cast<std::int64_t>(cap_) + 1, 64, 1024));
    quotients.resize(distinct.size() * static_cast<std::size_t>(table_counts));
    for (std::size_t c = 0; c < distinct.size(); ++c)
        for (int count = 0; count < table_counts; ++count) {
            double t = static_cast<double>(count) * distinct[c];
            quotients[c * static_cast<std::size_t>(table_counts) + static_cast<std::size_t>(count)] =
                t / cap;
        }
    shares_are_not_negative_zero =
        cap > 0.0 && *std::min_element(std::begin(weights), std::end(weights)) > 0x1p-900;
}

// The weight left when no neighbour qualifies is the rounding residue of
// the sum; with any neighbour qualifying it is at least the smallest weight
// less 25 roundings of the sum, positive for any kernel of positive weights
// that are not vanishingly small against their sum.
bool Smoothing::zero_windows_read_zero() const {
    // Subtracting in term order gives exactly the weight that at is left with when all 25 cells
    // fail. The total is then 0, and 0 / residue reads 0 just when the residue is not zero; 0 / 0
    // would be NaN.
    double residue = kernel_sum;
    double smallest = weights[0];
    for (double k : weights) {
        residue = residue - k;
        smallest = std::min(smallest, k);
    }
    // 25 roundings of at most 2^-53 of the sum each stay below 2^-48 of it, so a smallest weight
    // above 2^-40 of the sum outweighs them.
    return cap > 0.0 && residue > 0.0 && smallest > kernel_sum * 0x1p-40;
}

double Smoothing::at(std::int64_t cx, std::int64_t cy) const {
    double weight = kernel_sum;
    double total = 0.0;
    for (int dx = -2, term = 0; dx <= 2; ++dx) {
        for (int dy = -2; dy <= 2; ++dy, ++term) {
            const std::int64_t nx = cx + dx;
            const std::int64_t ny = cy + dy;
            // For a neighbour off the map this index is meaningless, even wrapped; the range tests
            // below come first in the condition and keep it from being used.
            const std::size_t cell = static_cast<std::size_t>(ny * width + nx);
            // On a 10 x 10 map columns 2 to 7 and rows 2 to 8 qualify. Cells of any kind but
            // zero_cell count, not water alone.
            if (nx >= 2 && nx <= width - 3 && ny >= 2 && ny <= height - 2 &&
                kinds[cell] != zero_cell)
                total = total + quotient(term, counts[cell]);
            else
                weight = weight - weights[term];
        }
    }
    return total / weight;
}

void Smoothing::at_each(std::int64_t x_from, std::int64_t x_to, std::int64_t cy,
                        double* out) const {
    // Four neighbouring cells advance together, each through the same operations in the same order
    // as in at, which finishes the columns left over. For x_from = 0 and x_to = 10, two rounds
    // cover 0 to 7 and at does 8 and 9.
    constexpr int lanes = 4;
    std::int64_t x = x_from;
    for (; x + lanes <= x_to; x += lanes) {
        double weight[lanes], total[lanes];
        for (int l = 0; l < lanes; ++l) {
            weight[l] = kernel_sum;
            total[l] = 0.0;
        }
        for (int dx = -2, term = 0; dx <= 2; ++dx) {
            for (int dy = -2; dy <= 2; ++dy, ++term) {
                const std::int64_t ny = cy + dy;
                const bool row_inside = ny >= 2 && ny <= height - 2;
                for (int l = 0; l < lanes; ++l) {
                    const std::int64_t nx = x + l + dx;
                    const std::size_t cell = static_cast<std::size_t>(ny * width + nx);
                    if (row_inside && nx >= 2 && nx <= width - 3 && kinds[cell] != zero_cell)
                        total[l] = total[l] + quotient(term, counts[cell]);
                    else
                        weight[l] = weight[l] - weights[term];
                }
            }
        }
        for (int l = 0; l < lanes; ++l) out[x + l] = total[l] / weight[l];
    }
    for (; x < x_to; ++x) out[x] = at(x, cy);
}

RowWindows::RowWindows(std::int64_t width)
    : column_any(static_cast<std::size_t>(width) + 4),
      window_any(static_cast<std::size_t>(width) + 4),
      column_sea(static_cast<std::size_t>(width) + 4),
      window_sea(static_cast<std::size_t>(width) + 4) {}

// The row length is the width rounded up to a multiple of 8, plus 8 spare: a width of 10 gives 24.
SharePlanes::SharePlanes(const Smoothing& s)
    : planes_per_slot(s.distinct.size()), padded((s.width + 7) / 8 * 8 + 8) {}

// Five consecutive rows fall in five different slots by y % 5: after cy = 7 (rows 5 to 9), cy = 8
// puts row 10 in slot 0, over row 5. cy must be at least 2, since a negative remainder would index
// far outside. Rows already held are not read again, so the counts must not change between calls
// that share rows.
void SharePlanes::cover(const Smoothing& s, std::int64_t cy, std::int64_t x_from,
                        std::int64_t x_to) {
    if (values.empty())
        values.resize(5 * planes_per_slot * static_cast<std::size_t>(padded));
    for (std::int64_t y = cy - 2; y <= cy + 2; ++y) {
        const std::size_t slot = static_cast<std::size_t>(y % 5);
        if (row[slot] != y) {
            take(s, y, x_from, x_to);
            continue;
        }
        // A row seen before keeps its columns and takes the missing ones on
        // either side (and any gap between).
        if (x_from < from[slot])
            widen(s, slot, x_from, from[slot]);
        if (x_to > to[slot])
            widen(s, slot, to[slot], x_to);
    }
    // Rows of one count are kept so only while all five hold the same.
    int count;
    if (one_count(cy, count))
        return;
    // A row held as one count has no planes written for its columns yet, so they are filled before
    // the flag is dropped.
    for (std::int64_t y = cy - 2; y <= cy + 2; ++y) {
        const std::size_t slot = static_cast<std::size_t>(y % 5);
        if (uniform[slot]) {
            fill(s, y, from[slot], to[slot]);
            uniform[slot] = false;
        }
    }
}

namespace {

// Whether counts[x_from .. x_to - 1] all equal `count`.
bool all_hold(const int* counts, std::int64_t x_from, std::int64_t x_to, int count) {
    // Differences are gathered without an early exit, which leaves a plain loop that suits
    // vectors. An empty range counts as holding the value.
    unsigned differ = 0;
    for (std::int64_t x = x_from; x < x_to; ++x)
        differ |= static_cast<unsigned>(counts[x] ^ count);
    return differ == 0;
}

}  // namespace

// Row y into its slot over x_from .. x_to - 1: its count if it holds one,
// its planes otherwise.
void SharePlanes::take(const Smoothing& s, std::int64_t y, std::int64_t x_from,
                       std::int64_t x_to) {
    const std::size_t slot = static_cast<std::size_t>(y % 5);
    const int* counts = s.counts + y * s.width;
    row[slot] = y;
    from[slot] = x_from;
    to[slot] = x_to;
    // The range test comes first so that an empty range reads no count; such a row is held as
    // planes with no columns.
    uniform[slot] = x_from < x_to && all_hold(counts, x_from, x_to, counts[x_from]);
    uniform_count[slot] = uniform[slot] ? counts[x_from] : 0;
    if (!uniform[slot])
        fill(s, y, x_from, x_to);
}

// Columns x_from .. x_to - 1, next to the slot's, into the slot: a row of
// one count stays so if they hold it too.
void SharePlanes::widen(const Smoothing& s, std::size_t slot, std::int64_t x_from,
                        std::int64_t x_to) {
    const std::int64_t y = row[slot];
    if (uniform[slot] &&
        !all_hold(s.counts + y * s.width, x_from, x_to, uniform_count[slot])) {
        // The old columns exist just as a count until now, so they are filled first, while from
        // and to still describe them. A row of 0 over 10 to 19 widened by 20 to 29 with a 3 in it
        // fills 10 to 19 here and 20 to 29 below.
        fill(s, y, from[slot], to[slot]);
        uniform[slot] = false;
    }
    if (!uniform[slot])
        fill(s, y, x_from, x_to);
    from[slot] = std::min(from[slot], x_from);
    to[slot] = std::max(to[slot], x_to);
}

// Counts within the tables take their quotients by a lookup with no branch.
void SharePlanes::fill(const Smoothing& s, std::int64_t y, std::int64_t x_from,
                       std::int64_t x_to) {
    const int* counts = s.counts + y * s.width;
    // The or of the counts bounds them all (a negative one sets the top bit).
    unsigned any = 0;
    for (std::int64_t x = x_from; x < x_to; ++x) any |= static_cast<unsigned>(counts[x]);
    const unsigned table_counts = static_cast<unsigned>(s.table_counts);
    bool tabled = true;
    // The or can exceed every count: with 101 entries, counts 64 and 63 give 127 though both are
    // tabled. Only then is each count tested; the cast makes negative ones large, so they fail
    // too.
    if (any >= table_counts)
        for (std::int64_t x = x_from; x < x_to; ++x)
            tabled &= static_cast<unsigned>(counts[x]) < table_counts;
    double* out[smoothing::terms];
    const double* tables[smoothing::terms];
    for (std::size_t c = 0; c < planes_per_slot; ++c) {
        out[c] = values.data() + place(y, static_cast<int>(c));
        tables[c] = s.quotients.data() + c * static_cast<std::size_t>(s.table_counts);
    }
    if (any < 8) {
        if (pairs.empty()) {
            // Each class has 64 pairs of two doubles. Counts 3 and 5 give pair 3 + 8 * 5 = 43,
            // whose doubles 86 and 87 hold the quotients of 3 and 5. Built once, at the first
            // range whose counts are all 0 to 7.
            pairs.resize(planes_per_slot * 128);
            for (std::size_t c = 0; c < planes_per_slot; ++c)
                for (int b = 0; b < 8; ++b)
                    for (int a = 0; a < 8; ++a) {
                        pairs[c * 128 + static_cast<std::size_t>(a + 8 * b) * 2] = tables[c][a];
                        pairs[c * 128 + static_cast<std::size_t>(a + 8 * b) * 2 + 1] = tables[c][b];
                    }
        }
        if (kernels::avx2_active())
            look_up_small_shares_avx2(out, pairs.data(), planes_per_slot, counts, x_from, x_to);
        else
            look_up_small_shares(out, pairs.data(), planes_per_slot, counts, x_from, x_to);
    } else if (tabled) {
        look_up_shares(out, tables, planes_per_slot, counts, x_from, x_to);
    } else {
        // A single count outside the tables brings the whole range here, as a lookup would read
        // past the table's ends.
        for (std::size_t c = 0; c < planes_per_slot; ++c)
            for (std::int64_t x = x_from; x < x_to; ++x)
                out[c][x] = s.class_quotient(static_cast<int>(c), counts[x]);
    }
}

// The counts are not checked here: the caller has made sure that each lies within the tables. The
// planes written must not overlap the tables, as __restrict promises.
void look_up_shares(double* const* out, const double* const* tables, std::size_t classes,
                    const int* counts, std::int64_t x_from, std::int64_t x_to) {
    for (std::size_t c = 0; c < classes; ++c) {
        double* __restrict to = out[c];
        const double* __restrict table = tables[c];
        for (std::int64_t x = x_from; x < x_to; ++x) to[x] = table[counts[x]];
    }
}

// Two cells, one pair, at a time: one copy of 16 bytes per class.
void look_up_small_shares(double* const* out, const double* pairs, std::size_t classes,
                          const int* counts, std::int64_t x_from, std::int64_t x_to) {
    for (std::size_t c = 0; c < classes; ++c) {
        double* __restrict to = out[c];
        const double* __restrict table = pairs + c * 128;
        std::int64_t x = x_from;
        for (; x + 2 <= x_to; x += 2)
            std::memcpy(to + x, table + (counts[x] + 8 * counts[x + 1]) * 2, 2 * sizeof(double));
        // An odd last cell takes the first double of the pair with b = 0: a count of 3 reads
        // double 6.
        if (x < x_to)
            to[x] = table[counts[x] * 2];
    }
}

void sum_sea_windows(const Smoothing& s, const SharePlanes& planes, std::int64_t cy,
                     std::int64_t a, std::int64_t b, double* row_out) {
    typedef double Pair __attribute__((vector_size(16)));
    add_window_shares<Pair, 2, 4>(s, planes, cy, a, b, row_out);
}

}  // namespace smoothing
