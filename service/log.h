/* The service's log: its own lines and the library's (through the core's log tap) go to the
 * journal, or to stderr, under the identity "pantiltd". In the journal each own line carries
 * the caller's code location (CODE_FILE, CODE_LINE, CODE_FUNC), and a line that concerns an
 * axis the field PANTILT_AXIS=pan or tilt (twice for a line about both). */
#ifndef PANTILTD_LOG_H
#define PANTILTD_LOG_H

#include <syslog.h>

/* No axis given: the line's own words decide, by the core's rule (pt_log_axes_named). */
#define PANTILTD_LOG_NO_AXIS (-1)

#define pantiltd_log(priority, ...) \
    pantiltd_log_at(__FILE__, __LINE__, __func__, PANTILTD_LOG_NO_AXIS, priority, __VA_ARGS__)
/* A line about axis 0 (pan) or 1 (tilt). */
#define pantiltd_log_axis(axis, priority, ...) \
    pantiltd_log_at(__FILE__, __LINE__, __func__, (int)(axis), priority, __VA_ARGS__)

void pantiltd_log_at(const char *file, int line, const char *func, int axis, int priority,
                     const char *fmt, ...) __attribute__((format(printf, 6, 7)));
/* Hands the library's lines to the same road; the core files them per axis as findings. */
void pantiltd_log_tap_library(void);

#endif
