#include "map/map.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <iostream>
#include <new>
#include <stdexcept>

namespace {

// The file part of a path: what follows its last '/'.
std::string file_name_of(std::string path) {
    for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/'))
        path.erase(0, slash + 1);
    return path;
}

// A file descriptor that is closed with its owner.
struct OpenFile {
    int fd = -1;
    explicit OpenFile(int descriptor) : fd(descriptor) {}
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile() {
        if (fd >= 0)
            ::close(fd);
    }
};

// Opens a regular file for reading, or gives -1. Anything else is refused
// without waiting: opening a FIFO that has no writer would block, and a
// device may never end. A path with a NUL byte names no file: the system
// call would see only the part before it, a different file from the one named.
int open_regular_file(const std::string& path) {
    if (path.find('\0') != std::string::npos)
        return -1;
    int fd;
    do
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return -1;
    struct stat status;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads up to `size` bytes at `into`; 0 only at the end of the file. Any
// other failure is an error, never taken for the end.
std::size_t read_some(int fd, char* into, std::size_t size) {
    for (;;) {
        const ssize_t got = ::read(fd, into, size);
        if (got >= 0)
            return static_cast<std::size_t>(got);
        if (errno != EINTR)
            throw std::runtime_error("Could not read file");
    }
}

// Every byte of the file, read once, so that every pass over the map sees
// the same content even when the file changes meanwhile. The string is sized
// to the file up front: no growth, no spare capacity.
std::string read_file_bytes(const std::string& path) {
    OpenFile file(open_regular_file(path));
    if (file.fd < 0)
        throw std::runtime_error("Could not open file");
    struct stat status;
    if (::fstat(file.fd, &status) != 0)
        throw std::runtime_error("Could not read file");
    std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const std::size_t got = read_some(file.fd, &bytes[filled], bytes.size() - filled);
        if (got == 0)
            break;  // the file shrank since it was measured
        filled += got;
    }
    bytes.resize(filled);
    // The file may also have grown since it was measured.
    char more[4096];
    while (filled == static_cast<std::size_t>(status.st_size)) {
        const std::size_t got = read_some(file.fd, more, sizeof more);
        if (got == 0)
            break;
        bytes.append(more, got);
    }
    return bytes;
}

// One line of the file, without its '\n'.
struct Line {
    const char* begin;
    const char* end;
};

// The lines of a text as a stream reads them with getline: split at '\n';
// a last line without '\n' counts, the empty rest after a final '\n' does not.
class Lines {
public:
    explicit Lines(const std::string& text) : next_(text.data()), end_(text.data() + text.size()) {}

    bool next(Line& line) {
        if (next_ == end_)
            return false;
        const char* stop = next_;
        while (stop != end_ && *stop != '\n')
            ++stop;
        line = {next_, stop};
        next_ = stop == end_ ? stop : stop + 1;
        return true;
    }

private:
    const char* next_;
    const char* end_;
};

// What a stream of the classic locale skips before a number.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads an int at `at` the way a stream's >> does: whitespace skipped, then an
// optional sign and decimal digits. False when no digit follows, or when the
// number does not fit an int; the line ends there either way.
bool read_int(const char*& at, const char* end, int& value) {
    const char* p = at;
    while (p != end && is_space(*p))
        ++p;
    bool negative = false;
    if (p != end && (*p == '-' || *p == '+')) {
        negative = *p == '-';
        ++p;
    }
    if (p == end || !is_digit(*p))
        return false;
    // Beyond 2^31 the value is out of range whatever digits follow.
    const unsigned long long limit = 1ull << 31;
    unsigned long long magnitude = 0;
    for (; p != end && is_digit(*p); ++p)
        if (magnitude <= limit)
            magnitude = magnitude * 10 + static_cast<unsigned>(*p - '0');
    if (magnitude > (negative ? limit : limit - 1))
        return false;
    value = negative ? static_cast<int>(-static_cast<long long>(magnitude))
                     : static_cast<int>(magnitude);
    at = p;
    return true;
}

// Whether a line holds at least one value (the first read succeeds).
bool carries_values(const Line& line) {
    const char* at = line.begin;
    int value;
    return read_int(at, line.end, value);
}

// Number of fields of a line split at the delimiter the way a stream splits:
// a trailing delimiter adds no field, two in a row make an empty one.
std::size_t count_fields(const Line& line, char delimiter) {
    std::size_t count = 0;
    for (const char* p = line.begin; p != line.end; ++p)
        count += *p == delimiter;
    if (line.begin != line.end && line.end[-1] != delimiter)
        ++count;
    return count;
}

// An extent as the map's int. The coordinate grids span 0 to the extent,
// so the extent must stay below the largest int; a larger one is an
// impossible size, refused before anything is built.
int extent_of(std::size_t n) {
    if (n >= static_cast<std::size_t>(INT_MAX))
        throw std::bad_alloc();
    return static_cast<int>(n);
}

}  // namespace

MAP::MAP(Eigen::MatrixXi matrix) {
    height = extent_of(static_cast<std::size_t>(matrix.cols()));
    width = extent_of(static_cast<std::size_t>(matrix.rows()));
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
    height = extent_of(grid.size());
    width = extent_of(grid.front().second.size());
    fill_visitable();
}

// Sized by a count first, so the list holds no spare capacity.
void MAP::fill_visitable() {
    std::size_t count = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            count += grid[y].second[x] == 1;
    visitable.reserve(count);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            if (grid[y].second[x] == 1)
                visitable.emplace_back(x, y);
}

bool MAP::exists() {
    OpenFile file(open_regular_file(filepath));
    return file.fd >= 0;
}

// The file is read once; both passes run over the same bytes, which are
// released before the visitable list is built.
void MAP::read_csv() {
    const std::string text = read_file_bytes(filepath);
    delimiter = detect_delimiter(text);
    read_values(text);
}

// The delimiter is the character right after the first integer of the first
// line that is directly followed by a comma, a blank or a semicolon.
char MAP::detect_delimiter(const std::string& text) {
    Lines lines(text);
    Line line{text.data(), text.data()};
    lines.next(line);
    const char* at = line.begin;
    int value;
    while (read_int(at, line.end, value) && at != line.end) {
        const char next = *at;
        if (next == ',' || next == ' ' || next == ';')
            return next;
        ++at;
    }
    throw std::runtime_error("Could not recognise delimiter in map");
}

// Reads every line that carries values into the entries named by the first
// line's fields. A line with fewer values than fields is refused: the map
// would have entries shorter than its width. Each entry is sized up front to
// the number of lines that carry values, so no entry grows or keeps spare room.
void MAP::read_values(const std::string& text) {
    Lines lines(text);
    Line line{text.data(), text.data()};
    lines.next(line);
    const std::size_t fields = count_fields(line, delimiter);

    std::size_t carrying = 0;
    for (Lines counter(text); counter.next(line);)
        carrying += carries_values(line);
    grid.reserve(fields);
    for (std::size_t c = 0; c < fields; ++c) {
        grid.emplace_back(static_cast<int>(c), std::vector<int>());
        grid.back().second.reserve(carrying);
    }

    std::size_t line_number = 1;
    for (Lines reader(text); reader.next(line); ++line_number) {
        const char* at = line.begin;
        std::size_t c = 0;
        int value;
        while (read_int(at, line.end, value)) {
            grid.at(c).second.push_back(value);
            if (at != line.end && *at == delimiter)
                ++at;
            ++c;
        }
        if (c != 0 && c < fields)
            throw std::runtime_error("map line " + std::to_string(line_number) + " holds " +
                                     std::to_string(c) + " values where the first line has " +
                                     std::to_string(fields) + " fields");
    }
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
