// Unit tests of the core that Python cannot reach: the draw procedures, the
// kernel, the rings of the relocation search, column removal and the map's
// own members. Prints one "N passed, N failed" line; exits 1 on a failure.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <iostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "map/map.hpp"
#include "simulator/kernels.hpp"
#include "simulator/random_draws.hpp"
#include "simulator/reference.hpp"
#include "simulator/simulator.hpp"

// Lets a test make the next allocation through operator new fail.
static bool fail_next_allocation = false;

void* operator new(std::size_t size) {
    if (fail_next_allocation) {
        fail_next_allocation = false;
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
// The replaced operator new allocates with malloc, so free is its match;
// GCC, seeing operator new inlined beside it, would warn otherwise.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

int passed = 0;
int failed = 0;

#define CHECK(condition)                                                                  \
    do {                                                                                  \
        if (condition) {                                                                  \
            ++passed;                                                                     \
        } else {                                                                          \
            ++failed;                                                                     \
            std::cerr << __FILE__ << ":" << __LINE__ << ": CHECK(" #condition ") failed\n"; \
        }                                                                                 \
    } while (0)

template <typename F>
std::string captured_stdout(F&& action) {
    std::ostringstream sink;
    auto* old = std::cout.rdbuf(sink.rdbuf());
    try {
        action();
    } catch (...) {
        std::cout.rdbuf(old);
        throw;
    }
    std::cout.rdbuf(old);
    return sink.str();
}

SIMULATOR water_simulator(int width, int height, int cap = 5) {
    return SIMULATOR(Eigen::MatrixXi::Ones(width, height), 10.0, 0.5, 1.0, 1.0, 50.0, 3, cap,
                     1000, 7, false);
}

// An engine's state in its text form.
std::string state_text(const Mt19937& engine) {
    std::ostringstream text;
    text << engine;
    return text.str();
}

// The simulator's engine against the standard one, output for output.
bool same_outputs(Mt19937& ours, std::mt19937& standard, long count) {
    for (long i = 0; i < count; ++i)
        if (ours() != static_cast<std::uint32_t>(standard()))
            return false;
    return true;
}

// Whether the two engines stand at the same state, told by their outputs
// (two blocks: one block of outputs fixes the state), on copies; each
// standard library writes its engine's text in its own order.
bool same_state(const Mt19937& ours, const std::mt19937& standard) {
    Mt19937 ours_copy = ours;
    std::mt19937 standard_copy = standard;
    return same_outputs(ours_copy, standard_copy, 2 * static_cast<long>(Mt19937::state_size));
}

void test_engine_stream_and_seeding() {
    Mt19937 fresh;
    std::mt19937 standard_fresh;
    CHECK(same_state(fresh, standard_fresh));
    CHECK(same_outputs(fresh, standard_fresh, 3'000'000));
    CHECK(same_state(fresh, standard_fresh));
    for (std::uint32_t seed : {0u, 1u, 7u, 5489u, 2147483648u, 4294967294u, 4294967295u}) {
        Mt19937 ours(seed);
        std::mt19937 standard(seed);
        CHECK(same_outputs(ours, standard, 20'000));
        // Reseeding a used engine starts the new sequence from its first output.
        ours.seed(seed ^ 0x5a5a5a5au);
        standard.seed(seed ^ 0x5a5a5a5au);
        CHECK(ours == Mt19937(seed ^ 0x5a5a5a5au));
        CHECK(same_outputs(ours, standard, 1'000));
    }
    Mt19937 reseeded(99);
    reseeded();
    reseeded.seed();
    CHECK(reseeded == Mt19937());
    CHECK(Mt19937()() == 3499211612u);
}

// Both block kernels, where the processor has the wide one, give the stream.
void test_engine_kernels_give_one_stream() {
    const KernelSet chosen = kernels::active();
    for (KernelSet set : {KernelSet::plain, KernelSet::avx2}) {
        if (kernels::choose(set) != set)
            continue;  // the processor lacks it
        for (std::uint32_t seed : {5489u, 3u, 4294967295u}) {
            Mt19937 ours(seed);
            std::mt19937 standard(seed);
            CHECK(same_outputs(ours, standard, 1'500'000));
            ours.discard(100'003);
            standard.discard(100'003);
            CHECK(same_outputs(ours, standard, 1'000));
        }
    }
    kernels::choose(chosen);
}

void test_engine_copy_equality_discard() {
    Mt19937 engine(2024);
    std::mt19937 standard(2024);
    for (int i = 0; i < 1000; ++i) engine(), standard();
    Mt19937 copy = engine;
    CHECK(copy == engine);
    copy();
    CHECK(copy != engine);
    engine();
    CHECK(copy == engine);
    std::mt19937 standard_copy = standard;
    standard_copy();
    CHECK(same_outputs(copy, standard_copy, 5'000));

    // Discarding equals drawing, across block boundaries too.
    for (unsigned long long skip : {0ull, 1ull, 247ull, 623ull, 624ull, 625ull, 1255ull, 100'000ull}) {
        Mt19937 skipped(31), drawn(31);
        std::mt19937 standard_skipped(31);
        skipped();
        drawn();
        standard_skipped();
        skipped.discard(skip);
        standard_skipped.discard(skip);
        for (unsigned long long i = 0; i < skip; ++i) drawn();
        CHECK(skipped == drawn);
        CHECK(same_state(skipped, standard_skipped));
        CHECK(same_outputs(skipped, standard_skipped, 700));
    }
}

void test_engine_state_text_round_trip() {
    // The text form is the 624 state words then the position in the block:
    // a fresh seed shows its first two words and a full block taken.
    const std::string fresh = state_text(Mt19937());
    CHECK(fresh.rfind("5489 1301868182 ", 0) == 0);
    CHECK(fresh.size() > 4 && fresh.compare(fresh.size() - 4, 4, " 624") == 0);
    // Written and read back at any position, the engine goes on as before.
    for (int drawn : {0, 1, 623, 624, 1000}) {
        std::mt19937 standard(77);
        Mt19937 ours(77);
        standard.discard(drawn);
        ours.discard(drawn);
        CHECK(same_state(ours, standard));
        Mt19937 read_back(1);
        std::istringstream(state_text(ours)) >> read_back;
        CHECK(read_back == ours);
        CHECK(state_text(read_back) == state_text(ours));
        CHECK(same_outputs(read_back, standard, 2'000));
    }
    Mt19937 untouched(5);
    std::istringstream broken("1 2 3");
    broken >> untouched;
    CHECK(broken.fail());
    CHECK(untouched == Mt19937(5));
}

void test_engine_interleaved_draws_and_lookahead() {
    // Every draw procedure on the two engines, mixed as the simulator mixes them.
    Mt19937 ours(4242);
    std::mt19937 standard(4242);
    bool same = true;
    for (int i = 0; i < 200'000 && same; ++i) {
        switch (i % 5) {
        case 0: same = canonical_draw(ours) == canonical_draw(standard); break;
        case 1: same = uniform_real_draw(ours, -2.0, 2.0) == uniform_real_draw(standard, -2.0, 2.0); break;
        case 2: same = uniform_int_draw(ours, 0, i % 37) == uniform_int_draw(standard, 0, i % 37); break;
        case 3: same = uniform_int_draw(ours, -1, 1) == uniform_int_draw(standard, -1, 1); break;
        default: same = ours() == static_cast<std::uint32_t>(standard()); break;
        }
    }
    CHECK(same);
    CHECK(same_state(ours, standard));

    // A look ahead shows the next outputs and takes none of them.
    Mt19937 engine(8);
    engine();
    CHECK(engine.upcoming(623) != nullptr);
    CHECK(engine.upcoming(624) == nullptr);
    Mt19937 twin = engine;
    const std::uint32_t* ahead = engine.upcoming(16);
    bool shown = true;
    for (int k = 0; k < 16; ++k) shown = shown && ahead[k] == twin();
    CHECK(shown);
    CHECK(engine != twin);
    engine.discard(16);
    CHECK(engine == twin);
    CHECK(Mt19937(8).upcoming(1) == nullptr);  // a fresh seed has no block yet
}

void test_uniform_int_draw() {
    std::mt19937 rng;  // default seed 5489
    std::mt19937 twin;
    CHECK(uniform_int_draw(rng, 4, 4) == 4);  // R = 1 consumes nothing
    CHECK(rng == twin);
    CHECK(twin() == 3499211612u);
    // The whole 32-bit range returns the next output as a signed int.
    rng.seed(5489);
    CHECK(uniform_int_draw(rng, INT32_MIN, INT32_MAX) == static_cast<int>(3499211612u));
    // R = 3 keeps the two low bits and rejects 3.
    for (std::uint32_t seed = 1; seed < 200; ++seed) {
        std::mt19937 a(seed), b(seed);
        const int drawn = uniform_int_draw(a, -1, 1);
        std::uint32_t e;
        do e = static_cast<std::uint32_t>(b()) & 3u; while (e >= 3u);
        CHECK(drawn == static_cast<int>(e) - 1);
        CHECK(a == b);
    }
    // R = 2: the lowest bit chooses and nothing is rejected.
    rng.seed(5489);
    CHECK(uniform_int_draw(rng, 10, 11) == 10 + static_cast<int>(3499211612u & 1u));
}

// The index draw takes the same outputs as the integer draw on [0, n - 1],
// for every n up to past a few powers of two and wherever the engine stands
// in its block, its last output included.
void test_index_draw_matches_the_integer_draw() {
    for (int n = 1; n <= 70; ++n)
        for (const unsigned long long taken : {0ull, 1ull, 300ull, 622ull, 623ull, 624ull, 625ull}) {
            Mt19937 a(static_cast<std::uint32_t>(n) * 7919u), b(static_cast<std::uint32_t>(n) * 7919u);
            a.discard(taken);
            b.discard(taken);
            for (int draw = 0; draw < 20; ++draw)
                CHECK(uniform_index_draw(a, n) == uniform_int_draw(b, 0, n - 1));
            CHECK(a == b);
        }
}

void test_canonical_and_real_draws() {
    std::mt19937 rng(12345), raw(12345);
    const std::uint32_t lo = static_cast<std::uint32_t>(raw());
    const std::uint32_t hi = static_cast<std::uint32_t>(raw());
    const double expected = (static_cast<double>(hi) * 4294967296.0 + lo) * std::ldexp(1.0, -64);
    CHECK(canonical_draw(rng) == expected);
    CHECK(rng == raw);

    std::mt19937 a(99), b(99);
    const double c = canonical_draw(b);
    CHECK(uniform_real_draw(a, 3.0, 100.0) == (100.0 - 3.0) * c + 3.0);
    std::mt19937 wa(5), wb(5);
    const double cw = canonical_draw(wb);
    CHECK(uniform_real_draw(wa, -2.0, 2.0) == 4.0 * cw + (-2.0));
}

void test_gaussian_kernel() {
    SIMULATOR s = water_simulator(5, 5);
    CHECK(s.gaussian_kernel[2][2] == 0.15915494309189535);
    CHECK(s.gaussian_kernel_sum == 0.981814761054374);
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j) {
            CHECK(s.gaussian_kernel[i][j] == s.gaussian_kernel[j][i]);
            CHECK(s.gaussian_kernel[i][j] == s.gaussian_kernel[4 - i][j]);
        }
    // Squared distance 8 enters as sqrt(8)^2, not as 8.
    const double r = std::sqrt(8.0);
    CHECK(s.gaussian_kernel[0][0] == std::exp(-(r * r) / 2.0) / (3.141592653589793 * 2.0));
}

void test_seeding() {
    SIMULATOR minus_two(Eigen::MatrixXi::Ones(4, 4), 10, 0.5, 1, 1, 50, 3, 5, 1000, -2, false);
    CHECK(same_state(minus_two.rng, std::mt19937(4294967294u)));
    std::string printed = captured_stdout([] {
        SIMULATOR random_seed(Eigen::MatrixXi::Ones(4, 4), 10, 0.5, 1, 1, 50, 3, 5, 1000, -1,
                              false);
    });
    CHECK(printed == "no seed specified (-1), using random seed\n");
}

// Offsets of ring i in scan order, straight from the definition.
std::vector<std::pair<int, int>> ring_by_definition(int i) { return reference::ring_offsets(i); }

void test_ring_sizes_and_order() {
    CHECK(ring_by_definition(1).size() == 8);
    CHECK(ring_by_definition(2).size() == 16);
    CHECK(ring_by_definition(3).size() == 20);
    CHECK(ring_by_definition(4).size() == 24);
    const std::vector<std::pair<int, int>> first = {{-1, -1}, {-1, 0}, {-1, 1}, {0, -1},
                                                    {0, 1},   {1, -1}, {1, 0},  {1, 1}};
    CHECK(ring_by_definition(1) == first);

    // Make ring i the first with room: every cell closer than ring i is full.
    const int size = 121, centre = 60;
    SIMULATOR s = water_simulator(size, size, 1);
    s.reset(-1, Eigen::MatrixXi(), Eigen::MatrixXd(), Eigen::MatrixXd(), Eigen::VectorXd(),
            Eigen::MatrixXd());
    for (int i = 1; i <= 40; ++i) {
        s.density.setZero();
        for (int j = -i; j <= i; ++j)
            for (int k = -i; k <= i; ++k)
                if (static_cast<int>(std::sqrt(static_cast<double>(j * j + k * k))) < i)
                    s.density(centre + j, centre + k) = 1;
        s.rebuild_room();
        s.get_closest_neighbourgh(Eigen::Vector2d(centre + 0.25, centre + 0.75));
        std::vector<std::pair<int, int>> seen;
        for (const auto& c : s.last_candidates())
            seen.emplace_back(static_cast<int>(std::floor(c.x() - 0.25)) - centre,
                              static_cast<int>(std::floor(c.y() - 0.75)) - centre);
        CHECK(seen == ring_by_definition(i));
    }
}

void test_relocation_edges() {
    // Argument (4.25, 7.5) with a single free neighbour at offset (-1, 1).
    SIMULATOR s = water_simulator(12, 12, 1);
    s.reset(3, Eigen::MatrixXi(), Eigen::MatrixXd(), Eigen::MatrixXd(), Eigen::VectorXd(),
            Eigen::MatrixXd());
    s.density.setOnes();
    s.density(3, 8) = 0;
    s.rebuild_room();
    Mt19937 before = s.rng;
    const Eigen::Vector2d found = s.get_closest_neighbourgh(Eigen::Vector2d(4.25, 7.5));
    CHECK(found == Eigen::Vector2d(3.25, 8.5));
    CHECK(s.rng == before);  // one candidate: no draw

    // 0 < x < 1: offsets -1 and 0 reach cell 0 twice.
    s.density.setOnes();
    s.density(0, 5) = 0;
    s.rebuild_room();
    s.get_closest_neighbourgh(Eigen::Vector2d(0.5, 4.5));
    CHECK(s.last_candidates().size() == 2);
    CHECK(s.last_candidates()[0] == Eigen::Vector2d(-0.5, 5.5));
    CHECK(s.last_candidates()[1] == Eigen::Vector2d(0.5, 5.5));

    // Giving up: everything full, and a cap of 0; neither draws.
    s.density.setOnes();
    s.rebuild_room();
    before = s.rng;
    Eigen::Vector2d kept;
    std::string printed = captured_stdout([&] { kept = s.get_closest_neighbourgh({6.5, 6.5}); });
    CHECK(printed == "looked for too long\n");
    CHECK(kept == Eigen::Vector2d(6.5, 6.5));
    CHECK(s.rng == before);

    SIMULATOR tiny = water_simulator(2, 2, 5);
    printed = captured_stdout([&] { tiny.get_closest_neighbourgh({0.5, 0.5}); });
    CHECK(printed == "looked for too long\n");
}

// The bits and tiles of the cells with room, worked out again from the counts.
bool room_matches_a_recount(SIMULATOR& s) {
    const std::vector<std::uint64_t> kept = s.room.bits;
    const std::vector<std::uint8_t> kept_tiles = s.room.tiles;
    const std::size_t kept_cells = s.room.cells;
    s.rebuild_room();
    return kept == s.room.bits && kept_tiles == s.room.tiles && kept_cells == s.room.cells;
}

// The tiles' counts straight from the map and the counts: water cells below
// the cap, tile by tile of 8 x 8, the last row and column of tiles partial.
std::vector<std::uint8_t> tiles_by_definition(const SIMULATOR& s) {
    const int w = s.map->width, h = s.map->height, tiles_high = (h + 7) / 8;
    std::vector<std::uint8_t> tiles(static_cast<std::size_t>((w + 7) / 8 * tiles_high), 0);
    for (int x = 0; x < w; ++x)
        for (int y = 0; y < h; ++y)
            if (s.map->value(x, y) == 1 && s.density(x, y) < s.max_contamination_value)
                ++tiles[static_cast<std::size_t>(x / 8 * tiles_high + y / 8)];
    return tiles;
}

// The tiles follow every change of room: a crowded plume with land on maps
// whose sides are and are not multiples of 8, caps from 0 to 3, through
// resets from the water cells and from given particles (some stacked past
// the cap) and many steps of entering, leaving and relocating.
void test_room_tiles_follow_the_counts() {
    std::mt19937 layout(23);
    const struct {
        int width, height, cap;
    } cases[] = {{40, 64, 1}, {37, 29, 2}, {64, 8, 3}, {9, 71, 1}, {50, 50, 0}};
    for (const auto& c : cases) {
        Eigen::MatrixXi base = Eigen::MatrixXi::Ones(c.width, c.height);
        for (int n = 0; n < c.width * c.height / 9; ++n)
            base(static_cast<int>(layout() % c.width), static_cast<int>(layout() % c.height)) =
                static_cast<int>(layout() % 4) - 1;  // -1, 0, 1 or 2
        SIMULATOR s(base, 1.0, 0.5, 1.0, 1.5, 40.0, 3, c.cap, 900, 7, false);
        s.reset(-1, Eigen::MatrixXi(), Eigen::MatrixXd(), Eigen::MatrixXd(), Eigen::VectorXd(),
                Eigen::MatrixXd());
        CHECK(s.room.tiles == tiles_by_definition(s));
        for (int step = 0; step < 40; ++step) {
            captured_stdout([&] { s.step(); });
            CHECK(s.room.tiles == tiles_by_definition(s));
        }
        Eigen::MatrixXd particles(2, 200);
        for (int k = 0; k < 200; ++k) {
            particles(0, k) = static_cast<double>(layout() % c.width) + 0.5;
            particles(1, k) = static_cast<double>(layout() % (k % 3 == 0 ? 2 : c.height)) + 0.5;
        }
        captured_stdout([&] {
            s.reset(-1, Eigen::MatrixXi(), Eigen::MatrixXd(), Eigen::MatrixXd(),
                    Eigen::VectorXd(), particles);
        });
        CHECK(s.room.tiles == tiles_by_definition(s));
        for (int step = 0; step < 10; ++step) {
            captured_stdout([&] { s.step(); });
            CHECK(room_matches_a_recount(s));
        }
    }
}

// The search straight from its definition: rings by the truncated double
// square root, cells by truncating the double sums.
std::vector<Eigen::Vector2d> first_candidates_by_definition(const SIMULATOR& s, Eigen::Vector2d p) {
    return reference::first_ring_candidates(s, p);
}

// A search for p lists the definition's candidates and draws among them as
// the definition does, taking the same outputs; with none it gives p back.
void check_search_by_definition(SIMULATOR& s, const Eigen::Vector2d& p) {
    const auto expected = first_candidates_by_definition(s, p);
    auto twin = s.rng;
    Eigen::Vector2d got;
    captured_stdout([&] { got = s.get_closest_neighbourgh(p); });
    CHECK(got == reference::closest_neighbour(s, p, twin));
    if (!expected.empty())
        CHECK(s.last_candidates() == expected);
    CHECK(s.rng == twin);
}

// Random plumes with land and a small cap: after every step the bits of the
// cells with room match a recount, and searches from many positions (with
// fractional parts, in (-1, 0), on the edges, next to the largest double
// below an integer) list the same first ring as the definition and draw
// the same candidate.
void test_relocation_against_its_definition() {
    std::mt19937 layout(11);
    for (int scene = 0; scene < 3; ++scene) {
        const int w = 23 + 17 * scene, h = 31 - 6 * scene;
        Eigen::MatrixXi base = Eigen::MatrixXi::Ones(w, h);
        for (int n = 0; n < w * h / 7; ++n)
            base(static_cast<int>(layout() % w), static_cast<int>(layout() % h)) =
                static_cast<int>(layout() % 3) - 1;  // 0, -1 or 1 ... and value 2 below
        base(static_cast<int>(layout() % w), static_cast<int>(layout() % h)) = 2;
        SIMULATOR s(base, 1.0, 0.5, 1.0, 1.5, 20.0, 3, 1 + scene, 600, 5 + scene, scene == 1);
        s.reset(-1, Eigen::MatrixXi(), Eigen::MatrixXd(), Eigen::MatrixXd(), Eigen::VectorXd(),
                Eigen::MatrixXd());
        CHECK(room_matches_a_recount(s));
        for (int step = 0; step < 12; ++step) {
            captured_stdout([&] { s.step(); });
            CHECK(room_matches_a_recount(s));
        }
        std::uniform_real_distribution<double> fraction(0.0, 1.0);
        for (int n = 0; n < 300; ++n) {
            double px = static_cast<int>(layout() % w) + fraction(layout);
            double py = static_cast<int>(layout() % h) + fraction(layout);
            if (n % 7 == 0) px = -fraction(layout) * 0.999;
            if (n % 11 == 0) py = std::nextafter(std::floor(py) + 1.0, 0.0);
            if (n % 13 == 0) px = std::nextafter(static_cast<double>(w), 0.0);
            const Eigen::Vector2d p(px, py);
            check_search_by_definition(s, p);
        }
    }
}

// Sums that land in (-1, 0) fold onto row or column 0, unless a tiny
// fraction makes x - 1 round to -1; and searches near every edge of maps
// with scattered room, from arguments whose fractions are 0, tiny,
// ordinary or within an ulp of 1, list the definition's first ring and
// draw the same candidate.
void test_relocation_folds_and_edges_against_the_definition() {
    SIMULATOR s = water_simulator(12, 12, 1);
    s.reset(3, Eigen::MatrixXi(), Eigen::MatrixXd(), Eigen::MatrixXd(), Eigen::VectorXd(),
            Eigen::MatrixXd());
    s.density.setOnes();
    s.density(5, 0) = 0;
    s.rebuild_room();
    s.get_closest_neighbourgh(Eigen::Vector2d(4.5, 0.25));
    CHECK(s.last_candidates() == std::vector<Eigen::Vector2d>({{5.5, -0.75}, {5.5, 0.25}}));
    s.get_closest_neighbourgh(Eigen::Vector2d(4.5, 0x1p-60));
    CHECK(s.last_candidates() == std::vector<Eigen::Vector2d>({{5.5, 0x1p-60}}));
    s.density(5, 0) = 1;
    s.density(0, 0) = 0;
    s.rebuild_room();
    s.get_closest_neighbourgh(Eigen::Vector2d(0.5, 0.5));  // one cell three times
    CHECK(s.last_candidates() ==
          std::vector<Eigen::Vector2d>({{-0.5, -0.5}, {-0.5, 0.5}, {0.5, -0.5}}));

    // Arguments off the map, as only C++ callers can pass them: nothing is
    // read outside the bits, and the result is the definition's.
    s.density(0, 0) = 1;
    s.density(11, 5) = 0;
    s.rebuild_room();
    for (const Eigen::Vector2d& p : {Eigen::Vector2d(12.5, 5.5), Eigen::Vector2d(1e300, 5.5),
                                    Eigen::Vector2d(3.5, -7.25)}) {
        const auto expected = first_candidates_by_definition(s, p);
        Eigen::Vector2d got;
        captured_stdout([&] { got = s.get_closest_neighbourgh(p); });
        CHECK(got == (expected.empty() ? p : expected[0]));
    }

    // Past the windows too: ring 40 reaches row -1 or column -1.
    SIMULATOR wide = water_simulator(200, 200, 1);
    wide.reset(3, Eigen::MatrixXi(), Eigen::MatrixXd(), Eigen::MatrixXd(), Eigen::VectorXd(),
               Eigen::MatrixXd());
    const struct {
        int free_x, free_y;
        Eigen::Vector2d argument;
        std::size_t listed;
    } far_folds[] = {{50, 0, {10.5, 5.25}, 2}, {50, 0, {10.5, 5.0}, 1},
                     {0, 150, {5.25, 110.5}, 2}, {0, 150, {5.0, 110.5}, 1}};
    for (const auto& c : far_folds) {
        wide.density.setOnes();
        wide.density(c.free_x, c.free_y) = 0;
        wide.rebuild_room();
        const auto expected = first_candidates_by_definition(wide, c.argument);
        wide.get_closest_neighbourgh(c.argument);
        CHECK(expected.size() == c.listed && wide.last_candidates() == expected);
    }

    std::mt19937 layout(23);
    const double fractions[] = {0.0, 0x1p-60, 1e-300, 0.5, 0.999, std::nextafter(1.0, 0.0)};
    for (const double full : {0.5, 0.95, 0.995, 1.0}) {
        const int w = 70, h = 45;
        Eigen::MatrixXi base = Eigen::MatrixXi::Ones(w, h);
        for (int n = 0; n < w * h / 10; ++n)
            base(static_cast<int>(layout() % w), static_cast<int>(layout() % h)) =
                static_cast<int>(layout() % 4) - 1;  // -1, 0, 1 or 2
        SIMULATOR sea(base, 10.0, 0.5, 1.0, 1.0, 50.0, 0, 1, 0, 3, false);
        sea.reset(-1, Eigen::MatrixXi(), Eigen::MatrixXd(), Eigen::MatrixXd(), Eigen::VectorXd(),
                  Eigen::MatrixXd());
        std::uniform_real_distribution<double> share(0.0, 1.0);
        for (int x = 0; x < w; ++x)
            for (int y = 0; y < h; ++y) sea.density(x, y) = share(layout) < full ? 1 : 0;
        sea.rebuild_room();
        auto coordinate = [&](int extent) {
            const int c = static_cast<int>(layout() % 3);
            const int where = static_cast<int>(layout() % 3);
            const int cell = where == 0   ? c
                             : where == 1 ? extent - 1 - c
                                          : static_cast<int>(layout() % extent);
            return cell + fractions[layout() % 6];
        };
        for (int n = 0; n < 400; ++n) {
            const Eigen::Vector2d p(coordinate(w), coordinate(h));
            check_search_by_definition(sea, p);
        }
    }
}

// Far searches, past the tabled rings: a cap of 1 and every water cell
// full but a few far away.
void test_far_relocations_against_the_definition() {
    const int size = 420;  // 280 rings
    SIMULATOR s = water_simulator(size, size, 1);
    s.reset(-1, Eigen::MatrixXi(), Eigen::MatrixXd(), Eigen::MatrixXd(), Eigen::VectorXd(),
            Eigen::MatrixXd());
    s.density.setOnes();
    s.density(150, 200) = 0;
    s.density(400, 300) = 0;
    s.density(5, 410) = 0;
    s.rebuild_room();
    CHECK(s.room.cells == 3);
    // Rings 228, 60 and 11 hold the nearest; from the last position none is
    // within 280 rings.
    const Eigen::Vector2d positions[] = {{10.5, 20.25}, {210.0, 210.75}, {-0.5, 419.5}, {419.5, 0.5}};
    for (const Eigen::Vector2d& p : positions) {
        const auto expected = first_candidates_by_definition(s, p);
        Eigen::Vector2d got;
        const std::string printed = captured_stdout([&] { got = s.get_closest_neighbourgh(p); });
        if (expected.empty()) {
            CHECK(printed == "looked for too long\n" && got == p);
        } else {
            CHECK(printed.empty() && got == expected[0] && s.last_candidates() == expected);
        }
    }
}

// Searches past the blocks, where the tiles of the cells with room lead
// to the nearest: every water cell full but scattered clusters, on maps
// whose sides are not multiples of 8, with land, from arguments anywhere
// (edges, (-1, 0), fractions 0, tiny, ordinary, within an ulp of 1).
void test_tile_searches_against_the_definition() {
    std::mt19937 layout(57);
    const double fractions[] = {0.0, 0x1p-60, 0.25, 0.5, 0.999, std::nextafter(1.0, 0.0)};
    const struct {
        int width, height, clusters;
    } maps[] = {{203, 157, 6}, {121, 250, 2}, {90, 33, 1}, {256, 256, 12}};
    for (const auto& m : maps) {
        Eigen::MatrixXi base = Eigen::MatrixXi::Ones(m.width, m.height);
        for (int n = 0; n < m.width * m.height / 15; ++n)
            base(static_cast<int>(layout() % m.width), static_cast<int>(layout() % m.height)) =
                static_cast<int>(layout() % 3) - 1;
        SIMULATOR sea(base, 10.0, 0.5, 1.0, 1.0, 50.0, 0, 2, 0, 3, false);
        sea.reset(-1, Eigen::MatrixXi(), Eigen::MatrixXd(), Eigen::MatrixXd(), Eigen::VectorXd(),
                  Eigen::MatrixXd());
        sea.density.setConstant(2);
        for (int c = 0; c < m.clusters; ++c) {
            const int x = static_cast<int>(layout() % m.width), y = static_cast<int>(layout() % m.height);
            for (int n = 0; n < 6; ++n)
                sea.density(std::min(m.width - 1, x + static_cast<int>(layout() % 5)),
                            std::min(m.height - 1, y + static_cast<int>(layout() % 5))) = 1;
        }
        sea.rebuild_room();
        CHECK(sea.room.tiles == tiles_by_definition(sea));
        auto coordinate = [&](int extent) {
            const int where = static_cast<int>(layout() % 5);
            if (where == 0)
                return -fractions[1 + layout() % 5];
            const int cell = where == 1 ? 0 : where == 2 ? extent - 1 : static_cast<int>(layout() % extent);
            return cell + fractions[layout() % 6];
        };
        for (int n = 0; n < 150; ++n)
            check_search_by_definition(sea, Eigen::Vector2d(coordinate(m.width), coordinate(m.height)));
    }
}

// Searches through the blocks of cells around the argument: maps whose
// height is and is not a multiple of 64 (a column's bits then do or do not
// run on into the next column's), with land and other values, room thinned
// until the first ring with a candidate lies anywhere from 1 to past the
// blocks, and arguments on the edges, in (-1, 0), with fractions 0, tiny
// or within an ulp of 1: the definition's candidates and draw.
void test_block_searches_against_the_definition() {
    std::mt19937 layout(41);
    const double fractions[] = {0.0, 0x1p-60, 1e-300, 0.25, 0.5, 0.999, std::nextafter(1.0, 0.0)};
    const struct {
        int width, height;
        std::vector<double> full;  // shares of full water cells
    } maps[] = {{40, 64, {0.3, 0.9, 0.98, 0.995, 1.0}}, {37, 50, {0.5, 0.95, 0.99}},
                {70, 128, {0.9, 0.99, 0.997}}, {33, 17, {0.8, 0.97}}, {16, 16, {0.9, 0.99}},
                {17, 6, {0.9}}, {100, 20, {0.95, 0.995}}};
    for (const auto& m : maps) {
        Eigen::MatrixXi base = Eigen::MatrixXi::Ones(m.width, m.height);
        for (int n = 0; n < m.width * m.height / 12; ++n)
            base(static_cast<int>(layout() % m.width), static_cast<int>(layout() % m.height)) =
                static_cast<int>(layout() % 4) - 1;  // -1, 0, 1 or 2
        for (const double full : m.full) {
            SIMULATOR sea(base, 10.0, 0.5, 1.0, 1.0, 50.0, 0, 3, 0, 3, false);
            sea.reset(-1, Eigen::MatrixXi(), Eigen::MatrixXd(), Eigen::MatrixXd(),
                      Eigen::VectorXd(), Eigen::MatrixXd());
            std::uniform_real_distribution<double> share(0.0, 1.0);
            for (int x = 0; x < m.width; ++x)
                for (int y = 0; y < m.height; ++y)
                    sea.density(x, y) = share(layout) < full ? 3 : static_cast<int>(layout() % 3);
            sea.rebuild_room();
            auto coordinate = [&](int extent) {
                const int where = static_cast<int>(layout() % 4);
                if (where == 0)  // in (-1, 0)
                    return -fractions[1 + layout() % 6];
                const int near = static_cast<int>(layout() % 10);
                const int cell = where == 1   ? std::min(near, extent - 1)
                                 : where == 2 ? std::max(0, extent - 1 - near)
                                              : static_cast<int>(layout() % extent);
                return cell + fractions[layout() % 7];
            };
            for (int n = 0; n < 300; ++n) {
                const Eigen::Vector2d p(coordinate(m.width), coordinate(m.height));
                check_search_by_definition(sea, p);
            }
        }
    }
}

// Runs a test on the plain kernels and, where the processor has them, on
// the AVX2 ones (the blocks of the searches read by plain words, then by
// 256-bit vectors).
template <typename Test>
void with_each_kernel_set(Test test) {
    const KernelSet chosen = kernels::active();
    for (const KernelSet set : {KernelSet::plain, KernelSet::avx2})
        if (kernels::choose(set) == set)
            test();
    kernels::choose(chosen);
}

void test_remove_column() {
    SIMULATOR s = water_simulator(3, 3);
    Eigen::MatrixXd m(2, 3);
    m << 1, 2, 3, 4, 5, 6;
    Eigen::MatrixXd a = m, b = m, c = m;
    s.removeColumn(a, 1);
    s.removeColumn(b, 2);
    s.removeColumn(c, 7);
    Eigen::MatrixXd a_expected(2, 2), b_expected(2, 2);
    a_expected << 1, 3, 4, 6;
    b_expected << 1, 2, 4, 5;
    CHECK(a.cols() == 2 && a == a_expected);
    CHECK(b.cols() == 2 && b == b_expected);
    CHECK(c.cols() == 2 && c == b_expected);
    Eigen::MatrixXd empty(2, 0);
    s.removeColumn(empty, 0);
    CHECK(empty.cols() == 0);
}

// Running out of memory in the middle of the movement pass loses no particle:
// the ones visited keep their moves, the rest stay as they were, and the
// counts still match the positions.
void test_out_of_memory_mid_pass_keeps_the_cloud_consistent() {
    SIMULATOR s(Eigen::MatrixXi::Ones(10, 10), 1.0, 1.0, 0.0, 0.0, 0.0, 0, 1, 0, 7, false);
    Eigen::MatrixXd particles(2, 3);
    particles << 0.2, 5.5, 4.5,  // leaves, then moves into a full cell, then unvisited
        5.5, 5.5, 5.5;
    Eigen::VectorXd wind(2);
    wind << -1.5, 0.0;
    s.reset(-1, Eigen::MatrixXi(), Eigen::MatrixXd::Zero(10, 10), Eigen::MatrixXd::Zero(10, 10),
            wind, particles);
    s.search.candidates = {};  // the relocation must allocate
    bool threw = false;
    fail_next_allocation = true;
    try {
        s.step();
    } catch (const std::bad_alloc&) {
        threw = true;
    }
    fail_next_allocation = false;
    CHECK(threw);
    Eigen::MatrixXd expected(2, 2);
    expected << 5.5, 4.5, 5.5, 5.5;
    CHECK(s.contamination_position.cols() == 2 && s.contamination_position.matrix() == expected);
    CHECK(s.density.sum() == 2 && s.density(5, 5) == 1 && s.density(4, 5) == 1);
    CHECK(s.step_count == 0);
}

void test_map_members() {
    Eigen::MatrixXi m(3, 2);
    m << 1, 0, 0, 1, 1, 1;
    MAP map(m);
    CHECK(map.width == 3 && map.height == 2);
    CHECK(map.grid[0].second == std::vector<int>({1, 0, 1}));
    CHECK(map.grid[1].second == std::vector<int>({0, 1, 1}));
    CHECK(map.grid[1].first == 1);
    const std::vector<std::pair<int, int>> visitable = {{0, 0}, {2, 0}, {1, 1}, {2, 1}};
    CHECK(map.visitable == visitable);
    CHECK(map.filepath == "Not provided" && map.name == "Not provided");
    CHECK(map.delimiter == ',');
    CHECK(captured_stdout([&] { map.print(); }) == "map \"Not provided\"\n10\n01\n11\n");

    MAP no_columns{Eigen::MatrixXi(3, 0)};
    bool threw = false;
    std::string printed = captured_stdout([&] {
        try {
            no_columns.print();
        } catch (const std::out_of_range&) {
            threw = true;
        }
    });
    CHECK(threw && printed == "map \"Not provided\"\n");
    MAP no_rows{Eigen::MatrixXi(0, 4)};
    CHECK(no_rows.height == 4 && no_rows.width == 0);
    CHECK(captured_stdout([&] { no_rows.print(); }) == "map \"Not provided\"\n");

    Eigen::MatrixXi two(1, 1);
    two << 2;
    MAP with_two(two);
    CHECK(with_two.visitable.empty());
    CHECK(captured_stdout([&] { with_two.print(); }) == "map \"Not provided\"\n1\n");
}

void test_map_file_members() {
    const std::string dir = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
    const std::string path = dir + "/marlume_unit_map.csv";
    std::ofstream(path) << "1;0;1\n\n0;1;1\n";
    MAP map(path);
    CHECK(map.delimiter == ';');
    CHECK(map.name == "marlume_unit_map.csv");
    CHECK(map.width == 2 && map.height == 3);
    CHECK(map.grid[2].second == std::vector<int>({1, 1}));
    const std::vector<std::pair<int, int>> visitable = {{0, 0}, {1, 1}, {0, 2}, {1, 2}};
    CHECK(map.visitable == visitable);
    CHECK(map.exists());
    std::remove(path.c_str());

    std::string printed;
    bool threw = false;
    printed = captured_stdout([&] {
        try {
            MAP missing("some/dir/");
        } catch (const std::runtime_error&) {
            threw = true;
        }
    });
    CHECK(threw && printed == "\x1b[1;31mmap \"\" does not exist\x1b[0m\n");
}

// `count` particles spread evenly over a width x height map, from `seed`.
Eigen::MatrixXd scattered_particles(unsigned seed, Eigen::Index count, int width, int height) {
    Mt19937 scatter(seed);
    Eigen::MatrixXd particles(2, count);
    for (Eigen::Index k = 0; k < count; ++k) {
        particles(0, k) = canonical_draw(scatter) * width;
        particles(1, k) = canonical_draw(scatter) * height;
    }
    return particles;
}

// A crowded, non-square map with land, leavers and relocations, stepped
// with the narrow kernels (generator and movement pass) and with the wide
// ones where the processor has them: the same particles, counts and engine.
std::string crowded_run(KernelSet set) {
    const KernelSet chosen = kernels::active();
    kernels::choose(set);
    const int width = 37, height = 23;
    Eigen::MatrixXi grid = Eigen::MatrixXi::Ones(width, height);
    for (int x = 0; x < width; ++x)
        for (int y = 0; y < height; ++y)
            if ((x * 7 + y * 13) % 11 == 0)
                grid(x, y) = (x + y) % 3 == 0 ? 2 : 0;
    grid(5, 5) = 1;
    SIMULATOR s(grid, 1.0, 0.5, 1.0, 1.5, 50.0, 2, 3, 400, 11, false);
    Eigen::MatrixXd particles = scattered_particles(5, 1501, width, height);
    particles.col(0) << 0.1, 0.1;  // leaves at once
    Eigen::MatrixXi sources(2, 2);
    sources << 5, 5, 5, 5;
    s.reset(3, sources, Eigen::MatrixXd(), Eigen::MatrixXd(), Eigen::VectorXd(), particles);
    std::ostringstream trace;
    trace.precision(17);
    for (int step = 0; step < 40; ++step) {
        s.step();
        trace << s.contamination_position.cols() << ' ' << s.density.sum() << ' '
              << s.contamination_position.matrix().sum() << '\n';
    }
    trace << s.contamination_position.matrix() << '\n' << s.density << '\n' << s.rng;
    kernels::choose(chosen);
    return trace.str();
}

void test_both_kernels_move_particles_alike() {
    if (!kernels::avx2_available())
        return;
    const std::string narrow = crowded_run(KernelSet::plain);
    CHECK(narrow == crowded_run(KernelSet::avx2));
    CHECK(narrow.size() > 10000);
}

// The movement pass keeps each cell's drift, made from dt, kc and kw times
// the wind: changed between steps, they give the steps of a simulator built
// with the new values from the same state.
void test_drift_follows_its_terms() {
    const int width = 120, height = 90;
    const Eigen::MatrixXi water = Eigen::MatrixXi::Ones(width, height);
    SIMULATOR changed(water, 1.0, 0.5, 1.0, 1.5, 0.0, 1, 1000, 0, 5, false);
    const Eigen::MatrixXd particles = scattered_particles(9, 500, width, height);
    changed.reset(2, Eigen::MatrixXi(), Eigen::MatrixXd(), Eigen::MatrixXd(), Eigen::VectorXd(),
                  particles);
    for (int step = 0; step < 3; ++step)
        changed.step();
    changed.dt = 0.75;
    changed.kc = 1.25;
    changed.kw = 0.3;
    changed.wind_speed(0) *= -1.5;
    SIMULATOR fresh(water, 0.75, 0.3, 1.25, 1.5, 0.0, 1, 1000, 0, 5, false);
    fresh.rng = changed.rng;
    fresh.reset(-1, changed.source_points, changed.v, changed.u, changed.wind_speed,
                changed.contamination_position.matrix());
    CHECK(fresh.rng == changed.rng && fresh.density == changed.density);
    for (int step = 0; step < 3; ++step) {
        changed.step();
        fresh.step();
    }
    CHECK(fresh.contamination_position.matrix() == changed.contamination_position.matrix());
    CHECK(fresh.density == changed.density && fresh.rng == changed.rng);
    CHECK(changed.contamination_position.cols() > 250);
}

// Currents that change in time: new ones set between steps give the steps
// of a simulator reset with them from the same state, and a step that
// follows stale currents would move the particles elsewhere.
void test_drift_follows_the_currents() {
    const int width = 120, height = 90;
    const Eigen::MatrixXi water = Eigen::MatrixXi::Ones(width, height);
    SIMULATOR changed(water, 1.0, 0.5, 1.0, 1.5, 0.0, 1, 1000, 0, 5, false);
    changed.reset(2, Eigen::MatrixXi(), Eigen::MatrixXd(), Eigen::MatrixXd(), Eigen::VectorXd(),
                  scattered_particles(9, 500, width, height));
    SIMULATOR stale(water, 1.0, 0.5, 1.0, 1.5, 0.0, 1, 1000, 0, 5, false);
    for (int round = 0; round < 3; ++round) {
        changed.step();
        const double* storage = changed.u.data();
        const Eigen::MatrixXd v = changed.v * 0.5 + Eigen::MatrixXd::Constant(height, width, 0.125 * round);
        const Eigen::MatrixXd u = -changed.u + Eigen::MatrixXd::Constant(height, width, 0.25);
        stale.rng = changed.rng;
        stale.reset(-1, changed.source_points, changed.v, changed.u, changed.wind_speed,
                    changed.contamination_position.matrix());
        changed.set_currents(v, u);
        CHECK(changed.u.data() == storage && changed.v == v && changed.u == u);
        SIMULATOR fresh(water, 1.0, 0.5, 1.0, 1.5, 0.0, 1, 1000, 0, 5, false);
        fresh.rng = changed.rng;
        fresh.reset(-1, changed.source_points, v, u, changed.wind_speed,
                    changed.contamination_position.matrix());
        changed.step();
        fresh.step();
        stale.step();
        CHECK(fresh.contamination_position.matrix() == changed.contamination_position.matrix());
        CHECK(fresh.density == changed.density && fresh.rng == changed.rng);
        const auto stale_cloud = stale.contamination_position.matrix();
        const auto cloud = changed.contamination_position.matrix();
        CHECK(stale_cloud.cols() != cloud.cols() || stale_cloud != cloud);
    }
    bool refused = false;
    try {
        changed.set_currents(Eigen::MatrixXd::Zero(width, height), Eigen::MatrixXd::Zero(height, width));
    } catch (const std::invalid_argument&) {
        refused = true;
    }
    CHECK(refused);
#ifndef NDEBUG
    // A write past set_currents is refused by debug builds at the next step.
    changed.u(3, 4) += 1.0;
    bool caught = false;
    try {
        changed.step();
    } catch (const std::logic_error&) {
        caught = true;
    }
    CHECK(caught);
#endif
}

// Bit for bit, NaN included: the readout against its definition.
bool same_bits(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) {
    return a.rows() == b.rows() && a.cols() == b.cols() &&
           std::memcmp(a.data(), b.data(), sizeof(double) * static_cast<std::size_t>(a.size())) == 0;
}

// Both readouts against their definitions: maps with land and values 2 and
// -1, too small for any neighbour to qualify and larger, caps from 0 up,
// sparse plumes after steps, every cell crowded, counts past the cap and
// far above the tabled quotients, before the first reset and after.
void test_readouts_against_the_definition() {
    std::mt19937 layout(29);
    // Crowded without land, every window is in the sea and holds particles
    // (the rows of a few cells are then emptied or made land).
    const struct {
        int width, height, cap;
        bool crowded, land;
    } cases[] = {{4, 3, 5, false, true},    {5, 4, 3, true, true},     {7, 9, 1, true, true},
                 {30, 20, 3, false, true},  {33, 41, 0, true, true},   {64, 48, 7, true, true},
                 {64, 48, 2000, true, true}, {97, 35, 2, false, true}, {120, 80, 5, true, true},
                 {1, 40, 3, false, true},   {40, 1, 3, true, true},    {9, 9, 3, true, false},
                 {70, 45, 4, true, false},  {131, 67, 3000, true, false}, {50, 50, 0, true, false}};
    for (const auto& c : cases) {
        Eigen::MatrixXi base = Eigen::MatrixXi::Ones(c.width, c.height);
        if (!c.land)
            base(c.width / 2, c.height / 2) = 2;
        for (int n = 0; c.land && n < c.width * c.height / 6; ++n)
            base(static_cast<int>(layout() % c.width), static_cast<int>(layout() % c.height)) =
                static_cast<int>(layout() % 4) - 1;  // -1, 0, 1 or 2
        SIMULATOR s(base, 1.0, 0.5, 1.0, 1.5, 30.0, 2, c.cap, 600, 13, false);
        for (bool gaussian : {false, true})
            CHECK(same_bits(s.get_normalized_density(gaussian), reference::normalized_density(s, gaussian)));
        if (s.map->visitable.empty())
            continue;
        captured_stdout([&] {
            s.reset(-1, Eigen::MatrixXi(), Eigen::MatrixXd(), Eigen::MatrixXd(), Eigen::VectorXd(),
                    Eigen::MatrixXd());
            for (int step = 0; step < 6; ++step) s.step();
        });
        if (c.crowded) {
            for (int x = 0; x < c.width; ++x)
                for (int y = 0; y < c.height; ++y)
                    s.density(x, y) = static_cast<int>(layout() % 5 == 0 ? layout() % 5000 : 1 + layout() % 9);
            if (!c.land && c.height > 12) {
                s.density(c.width / 3, 10) = 0;
                s.density(c.width - 3, 12) = 0;
            }
            s.rebuild_room();
        }
        for (bool gaussian : {false, true})
            CHECK(same_bits(s.get_normalized_density(gaussian), reference::normalized_density(s, gaussian)));
    }
}

// The smoothed readout's shortcuts against its definition: rows and groups
// of cells whose windows hold one count (read as one value), rows of one
// count next to others (whose planes are then worked out after all), rows
// of one count whose columns widen (a second run of the row, past a wall of
// land, holding another count), counts of 0 .. 7 (read from registers),
// counts far above the tables, on open sea, with land and values 2 and -1,
// for caps from 0 up and below 0.
void test_smoothed_shortcuts_against_the_definition() {
    enum Pattern { one_count, small, small_occupied, block_in_small, stripes, diamond,
                   diamond_on_small, halves, large };
    const Pattern patterns[] = {one_count, small, small_occupied, block_in_small, stripes,
                                diamond, diamond_on_small, halves, large};
    const int caps[] = {1, 2, 5, 7, 8, 63, 1000, 2147483647, 0, -3};
    const struct {
        int width, height;
        bool land, wall;
    } maps[] = {{70, 45, false, false}, {131, 67, false, false}, {97, 52, true, false},
                {100, 30, false, true}, {6, 5, false, false}, {40, 3, false, false}};
    std::mt19937 draw(41);
    for (const auto& m : maps)
        for (const int cap : caps) {
            Eigen::MatrixXi base = Eigen::MatrixXi::Ones(m.width, m.height);
            for (int n = 0; m.land && n < m.width * m.height / 8; ++n)
                base(static_cast<int>(draw() % m.width), static_cast<int>(draw() % m.height)) =
                    static_cast<int>(draw() % 4) - 1;  // -1, 0, 1 or 2
            if (m.wall)
                base.row(m.width / 2).setZero();
            SIMULATOR s(base, 1.0, 0.5, 1.0, 1.5, 30.0, 2, cap, 0, 13, false);
            captured_stdout([&] {
                s.reset(-1, Eigen::MatrixXi(), Eigen::MatrixXd(), Eigen::MatrixXd(),
                        Eigen::VectorXd(), Eigen::MatrixXd());
            });
            for (const Pattern pattern : patterns)
                for (const int value : {1, 3, 7, 8, 500}) {
                    const int cx = m.width / 2, cy = m.height / 2;
                    for (int x = 0; x < m.width; ++x)
                        for (int y = 0; y < m.height; ++y) {
                            const int varied = static_cast<int>(draw() % 8);
                            const bool inside = std::abs(x - cx) + std::abs(y - cy) < m.height / 3;
                            const bool in_block = std::abs(x - cx) < 20 && std::abs(y - cy) < 8;
                            int count = 0;
                            switch (pattern) {
                                case one_count: count = value; break;
                                case small: count = varied; break;
                                case small_occupied: count = 1 + varied % 7; break;
                                case block_in_small: count = in_block ? value : varied; break;
                                case stripes: count = (y / 3) % 2 == 0 ? value : value + 1; break;
                                case diamond: count = inside ? value : 0; break;
                                case diamond_on_small: count = inside ? value : varied; break;
                                case halves: count = x < cx ? value : value + 1; break;
                                case large: count = static_cast<int>(draw() % 100000); break;
                            }
                            s.density(x, y) = count;
                        }
                    if (pattern == one_count && m.width > 60)
                        s.density(m.width - 10, m.height - 10) = value + 1;  // one row differs
                    s.rebuild_room();
                    const bool same = same_bits(s.get_normalized_density(true),
                                                reference::normalized_density(s, true));
                    CHECK(same);
                    if (!same)
                        std::cerr << "  map " << m.width << " x " << m.height << ", cap " << cap
                                  << ", pattern " << pattern << ", value " << value << "\n";
                }
        }
}

}  // namespace

// The kernels start on AVX2 exactly where the processor runs it, unless
// the build asks for the plain ones; choose() takes AVX2 only where it runs.
void test_kernel_selector() {
#if defined(MARLUME_PLAIN_KERNELS)
    CHECK(kernels::active() == KernelSet::plain);
#else
    CHECK(kernels::avx2_active() == kernels::avx2_available());
#endif
    const KernelSet chosen = kernels::active();
    CHECK(kernels::choose(KernelSet::plain) == KernelSet::plain && !kernels::avx2_active());
    CHECK(kernels::choose(KernelSet::avx2) ==
          (kernels::avx2_available() ? KernelSet::avx2 : KernelSet::plain));
    kernels::choose(chosen);
}

int main() {
    test_kernel_selector();
    test_engine_stream_and_seeding();
    test_engine_kernels_give_one_stream();
    test_both_kernels_move_particles_alike();
    test_drift_follows_its_terms();
    test_drift_follows_the_currents();
    test_engine_copy_equality_discard();
    test_engine_state_text_round_trip();
    test_engine_interleaved_draws_and_lookahead();
    test_uniform_int_draw();
    test_canonical_and_real_draws();
    test_gaussian_kernel();
    test_seeding();
    test_index_draw_matches_the_integer_draw();
    with_each_kernel_set([] {
        test_ring_sizes_and_order();
        test_relocation_edges();
        test_relocation_against_its_definition();
        test_relocation_folds_and_edges_against_the_definition();
        test_far_relocations_against_the_definition();
        test_block_searches_against_the_definition();
        test_tile_searches_against_the_definition();
        test_readouts_against_the_definition();
        test_smoothed_shortcuts_against_the_definition();
    });
    test_room_tiles_follow_the_counts();
    test_remove_column();
    test_out_of_memory_mid_pass_keeps_the_cloud_consistent();
    test_map_members();
    test_map_file_members();
    std::cout << passed << " passed, " << failed << " failed" << std::endl;
    return failed == 0 ? 0 : 1;
}
