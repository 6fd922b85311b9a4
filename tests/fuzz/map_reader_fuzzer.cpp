// libFuzzer target of the map reader. Each input is written to a file and
// read as a map; the result must be either one of the reader's errors or a
// well-formed map, and it must be exactly what a stream-based reading of the
// same bytes gives (getline and >>, the semantics the reader keeps).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "map/map.hpp"

namespace {

using Grid = std::vector<std::pair<int, std::vector<int>>>;

// What a reading gave: an error (its kind and text) or a map.
struct Outcome {
    std::string error;
    char delimiter = 0;
    Grid grid;
    int height = 0;
    int width = 0;
    std::vector<std::pair<int, int>> visitable;

    bool operator==(const Outcome& other) const {
        return error == other.error && delimiter == other.delimiter && grid == other.grid &&
               height == other.height && width == other.width && visitable == other.visitable;
    }
};

std::size_t stream_fields(const std::string& line, char delimiter) {
    std::istringstream in(line);
    std::string field;
    std::size_t count = 0;
    while (std::getline(in, field, delimiter))
        ++count;
    return count;
}

// What a reading gives: its outcome, or the message of the error it threw
// (either way in one Outcome, so the two readings compare whole). Any other
// exception goes on and stops the fuzzer.
template <class Reading>
Outcome outcome_of(Reading reading) {
    Outcome out;
    try {
        reading(out);
    } catch (const std::out_of_range& e) {
        out = Outcome();
        out.error = std::string("out_of_range: ") + e.what();
    } catch (const std::runtime_error& e) {
        out = Outcome();
        out.error = std::string("runtime_error: ") + e.what();
    }
    return out;
}

// The reading by streams over the same bytes, both passes on one content.
Outcome read_by_streams(const std::string& bytes) {
    return outcome_of([&](Outcome& out) {
        std::istringstream first(bytes);
        std::string line;
        std::getline(first, line);
        std::istringstream scan(line);
        int value;
        char delimiter = 0;
        while (scan >> value) {
            const int next = scan.peek();
            if (next == ',' || next == ' ' || next == ';') {
                delimiter = static_cast<char>(next);
                break;
            }
            scan.get();
        }
        if (delimiter == 0)
            throw std::runtime_error("Could not recognise delimiter in map");
        out.delimiter = delimiter;

        std::istringstream file(bytes);
        std::getline(file, line);
        const std::size_t fields = stream_fields(line, delimiter);
        for (std::size_t c = 0; c < fields; ++c)
            out.grid.emplace_back(static_cast<int>(c), std::vector<int>());
        std::size_t line_number = 1;
        do {
            std::istringstream in(line);
            std::size_t c = 0;
            while (in >> value) {
                out.grid.at(c).second.push_back(value);
                if (in.peek() == delimiter)
                    in.get();
                ++c;
            }
            if (c != 0 && c < fields)
                throw std::runtime_error("map line " + std::to_string(line_number) + " holds " +
                                         std::to_string(c) + " values where the first line has " +
                                         std::to_string(fields) + " fields");
            ++line_number;
        } while (std::getline(file, line));
        if (out.grid.empty())
            throw std::logic_error("no entry");  // never expected: the reader would crash here
        out.height = static_cast<int>(out.grid.size());
        out.width = static_cast<int>(out.grid.front().second.size());
        for (int y = 0; y < out.height; ++y)
            for (int x = 0; x < out.width; ++x)
                if (out.grid[y].second[x] == 1)
                    out.visitable.emplace_back(x, y);
    });
}

Outcome read_by_map(const std::string& path) {
    return outcome_of([&](Outcome& out) {
        MAP map(path);
        out.delimiter = map.delimiter;
        out.grid = map.grid;
        out.height = map.height;
        out.width = map.width;
        out.visitable = map.visitable;
        // A built map is well-formed: every entry holds `width` values.
        if (map.height != static_cast<int>(map.grid.size()) || map.width < 1)
            std::abort();
        for (const auto& entry : map.grid)
            if (static_cast<int>(entry.second.size()) != map.width)
                std::abort();
    });
}

const std::string& input_path() {
    static const std::string path = [] {
        const char* dir = std::getenv("TMPDIR");
        return std::string(dir != nullptr ? dir : "/tmp") + "/marlume-fuzz-" +
               std::to_string(::getpid()) + ".csv";
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    {
        std::ofstream file(input_path(), std::ios::binary | std::ios::trunc);
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    const Outcome by_map = read_by_map(input_path());
    const Outcome by_streams = read_by_streams(bytes);
    if (!(by_map == by_streams)) {
        std::fprintf(stderr, "map reader and stream reading differ: \"%s\" vs \"%s\"\n",
                     by_map.error.c_str(), by_streams.error.c_str());
        std::abort();
    }
    return 0;
}
