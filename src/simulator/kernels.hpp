#pragma once

// The one choice of instruction set for the fast kernels. Every kernel has a
// plain version, always built, that uses no intrinsics and runs anywhere;
// the AVX2 versions sit in files of their own (*_avx2.cpp, and the
// generator's block in mt19937.hpp), each function marked for its target.
// Both give the same bits. The choice is made once, from the processor, the
// first time a kernel asks; a build with MARLUME_PLAIN_KERNELS defined
// (CMake option of that name) starts on the plain kernels, so that whole
// runs can be compared, and tests switch with choose().
enum class KernelSet { plain, avx2 };

namespace kernels {

// Whether the processor runs the AVX2 kernels: AVX2 with POPCNT, BMI and
// BMI2, which every processor with AVX2 has in practice.
bool avx2_available();

namespace detail {
KernelSet first_choice();
inline KernelSet& slot() {
    static KernelSet set = first_choice();
    return set;
}
}  // namespace detail

inline KernelSet active() { return detail::slot(); }
inline bool avx2_active() { return active() == KernelSet::avx2; }

// Makes `wanted` the active set where the processor runs it; returns the
// set now active. Not for use while a simulator steps on another thread.
inline KernelSet choose(KernelSet wanted) {
    detail::slot() = wanted == KernelSet::avx2 && !avx2_available() ? KernelSet::plain : wanted;
    return active();
}

}  // namespace kernels
