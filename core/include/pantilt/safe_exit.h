/* Safe exit: the stop that every way out of a program driving the head makes (ramp down, then
 * wait, bounded, for standstill), after an exit signal (pantilt/exit_signals.h) or an error. */
#ifndef PANTILT_CORE_SAFE_EXIT_H
#define PANTILT_CORE_SAFE_EXIT_H

#include <stdint.h>

#include <mcpt.h>

#include "pantilt/exit_signals.h"

#ifdef __cplusplus
extern "C" {
#endif

/** How long a stop waits for standstill, microseconds. */
#define PT_STOP_WAIT_US 5000000
/** Time between two reads while waiting. */
#define PT_STOP_POLL_US 10000

/** How the stop reaches the head: the library directly, or a program's own way (the tool
 * through the service). */
struct pt_stop_ops {
    /** Ramps the axis down; 0, or nonzero when it cannot. */
    int (*stop)(void *ctx, int axis);
    /** 1 at standstill, 0 moving, -1 when the axis cannot be read; *pos the position. */
    int (*standstill)(void *ctx, int axis, int32_t *pos);
};

enum pt_stop_outcome {
    PT_STOP_NOT_ASKED,  /**< the axis was not chosen */
    PT_STOP_STANDSTILL, /**< reached standstill */
    PT_STOP_UNREADABLE, /**< the stop or a read failed */
    PT_STOP_TIMED_OUT,  /**< still moving when the wait ended */
    PT_STOP_HURRIED     /**< a second signal ended the wait */
};

struct pt_stop_result {
    enum pt_stop_outcome outcome;
    double after_s; /**< time from the stop to the outcome */
    int32_t pos;    /**< the position at standstill */
};

/**
 * @brief Stops the chosen axes, then waits until each is at standstill, at most timeout_us
 * and not beyond a second signal. Stops every chosen axis before the first wait.
 */
void pt_stop_and_wait(const struct pt_stop_ops *ops, void *ctx, const int chosen[2],
                      int64_t timeout_us, struct pt_stop_result result[2]);
/** @brief The same on the library's records (pan and tilt, by axis index). */
void pt_stop_axes(mcpt_dev *const axis[2], const int chosen[2], int64_t timeout_us,
                  struct pt_stop_result result[2]);

#ifdef __cplusplus
}
#endif

#endif
