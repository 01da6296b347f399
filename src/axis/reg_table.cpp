#include "axis/reg_table.h"

#include "controller/registers.h"
#include "controller/transport.h"
#include "export.h"

namespace mcpt {

void apply_reg_table(int32_t fd, int32_t axis, const reg_setting *table) {
    for (const reg_setting *row = table; row->reg != reg::TABLE_END; ++row)
        reg_write(fd, axis, row->reg, static_cast<uint32_t>(row->value));
}

}  // namespace mcpt

namespace {
namespace r = mcpt::reg;
constexpr int32_t word(uint32_t v) {
    return static_cast<int32_t>(v);
}
}  // namespace

// Loaded into each controller at setup. DCCTRL precedes CHOPCONF/COOLCONF and XTARGET
// precedes XACTUAL, so the counter is zeroed with the target already there.
extern "C" {
MCPT_EXPORT reg_setting initial_config[27] = {
    {r::GCONF, 0x00004184},  // en_pwm_mode, diag0_stall, diag1_stall, small_hysteresis
    {r::TPOWERDOWN, 2},
    {r::TCOOLTHRS, 0},
    {r::THIGH, 0},
    {r::MSLUT0 + 0, word(0xAAAAB554)},
    {r::MSLUT0 + 1, 0x4A9554AA},
    {r::MSLUT0 + 2, 0x24492929},
    {r::MSLUT0 + 3, 0x10104222},
    {r::MSLUT0 + 4, word(0xF8000000)},
    {r::MSLUT0 + 5, word(0xB5BB777D)},
    {r::MSLUT0 + 6, 0x49295556},
    {r::MSLUT0 + 7, word(0x80404222)},
    {r::MSLUTSEL, word(0xFFFF9A06)},
    {r::MSLUTSTART, 0x00F80001},
    {r::DCCTRL, 0x00050025},
    {r::CHOPCONF, 0x02000002},  // TOFF 2, MRES 2: 64 microsteps per full step
    {r::COOLCONF, 0x0100A220},
    {r::RAMPMODE, r::rampmode::positioning},
    {r::VSTART, 0},
    {r::VMAX, 0},
    {r::VSTOP, 10},
    {r::XTARGET, 0},
    {r::XACTUAL, 0},
    {r::VDCMIN, 0},
    {r::SW_MODE, r::sw_mode::latch_both_edges},
    {r::TZEROWAIT, 0},
    {r::TABLE_END, -1},
};
}  // extern "C"
