// Driver stage of the controller: whether the step pulses turn the motor, the motor current
// by run and hold, driver faults, and the status registers that report them.
//
// The stage runs while CHOPCONF TOFF is not 0, the enable input is on and no shutdown fault
// (overtemperature, short to ground) or charge-pump undervoltage is present. The current is
// IRUN from the first step pulse on; 2^20 clocks after the last pulse (stst) and TPOWERDOWN x
// 2^18 clocks more it steps toward IHOLD, one scale step per IHOLDDELAY x 2^18 clocks
// (IHOLDDELAY 0: at once).
#include <cmath>

#include "tmc5130.h"
#include "tmc5130_fields.h"

namespace pantilt_sim {

namespace reg = mcpt::reg;

void tmc5130::set_faults(uint32_t faults) {
    if ((faults & driver_fault::uv_cp) != 0) gstat_ |= chip::gstat::uv_cp;
    faults_ = faults;
    refresh_drive();
}

// The protections latch as the TMC5130A datasheet gives them (DRV_STATUS table, section 6.5,
// and the chapter on diagnostics and protection):
//  - ot: "drivers become disabled until otpw is also cleared due to cooling down of the IC";
//    the shutdown, and the ot flag with it, lasts until neither ot nor otpw is present.
//  - s2ga, s2gb: "the driver becomes disabled; the flags stay active until the driver is
//    disabled by software (TOFF=0) or by the ENN input". A short is detected only while the
//    bridges switch (TOFF not 0, enable input on); disabling resets the latch, and a short
//    still present trips it again as soon as the driver is enabled.
// GSTAT drv_err is set when a shutdown begins (section 6.1, GSTAT).
void tmc5130::refresh_drive() {
    const uint32_t chop = reg(reg::CHOPCONF);
    const bool bridges = enable_ && chip::chopconf::toff(chop) != 0;
    if ((faults_ & driver_fault::ot) != 0)
        ot_shutdown_ = true;
    else if ((faults_ & driver_fault::otpw) == 0)
        ot_shutdown_ = false;
    constexpr uint32_t s2g = driver_fault::s2ga | driver_fault::s2gb;
    short_latch_ = bridges ? short_latch_ | (faults_ & s2g) : 0u;
    const bool shutdown = ot_shutdown_ || short_latch_ != 0;
    if (shutdown && !shutdown_) gstat_ |= chip::gstat::drv_err;
    shutdown_ = shutdown;
    driver_on_ = bridges && !shutdown && (faults_ & driver_fault::uv_cp) == 0;
    turns_ = driver_on_ && chip::ihold_irun::irun(reg(reg::IHOLD_IRUN)) >= drive_.run_current_min;
    shaft_ = (reg(reg::GCONF) & chip::gconf::shaft) != 0;
    microsteps_ = chip::chopconf::microsteps(chop);
    table_per_count_ = 256u / microsteps_;
}

bool tmc5130::driver_on() const {
    return driver_on_;
}

uint32_t tmc5130::scheduled_current(int64_t clock) const {
    const uint32_t w = reg(reg::IHOLD_IRUN);
    const int64_t irun = chip::ihold_irun::irun(w), ihold = chip::ihold_irun::ihold(w);
    const int64_t start = last_step_clock() + stst_delay_clocks +
                          int64_t{reg(reg::TPOWERDOWN)} * chip::power_down_unit_clocks;
    if (clock < start) return static_cast<uint32_t>(irun);
    const int64_t delay = chip::ihold_irun::iholddelay(w) * chip::power_down_unit_clocks;
    if (delay == 0) return static_cast<uint32_t>(ihold);
    const int64_t steps = (clock - start) / delay;
    const int64_t cs = irun > ihold ? irun - steps : irun + steps;
    return static_cast<uint32_t>(irun > ihold ? (cs > ihold ? cs : ihold)
                                              : (cs < ihold ? cs : ihold));
}

uint32_t tmc5130::current_scale() const {
    return driver_on() ? scheduled_current(clock_) : 0;
}

int64_t tmc5130::clock_current_below(uint32_t threshold) const {
    if (!driver_on()) return clock_;
    const uint32_t w = reg(reg::IHOLD_IRUN);
    const int64_t irun = chip::ihold_irun::irun(w), ihold = chip::ihold_irun::ihold(w);
    // Neither current gives way: the common case, answered without the schedule.
    if (irun >= threshold && ihold >= threshold) return INT64_MAX;
    if (scheduled_current(clock_) < threshold) return clock_;
    if (ihold >= threshold || irun < threshold) return INT64_MAX;
    const int64_t start = last_step_clock() + stst_delay_clocks +
                          int64_t{reg(reg::TPOWERDOWN)} * chip::power_down_unit_clocks;
    const int64_t delay = chip::ihold_irun::iholddelay(w) * chip::power_down_unit_clocks;
    // irun - k < threshold for the first k = irun - threshold + 1.
    const int64_t at = start + (irun - threshold + 1) * delay;
    return at > clock_ ? at : clock_;
}

uint32_t tmc5130::drv_status() const {
    namespace ds = chip::drv_status;
    uint32_t v = standstill() ? ds::stst : 0u;
    if ((faults_ & driver_fault::otpw) != 0) v |= ds::otpw;
    if (ot_shutdown_) v |= ds::ot;
    if ((short_latch_ & driver_fault::s2ga) != 0) v |= ds::s2ga;
    if ((short_latch_ & driver_fault::s2gb) != 0) v |= ds::s2gb;
    // Open load shows only in slow motion with the chopper running.
    const int64_t speed = (v8_ < 0 ? -v8_ : v8_) / 256;
    if (driver_on() && speed > 0 && speed < drive_.open_load_vmax) {
        if ((faults_ & driver_fault::ola) != 0) v |= ds::ola;
        if ((faults_ & driver_fault::olb) != 0) v |= ds::olb;
    }
    return v | current_scale() << ds::cs_actual_shift;
}

// Latched flags; drv_err and uv_cp also while their cause lasts.
uint32_t tmc5130::gstat() const {
    uint32_t v = gstat_;
    if (shutdown_) v |= chip::gstat::drv_err;
    if ((faults_ & driver_fault::uv_cp) != 0) v |= chip::gstat::uv_cp;
    return v;
}

// GSTAT is R+C on the TMC5130A (section 6.1): a read clears the flags, but drv_err "can only
// be reset when all error conditions are cleared", and uv_cp likewise stays while the
// charge pump is low. A flag whose cause ended before the read is still reported by it.
void tmc5130::gstat_read() {
    gstat_ &= ~chip::gstat::reset;
    if (!shutdown_) gstat_ &= ~chip::gstat::drv_err;
    if ((faults_ & driver_fault::uv_cp) == 0) gstat_ &= ~chip::gstat::uv_cp;
}

uint32_t tmc5130::ioin() const {
    uint32_t v = chip::ioin::version << chip::ioin::version_shift;
    if (pin_l_) v |= chip::ioin::refl_step;
    v |= chip::ioin::refr_dir;  // open, reads high
    if (!enable_) v |= chip::ioin::drv_enn_cfg6;
    return v;
}

// Clock cycles between two 1/256 microsteps: a count is 2^MRES of them.
uint32_t tmc5130::tstep() const {
    const int64_t speed = (v8_ < 0 ? -v8_ : v8_) / 256;
    if (speed == 0) return chip::tstep_max;
    const uint32_t m = chip::chopconf::mres(reg(reg::CHOPCONF));
    const int64_t t = (int64_t{1} << (24 - (m < 8 ? m : 8))) / speed;
    return t < chip::tstep_max ? static_cast<uint32_t>(t) : chip::tstep_max;
}

// Phase currents from a sine wave of amplitude 248 over the 1024 entries of MSCNT.
uint32_t tmc5130::mscuract() const {
    constexpr double two_pi = 6.283185307179586;
    const double angle = two_pi * mscnt_ / 1024.0;
    const auto a = static_cast<int32_t>(std::lround(248.0 * std::sin(angle)));
    const auto b = static_cast<int32_t>(std::lround(248.0 * std::cos(angle)));
    return (static_cast<uint32_t>(a) & 0x1FFu) | (static_cast<uint32_t>(b) & 0x1FFu) << 16;
}

}  // namespace pantilt_sim
