// Routines shared by the moves and the position and status polls.
#pragma once

#include <cstdint>

#include "mcpt.h"

namespace mcpt {

// Reads the position (XACTUAL, or the driver's alternative position code when the low 8 bits
// of alt are set) and splits it into whole revolutions and the position within one.
void read_turns(const mcpt_dev *dev, uint32_t axis, int32_t *turns, uint32_t *pos, uint32_t alt);

// At standstill arms the flag latch for a move in direction -1 or +1 and records it in
// dev->dir; while moving, disarms it if the move reverses the armed direction.
void arm_latch(mcpt_dev *dev, uint32_t axis, int32_t direction);

// Sets expect_trigger of the axis when a move from `from` to `to` that began at standstill
// passes the whole reference flag window.
void predict_flag_crossing(const mcpt_dev *dev, int32_t from, int32_t to);

}  // namespace mcpt
