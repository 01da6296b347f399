/* Every way out stops the axes: ramp down, then read until the controllers report standstill
 * (bounded, so a broken controller cannot hold the exit). */
#define _POSIX_C_SOURCE 200809L
#include <time.h>

#include <glib.h>

#include "pantilt/safe_exit.h"

static void sleep_us(int64_t us) {
    struct timespec t = {(time_t)(us / 1000000), (long)(us % 1000000) * 1000};
    nanosleep(&t, NULL);
}

void pt_stop_and_wait(const struct pt_stop_ops *ops, void *ctx, const int chosen[2],
                      int64_t timeout_us, struct pt_stop_result result[2]) {
    int waiting[2] = {0, 0};
    /* Both stops first: the second axis does not wait for the first one's ramp. */
    for (int a = 0; a < 2; a++) {
        result[a].outcome = PT_STOP_NOT_ASKED;
        result[a].after_s = 0;
        result[a].pos = 0;
        if (!chosen[a]) continue;
        if (ops->stop(ctx, a) != 0)
            result[a].outcome = PT_STOP_UNREADABLE;
        else
            waiting[a] = 1;
    }
    int64_t start = g_get_monotonic_time();
    while (waiting[0] || waiting[1]) {
        int64_t t = g_get_monotonic_time();
        for (int a = 0; a < 2; a++) {
            if (!waiting[a]) continue;
            struct pt_stop_result *r = &result[a];
            r->after_s = (double)(t - start) / 1e6;
            int still = ops->standstill(ctx, a, &r->pos);
            if (still < 0)
                r->outcome = PT_STOP_UNREADABLE;
            else if (still > 0)
                r->outcome = PT_STOP_STANDSTILL;
            else if (pt_exit_hurried())
                r->outcome = PT_STOP_HURRIED;
            else if (t - start >= timeout_us)
                r->outcome = PT_STOP_TIMED_OUT;
            else
                continue;
            waiting[a] = 0;
        }
        if (waiting[0] || waiting[1]) sleep_us(PT_STOP_POLL_US);
    }
}

static int lib_stop(void *ctx, int axis) {
    mcpt_dev *const *dev = ctx;
    return mcpt_move_stop(dev[axis]);
}

static int lib_standstill(void *ctx, int axis, int32_t *pos) {
    mcpt_dev *const *dev = ctx;
    int32_t status = 0, motion = 0;
    /* Position first: the position poll consumes a latched edge before the status poll judges
     * the finished move. */
    mcpt_get_pos(dev[axis], pos);
    mcpt_get_stat(dev[axis], &status, &motion);
    return motion == MCPT_MOTION_STANDSTILL;
}

void pt_stop_axes(mcpt_dev *const axis[2], const int chosen[2], int64_t timeout_us,
                  struct pt_stop_result result[2]) {
    static const struct pt_stop_ops lib = {lib_stop, lib_standstill};
    pt_stop_and_wait(&lib, (void *)axis, chosen, timeout_us, result);
}
