#include "simulator/kernels.hpp"

namespace kernels {

// Asked perhaps while the library's statics are set up, before the runtime
// has read the processor's features: hence the explicit reading.
bool avx2_available() {
#if defined(__GNUC__) && defined(__x86_64__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt") &&
           __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
#else
    return false;
#endif
}

namespace detail {
KernelSet first_choice() {
#if defined(MARLUME_PLAIN_KERNELS)
    return KernelSet::plain;
#else
    return avx2_available() ? KernelSet::avx2 : KernelSet::plain;
#endif
}
}  // namespace detail

}  // namespace kernels
