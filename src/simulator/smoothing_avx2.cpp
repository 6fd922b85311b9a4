// The smoothed readout's kernels with 256-bit vectors, for processors with
// AVX2 (kernels.hpp chooses them): the quotient planes of small counts read
// from tables of pairs, and the sums four cells to a vector, each cell's
// additions in the same order, no fused multiply-add.
#include "simulator/smoothing.hpp"

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define MARLUME_AVX2 __attribute__((target("avx2")))
#else
#define MARLUME_AVX2
#endif

namespace smoothing {

#if defined(__GNUC__) && defined(__x86_64__)
namespace {

// The tables of all classes one after the other, 128 doubles each, so that
// one pointer and fixed offsets reach them all.
template <int classes>
MARLUME_AVX2 void look_up_small(double* const* out, const double* pairs, const int* counts,
                                std::int64_t x_from, std::int64_t x_to) {
    double* to[classes];
    for (int c = 0; c < classes; ++c) to[c] = out[c];
    std::int64_t x = x_from;
    for (; x + 4 <= x_to; x += 4) {
        const double* low = pairs + (counts[x] + 8 * counts[x + 1]) * 2;
        const double* high = pairs + (counts[x + 2] + 8 * counts[x + 3]) * 2;
        for (int c = 0; c < classes; ++c) {
            const __m256d four = _mm256_insertf128_pd(
                _mm256_castpd128_pd256(_mm_loadu_pd(low + c * 128)), _mm_loadu_pd(high + c * 128), 1);
            _mm256_storeu_pd(to[c] + x, four);
        }
    }
    for (; x < x_to; ++x)
        for (int c = 0; c < classes; ++c) to[c][x] = pairs[c * 128 + counts[x] * 2];
}

}  // namespace

MARLUME_AVX2 void look_up_small_shares_avx2(double* const* out, const double* pairs,
                                            std::size_t classes, const int* counts,
                                            std::int64_t x_from, std::int64_t x_to) {
    if (classes == 6) {
        look_up_small<6>(out, pairs, counts, x_from, x_to);
        return;
    }
    for (std::size_t c = 0; c < classes; ++c)
        look_up_small<1>(out + c, pairs + c * 128, counts, x_from, x_to);
}
#else
// Never chosen where the processor lacks AVX2 (kernels.hpp).
void look_up_small_shares_avx2(double* const* out, const double* pairs, std::size_t classes,
                               const int* counts, std::int64_t x_from, std::int64_t x_to) {
    look_up_small_shares(out, pairs, classes, counts, x_from, x_to);
}
#endif

MARLUME_AVX2 void sum_sea_windows_avx2(const Smoothing& s, const SharePlanes& planes,
                                       std::int64_t cy, std::int64_t a, std::int64_t b,
                                       double* row_out) {
    typedef double Quad __attribute__((vector_size(32)));
    add_window_shares<Quad, 4, 4>(s, planes, cy, a, b, row_out);
}

#undef MARLUME_AVX2

}  // namespace smoothing
