// The block draws of the relocation search with 256-bit vectors, for
// processors with AVX2, POPCNT, BMI and BMI2 (kernels.hpp chooses them):
// the same cells, rings and draws as block_draw_narrow.
#include "simulator/relocation_blocks.hpp"

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>

namespace relocation {

// The small block's draw from its sixteen columns' raw words, columns 0-3
// and 8-11 in `low`, 4-7 and 12-15 in `high`: packing the two pairs of
// halves puts them in order. Its rings are tested at once.
MARLUME_AVX2_BLOCKS inline MARLUME_ALWAYS_INLINE int small_block_draw(
    __m256i low, __m256i high, unsigned phase, std::uint32_t inside, std::uint32_t fold,
    Mt19937& rng, std::uint64_t* found) {
    const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(phase));
    __m256i a = _mm256_and_si256(_mm256_srl_epi32(low, shift), _mm256_set1_epi32(static_cast<int>(inside)));
    __m256i b = _mm256_and_si256(_mm256_srl_epi32(high, shift), _mm256_set1_epi32(static_cast<int>(inside)));
    const __m256i folds = _mm256_set1_epi32(static_cast<int>(fold));
    a = _mm256_or_si256(a, _mm256_and_si256(_mm256_srli_epi32(a, 1), folds));
    b = _mm256_or_si256(b, _mm256_and_si256(_mm256_srli_epi32(b, 1), folds));
    const __m256i block = _mm256_packus_epi32(a, b);
    // The first ring holding any is 1 plus the count of i below the last
    // with rings 1 to i all empty; all tested at once.
    constexpr int last = BlockRings<16>::last;
    const auto* within = reinterpret_cast<const __m256i*>(small_block_rings.within);
    if (_mm256_testz_si256(block, _mm256_loadu_si256(within + last)))
        return -1;
    int ring = 1;
    for (int i = 1; i < last; ++i) ring += _mm256_testz_si256(block, _mm256_loadu_si256(within + i));
    const __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(small_block_rings.mask[ring]));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(found), _mm256_and_si256(block, m));
    const int c0 = __builtin_popcountll(found[0]);
    const int c1 = c0 + __builtin_popcountll(found[1]);
    const int c2 = c1 + __builtin_popcountll(found[2]);
    const int n = c2 + __builtin_popcountll(found[3]);
    const int drawn = uniform_index_draw(rng, n);
    const int w = (drawn >= c0) + (drawn >= c1) + (drawn >= c2);
    const int before[4] = {0, c0, c1, c2};  // indexed, not chosen by branches
    const std::uint64_t pick = _pdep_u64(std::uint64_t{1} << (drawn - before[w]), found[w]);
    return 64 * w + static_cast<int>(_tzcnt_u64(pick));
}

// Each column is its own load, straight into the vector: gathers are slow
// on many processors, and a vector read of words just stored stalls.
#define MARLUME_SMALL_BLOCK_COLUMNS(column)                                                   \
    _mm256_setr_epi32(column(0), column(1), column(2), column(3), column(8), column(9),       \
                      column(10), column(11)),                                                \
        _mm256_setr_epi32(column(4), column(5), column(6), column(7), column(12), column(13), \
                          column(14), column(15))

// Column c of a block, from the start of its group of four columns: group
// + 0, 1, 2 or 3 strides, each an address mode, with no chain of sums.
inline MARLUME_ALWAYS_INLINE const unsigned char* column_in_group(
    const unsigned char* group, std::size_t stride, int c) {
    switch (c & 3) {
        case 0: return group;
        case 1: return group + stride;
        case 2: return group + 2 * stride;
        default: return group + 3 * stride;
    }
}

// The small block of an argument at least 8 from the first and last column:
// its columns start at `first`, `column_bytes` apart.
MARLUME_AVX2_BLOCKS int inner_block_draw_wide(const unsigned char* first, std::size_t column_bytes,
                                       unsigned phase, std::uint32_t inside, std::uint32_t fold,
                                       Mt19937& rng, std::uint64_t* found) {
    // The starts of the four groups of four columns, for column_in_group.
    const unsigned char* groups[4] = {first, first + 4 * column_bytes, first + 8 * column_bytes,
                                      first + 12 * column_bytes};
    auto column = [&](int c) {
        std::int32_t bits;
        std::memcpy(&bits, column_in_group(groups[c >> 2], column_bytes, c), sizeof bits);
        return bits;
    };
    return small_block_draw(MARLUME_SMALL_BLOCK_COLUMNS(column), phase, inside, fold, rng, found);
}

// The small block anywhere.
MARLUME_AVX2_BLOCKS int small_block_draw_wide(const BlockPlace& p, Mt19937& rng, std::uint64_t* found) {
    const BlockRows<16> rows(p);
    auto column = [&](int c) { return static_cast<std::int32_t>(raw_column<16>(p, rows, c)); };
    return small_block_draw(MARLUME_SMALL_BLOCK_COLUMNS(column), rows.phase,
                            static_cast<std::uint32_t>(rows.inside),
                            static_cast<std::uint32_t>(rows.fold), rng, found);
}

// The large block's four 256-bit vectors of eight columns each, from
// `column(c)`, column c's raw 64 bits: loaded straight into the vectors,
// with no copy through memory between.
template <typename Column>
MARLUME_AVX2_BLOCKS inline MARLUME_ALWAYS_INLINE void large_block_vectors(
    Column column, const BlockRows<32>& rows, __m256i* block) {
    const __m128i phase = _mm_cvtsi32_si128(static_cast<int>(rows.phase));
    const __m256i inside = _mm256_set1_epi32(static_cast<int>(rows.inside));
    const __m256i fold = _mm256_set1_epi32(static_cast<int>(rows.fold));
    const __m256i low_words = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
    for (int v = 0; v < 4; ++v) {
        const int c = 8 * v;
        const __m256i a = _mm256_srl_epi64(
            _mm256_setr_epi64x(column(c), column(c + 1), column(c + 2), column(c + 3)), phase);
        const __m256i b = _mm256_srl_epi64(
            _mm256_setr_epi64x(column(c + 4), column(c + 5), column(c + 6), column(c + 7)), phase);
        __m256i columns = _mm256_blend_epi32(_mm256_permutevar8x32_epi32(a, low_words),
                                             _mm256_permutevar8x32_epi32(b, low_words), 0xf0);
        columns = _mm256_and_si256(columns, inside);
        block[v] = _mm256_or_si256(columns, _mm256_and_si256(_mm256_srli_epi32(columns, 1), fold));
    }
}

// The large block in four 256-bit vectors of eight columns, for rings from
// `from` on.
MARLUME_AVX2_BLOCKS int large_block_draw_wide(const BlockPlace& p, int from, Mt19937& rng,
                                       std::uint64_t* found) {
    const BlockRows<32> rows(p);
    __m256i block[4];
    if (p.bx >= 16 && p.bx + 15 < p.width) {
        const unsigned char* first =
            p.room + static_cast<std::size_t>(p.bx - 16) * p.column_bytes + rows.offset;
        // As for the small block: each group of four columns by address modes.
        const std::size_t stride = p.column_bytes;
        auto column = [&](int c) {
            const unsigned char* group = first + static_cast<std::size_t>(c >> 2) * (4 * stride);
            std::int64_t bits;
            std::memcpy(&bits, column_in_group(group, stride, c), sizeof bits);
            return bits;
        };
        large_block_vectors(column, rows, block);
    } else {
        auto column = [&](int c) { return static_cast<std::int64_t>(raw_column<32>(p, rows, c)); };
        large_block_vectors(column, rows, block);
    }
    // Every ring from `from` on is tested, and the first holding any taken:
    // a loop that stops at it would stop at a ring no predictor foresees.
    unsigned holding = 0;
    for (int i = from; i <= BlockRings<32>::last; ++i) {
        const __m256i* masks = reinterpret_cast<const __m256i*>(large_block_rings.mask[i]);
        __m256i any = _mm256_setzero_si256();
        for (int v = 0; v < 4; ++v)
            any = _mm256_or_si256(any, _mm256_and_si256(block[v], _mm256_loadu_si256(masks + v)));
        holding |= static_cast<unsigned>(!_mm256_testz_si256(any, any)) << i;
    }
    if (holding == 0)
        return -1;
    const int ring = __builtin_ctz(holding);
    const __m256i* masks = reinterpret_cast<const __m256i*>(large_block_rings.mask[ring]);
    for (int v = 0; v < 4; ++v)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(found) + v,
                            _mm256_and_si256(block[v], _mm256_loadu_si256(masks + v)));
    int counts[16];
    int n = 0;
    for (int w = 0; w < 16; ++w) {
        counts[w] = __builtin_popcountll(found[w]);
        n += counts[w];
    }
    const int drawn = uniform_index_draw(rng, n);
    // The drawn cell's word: the words whose running count stays at or
    // below the draw come before it; counted, not searched by branches.
    int w = 0;
    int before = 0;
    int running = 0;
    for (int k = 0; k < 15; ++k) {
        running += counts[k];
        const bool past = running <= drawn;
        w += past;
        before = past ? running : before;
    }
    const std::uint64_t pick = _pdep_u64(std::uint64_t{1} << (drawn - before), found[w]);
    return 64 * w + static_cast<int>(_tzcnt_u64(pick));
}

#undef MARLUME_SMALL_BLOCK_COLUMNS

}  // namespace relocation

#else
#include <cstdlib>

// Never chosen where the processor lacks AVX2 (kernels.hpp).
namespace relocation {
int inner_block_draw_wide(const unsigned char*, std::size_t, unsigned, std::uint32_t, std::uint32_t,
                          Mt19937&, std::uint64_t*) {
    std::abort();
}
int small_block_draw_wide(const BlockPlace&, Mt19937&, std::uint64_t*) { std::abort(); }
int large_block_draw_wide(const BlockPlace&, int, Mt19937&, std::uint64_t*) { std::abort(); }
}  // namespace relocation
#endif
