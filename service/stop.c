/* Ramp down, then poll until the controllers report standstill (bounded, so that a broken
 * controller cannot hold the exit). */
#include "stop.h"

#include <time.h>

#include "log.h"
#include "owners.h"

#define STANDSTILL_WAIT_S 10
#define STANDSTILL_WAIT_US ((gint64)STANDSTILL_WAIT_S * G_USEC_PER_SEC)
#define STANDSTILL_POLL_US 20000

static gint64 monotonic_us(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (gint64)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

void pantiltd_stop_axes(struct pantiltd *d, gboolean wait_standstill) {
    if (d->devs == NULL || d->homing_thread != NULL) return;
    for (unsigned a = 0; a < PANTILTD_AXES; ++a) {
        pantiltd_owner_forget(d, a);
        mcpt_move_stop(d->devs[a]);
        d->commanded[a] = PANTILTD_CMD_NONE;
    }
    if (!wait_standstill) return;
    gint64 until = monotonic_us() + STANDSTILL_WAIT_US;
    for (;;) {
        unsigned still = 0;
        for (unsigned a = 0; a < PANTILTD_AXES; ++a) {
            int32_t status = 0, motion = 0;
            mcpt_get_stat(d->devs[a], &status, &motion);
            if (motion == MCPT_MOTION_STANDSTILL) still++;
        }
        if (still == PANTILTD_AXES) return;
        if (monotonic_us() > until) {
            pantiltd_log(LOG_ERR, "an axis still moves %d s after the stop", STANDSTILL_WAIT_S);
            return;
        }
        struct timespec ts = {0, STANDSTILL_POLL_US * 1000L};
        nanosleep(&ts, NULL);
    }
}
