// Reference switch inputs: polarity, swap, the position latch and the automatic stop.
//
// Only the left input (REFL) is wired on this head, to the flag sensor. The right input
// (REFR) is open and reads high, so with swap_lr the left switch function sees a steady high.
#include "controller/registers.h"
#include "tmc5130.h"

namespace pantilt_sim {

namespace sw = mcpt::reg::sw_mode;
namespace reg = mcpt::reg;

namespace {
constexpr bool right_pin = true;
}

void tmc5130::update_inputs(bool left_pin, bool allow_latch) {
    pin_l_ = left_pin;
    const uint32_t mode = reg(reg::SW_MODE);
    const bool swap = (mode & sw::swap_lr) != 0;
    const bool pin_l = swap ? right_pin : left_pin;
    const bool pin_r = swap ? left_pin : right_pin;
    const bool l = (mode & sw::pol_stop_l) != 0 ? !pin_l : pin_l;
    const bool r = (mode & sw::pol_stop_r) != 0 ? !pin_r : pin_r;
    if (allow_latch) {
        if ((l && !act_l_ && (mode & sw::latch_l_active) != 0) ||
            (!l && act_l_ && (mode & sw::latch_l_inactive) != 0)) {
            xlatch_ = count_;
            latch_l_ = true;
            emit("latch_l");
        }
        if ((r && !act_r_ && (mode & sw::latch_r_active) != 0) ||
            (!r && act_r_ && (mode & sw::latch_r_inactive) != 0)) {
            xlatch_ = count_;
            latch_r_ = true;
            emit("latch_r");
        }
    }
    act_l_ = l;
    act_r_ = r;
}

void tmc5130::inputs_changed(const mechanics &m) {
    update_inputs(m.pin(), true);
    hold_ticks_ = 0;
}

// A switch stops the motor while it is active and the motion points at it: the left switch
// for negative velocities, the right one for positive.
bool tmc5130::blocked(int dir) const {
    const uint32_t mode = reg(reg::SW_MODE);
    if (dir < 0) return act_l_ && (mode & sw::stop_l_enable) != 0;
    if (dir > 0) return act_r_ && (mode & sw::stop_r_enable) != 0;
    return false;
}

// Called when a switch has just become active during a step: a hard stop ends the motion at
// this microstep. A soft stop is left to the next ramp update.
bool tmc5130::hard_stop_now() {
    const int dir = v8_ > 0 ? 1 : (v8_ < 0 ? -1 : 0);
    if (!blocked(dir)) return false;
    (dir < 0 ? event_stop_l_ : event_stop_r_) = true;
    emit(dir < 0 ? "stop_l" : "stop_r");
    if ((reg(reg::SW_MODE) & sw::en_softstop) != 0) return false;
    stopped();
    return true;
}

}  // namespace pantilt_sim
