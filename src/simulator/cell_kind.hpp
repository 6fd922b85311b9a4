#pragma once

#include <cstdint>

// What the hot loops need to know of a map value, in one byte: the movement
// pass and the relocation take only 1 as water, the emission pass only 0 as
// land, and the smoothed readout every nonzero value as part of the sea.
enum CellKind : std::uint8_t { zero_cell = 0, water_cell = 1, other_cell = 2 };
