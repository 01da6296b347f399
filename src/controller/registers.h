// TMC5130 registers and the bits the library uses, by their datasheet names.
#pragma once

#include <cstdint>

namespace mcpt::reg {

constexpr uint8_t GCONF = 0x00;
constexpr uint8_t IHOLD_IRUN = 0x10;
constexpr uint8_t TPOWERDOWN = 0x11;
constexpr uint8_t TPWMTHRS = 0x13;
constexpr uint8_t TCOOLTHRS = 0x14;
constexpr uint8_t THIGH = 0x15;
constexpr uint8_t RAMPMODE = 0x20;
constexpr uint8_t XACTUAL = 0x21;
constexpr uint8_t VACTUAL = 0x22;
constexpr uint8_t VSTART = 0x23;
constexpr uint8_t A1 = 0x24;
constexpr uint8_t V1 = 0x25;
constexpr uint8_t AMAX = 0x26;
constexpr uint8_t VMAX = 0x27;
constexpr uint8_t DMAX = 0x28;
constexpr uint8_t D1 = 0x2A;
constexpr uint8_t VSTOP = 0x2B;
constexpr uint8_t TZEROWAIT = 0x2C;
constexpr uint8_t XTARGET = 0x2D;
constexpr uint8_t VDCMIN = 0x33;
constexpr uint8_t SW_MODE = 0x34;
constexpr uint8_t RAMP_STAT = 0x35;
constexpr uint8_t XLATCH = 0x36;
constexpr uint8_t MSLUT0 = 0x60;
constexpr uint8_t MSLUTSEL = 0x68;
constexpr uint8_t MSLUTSTART = 0x69;
constexpr uint8_t CHOPCONF = 0x6C;
constexpr uint8_t COOLCONF = 0x6D;
constexpr uint8_t DCCTRL = 0x6E;
constexpr uint8_t DRV_STATUS = 0x6F;
constexpr uint8_t PWMCONF = 0x70;
// XACTUAL with bit 7 set: the driver answers the axis position and writes nothing.
constexpr uint8_t XACTUAL_ALT = 0xA1;
static_assert(XACTUAL_ALT == (XACTUAL | 0x80));
// Register number that ends a register table.
constexpr uint8_t TABLE_END = 255;

namespace rampmode {
constexpr uint32_t positioning = 0;
constexpr uint32_t velocity_pos = 1;
constexpr uint32_t velocity_neg = 2;
constexpr uint32_t hold = 3;
}  // namespace rampmode

namespace sw_mode {
constexpr uint32_t stop_l_enable = 1u << 0;
constexpr uint32_t stop_r_enable = 1u << 1;
constexpr uint32_t pol_stop_l = 1u << 2;
constexpr uint32_t pol_stop_r = 1u << 3;
constexpr uint32_t swap_lr = 1u << 4;
constexpr uint32_t latch_l_active = 1u << 5;
constexpr uint32_t latch_l_inactive = 1u << 6;
constexpr uint32_t latch_r_active = 1u << 7;
constexpr uint32_t latch_r_inactive = 1u << 8;
constexpr uint32_t en_latch_encoder = 1u << 9;
constexpr uint32_t sg_stop = 1u << 10;
constexpr uint32_t en_softstop = 1u << 11;

// Flag sensor on the left input, low while the flag covers it.
// Latch either edge, no automatic stop (setup).
constexpr uint32_t latch_both_edges = pol_stop_l | latch_l_active | latch_l_inactive;
static_assert(latch_both_edges == 0x64);
// Run in negative direction onto the flag, soft stop and latch where it reaches the sensor.
constexpr uint32_t seek_onto_flag = stop_l_enable | pol_stop_l | latch_l_active | en_softstop;
static_assert(seek_onto_flag == 0x825);
// Left pin as right switch, active high: run in positive direction off the flag, stop and
// latch where it leaves the sensor.
constexpr uint32_t seek_off_flag = stop_r_enable | swap_lr | latch_r_active | en_softstop;
static_assert(seek_off_flag == 0x892);
// Latch where the flag reaches the sensor, no stop.
constexpr uint32_t latch_on_reach = pol_stop_l | latch_l_active;
static_assert(latch_on_reach == 0x24);
// Latch where the flag leaves the sensor, no stop.
constexpr uint32_t latch_on_leave = pol_stop_l | latch_l_inactive;
static_assert(latch_on_leave == 0x44);
// Moves toward negative positions: left pin as right switch, active low, latch on reaching.
constexpr uint32_t arm_negative = pol_stop_r | swap_lr | latch_r_active;
static_assert(arm_negative == 0x98);
// Moves toward positive positions.
constexpr uint32_t arm_positive = latch_on_leave;
static_assert(arm_positive == 0x44);
// Polarity only: latch disarmed.
constexpr uint32_t disarmed = pol_stop_l;
static_assert(disarmed == 4);
}  // namespace sw_mode

namespace ramp_stat {
constexpr uint32_t status_stop_l = 1u << 0;
constexpr uint32_t status_stop_r = 1u << 1;
constexpr uint32_t status_latch_l = 1u << 2;
constexpr uint32_t status_latch_r = 1u << 3;
constexpr uint32_t event_stop_l = 1u << 4;
constexpr uint32_t event_stop_r = 1u << 5;
constexpr uint32_t event_stop_sg = 1u << 6;
constexpr uint32_t event_pos_reached = 1u << 7;
constexpr uint32_t velocity_reached = 1u << 8;
constexpr uint32_t position_reached = 1u << 9;
constexpr uint32_t vzero = 1u << 10;
constexpr uint32_t t_zerowait_active = 1u << 11;
constexpr uint32_t second_move = 1u << 12;
constexpr uint32_t status_sg = 1u << 13;
constexpr uint32_t latched = status_latch_l | status_latch_r;
static_assert(latched == 0xC);
}  // namespace ramp_stat

// PWMCONF: amplitude and gradient of the voltage PWM mode, PWM frequency, automatic scaling.
namespace pwmconf {
constexpr uint32_t pwm_ampl(uint32_t amplitude) {
    return amplitude & 0xFFu;
}
constexpr uint32_t pwm_grad(uint32_t gradient) {
    return (gradient & 0xFFu) << 8;
}
constexpr uint32_t pwm_freq(uint32_t selection) {
    return (selection & 3u) << 16;
}
constexpr uint32_t pwm_autoscale = 1u << 18;
}  // namespace pwmconf

namespace drv_status {
constexpr uint32_t stst = 1u << 31;
}

}  // namespace mcpt::reg
