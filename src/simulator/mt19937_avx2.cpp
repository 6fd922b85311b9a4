// The generator's block with 256-bit integer vectors: the plain recurrence,
// compiled for processors that have AVX2 (kernels.hpp chooses it).
#include "simulator/mt19937.hpp"

#if defined(__GNUC__) && defined(__x86_64__)
__attribute__((target("avx2"))) void Mt19937::twist_block_avx2(result_type* x,
                                                               result_type* tempered) {
    twist_block(x, tempered);
}
#else
void Mt19937::twist_block_avx2(result_type* x, result_type* tempered) { twist_block(x, tempered); }
#endif
