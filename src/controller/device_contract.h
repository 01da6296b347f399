// The contract with the "/dev/pantilt" driver: path, request numbers, record layouts and
// the command word. Both sides of the seam (library and simulated driver) use this file.
#pragma once

#include <linux/ioctl.h>
#include <cstddef>
#include <cstdint>

namespace mcpt::device {

constexpr const char *path = "/dev/pantilt";

// One register access: command word, data, reserved. Native byte order.
struct reg_cmd {
    uint32_t cmd;
    uint32_t data;
    uint32_t reserved;
};
static_assert(sizeof(reg_cmd) == 12);
static_assert(offsetof(reg_cmd, data) == 4 && offsetof(reg_cmd, reserved) == 8);

// Speed ratio measured during homing, 4096 = measured speed equals the raw VMAX.
struct speed_ratio_cmd {
    uint32_t channel;
    uint32_t ratio;
};
static_assert(sizeof(speed_ratio_cmd) == 8);
static_assert(offsetof(speed_ratio_cmd, ratio) == 4);

constexpr unsigned long ioc_reg = _IOWR('L', 1, reg_cmd);
constexpr unsigned long ioc_speed_ratio = _IOWR('L', 2, speed_ratio_cmd);
static_assert(ioc_reg == 0xC00C4C01u);
static_assert(ioc_speed_ratio == 0xC0084C02u);

// Command word: bit 0 read flag, bits 1..4 channel, bits 5..7 fixed 4, bits 8..15 register,
// bits 16..23 fixed 0x14, bits 24..31 zero.
namespace cmd_word {
constexpr uint32_t read_flag = 1u << 0;
constexpr unsigned channel_shift = 1;
constexpr uint32_t channel_mask = 0xFu << channel_shift;
constexpr uint32_t fixed_low = 4u << 5;
constexpr unsigned reg_shift = 8;
constexpr uint32_t reg_mask = 0xFFu << reg_shift;
constexpr uint32_t fixed_high = 0x14u << 16;
constexpr uint32_t fixed_mask = (7u << 5) | (0xFFu << 16) | (0xFFu << 24);
constexpr uint32_t fixed = fixed_low | fixed_high;

constexpr uint32_t make(bool read, uint32_t channel, uint8_t reg) {
    return (read ? read_flag : 0u) | (channel << channel_shift) | fixed |
           (uint32_t{reg} << reg_shift);
}
constexpr bool is_read(uint32_t cmd) {
    return (cmd & read_flag) != 0;
}
constexpr uint32_t channel(uint32_t cmd) {
    return (cmd & channel_mask) >> channel_shift;
}
constexpr uint8_t reg(uint32_t cmd) {
    return static_cast<uint8_t>((cmd & reg_mask) >> reg_shift);
}
constexpr bool well_formed(uint32_t cmd) {
    return (cmd & fixed_mask) == fixed;
}
}  // namespace cmd_word

// The tilt controller is channel 2; pan and every other axis value reach channel 1.
constexpr uint32_t channel_of(uint32_t axis) {
    return axis == 1 ? 2u : 1u;
}

static_assert(cmd_word::make(false, 1, 0x21) == 0x00142182u);
static_assert(cmd_word::make(true, 2, 0x6F) == 0x00146F85u);
static_assert(cmd_word::make(true, 1, 0xA1) == 0x0014A183u);

}  // namespace mcpt::device
