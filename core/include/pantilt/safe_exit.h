/* Safe exit: the signals that end a program driving the head, and the stop that every way out
 * makes (ramp down, then wait, bounded, for standstill).
 *
 * The handlers only record the signal (and wake a self-pipe when one was asked for): the
 * program's loops look at it, so no library call is cut off midway, and its way out stops the
 * axes. A program with a GLib main loop watches the pipe with g_unix_fd_add. */
#ifndef PANTILT_CORE_SAFE_EXIT_H
#define PANTILT_CORE_SAFE_EXIT_H

#include <stdint.h>

#include <mcpt.h>

#ifdef __cplusplus
extern "C" {
#endif

/** @brief The signals that end a program safely: SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE. */
const int *pt_exit_signals(unsigned *count);
/** @brief Installs the recording handlers for every exit signal, without SA_RESTART (a sleep
 * or a read in progress returns early). */
void pt_exit_signals_install(void);
/** @brief A descriptor that becomes readable when an exit signal arrives (one byte, the
 * signal number, per signal); created once, non-blocking, close-on-exec. -1 on failure. */
int pt_exit_signals_pipe(void);
/** @brief The first exit signal received since the last reset, or 0. */
int pt_exit_signal(void);
/** @brief A second signal (not SIGPIPE) arrived: the way out does not wait for standstill. */
int pt_exit_hurried(void);
/** @brief Forgets the signals received (the shell after Ctrl-C, tests). */
void pt_exit_signal_reset(void);
/** @brief "SIGINT", "SIGTERM", ... or "a signal". */
const char *pt_signal_name(int sig);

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
