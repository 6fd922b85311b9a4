#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

// One simulator's console: its lines are counted by kind instead of shown.
// A kind is the first of `patterns` that the line contains, or the last
// count ("other lines") when none does. With `echo` every line is written
// whole to standard output, one line at a time under one process-wide lock,
// so that lines of simulators on different threads never run together.
class ConsoleSink {
public:
    std::ostringstream stream;
    std::vector<std::string> patterns;
    std::vector<std::int64_t> counts;  // patterns->size() + 1
    bool echo = false;
    std::string pending;  // a line not yet ended

    ConsoleSink(const std::vector<std::string>& kinds, bool echo_lines);
    // Counts (and echoes) the lines written since the last call.
    void drain();
    void clear_counts();

private:
    void take_line(const std::string& line);
};

class SIMULATOR;

// One step of `sim` with its lines going into `console` (and counted there),
// the simulator's own console given back afterwards, also when the step throws.
void step_into(SIMULATOR& sim, ConsoleSink& console);
