// The movement pass on the plain kernels, which run on any processor.
#include "simulator/movement_pass.hpp"

Eigen::Index SIMULATOR::move_narrow() { return movement::MovementPass<false>(*this).run(); }
