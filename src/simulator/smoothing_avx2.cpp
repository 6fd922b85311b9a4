// The smoothed readout's kernels with 256-bit vectors, for processors with
// AVX2 (kernels.hpp chooses them): the quotient planes of small counts read
// from tables held in registers, and the sums four cells to a vector, each
// cell's additions in the same order, no fused multiply-add.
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

// Four counts of 0 .. 7 as the indices of their doubles' halves in a table
// of four doubles (count mod 4), and as the sign bit that picks the upper
// four: a lookup is then two permutes across the lanes and a blend.
struct SmallIndex {
    __m256i halves;
    __m256d upper;
};

MARLUME_AVX2 inline SmallIndex small_index(const int* counts) {
    const __m256i c = _mm256_cvtepu32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(counts)));
    const __m256i twice = _mm256_add_epi64(c, c);
    const __m256i odd = _mm256_add_epi64(twice, _mm256_set1_epi64x(1));
    return {_mm256_or_si256(twice, _mm256_slli_epi64(odd, 32)),
            _mm256_castsi256_pd(_mm256_slli_epi64(c, 61))};
}

MARLUME_AVX2 inline __m256d small_look_up(const SmallIndex& i, __m256 low, __m256 high) {
    const __m256d from_low = _mm256_castps_pd(_mm256_permutevar8x32_ps(low, i.halves));
    const __m256d from_high = _mm256_castps_pd(_mm256_permutevar8x32_ps(high, i.halves));
    return _mm256_blendv_pd(from_low, from_high, i.upper);
}

template <int classes>
MARLUME_AVX2 void look_up_small(double* const* out, const double* const* tables, const int* counts,
                                std::int64_t x_from, std::int64_t x_to) {
    __m256 low[classes], high[classes];
    for (int c = 0; c < classes; ++c) {
        low[c] = _mm256_castpd_ps(_mm256_loadu_pd(tables[c]));
        high[c] = _mm256_castpd_ps(_mm256_loadu_pd(tables[c] + 4));
    }
    std::int64_t x = x_from;
    for (; x + 4 <= x_to; x += 4) {
        const SmallIndex i = small_index(counts + x);
        for (int c = 0; c < classes; ++c) _mm256_storeu_pd(out[c] + x, small_look_up(i, low[c], high[c]));
    }
    for (; x < x_to; ++x)
        for (int c = 0; c < classes; ++c) out[c][x] = tables[c][counts[x]];
}

}  // namespace

MARLUME_AVX2 void look_up_small_shares_avx2(double* const* out, const double* const* tables,
                                            std::size_t classes, const int* counts,
                                            std::int64_t x_from, std::int64_t x_to) {
    if (classes == 6) {
        look_up_small<6>(out, tables, counts, x_from, x_to);
        return;
    }
    for (std::size_t c = 0; c < classes; ++c) look_up_small<1>(out + c, tables + c, counts, x_from, x_to);
}
#else
// Never chosen where the processor lacks AVX2 (kernels.hpp); the plain
// lookup gives the same values.
void look_up_small_shares_avx2(double* const* out, const double* const* tables,
                               std::size_t classes, const int* counts, std::int64_t x_from,
                               std::int64_t x_to) {
    look_up_shares(out, tables, classes, counts, x_from, x_to);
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
