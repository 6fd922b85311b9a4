/*
 * Text that a simulator prints collects in a string stream. After each step the stream is emptied
 * and cut at newlines, and each whole line raises one counter. step_into lends the stream to the
 * simulator and drains it whether the step returns or throws.
 */
#include "batch/console_sink.hpp"

#include "simulator/simulator.hpp"

#include <algorithm>
#include <iostream>
#include <mutex>

namespace {
std::mutex& echo_lock() {
    static std::mutex lock;
    return lock;
}
}  // namespace

ConsoleSink::ConsoleSink(const std::vector<std::string>& kinds, bool echo_lines)
    : patterns(kinds), counts(kinds.size() + 1, 0), echo(echo_lines) {}

void ConsoleSink::clear_counts() { std::fill(counts.begin(), counts.end(), 0); }

// Most steps write nothing: then the only cost is asking where the stream is.
void ConsoleSink::drain() {
    if (stream.tellp() <= 0)
        return;
    std::string text = pending + stream.str();
    stream.str(std::string());
    stream.clear();
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        take_line(text.substr(start, end - start));
    // A tail without a newline waits for the next drain: after "ab\ncd" the line "ab" is counted
    // and "cd" kept, and a later "e\n" completes it as "cde".
    pending = text.substr(start);
}

void ConsoleSink::take_line(const std::string& line) {
    std::size_t kind = 0;
    while (kind < patterns.size() && line.find(patterns[kind]) == std::string::npos)
        ++kind;
    ++counts[kind];
    if (echo) {
        std::lock_guard<std::mutex> held(echo_lock());
        std::cout << line << std::endl;
    }
}

void step_into(SIMULATOR& sim, ConsoleSink& console) {
    std::ostream* before = sim.console;
    sim.console = &console.stream;
    try {
        sim.step();
    } catch (...) {
        sim.console = before;
        console.drain();
        throw;
    }
    sim.console = before;
    console.drain();
}
