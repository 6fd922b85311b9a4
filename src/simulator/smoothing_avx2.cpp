// The smoothed readout's sums with 256-bit vectors, for processors with AVX2
// (kernels.hpp chooses them): four cells to a vector, each cell's additions
// in the same order, no fused multiply-add.
#include "simulator/smoothing.hpp"

namespace smoothing {

#if defined(__GNUC__) && defined(__x86_64__)
__attribute__((target("avx2")))
#endif
void sum_sea_windows_avx2(const Smoothing& s, const SharePlanes& planes, std::int64_t cy,
                          std::int64_t a, std::int64_t b, double* row_out) {
    typedef double Quad __attribute__((vector_size(32)));
    add_window_shares<Quad, 4, 4>(s, planes, cy, a, b, row_out);
}

}  // namespace smoothing
