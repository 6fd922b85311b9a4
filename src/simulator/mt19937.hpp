#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <istream>
#include <ostream>

#include "simulator/compiler.hpp"
#include "simulator/kernels.hpp"

// The 32-bit Mersenne Twister, output for output the stream of std::mt19937,
// with the same seeding, copying, equality, discard and text form of the
// state. It twists all 624 state words at once and tempers them into a
// buffer in the same pass, in loops the compiler vectorises, so one output
// costs a load; and the hot loops may look ahead at outputs not yet taken.
class Mt19937 {
public:
    using result_type = std::uint32_t;
    static constexpr std::size_t state_size = 624;
    static constexpr std::size_t shift_size = 397;
    static constexpr result_type default_seed = 5489u;

    static constexpr result_type min() { return 0u; }
    static constexpr result_type max() { return 0xffffffffu; }

    Mt19937() { seed(default_seed); }
    explicit Mt19937(result_type value) { seed(value); }

    // The standard single-value seed routine; the next output starts a block.
    void seed(result_type value = default_seed) {
        state[0] = value;
        for (std::size_t i = 1; i < state_size; ++i)
            state[i] = 1812433253u * (state[i - 1] ^ (state[i - 1] >> 30)) +
                       static_cast<result_type>(i);
        next = state_size;
    }

    result_type operator()() {
        if (next >= state_size)
            refill();
        return outputs[next++];
    }

    // The next `count` outputs into `out`, as `count` calls would give them.
    void take(result_type* out, std::size_t count) {
        if (next + count <= state_size) {
            for (std::size_t k = 0; k < count; ++k)
                out[k] = outputs[next + k];
            next += count;
        } else {
            for (std::size_t k = 0; k < count; ++k)
                out[k] = (*this)();
        }
    }

    void discard(unsigned long long count) {
        while (count > state_size - next) {
            count -= state_size - next;
            refill();
        }
        next += static_cast<std::size_t>(count);
    }

    // The next `count` outputs without taking them, or null when they are
    // not all in the current block. A look, never a draw.
    const result_type* upcoming(std::size_t count) const {
        return next + count <= state_size ? outputs + next : nullptr;
    }

    // How many outputs the current block still holds: upcoming(count) gives
    // them for any count up to this.
    std::size_t buffered() const { return state_size - next; }

    // Equal when the next outputs are equal, as for std::mt19937: the same
    // state words at the same position (the tempered buffer follows from them).
    friend bool operator==(const Mt19937& a, const Mt19937& b) {
        if (a.next != b.next)
            return false;
        for (std::size_t i = 0; i < state_size; ++i)
            if (a.state[i] != b.state[i])
                return false;
        return true;
    }
    friend bool operator!=(const Mt19937& a, const Mt19937& b) { return !(a == b); }

    // The state words then the position, space separated: the layout in
    // which this platform's std::mt19937 writes and reads its state.
    friend std::ostream& operator<<(std::ostream& out, const Mt19937& engine);
    friend std::istream& operator>>(std::istream& in, Mt19937& engine);

private:
    result_type state[state_size];
    result_type outputs[state_size];
    std::size_t next;

    static result_type temper(result_type z) {
        z ^= z >> 11;
        z ^= (z << 7) & 0x9d2c5680u;
        z ^= (z << 15) & 0xefc60000u;
        z ^= z >> 18;
        return z;
    }

    static result_type twist(result_type word, result_type following, result_type distant) {
        const result_type y = (word & 0x80000000u) | (following & 0x7fffffffu);
        return distant ^ (y >> 1) ^ ((0u - (y & 1u)) & 0x9908b0dfu);
    }

    void temper_block() { temper_words(state, outputs); }

    MARLUME_ALWAYS_INLINE
    static void temper_words(const result_type* words, result_type* tempered) {
        for (std::size_t i = 0; i < state_size; ++i)
            tempered[i] = temper(words[i]);
    }

    // The recurrence over the whole block in three runs, each without a
    // dependence shorter than 227 words, so that each vectorises; then the
    // tempered copy. Integer operations only: every instruction set gives
    // the same words.
    MARLUME_ALWAYS_INLINE
    static void twist_block(result_type* x, result_type* tempered) {
        constexpr std::size_t n = state_size;
        constexpr std::size_t m = shift_size;
        for (std::size_t i = 0; i < n - m; ++i)
            x[i] = twist(x[i], x[i + 1], x[i + m]);
        for (std::size_t i = n - m; i < n - 1; ++i)
            x[i] = twist(x[i], x[i + 1], x[i + m - n]);
        x[n - 1] = twist(x[n - 1], x[0], x[m - 1]);
        temper_words(x, tempered);
    }

    // The same block with 256-bit integer vectors (mt19937_avx2.cpp).
    static void twist_block_avx2(result_type* x, result_type* tempered);

    void refill() {
        if (kernels::avx2_active())
            twist_block_avx2(state, outputs);
        else
            twist_block(state, outputs);
        next = 0;
    }
};

inline std::ostream& operator<<(std::ostream& out, const Mt19937& engine) {
    const auto flags = out.flags(std::ios_base::dec | std::ios_base::left);
    const char fill = out.fill(' ');
    for (std::size_t i = 0; i < Mt19937::state_size; ++i)
        out << engine.state[i] << ' ';
    out << engine.next;
    out.flags(flags);
    out.fill(fill);
    return out;
}

inline std::istream& operator>>(std::istream& in, Mt19937& engine) {
    const auto flags = in.flags(std::ios_base::dec | std::ios_base::skipws);
    Mt19937 read;
    for (std::size_t i = 0; i < Mt19937::state_size; ++i)
        in >> read.state[i];
    in >> read.next;
    in.flags(flags);
    if (in && read.next <= Mt19937::state_size) {
        read.temper_block();
        engine = read;
    } else {
        in.setstate(std::ios_base::failbit);
    }
    return in;
}
