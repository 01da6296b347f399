/* Signals that end the tool: SIGINT, SIGTERM, SIGHUP and SIGPIPE only set a flag. The tool's loops
 * look at it, so no library call is cut off midway (homing runs to its end first), and the way out
 * stops the axes. */
#ifndef PANTILT_SAFE_STOP_H
#define PANTILT_SAFE_STOP_H

#ifdef __cplusplus
extern "C" {
#endif

/* Installs the handlers (without SA_RESTART: a sleep or a read in progress returns early). */
void safe_stop_install(void);
/* The first ending signal received, or 0. */
int safe_stop_signal(void);
/* A second signal arrived: the way out does not wait for standstill. */
int safe_stop_hurried(void);
/* For tests: forget the signals received. */
void safe_stop_reset(void);

#ifdef __cplusplus
}
#endif

#endif
