// The floor of the movement pass: the four engine outputs one particle-step
// takes, from the simulator's own block generator (the stream of
// std::mt19937), with nothing else done to them. Prints one JSON object.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "simulator/mt19937.hpp"

namespace {

// Best time of a few runs, in nanoseconds per particle-step (four outputs).
template <typename Engine>
double ns_per_four_outputs(long particle_steps, int repeats, std::uint32_t& sink) {
    double best = 1e300;
    for (int r = 0; r < repeats; ++r) {
        Engine engine(1u + static_cast<std::uint32_t>(r));
        std::uint32_t folded = 0;
        const auto start = std::chrono::steady_clock::now();
        for (long i = 0; i < particle_steps; ++i) {
            folded ^= engine();
            folded += engine();
            folded ^= engine();
            folded += engine();
        }
        const auto stop = std::chrono::steady_clock::now();
        sink ^= folded;
        best = std::min(best, std::chrono::duration<double, std::nano>(stop - start).count() /
                                  static_cast<double>(particle_steps));
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const long particle_steps = argc > 1 ? std::atol(argv[1]) : 10'000'000;
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
    // The folded outputs are printed so that no work is optimised away; the
    // two engines fold to the same value because they give the same stream.
    std::uint32_t block_fold = 0, standard_fold = 0;
    const double block = ns_per_four_outputs<Mt19937>(particle_steps, repeats, block_fold);
    const double standard = ns_per_four_outputs<std::mt19937>(particle_steps, repeats, standard_fold);
    std::printf("{\"particle_steps\": %ld, \"block_ns\": %.4f, \"std_ns\": %.4f, "
                "\"block_fold\": %u, \"std_fold\": %u}\n",
                particle_steps, block, standard, static_cast<unsigned>(block_fold),
                static_cast<unsigned>(standard_fold));
    return 0;
}
