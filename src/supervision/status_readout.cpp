// Status poll: error and motion, the end of positioning moves, missed flag triggers, and
// folding an endless axis back into its first revolution.
#include <syslog.h>

#include "axis/state.h"
#include "controller/registers.h"
#include "controller/transport.h"
#include "export.h"
#include "motion/routines.h"

namespace mcpt {

namespace {

// Consecutive moves past the flag without a latch that an axis tolerates.
constexpr uint32_t missed_trigger_limit[axis_count] = {3, 3};

int32_t channel_axis(const mcpt_dev *dev) {
    return static_cast<int32_t>(dev->axis);
}

bool stands_still(const mcpt_dev *dev) {
    uint32_t status = 0;
    reg_read(dev->fd, channel_axis(dev), reg::DRV_STATUS, &status);
    return (status & reg::drv_status::stst) != 0;
}

// Commanded -> Running when motion is seen, Running -> Idle at the next standstill.
// Returns true when a move has just ended.
bool track_move(unsigned slot, bool still) {
    if (!still) {
        if (mcpt_state.move_commanded[slot] != 0) {
            mcpt_state.move_commanded[slot] = 0;
            mcpt_state.move_running[slot] = 1;
        }
        return false;
    }
    if (mcpt_state.move_running[slot] == 0) return false;
    mcpt_state.move_running[slot] = 0;
    mcpt_state.move_commanded[slot] = 0;
    return true;
}

// An endless axis resting outside its first revolution gets its count folded back: the ramp
// is stopped first so that the new count and target cannot start a move. stst still stands
// for a moment after a move is given, until the motor's first step: a positioning move not yet
// seen running, or a ramp already under way (VACTUAL), is left alone, as folding would stop it
// and move its target. Such a rest is folded at a later poll.
void fold_endless_axis(const mcpt_dev *dev, unsigned slot) {
    if (mcpt_state.move_commanded[slot] != 0) return;
    if (!stands_still(dev)) return;
    int32_t turns = 0;
    uint32_t pos = 0;
    read_turns(dev, dev->axis, &turns, &pos, 0);
    if (turns == 0) return;
    uint32_t velocity = 0;
    reg_read(dev->fd, channel_axis(dev), reg::VACTUAL, &velocity);
    if (velocity != 0) return;
    reg_write(dev->fd, channel_axis(dev), reg::VMAX, 0);
    reg_write(dev->fd, channel_axis(dev), reg::XACTUAL, pos);
    reg_write(dev->fd, channel_axis(dev), reg::XTARGET, pos);
}

// A move predicted to pass the flag ended without a latch.
void count_missed_trigger(mcpt_dev *dev, unsigned slot) {
    if (mcpt_state.expect_trigger[slot] == 0) return;
    const uint32_t missed = static_cast<uint32_t>(mcpt_state.missed_triggers[slot]) + 1;
    mcpt_state.missed_triggers[slot] = static_cast<int32_t>(missed);
    if (missed > missed_trigger_limit[slot]) {
        mcpt_state.missed_triggers[slot] = 0;
        syslog(LOG_WARNING, "Missing %s sensor triggers, possible motor failure!", dev->name);
        dev->error = 1;
    }
    mcpt_state.expect_trigger[slot] = 0;
}

}  // namespace

}  // namespace mcpt

using namespace mcpt;

extern "C" MCPT_EXPORT int mcpt_get_stat(mcpt_dev *dev, int32_t *status, int32_t *motion) {
    const unsigned slot = axis_slot(dev->axis);
    const bool still = stands_still(dev);
    // Fixed before the checks below: what this poll finds shows from the next one on.
    *motion = still ? MCPT_MOTION_STANDSTILL : MCPT_MOTION_MOVING;
    *status = dev->error != 0 ? MCPT_STATUS_ERROR : MCPT_STATUS_OK;

    const bool ended = track_move(slot, still);
    if (dev->ready != 0 && dev->ends_joined != 0) fold_endless_axis(dev, slot);
    if (ended) count_missed_trigger(dev, slot);
    return 0;
}
