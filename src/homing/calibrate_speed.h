// Speed factor of an axis, from two samples of its measuring run during homing.
#pragma once

#include <cstdint>

#include "mcpt.h"

namespace mcpt {

// Accepted range of a measured factor: controller clocks of about 15.55 down to 8.47 MHz.
constexpr uint32_t speed_comp_lowest = 4420;
constexpr uint32_t speed_comp_highest = 8112;
// Ratio reported with the default factor: 4096 × 4096 / 5324.
constexpr uint32_t speed_ratio_default = 3151;

// Derives dev->speed_comp from the travel x0 → x1 between the times t0 and t1 (µs) at the
// raw VMAX reset_speed_homing, falls back to the default factor when the result is
// implausible, and reports the matching speed ratio to the driver.
void calibrate_speed(mcpt_dev *dev, int64_t t0, int64_t t1, int32_t x0, int32_t x1);

}  // namespace mcpt
