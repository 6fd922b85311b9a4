#pragma once

#include <cstdint>
#include <random>

// The simulator's only ways of turning engine outputs into numbers. They are
// written out here, not taken from a standard library distribution, because
// runs must repeat bit for bit on every platform and library version.

// Uniform integer on [a, b]: low-bit mask rejection over R = b - a + 1.
int uniform_int_draw(std::mt19937& rng, int a, int b);

// Double in [0, 1] from two outputs, the first as the low word.
double canonical_draw(std::mt19937& rng);

// Double in [a, b): (b - a) * c + a with c a canonical draw.
double uniform_real_draw(std::mt19937& rng, double a, double b);
