// Ramp and chopper tables loaded by homing.
#pragma once

#include <cstdint>

#include "mcpt.h"

namespace mcpt {

// Writes table like apply_reg_table, with the accelerations (A1, AMAX, DMAX, D1) scaled by
// speed_comp, so that the ramps keep their real rates at the measured controller clock.
void apply_scaled_reg_table(int32_t fd, int32_t axis, const reg_setting *table,
                            uint32_t speed_comp);

}  // namespace mcpt
