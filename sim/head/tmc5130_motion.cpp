// Ramp updates over time and the step pulses they produce.
#include "controller/registers.h"
#include "tmc5130.h"

namespace pantilt_sim {

namespace reg = mcpt::reg;

namespace {
constexpr int64_t one_step = int64_t{1} << tmc5130::frac_bits;

}  // namespace

void tmc5130::run_to(int64_t clock, mechanics &m) {
    while (next_tick_ <= clock) {
        const int64_t due = (clock - next_tick_) / clocks_per_tick + 1;
        if (idle()) {
            hold_at_switch();
            next_tick_ += due * clocks_per_tick;
            break;
        }
        if (v8_ == 0 && zero_wait_ > 0) {
            const int64_t k = due < zero_wait_ ? due : zero_wait_;
            zero_wait_ -= k;
            next_tick_ += k * clocks_per_tick;
            continue;
        }
        // Events of this update are stamped with the clock at its end.
        clock_ = next_tick_;
        tick(next_tick_ - clocks_per_tick, m);
        next_tick_ += clocks_per_tick;
    }
    if (clock > clock_) clock_ = clock;
}

void tmc5130::stopped() {
    v8_ = 0;
    phase_ = 0;
    hold_ticks_ = 0;
    zero_wait_ = reg(reg::TZEROWAIT);
}

void tmc5130::tick(int64_t tick_start, mechanics &m) {
    const int64_t before = v8_;
    const int dir = desired_direction();
    bool arrive = false;
    int64_t v;
    if (blocked(dir)) {
        v = switch_stop_velocity(dir);
    } else {
        switch (reg(reg::RAMPMODE)) {
            case reg::rampmode::positioning:
                v = positioning_velocity(arrive);
                break;
            case reg::rampmode::velocity_pos:
            case reg::rampmode::velocity_neg:
                v = velocity_mode_velocity();
                break;
            default:
                v = v8_;
                break;
        }
    }
    // A stop event ends once the motor moves away from its switch.
    if (v > 0) event_stop_l_ = false;
    if (v < 0) event_stop_r_ = false;
    if (v == 0) {
        if (before != 0) stopped();
        return;
    }
    v8_ = v;
    const int64_t speed = v < 0 ? -v : v;
    const int64_t phase_before = phase_;
    int64_t n;
    if (arrive) {
        n = (remaining() + (v < 0 ? -phase_ : phase_)) / one_step;
        phase_ = 0;
    } else {
        phase_ += speed;
        n = phase_ / one_step;
        phase_ -= n * one_step;
        if (v < 0) n = -n;
    }
    step(n, tick_start, phase_before, speed, m);
    if (arrive && v8_ != 0) {
        stopped();
        event_pos_reached_ = true;
        // Stamped with the last pulse, where the move ended inside this update.
        const int64_t end = clock_;
        clock_ = last_step_clock_;
        emit("reached");
        clock_ = end;
    }
}

void tmc5130::step(int64_t n, int64_t tick_start, int64_t phase_before, int64_t speed,
                   mechanics &m) {
    if (n == 0) return;
    const int dir = n > 0 ? 1 : -1;
    const uint32_t total = static_cast<uint32_t>(n > 0 ? n : -n);
    uint32_t left = total;
    while (left > 0) {
        const uint32_t taken = m.follow(dir, left);
        count_ = dir > 0 ? count_ + taken : count_ - taken;
        left -= taken;
        if (m.pin_changed()) {
            update_inputs(m.pin(), true);
            if (hard_stop_now()) break;
        }
    }
    // When the last pulse of this update went out: the k-th pulse falls where the phase,
    // growing linearly through the update, passes k whole microsteps.
    const int64_t k = total - left;
    const int64_t at = (clocks_per_tick * (k * one_step - phase_before) + speed - 1) / speed;
    last_step_clock_ = tick_start + (at < clocks_per_tick ? at : clocks_per_tick);
}

}  // namespace pantilt_sim
