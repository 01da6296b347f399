// Registers and fields of the TMC5130 that only the simulated controller needs: the status
// registers a diagnosis reads and the driver-stage fields of the configuration words. Those the
// library also uses come from its register map and are tied to it here.
#pragma once

#include <cstdint>

#include "controller/registers.h"

namespace pantilt_sim::chip {

constexpr uint8_t GSTAT = 0x01;
constexpr uint8_t IFCNT = 0x02;
constexpr uint8_t IOIN = 0x04;
constexpr uint8_t TSTEP = 0x12;
constexpr uint8_t MSCNT = 0x6A;
constexpr uint8_t MSCURACT = 0x6B;
constexpr uint8_t PWM_SCALE = 0x71;

namespace gstat {
constexpr uint32_t reset = 1u << 0;
constexpr uint32_t drv_err = 1u << 1;
constexpr uint32_t uv_cp = 1u << 2;
}  // namespace gstat

namespace ioin {
constexpr uint32_t refl_step = 1u << 0;
constexpr uint32_t refr_dir = 1u << 1;
constexpr uint32_t drv_enn_cfg6 = 1u << 4;
constexpr uint32_t version_shift = 24;
constexpr uint32_t version = 0x11;  // TMC5130
}  // namespace ioin

namespace gconf {
constexpr uint32_t shaft = 1u << 4;
}

namespace chopconf {
constexpr uint32_t toff(uint32_t v) {
    return v & 0xFu;
}
constexpr uint32_t mres(uint32_t v) {
    return (v >> 24) & 0xFu;
}
// Microsteps per full step; MRES 8 and above select full steps.
constexpr uint32_t microsteps(uint32_t v) {
    return 256u >> (mres(v) < 8 ? mres(v) : 8);
}
static_assert(microsteps(0x02000002) == 64 && toff(0x02000002) == 2);
}  // namespace chopconf

namespace ihold_irun {
constexpr uint32_t ihold(uint32_t v) {
    return v & 0x1Fu;
}
constexpr uint32_t irun(uint32_t v) {
    return (v >> 8) & 0x1Fu;
}
constexpr uint32_t iholddelay(uint32_t v) {
    return (v >> 16) & 0xFu;
}
static_assert(ihold(0x11512) == 18 && irun(0x11512) == 21 && iholddelay(0x11512) == 1);
}  // namespace ihold_irun

// TPOWERDOWN and IHOLDDELAY count in units of 2^18 clock cycles.
constexpr int64_t power_down_unit_clocks = int64_t{1} << 18;
// TSTEP: clock cycles between two 1/256 microsteps, 20 bits; its maximum at standstill.
constexpr uint32_t tstep_max = (1u << 20) - 1;

namespace drv_status {
constexpr uint32_t stst = 1u << 31;
static_assert(stst == mcpt::reg::drv_status::stst);
constexpr uint32_t olb = 1u << 30;
constexpr uint32_t ola = 1u << 29;
constexpr uint32_t s2gb = 1u << 28;
constexpr uint32_t s2ga = 1u << 27;
constexpr uint32_t otpw = 1u << 26;
constexpr uint32_t ot = 1u << 25;
constexpr uint32_t cs_actual_shift = 16;
}  // namespace drv_status

}  // namespace pantilt_sim::chip
