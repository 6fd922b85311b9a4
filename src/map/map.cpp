#include "map/map.hpp"

#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace {

// The file part of a path: what follows its last '/'.
std::string file_name_of(std::string path) {
    for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/'))
        path.erase(0, slash + 1);
    return path;
}

// A path with a NUL byte names no file: the system call would see only the
// part before it, a different file from the one named.
std::ifstream open_for_reading(const std::string& path) {
    std::ifstream file;
    if (path.find('\0') == std::string::npos)
        file.open(path);
    return file;
}

std::ifstream open_or_throw(const std::string& path) {
    std::ifstream file = open_for_reading(path);
    if (!file.is_open())
        throw std::runtime_error("Could not open file");
    return file;
}

// Number of fields of a line split at the delimiter the way a stream splits:
// a trailing delimiter adds no field, two in a row make an empty one.
std::size_t count_fields(const std::string& line, char delimiter) {
    std::istringstream in(line);
    std::string field;
    std::size_t count = 0;
    while (std::getline(in, field, delimiter))
        ++count;
    return count;
}

}  // namespace

MAP::MAP(Eigen::MatrixXi matrix) {
    height = static_cast<int>(matrix.cols());
    width = static_cast<int>(matrix.rows());
    grid.reserve(height);
    for (int y = 0; y < height; ++y) {
        grid.emplace_back(y, std::vector<int>());
        auto& values = grid.back().second;
        values.reserve(width);
        for (int x = 0; x < width; ++x) {
            values.push_back(matrix(x, y));
            if (matrix(x, y) == 1)
                visitable.emplace_back(x, y);
        }
    }
    filepath = "Not provided";
    name = "Not provided";
}

MAP::MAP(const std::string& path) : filepath(path) {
    name = file_name_of(path);
    const std::string warning = "map \"" + name + "\" does not exist";
    if (!exists())
        std::cout << "\x1b[1;31m" << warning << "\x1b[0m" << std::endl;
    read_csv();
    height = static_cast<int>(grid.size());
    width = static_cast<int>(grid.front().second.size());
    fill_visitable();
}

void MAP::fill_visitable() {
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            if (grid[y].second[x] == 1)
                visitable.emplace_back(x, y);
}

bool MAP::exists() {
    std::ifstream file = open_for_reading(filepath);
    return file.is_open() && file.good();
}

void MAP::read_csv() {
    delimiter = detect_delimiter();
    read_values();
}

// The delimiter is the character right after the first integer of the first
// line that is directly followed by a comma, a blank or a semicolon.
char MAP::detect_delimiter() {
    std::ifstream file = open_or_throw(filepath);
    std::string line;
    std::getline(file, line);
    std::istringstream in(line);
    int value;
    while (in >> value) {
        const int next = in.peek();
        if (next == ',' || next == ' ' || next == ';')
            return static_cast<char>(next);
        in.get();
    }
    throw std::runtime_error("Could not recognise delimiter in map");
}

// Reads every line that carries values into the entries named by the first
// line's fields. A line with fewer values than fields is refused: the map
// would have entries shorter than its width.
void MAP::read_values() {
    std::ifstream file = open_or_throw(filepath);
    std::string line;
    std::getline(file, line);
    const std::size_t fields = count_fields(line, delimiter);
    for (std::size_t c = 0; c < fields; ++c)
        grid.emplace_back(static_cast<int>(c), std::vector<int>());

    std::size_t line_number = 1;
    do {
        std::istringstream in(line);
        std::size_t c = 0;
        int value;
        while (in >> value) {
            grid.at(c).second.push_back(value);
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
}

void MAP::print() const {
    std::cout << "map \"" << filepath << "\"" << std::endl;
    std::vector<std::string> rows(grid.at(0).second.size());
    for (const auto& entry : grid)
        for (std::size_t x = 0; x < entry.second.size(); ++x)
            rows[x] += entry.second[x] == 0 ? '0' : '1';
    for (const auto& row : rows)
        std::cout << row << std::endl;
}
