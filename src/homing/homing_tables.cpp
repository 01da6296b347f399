#include "homing/homing_tables.h"

#include "axis/speed_scale.h"
#include "controller/registers.h"
#include "controller/transport.h"
#include "export.h"

namespace mcpt {

namespace {

bool is_acceleration(uint8_t reg) {
    return reg == reg::A1 || reg == reg::AMAX || reg == reg::DMAX || reg == reg::D1;
}

}  // namespace

void apply_scaled_reg_table(int32_t fd, int32_t axis, const reg_setting *table,
                            uint32_t speed_comp) {
    for (const reg_setting *row = table; row->reg != reg::TABLE_END; ++row) {
        const uint32_t value = static_cast<uint32_t>(row->value);
        reg_write(fd, axis, row->reg,
                  is_acceleration(row->reg) ? scale_by_speed_comp(value, speed_comp) : value);
    }
}

}  // namespace mcpt

namespace {
namespace r = mcpt::reg;
namespace pwm = mcpt::reg::pwmconf;

// Voltage PWM with automatic amplitude scaling; the amplitude differs per axis.
constexpr uint32_t pwm_setting(uint32_t amplitude) {
    return pwm::pwm_ampl(amplitude) | pwm::pwm_grad(4) | pwm::pwm_freq(1) | pwm::pwm_autoscale;
}
constexpr int32_t pan_pwm = static_cast<int32_t>(pwm_setting(224));
constexpr int32_t tilt_pwm = static_cast<int32_t>(pwm_setting(160));
static_assert(pan_pwm == 0x504E0 && tilt_pwm == 0x504A0);
}  // namespace

// Read at every homing run: written as stored at its start, and with the accelerations
// scaled by the measured speed factor after both axes homed.
extern "C" {
MCPT_EXPORT reg_setting pan_cfg[8] = {
    {r::TPWMTHRS, 14}, {r::A1, 16598}, {r::V1, 162689},       {r::AMAX, 6432},
    {r::DMAX, 18553},  {r::D1, 9895},  {r::PWMCONF, pan_pwm}, {r::TABLE_END, -1},
};
MCPT_EXPORT reg_setting tilt_cfg[8] = {
    {r::TPWMTHRS, 14}, {r::A1, 16598}, {r::V1, 162689},        {r::AMAX, 6432},
    {r::DMAX, 18553},  {r::D1, 9895},  {r::PWMCONF, tilt_pwm}, {r::TABLE_END, -1},
};
}  // extern "C"
