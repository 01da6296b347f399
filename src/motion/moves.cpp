// The four move commands. Each returns at once; the host follows the motion by polling.
#include "axis/speed_scale.h"
#include "axis/state.h"
#include "controller/registers.h"
#include "controller/transport.h"
#include "export.h"
#include "motion/routines.h"
#include "motion/wrap.h"

namespace mcpt {

namespace {

// Slower positioning moves are not watched for a flag latch.
constexpr uint32_t min_predicting_speed = 16;

constexpr uint8_t char_forward = 'p';
constexpr uint8_t char_backward = 'n';

int32_t channel_axis(const mcpt_dev *dev) {
    return static_cast<int32_t>(dev->axis);
}

// Every command starts the move tracking of the axis afresh.
void forget_move(const mcpt_dev *dev) {
    const unsigned slot = axis_slot(dev->axis);
    mcpt_state.expect_trigger[slot] = 0;
    mcpt_state.move_commanded[slot] = 0;
    mcpt_state.move_running[slot] = 0;
}

void mark_commanded(const mcpt_dev *dev) {
    mcpt_state.move_commanded[axis_slot(dev->axis)] = 1;
}

void write_speed(const mcpt_dev *dev, uint32_t speed) {
    reg_write(dev->fd, channel_axis(dev), reg::VMAX, scale_by_speed_comp(speed, dev->speed_comp));
}

enum class dest_rule { forward, backward, shortest };

dest_rule rule_of(int direction, bool flipped) {
    const auto c = static_cast<uint8_t>(static_cast<unsigned>(direction) & 0xFFu);
    // Mirrored coordinates run the other way round.
    if (c == char_forward) return flipped ? dest_rule::backward : dest_rule::forward;
    if (c == char_backward) return flipped ? dest_rule::forward : dest_rule::backward;
    return dest_rule::shortest;
}

// Destination relative to the revolution that holds pos.
uint32_t choose_in_frame(dest_rule rule, uint32_t destination, uint32_t pos, uint32_t r) {
    switch (rule) {
        case dest_rule::forward:
            return destination < pos ? destination + r : destination;
        case dest_rule::backward:
            return pos < destination ? destination - r : destination;
        case dest_rule::shortest:
            break;
    }
    // Exactly half a revolution goes the direct way.
    const uint32_t half = r >> 1;
    if (pos < destination && destination - pos > half) return destination - r;
    if (pos >= destination && pos - destination > half) return destination + r;
    return destination;
}

}  // namespace

}  // namespace mcpt

using namespace mcpt;

extern "C" {

MCPT_EXPORT int mcpt_move_dist(mcpt_dev *dev, int32_t distance, uint32_t speed) {
    if (dev->flip_coord != 0) distance = wrap_negate(distance);
    forget_move(dev);
    arm_latch(dev, dev->axis, distance < 0 ? -1 : 1);
    reg_write(dev->fd, channel_axis(dev), reg::RAMPMODE, reg::rampmode::positioning);
    write_speed(dev, speed);

    uint32_t x = 0;
    reg_read(dev->fd, channel_axis(dev), reg::XACTUAL, &x);
    const int32_t from = as_position(x);
    const int32_t target = wrap_add(from, distance);
    if (speed >= min_predicting_speed && distance != 0) predict_flag_crossing(dev, from, target);
    reg_write(dev->fd, channel_axis(dev), reg::XTARGET, as_word(target));
    mark_commanded(dev);
    return 0;
}

MCPT_EXPORT int mcpt_move_dest(mcpt_dev *dev, uint32_t destination, uint32_t speed, int direction) {
    forget_move(dev);
    const bool flipped = dev->flip_coord != 0;
    if (flipped) destination = as_word(dev->max_pos) - destination;
    const dest_rule rule = rule_of(direction, flipped);

    int32_t turns = 0;
    uint32_t pos = 0;
    read_turns(dev, dev->axis, &turns, &pos, 0);
    // Without a usable revolution the destination itself is the target.
    const uint32_t r = has_revolution(dev->rotation_steps) ? dev->rotation_steps : 0;
    const uint32_t target = choose_in_frame(rule, destination, pos, r) + r * as_word(turns);

    uint32_t x = 0;
    reg_read(dev->fd, channel_axis(dev), reg::XACTUAL, &x);
    arm_latch(dev, dev->axis, as_position(target - x) <= 0 ? -1 : 1);
    if (speed >= min_predicting_speed && target != x)
        predict_flag_crossing(dev, as_position(x), as_position(target));

    write_speed(dev, speed);
    reg_write(dev->fd, channel_axis(dev), reg::RAMPMODE, reg::rampmode::positioning);
    reg_write(dev->fd, channel_axis(dev), reg::XTARGET, target);
    mark_commanded(dev);
    return 0;
}

MCPT_EXPORT int mcpt_move_cont(mcpt_dev *dev, int32_t speed) {
    forget_move(dev);
    // Speed 0 leaves the axis in whatever motion it has.
    if (speed == 0) return 0;
    write_speed(dev, magnitude(speed));
    const bool positive = (speed > 0) != (dev->flip_coord != 0);
    reg_write(dev->fd, channel_axis(dev), reg::RAMPMODE,
              positive ? reg::rampmode::velocity_pos : reg::rampmode::velocity_neg);
    arm_latch(dev, dev->axis, positive ? 1 : -1);
    return 0;
}

MCPT_EXPORT int mcpt_move_stop(mcpt_dev *dev) {
    forget_move(dev);
    // VMAX 0 ramps the motor down in either ramp mode and leaves target and latch as they are.
    reg_write(dev->fd, channel_axis(dev), reg::VMAX, 0);
    return 0;
}

}  // extern "C"
