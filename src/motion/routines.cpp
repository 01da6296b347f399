#include "motion/routines.h"

#include "axis/state.h"
#include "controller/registers.h"
#include "controller/transport.h"
#include "motion/wrap.h"

namespace mcpt {

namespace {

int32_t channel_axis(uint32_t axis) {
    return static_cast<int32_t>(axis);
}

// Switch mode for the coming move. Reading RAMP_STAT afterwards clears the latch flags, so
// an edge latched under the previous mode is not taken for one of this move.
void set_latch_mode(const mcpt_dev *dev, uint32_t axis, uint32_t sw_mode) {
    uint32_t discarded = 0;
    reg_write(dev->fd, channel_axis(axis), reg::SW_MODE, sw_mode);
    reg_read(dev->fd, channel_axis(axis), reg::RAMP_STAT, &discarded);
}

}  // namespace

void read_turns(const mcpt_dev *dev, uint32_t axis, int32_t *turns, uint32_t *pos, uint32_t alt) {
    uint32_t word = 0;
    const uint8_t code = (alt & 0xFFu) != 0 ? reg::XACTUAL_ALT : reg::XACTUAL;
    reg_read(dev->fd, channel_axis(axis), code, &word);
    const revolution_position folded = fold_into_revolution(as_position(word), dev->rotation_steps);
    *turns = folded.turns;
    *pos = folded.pos;
}

void arm_latch(mcpt_dev *dev, uint32_t axis, int32_t direction) {
    const unsigned slot = axis_slot(axis);
    uint32_t status = 0;
    reg_read(dev->fd, channel_axis(axis), reg::DRV_STATUS, &status);

    if ((status & reg::drv_status::stst) != 0) {
        if (direction == -1) {
            set_latch_mode(dev, axis, reg::sw_mode::arm_negative);
            dev->dir = -1;
        } else if (direction == 1) {
            set_latch_mode(dev, axis, reg::sw_mode::arm_positive);
            dev->dir = 1;
        }
        mcpt_state.latch_armed[slot] = 1;
        return;
    }

    // Already moving: the latch armed at the start still belongs to a move that keeps its
    // direction; a reversal would latch the wrong edge, so the latch is switched off.
    mcpt_state.latch_armed[slot] = 0;
    if (dev->dir != direction) set_latch_mode(dev, axis, reg::sw_mode::disarmed);
}

void predict_flag_crossing(const mcpt_dev *dev, int32_t from, int32_t to) {
    const unsigned slot = axis_slot(dev->axis);
    if (mcpt_state.latch_armed[slot] == 0) return;
    if (!has_revolution(dev->rotation_steps)) return;

    // 64-bit frame arithmetic: the start is lifted into the revolution that begins at the
    // flag position in one step, and no sum can overflow.
    const int64_t r = dev->rotation_steps;
    const int64_t flag = ref_flag_pos[slot];
    const int64_t low = ref_flag_low[slot];
    const int64_t high = ref_flag_high[slot];
    int64_t p = from;
    if (p < flag) p += (flag - p + r - 1) / r * r;
    if (p > flag + r) p %= r;
    if (p < flag) p += r;

    // Starting on the flag, the sensor may already be covered: no edge is certain.
    if (p <= high || p >= low + r) return;

    // The end of the move in the same frame; the flag window lies at low..high below the
    // start and at low + r..high + r above it.
    const int64_t q = p + wrap_sub(to, from);
    if (q < low || q > high + r) mcpt_state.expect_trigger[slot] = 1;
}

}  // namespace mcpt
