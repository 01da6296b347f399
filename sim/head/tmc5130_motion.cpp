// Ramp updates over time and the step pulses they produce.
#include "controller/registers.h"
#include "tmc5130.h"
#include "tmc5130_fields.h"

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
        if (const int64_t n = cruise_updates(due, m); n > 1) {
            cruise(n, m);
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
    braking_ = false;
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
    step(n, tick_start, clocks_per_tick, phase_before, speed, m);
    if (arrive && v8_ != 0) {
        stopped();
        event_pos_reached_ = true;
        // Stamped with the last pulse, where the move ended inside this update.
        const int64_t end = clock_;
        clock_ = last_step_clock();
        emit("reached");
        clock_ = end;
    }
}

void tmc5130::step(int64_t n, int64_t start, int64_t span, int64_t phase_before, int64_t speed,
                   mechanics &m) {
    if (n == 0) return;
    const int dir = n > 0 ? 1 : -1;
    const uint32_t total = static_cast<uint32_t>(n > 0 ? n : -n);
    const uint32_t microsteps = microsteps_;
    const uint32_t table_step = table_per_count_ * total;
    mscnt_ = (dir > 0 ? mscnt_ + table_step : mscnt_ - table_step) & 1023u;
    last_pulse_ = {start, span, total, phase_before, speed};
    if (!turns_motor()) {
        // The ramp counts on; the rotor stays where it is.
        count_ = dir > 0 ? count_ + total : count_ - total;
        m.drop(static_cast<uint64_t>(total) * drive_.units_per_fullstep / microsteps);
        return;
    }
    const int mdir = mechanical_direction(dir);
    const int64_t p = drive_.units_per_fullstep, q = microsteps;
    uint32_t left = total;
    if (p == q) {
        // One mechanical microstep per count.
        while (left > 0) {
            const uint32_t taken = m.follow(mdir, left);
            if (m.take_stop_contact()) emit("end_stop");
            count_ = dir > 0 ? count_ + taken : count_ - taken;
            left -= taken;
            if (m.pin_changed()) {
                update_inputs(m.pin(), true);
                if (hard_stop_now()) break;
            }
        }
        last_pulse_.k = total - left;
        return;
    }
    // Mechanical microsteps that k counts complete, and the fewest counts that complete u.
    auto units_for = [&](int64_t k) -> int64_t {
        if (mdir > 0) return (rotor_sub_ + p * k) / q;
        const int64_t back = p * k - rotor_sub_;
        return back > 0 ? (back + q - 1) / q : 0;
    };
    auto counts_for = [&](int64_t u) -> int64_t {
        if (mdir > 0) return (u * q - rotor_sub_ + p - 1) / p;
        return ((u - 1) * q + rotor_sub_) / p + 1;
    };
    while (left > 0) {
        int64_t k = left;
        int64_t u = units_for(k);
        bool changed = false;
        if (u > 0) {
            int64_t taken = m.follow(mdir, static_cast<uint32_t>(u));
            if (m.take_stop_contact()) emit("end_stop");
            changed = m.pin_changed();
            if (taken < u) {
                // The sensor changed: the count that made this microstep ends this run.
                k = counts_for(taken);
                const int64_t whole = units_for(k);
                while (taken < whole) {
                    taken += m.follow(mdir, static_cast<uint32_t>(whole - taken));
                    if (m.take_stop_contact()) emit("end_stop");
                    changed = changed || m.pin_changed();
                }
                u = whole;
            }
        }
        rotor_sub_ = mdir > 0 ? rotor_sub_ + p * k - u * q : rotor_sub_ - p * k + u * q;
        count_ = dir > 0 ? count_ + static_cast<uint32_t>(k) : count_ - static_cast<uint32_t>(k);
        left -= static_cast<uint32_t>(k);
        if (changed) {
            update_inputs(m.pin(), true);
            if (hard_stop_now()) break;
        }
    }
    last_pulse_.k = total - left;
}

// Counts in direction dir that certainly reach no mechanical event.
int64_t tmc5130::clear_counts(int dir, const mechanics &m) const {
    constexpr int64_t far = int64_t{1} << 32;
    if (!turns_motor()) return far;
    const int64_t clear = m.clear_run(mechanical_direction(dir));
    if (clear >= far) return far;
    const int64_t p = drive_.units_per_fullstep;
    const int64_t q = microsteps_;
    if (p == q) return clear;
    const int64_t counts = clear * q / p - 1;
    return counts > 0 ? counts : 0;
}

int64_t tmc5130::last_step_clock() const {
    const pulse_record &p = last_pulse_;
    if (p.speed == 0) return p.start;
    const int64_t at =
        (clocks_per_tick * (p.k * one_step - p.phase_before) + p.speed - 1) / p.speed;
    return p.start + (at < p.span ? at : p.span);
}

// While the velocity stays as it is (velocity mode at VMAX, hold mode, or positioning at
// VMAX well before braking) and the mechanics reach nothing that changes the sensor, a run
// of updates is taken in one go: the same pulses, at the same times.
int64_t tmc5130::cruise_updates(int64_t due, const mechanics &m) const {
    if (v8_ == 0 || zero_wait_ > 0) return 0;
    const int dir = v8_ > 0 ? 1 : -1;
    if (blocked(dir)) return 0;
    const int64_t speed = v8_ > 0 ? v8_ : -v8_;
    const int64_t vmax8 = int64_t{reg(reg::VMAX)} << 8;
    // Bounded so that the pulse count of the run stays far from overflowing.
    int64_t n = due < 65536 ? due : 65536;
    switch (reg(reg::RAMPMODE)) {
        case reg::rampmode::positioning:
            if (hold_ticks_ <= 0 || speed != vmax8) return 0;
            if (hold_ticks_ < n) n = hold_ticks_;
            break;
        case reg::rampmode::velocity_pos:
        case reg::rampmode::velocity_neg:
            if (speed != vmax8 || (dir > 0) != (reg(reg::RAMPMODE) == reg::rampmode::velocity_pos))
                return 0;
            break;
        default:
            break;
    }
    constexpr int64_t far = int64_t{1} << 32;
    const int64_t clear = clear_counts(dir, m);
    if (clear < far) {
        const int64_t fits = (clear * one_step - phase_ - 1) / speed;
        if (fits < n) n = fits;
    }
    return n;
}

void tmc5130::cruise(int64_t n, mechanics &m) {
    const int64_t speed = v8_ > 0 ? v8_ : -v8_;
    const int64_t start = next_tick_ - clocks_per_tick;
    const int64_t phase_before = phase_;
    const int64_t total = phase_ + n * speed;
    const int64_t steps = total / one_step;
    phase_ = total - steps * one_step;
    if (reg(reg::RAMPMODE) == reg::rampmode::positioning) hold_ticks_ -= n;
    next_tick_ += (n - 1) * clocks_per_tick;
    clock_ = next_tick_;
    step(v8_ > 0 ? steps : -steps, start, n * clocks_per_tick, phase_before, speed, m);
    next_tick_ += clocks_per_tick;
}

}  // namespace pantilt_sim
