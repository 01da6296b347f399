// Ramp generator: the velocity of each update (512 clock cycles).
//
// Positioning mode runs the six-point ramp: VSTART, A1 up to V1, AMAX up to VMAX, DMAX down to
// V1, D1 down to VSTOP, stop at XTARGET. It takes the highest velocity from which it can still
// stop at the target with the deceleration phases, so braking starts in the update where it
// must. A lowered VMAX is approached with AMAX (A1 below V1). VMAX 0 stops the motion with
// AMAX (A1 below V1) short of the target (early ramp termination), unless the ramp already
// brakes for the target: then it brakes on as planned and ends at XTARGET. A target behind the
// motion is met by stopping with the deceleration phases, waiting TZEROWAIT and coming back.
// Velocity modes ramp toward +VMAX or -VMAX with AMAX only.
#include "controller/registers.h"
#include "tmc5130.h"

namespace pantilt_sim {

namespace reg = mcpt::reg;
namespace sw = mcpt::reg::sw_mode;

namespace {

int sign(int64_t v) {
    return v > 0 ? 1 : (v < 0 ? -1 : 0);
}

// Sum of s - k*d for k = 1..n.
int64_t series(int64_t s, int64_t d, int64_t n) {
    return n * s - d * (n * (n + 1) / 2);
}

// Number of k >= 1 with s - k*d > floor.
int64_t terms_above(int64_t s, int64_t d, int64_t floor) {
    return s > floor ? (s - floor - 1) / d : 0;
}

}  // namespace

// The speed one update later when accelerating from s: A1 below V1, AMAX above it; an update
// that crosses V1 spends the matching part of its time with each.
int64_t tmc5130::accelerated(int64_t s) const {
    const int64_t v1 = int64_t{reg(reg::V1)} << 8;
    const int64_t a1 = reg(reg::A1);
    const int64_t amax = reg(reg::AMAX);
    if (v1 == 0 || s >= v1) return s + amax;
    if (s + a1 <= v1 || a1 == 0) return s + a1;
    return v1 + (a1 - (v1 - s)) * amax / a1;
}

// The speed one update later when braking from s: DMAX above V1, D1 below it, split in the
// update that crosses V1. Deceleration registers of 0 would never stop the motor; the model
// takes them as 1.
int64_t tmc5130::decelerated(int64_t s) const {
    const int64_t v1 = int64_t{reg(reg::V1)} << 8;
    const int64_t dmax = reg(reg::DMAX) > 0 ? reg(reg::DMAX) : 1;
    const int64_t d1 = reg(reg::D1) > 0 ? reg(reg::D1) : 1;
    if (v1 == 0) return s - dmax;
    if (s <= v1) return s - d1;
    if (s - dmax >= v1) return s - dmax;
    return v1 - (dmax - (s - v1)) * d1 / dmax;
}

// The speed one update later when slowing from s toward a lower VMAX: AMAX above V1, A1 at
// and below it, split in the update that crosses V1.
int64_t tmc5130::slowed(int64_t s) const {
    const int64_t v1 = int64_t{reg(reg::V1)} << 8;
    const int64_t a1 = reg(reg::A1) > 0 ? reg(reg::A1) : 1;
    const int64_t amax = reg(reg::AMAX) > 0 ? reg(reg::AMAX) : 1;
    if (v1 == 0) return s - amax;
    if (s <= v1) return s - a1;
    if (s - amax >= v1) return s - amax;
    return v1 - (amax - (s - v1)) * a1 / amax;
}

int64_t tmc5130::stop_speed() const {
    return int64_t{reg(reg::VSTOP) > 0 ? reg(reg::VSTOP) : 1} << 8;
}

// Distance (2^-23 microsteps) that the updates after one at speed s cover while braking with
// DMAX and D1 down to VSTOP.
int64_t tmc5130::brake_distance(int64_t s) const {
    // Braking asks for the distance from the speed of the next update, and the next update
    // asks for it again: the last answer is kept.
    if (s == memo_speed_) return memo_distance_;
    memo_speed_ = s;
    memo_distance_ = brake_distance_of(s);
    return memo_distance_;
}

int64_t tmc5130::brake_distance_of(int64_t s) const {
    const int64_t v1 = int64_t{reg(reg::V1)} << 8;
    const int64_t stop = stop_speed();
    const int64_t dmax = reg(reg::DMAX) > 0 ? reg(reg::DMAX) : 1;
    const int64_t d1 = reg(reg::D1) > 0 ? reg(reg::D1) : 1;
    if (v1 == 0) return series(s, dmax, terms_above(s, dmax, stop));
    int64_t total = 0;
    if (s > v1) {
        // DMAX steps down to V1 or just above it, then the update that crosses V1.
        const int64_t steps = (s - v1) / dmax;
        const int64_t above = terms_above(s, dmax, stop);
        if (above < steps) return series(s, dmax, above);
        total = series(s, dmax, steps);
        s -= steps * dmax;
        if (s > v1) {
            s = decelerated(s);
            if (s <= stop) return total;
            total += s;
        }
    }
    return total + series(s, d1, terms_above(s, d1, stop));
}

// Signed distance (2^-23 microsteps) until the pulse that brings XACTUAL to XTARGET.
int64_t tmc5130::remaining() const {
    const uint32_t diff = reg(reg::XTARGET) - count_;
    const int64_t steps = diff <= 0x7FFFFFFFu ? int64_t{diff} : int64_t{diff} - (int64_t{1} << 32);
    return steps * (int64_t{1} << frac_bits) - (v8_ < 0 ? -phase_ : phase_);
}

int tmc5130::desired_direction() const {
    if (v8_ != 0) return sign(v8_);
    switch (reg(reg::RAMPMODE)) {
        case reg::rampmode::positioning:
            return sign(remaining());
        case reg::rampmode::velocity_pos:
            return 1;
        case reg::rampmode::velocity_neg:
            return -1;
        default:
            return 0;
    }
}

bool tmc5130::wants_to_start() const {
    const int dir = desired_direction();
    if (dir == 0 || blocked(dir) || reg(reg::VMAX) == 0) return false;
    switch (reg(reg::RAMPMODE)) {
        case reg::rampmode::positioning:
            return reg(reg::VSTART) > 0 || accelerated(0) > 0;
        case reg::rampmode::velocity_pos:
        case reg::rampmode::velocity_neg:
            return reg(reg::AMAX) > 0;
        default:
            return false;
    }
}

bool tmc5130::idle() const {
    return v8_ == 0 && zero_wait_ == 0 && !wants_to_start();
}

// At standstill a move that points at an active stop switch does not start; the switch
// holds it, which counts as a stop by that switch.
void tmc5130::hold_at_switch() {
    if (reg(reg::VMAX) == 0) return;
    const int dir = desired_direction();
    if (blocked(dir)) switch_stop_velocity(dir);
}

// Velocity while a switch stops the motion: at once (hard) or with the deceleration phases.
int64_t tmc5130::switch_stop_velocity(int dir) {
    bool &event = dir < 0 ? event_stop_l_ : event_stop_r_;
    if (!event) {
        event = true;
        emit(dir < 0 ? "stop_l" : "stop_r");
    }
    if (v8_ == 0 || (reg(reg::SW_MODE) & sw::en_softstop) == 0) return 0;
    const int64_t next = decelerated(v8_ < 0 ? -v8_ : v8_);
    return next <= stop_speed() ? 0 : sign(v8_) * next;
}

int64_t tmc5130::velocity_mode_velocity() const {
    const int64_t vmax8 = int64_t{reg(reg::VMAX)} << 8;
    const int64_t a = reg(reg::AMAX);
    const int64_t target = reg(reg::RAMPMODE) == reg::rampmode::velocity_pos ? vmax8 : -vmax8;
    if (v8_ == 0) return sign(target) * (a < vmax8 ? a : vmax8);
    if (sign(v8_) != sign(target)) {
        // Ramp down through zero; the reversal waits TZEROWAIT at standstill.
        const int64_t s = (v8_ < 0 ? -v8_ : v8_) - a;
        return s <= 0 ? 0 : sign(v8_) * s;
    }
    if (v8_ < target) return v8_ + a < target ? v8_ + a : target;
    if (v8_ > target) return v8_ - a > target ? v8_ - a : target;
    return v8_;
}

// Brake for the target, but only as hard as needed: the distance that a full braking step
// would leave over is covered now, by braking less in this update.
int64_t tmc5130::planned_braking(int64_t dist, int64_t s, int64_t from_s) const {
    const int64_t stop = stop_speed();
    const int64_t braking = decelerated(s);
    if (braking <= stop) return stop < s ? stop : s;
    const int64_t from_braking = brake_distance(braking);
    const int64_t slack = dist - braking - from_braking;
    if (slack <= 0) return braking;
    const int64_t span = s - braking;
    const int64_t next = braking + slack * span / (span + from_s - from_braking);
    return next > s || !can_stop_after(dist, next) ? braking : next;
}

int64_t tmc5130::positioning_velocity(bool &arrive) {
    arrive = false;
    const int64_t r = remaining();
    const int64_t s = v8_ < 0 ? -v8_ : v8_;
    const int64_t stop = stop_speed();

    if (s > 0 && sign(r) != sign(v8_)) {
        // The target lies behind the motion: stop first, then come back.
        reversal_ = true;
        const int64_t next = decelerated(s);
        return next <= stop ? 0 : sign(v8_) * next;
    }
    if (r == 0) return 0;
    const int dir = sign(r);
    const int64_t dist = r < 0 ? -r : r;
    const int64_t vmax8 = int64_t{reg(reg::VMAX)} << 8;
    int64_t next;
    if (s == 0) {
        if (vmax8 == 0) return 0;
        const int64_t vstart8 = int64_t{reg(reg::VSTART)} << 8;
        next = vstart8 > 0 ? vstart8 : accelerated(0);
        if (next > vmax8) next = vmax8;
        if (next == 0) return 0;
        if (reversal_) {
            second_move_ = true;
            reversal_ = false;
        }
        if (next >= dist) arrive = true;
        return dir * next;
    }
    // Once braking for the target, VMAX 0 changes nothing: the ramp ends at XTARGET.
    const bool planned = braking_ && vmax8 == 0;
    if (s > vmax8 && !planned) {
        // VMAX was lowered (to 0: stop short of the target with the acceleration rates).
        next = slowed(s);
        if (next < vmax8) next = vmax8;
        if (next <= 0) return 0;
        if (!can_stop_after(dist, next)) {
            // The target comes first: from here on the ramp brakes for it.
            braking_ = true;
            next = planned_braking(dist, s, brake_distance(s));
        }
    } else if (hold_ticks_ > 0 && s == vmax8) {
        --hold_ticks_;
        next = s;
    } else {
        // Once braking for the target, the ramp does not speed up again.
        const int64_t up = accelerated(s) < vmax8 ? accelerated(s) : vmax8;
        // Far from the target no speed up to VMAX needs braking yet.
        if (brake_from_vmax_ < 0) brake_from_vmax_ = brake_distance(vmax8);
        if (!braking_ && up > s && (dist - up >= brake_from_vmax_ || can_stop_after(dist, up))) {
            next = up;
        } else if (const int64_t from_s = brake_distance(s); dist - s >= from_s) {
            next = s;
            if (s == vmax8) hold_ticks_ = (dist - s - from_s) / s;
        } else {
            braking_ = true;
            next = planned_braking(dist, s, from_s);
        }
    }
    // The last deceleration step before VSTOP also covers what is left beyond it (less than
    // one such step), so the motor stops at the target instead of creeping on at VSTOP.
    // A target that comes too soon even for that is passed, and the ramp comes back.
    if (decelerated(next) <= stop && dist <= 2 * next) arrive = true;
    return dir * next;
}

}  // namespace pantilt_sim
