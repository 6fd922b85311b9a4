/*
 * Turns 32-bit engine outputs into integers and doubles by fixed arithmetic, so the number and
 * order of outputs taken determine every later draw.
 */
#include "simulator/random_draws.hpp"

namespace {

// All-ones mask with as many bits as `value` has (0 for 0).
std::uint32_t bit_mask_covering(std::uint32_t value) {
    std::uint32_t mask = 0;
    while (mask < value)
        mask = (mask << 1) | 1u;
    return mask;
}

}  // namespace

int uniform_int_draw(std::mt19937& rng, int a, int b) {
    // Unsigned wrap-around makes the full int span 0, while a equal to b gives 1 and takes no
    // output.
    const std::uint32_t range = static_cast<std::uint32_t>(b) - static_cast<std::uint32_t>(a) + 1u;
    if (range == 1u)
        return a;
    if (range == 0u)
        return static_cast<int>(static_cast<std::uint32_t>(rng()));
    const std::uint32_t mask = bit_mask_covering(range - 1u);
    std::uint32_t e;
    do {
        // For 0 to 4 the mask is 7: 5, 6 and 7 are redrawn, since folding them back would favour
        // some results.
        e = static_cast<std::uint32_t>(rng()) & mask;
    } while (e >= range);
    return static_cast<int>(static_cast<std::uint32_t>(a) + e);
}

double canonical_draw(std::mt19937& rng) {
    // Separate statements fix which output is the low word.
    const double low = static_cast<double>(static_cast<std::uint32_t>(rng()));
    const double high = static_cast<double>(static_cast<std::uint32_t>(rng()));
    return (high * 4294967296.0 + low) * 0x1p-64;
}

double uniform_real_draw(std::mt19937& rng, double a, double b) {
    return (b - a) * canonical_draw(rng) + a;
}
