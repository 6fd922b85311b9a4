#pragma once

#include <cstddef>
#include <cstdint>

#include "batch/console_sink.hpp"

class SIMULATOR;

// One step of a swarm of vehicles on one simulator, as SwarmSearch makes it:
// the vehicles move in order, each by its action (0 stay, 1 +x, 2 -x, 3 +y,
// 4 -y, anything else stays), a move onto land, off the map or onto a cell
// another vehicle holds being blocked; the simulator steps once; then every
// vehicle's find, observation row and action mask are written.
struct SwarmStep {
    SIMULATOR* sim;
    ConsoleSink* console;
    const std::int64_t* actions;  // one per vehicle; null: no move and no step (a reset's observation)
    std::size_t vehicles;
    double* positions;            // vehicle v at positions[2v], positions[2v + 1]
    int window;
    float high;
    // Each row: the window's densities, then x and y (position_mode 1: as they
    // are; 2: over the extent, as float32 divisions; 0: left out), then with
    // `teammates` a window with 1 at each cell another vehicle holds.
    int position_mode;
    float extent_x;
    float extent_y;
    bool teammates;
    std::size_t row_size;
    float* observations;          // vehicle v's row at observations + v * row_size
    double* found;                // what each vehicle finds in its cell
    std::int8_t* masks;           // vehicle v's mask at masks + v * mask_size: 1 where the action moves or stays
    std::size_t mask_size;        // 5, or 6 with a SEARCH action (always 1)
};

void step_swarm(const SwarmStep& swarm);

class Pool;

// Many swarms, each on its own simulator, stepped on the pool: swarms[which[j]] for j < count.
void step_swarms(const SwarmStep* swarms, const std::int64_t* which, std::size_t count, Pool& pool);
