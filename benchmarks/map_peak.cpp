// Reads one map file with the map reader and reports, as key=value lines,
// the bytes of the file, of the built map and the resident memory before,
// at the peak and after, so that the reader's transient overhead shows.
#include <malloc.h>

#include <cstddef>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "map/map.hpp"

namespace {

// A field of /proc/self/status, in bytes ("VmRSS", "VmHWM").
long long status_bytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string key;
    long long kilobytes = 0;
    while (status >> key) {
        if (key == field + ":") {
            status >> kilobytes;
            return kilobytes * 1024;
        }
        std::getline(status, key);
    }
    return -1;
}

// Starts the peak over from the current resident size. The process's own
// maximum (getrusage) would still hold the parent's size from before exec.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Bytes of a heap block as the allocator holds it, header included.
long long heap_bytes(const void* block) {
    return block == nullptr ? 0 : static_cast<long long>(::malloc_usable_size(const_cast<void*>(block)) + sizeof(std::size_t));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: marlume_map_peak MAP_FILE\n";
        return 2;
    }
    long long file_bytes = 0;
    {
        std::ifstream file(argv[1], std::ios::binary | std::ios::ate);
        file_bytes = static_cast<long long>(file.tellg());
    }
    reset_peak();
    const long long before = status_bytes("VmRSS");
    MAP map{std::string(argv[1])};
    const long long after = status_bytes("VmRSS");
    const long long peak = status_bytes("VmHWM");
    // What the blocks really take: the allocator rounds each one up and adds
    // a header, which counts for a map of many short entries.
    long long grid_bytes = heap_bytes(map.grid.data());
    for (const auto& entry : map.grid)
        grid_bytes += heap_bytes(entry.second.data());
    const long long visitable_bytes = heap_bytes(map.visitable.data());
    std::cout << "file_bytes=" << file_bytes << "\nwidth=" << map.width << "\nheight=" << map.height
              << "\ngrid_bytes=" << grid_bytes << "\nvisitable_bytes=" << visitable_bytes
              << "\nresident_before=" << before << "\nresident_after=" << after
              << "\npeak_resident=" << peak << std::endl;
    return 0;
}
