/* The core's stop: ramp both axes down, then read until the controllers report standstill
 * (bounded, so that a broken controller cannot hold the exit). */
#include "stop.h"

#include "log.h"
#include "owners.h"
#include "pantilt/safe_exit.h"

void pantiltd_stop_axes(struct pantiltd *d, gboolean wait_standstill) {
    if (d->devs == NULL || d->homing_thread != NULL) return;
    mcpt_dev *const axis[2] = {d->devs[0], d->devs[1]};
    for (unsigned a = 0; a < PANTILTD_AXES; ++a) {
        pantiltd_owner_forget(d, a);
        d->commanded[a] = PANTILTD_CMD_NONE;
    }
    if (!wait_standstill) {
        for (unsigned a = 0; a < PANTILTD_AXES; ++a)
            mcpt_move_stop(axis[a]);
        return;
    }
    const int both[2] = {1, 1};
    struct pt_stop_result result[2];
    pt_stop_axes(axis, both, PT_STOP_WAIT_US, result);
    for (unsigned a = 0; a < PANTILTD_AXES; ++a)
        if (result[a].outcome != PT_STOP_STANDSTILL)
            pantiltd_log_axis(a, LOG_ERR, "%s did not reach standstill %.1f s after the stop",
                         pantiltd_axis_words[a], result[a].after_s);
}
