// The movement pass with 256-bit vectors, for processors with AVX2
// (kernels.hpp chooses it): the same IEEE operations lane by lane, no fused
// multiply-add, and the proposals two particles at a time.
#include "simulator/movement_pass.hpp"

#if defined(__GNUC__) && defined(__x86_64__)
__attribute__((target("avx2"))) Eigen::Index SIMULATOR::move_wide() {
    return movement::MovementPass<true>(*this).run();
}
#else
Eigen::Index SIMULATOR::move_wide() { return movement::MovementPass<false>(*this).run(); }
#endif
