// Register file of the controller: what a write stores and what a read answers.
#include "controller/registers.h"
#include "tmc5130.h"
#include "tmc5130_fields.h"

namespace pantilt_sim {

namespace reg = mcpt::reg;
namespace rs = mcpt::reg::ramp_stat;
namespace sw = mcpt::reg::sw_mode;

namespace {

// The separate case for 32 is needed because shifting a 32-bit value by 32 is undefined in C++.
// bits(17) gives 0x1FFFF.
constexpr uint32_t bits(unsigned n) {
    return n >= 32 ? 0xFFFFFFFFu : (1u << n) - 1u;
}

// The bits a register holds; the rest of a written word is dropped, as on the chip.
uint32_t width_mask(uint8_t r) {
    switch (r) {
        case reg::GCONF:
            return bits(17);
        case reg::IHOLD_IRUN:
            // Keeps IHOLD in bits 0-4, IRUN in bits 8-12 and IHOLDDELAY in bits 16-19; the gaps
            // between them read back as 0.
            return 0x000F1F1Fu;
        case reg::TPOWERDOWN:
            return bits(8);
        case reg::TPWMTHRS:
        case reg::TCOOLTHRS:
        case reg::THIGH:
        case reg::V1:
            return bits(20);
        case reg::RAMPMODE:
            return bits(2);
        case reg::VSTART:
        case reg::VSTOP:
            return bits(18);
        case reg::A1:
        case reg::AMAX:
        case reg::DMAX:
        case reg::D1:
        case reg::TZEROWAIT:
            return bits(16);
        case reg::VMAX:
        case reg::VDCMIN:
            return bits(23);
        case reg::SW_MODE:
            return bits(12);
        default:
            return bits(32);
    }
}

// Registers that write() leaves untouched. peek() answers them from live state or a constant, not
// from regs_. XACTUAL is absent because a write to it sets the counter.
bool read_only(uint8_t r) {
    switch (r) {
        case chip::GSTAT:
        case chip::IFCNT:
        case chip::IOIN:
        case chip::TSTEP:
        case reg::VACTUAL:
        case reg::RAMP_STAT:
        case reg::XLATCH:
        case chip::MSCNT:
        case chip::MSCURACT:
        case reg::DRV_STATUS:
        case chip::PWM_SCALE:
            return true;
        default:
            return false;
    }
}

}  // namespace

// The reset flag stands from construction until the first read of GSTAT. refresh_drive() must run
// here because step() works from the microstep and drive values it derives, not from the
// registers.
tmc5130::tmc5130(bool latch_on_mode_write, const drive &d)
    : latch_on_mode_write_(latch_on_mode_write), drive_(d), gstat_(chip::gstat::reset) {
    regs_[reg::PWMCONF] = 0x00050480u;
    refresh_drive();
}

uint32_t tmc5130::ramp_stat() const {
    uint32_t v = 0;
    const int64_t vmax8 = int64_t{reg(reg::VMAX)} << 8;
    const int64_t speed = v8_ < 0 ? -v8_ : v8_;
    if (act_l_) v |= rs::status_stop_l;
    if (act_r_) v |= rs::status_stop_r;
    if (latch_l_) v |= rs::status_latch_l;
    if (latch_r_) v |= rs::status_latch_r;
    if (event_stop_l_) v |= rs::event_stop_l;
    if (event_stop_r_) v |= rs::event_stop_r;
    if (event_pos_reached_) v |= rs::event_pos_reached;
    // Both sides are in 1/256 velocity units. With VMAX 0 at standstill this flag and vzero are
    // set together.
    if (speed == vmax8) v |= rs::velocity_reached;
    // Compares the counts as they are now, so it also shows while the motor passes the target;
    // event_pos_reached instead stays until it is read.
    if (count_ == reg(reg::XTARGET)) v |= rs::position_reached;
    if (v8_ == 0) v |= rs::vzero;
    if (zero_wait_ > 0) v |= rs::t_zerowait_active;
    if (second_move_) v |= rs::second_move;
    return v;
}

// Uses the same delay after the last pulse as scheduled_current(), so stst appears exactly when
// the TPOWERDOWN wait begins.
bool tmc5130::standstill() const {
    return clock_ - last_step_clock() >= stst_delay_clocks;
}

uint32_t tmc5130::peek(uint8_t r, const mechanics &) const {
    r &= 0x7F;
    switch (r) {
        case reg::XACTUAL:
            return count_;
        // For example, v8_ = -300 gives -1, read as 0xFFFFFF; an arithmetic right shift would give
        // -2.
        case reg::VACTUAL:
            // 24-bit two's complement, truncated toward zero like the chip's velocity readout.
            return static_cast<uint32_t>(static_cast<int32_t>(v8_ / 256)) & bits(24);
        case reg::RAMP_STAT:
            return ramp_stat();
        case reg::XLATCH:
            return xlatch_;
        case reg::DRV_STATUS:
            return drv_status();
        case chip::GSTAT:
            return gstat();
        case chip::IFCNT:
            return ifcnt_;
        case chip::IOIN:
            return ioin();
        case chip::TSTEP:
            return tstep();
        case chip::MSCNT:
            return mscnt_;
        case chip::MSCURACT:
            return mscuract();
        case chip::PWM_SCALE:
            return 0;  // the voltage PWM regulator is not modelled
        default:
            return regs_[r];
    }
}

// The value is taken before the flags are cleared, so the read that clears a flag still reports
// it. peek() alone changes no flags.
uint32_t tmc5130::read(uint8_t r, const mechanics &m) {
    const uint32_t v = peek(r, m);
    if ((r & 0x7F) == reg::RAMP_STAT) {
        // The stop events are left out: they end when the motor moves away from the switch, in
        // hold mode, or when that switch's stop is disabled.
        latch_l_ = latch_r_ = false;
        event_pos_reached_ = second_move_ = false;
    }
    if ((r & 0x7F) == chip::GSTAT) gstat_read();
    return v;
}

void tmc5130::write(uint8_t r, uint32_t value, const mechanics &m) {
    r &= 0x7F;
    // Counts writes to read-only registers too, and wraps from 255 to 0.
    ifcnt_ = (ifcnt_ + 1) & 0xFFu;
    if (read_only(r)) return;
    value &= width_mask(r);
    // Must precede the switch below, since refresh_drive() reads the new word from regs_.
    regs_[r] = value;
    // These updates at VMAX were planned with the old registers; keeping them could delay braking
    // past the point where the target can still be met.
    hold_ticks_ = 0;
    // Negative means unknown; positioning_velocity() computes it again when needed.
    brake_from_vmax_ = -1;
    memo_speed_ = -1;  // the ramp registers may have changed
    // A new target, count or mode plans the move afresh; VMAX 0 leaves a ramp that already
    // brakes for its target braking (early ramp termination ends there at XTARGET).
    if (r == reg::XTARGET || r == reg::XACTUAL || r == reg::RAMPMODE ||
        (r == reg::VMAX && value != 0))
        braking_ = false;
    switch (r) {
        case reg::XACTUAL:
            // Only the count changes: the rotor, the fraction in phase_ and mscnt_ stay where they
            // are.
            count_ = value;
            break;
        case reg::GCONF:
        case reg::CHOPCONF:
        case reg::IHOLD_IRUN:
            refresh_drive();
            break;
        case reg::RAMPMODE:
            if (value == reg::rampmode::hold) event_stop_l_ = event_stop_r_ = false;
            break;
        case reg::SW_MODE:
            if ((value & sw::stop_l_enable) == 0) event_stop_l_ = false;
            if ((value & sw::stop_r_enable) == 0) event_stop_r_ = false;
            // step() passes true for a real pin change; here the constructor's setting decides.
            update_inputs(m.pin(), latch_on_mode_write_);
            break;
        default:
            break;
    }
}

}  // namespace pantilt_sim
