// Speed factor: 12 fraction bits, 4096 = 1.0. Scaled values wrap modulo 2^32 as the
// controller word does.
#pragma once

#include <cstdint>

namespace mcpt {

constexpr uint32_t speed_comp_one = 4096;
constexpr uint32_t speed_comp_default = 5324;  // VMAX per µstep/s at a 12.9 MHz clock

constexpr uint32_t scale_by_speed_comp(uint32_t value, uint32_t speed_comp) {
    return (value * speed_comp) >> 12;
}
static_assert(scale_by_speed_comp(1000, speed_comp_default) == 1299);
static_assert(scale_by_speed_comp(0x000FFFFF, speed_comp_one) == 0x000FFFFF, "4096 is 1.0");
static_assert(scale_by_speed_comp(0x80000000u, 2) == 0, "the product wraps at 32 bits");

}  // namespace mcpt
