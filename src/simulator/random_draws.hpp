#pragma once

#include <cstdint>

#include "simulator/mt19937.hpp"

// The simulator's only ways of turning engine outputs into numbers. They are
// written out here, not taken from a standard library distribution, because
// runs must repeat bit for bit on every platform and library version. They
// take any engine with std::mt19937's interface, and live in the header so
// that the per-particle loops inline them.

namespace draws_detail {

// All-ones mask with as many bits as `value` has (0 for 0).
inline std::uint32_t bit_mask_covering(std::uint32_t value) {
#if defined(__GNUC__)
    // Without a branch: callers meet 0 and other values in no fixed order.
    const std::uint32_t spread = ~std::uint32_t{0} >> __builtin_clz(value | 1u);
    return spread & (0u - static_cast<std::uint32_t>(value != 0));
#else
    std::uint32_t mask = 0;
    while (mask < value)
        mask = (mask << 1) | 1u;
    return mask;
#endif
}

}  // namespace draws_detail

// Uniform integer on [a, b]: low-bit mask rejection over R = b - a + 1.
template <typename Engine>
int uniform_int_draw(Engine& rng, int a, int b) {
    const std::uint32_t range = static_cast<std::uint32_t>(b) - static_cast<std::uint32_t>(a) + 1u;
    if (range == 1u)
        return a;
    if (range == 0u)
        return static_cast<int>(static_cast<std::uint32_t>(rng()));
    const std::uint32_t mask = draws_detail::bit_mask_covering(range - 1u);
    std::uint32_t e;
    do {
        e = static_cast<std::uint32_t>(rng()) & mask;
    } while (e >= range);
    return static_cast<int>(static_cast<std::uint32_t>(a) + e);
}

// uniform_int_draw(rng, 0, n - 1) for n >= 1, taking the same outputs, for
// an engine that can show its next output (Mt19937): the first try is
// decided without a branch on n, which varies from call to call.
template <typename Engine>
MARLUME_ALWAYS_INLINE
inline int uniform_index_draw(Engine& rng, int n) {
    const std::uint32_t range = static_cast<std::uint32_t>(n);
    const std::uint32_t mask = draws_detail::bit_mask_covering(range - 1u);
    if (const std::uint32_t* next = rng.upcoming(1)) {
        const std::uint32_t e = next[0] & mask;  // 0 for n = 1, which takes no output
        if (e < range) {
            rng.discard(range != 1u);
            return static_cast<int>(e);
        }
    }
    return uniform_int_draw(rng, 0, n - 1);
}

// The canonical double of two outputs, the first as the low word.
inline double canonical_of(std::uint32_t low, std::uint32_t high) {
    return (static_cast<double>(high) * 4294967296.0 + static_cast<double>(low)) * 0x1p-64;
}

// Double in [0, 1] from two outputs, the first as the low word.
template <typename Engine>
double canonical_draw(Engine& rng) {
    const std::uint32_t low = static_cast<std::uint32_t>(rng());
    const std::uint32_t high = static_cast<std::uint32_t>(rng());
    return canonical_of(low, high);
}

// Double in [a, b): (b - a) * c + a with c a canonical draw.
template <typename Engine>
double uniform_real_draw(Engine& rng, double a, double b) {
    return (b - a) * canonical_draw(rng) + a;
}
