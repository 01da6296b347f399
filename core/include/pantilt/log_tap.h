/* The log tap: the library reports through syslog(). The core defines syslog, vsyslog,
 * __syslog_chk and __vsyslog_chk (a fortified build calls the last two), so that each line
 * reaches the program: it is filed under the axis it concerns (the findings) and handed to
 * the program's sink. The executable's definitions come first when the library's references
 * are bound, so linking the tap (pt_log_tap_install) is all it takes.
 *
 * The axis rule: the library names an axis "Pan"/"Tilt" (its record name, its key-file group,
 * also as the start of "PanMotorBackend"), or "PAN"/"TILT". A line names an axis where one of
 * these starts a word (at the start of the line or after a character that is not a letter or
 * digit). A line naming both axes (the homing summary) belongs to both; a line naming none
 * belongs to the axis in hand (pt_findings_set_context), or else to the axis the line before
 * named (the speed-measurement pair). The lowercase "pan" of "failed to open pan at gpio",
 * which the library logs for either axis, names none.
 *
 * Safe from any thread: the findings are kept under a lock. */
#ifndef PANTILT_CORE_LOG_TAP_H
#define PANTILT_CORE_LOG_TAP_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Lines kept per axis since its findings were last cleared; older ones give way. */
#define PT_FINDING_LINES 8
/** Longest line kept, with its terminating zero. */
#define PT_FINDING_TEXT 256

/** Receives every line of the library, without its line feed. */
typedef void (*pt_log_sink)(int priority, const char *line, void *ctx);

/** @brief Links the four entry points into the program and sets the sink; NULL hands each
 * line on to the system log (pt_log_forward). */
void pt_log_tap_install(pt_log_sink sink, void *ctx);
/** @brief Sends a line to the system log through libc's own syslog. */
void pt_log_forward(int priority, const char *line);
/** @brief What the entry points do with a formatted line: trims the line feed, files it and
 * hands it to the sink. */
void pt_log_line(int priority, const char *text);

/** @brief The axes a line names: bit 0 pan, bit 1 tilt (the rule above). */
unsigned pt_log_axes_named(const char *text);

/** @brief The axis in hand (-1: none): a line naming no axis belongs to it. */
void pt_findings_set_context(int axis);
/** @brief Lines kept for the axis (at most PT_FINDING_LINES), oldest first. */
unsigned pt_findings_count(int axis);
/** @brief Copies line i of the axis into out; returns its syslog priority (LOG_DEBUG for none). */
int pt_findings_get(int axis, unsigned i, char *out, size_t size);
/** @brief Lines at LOG_WARNING or above among those kept. */
unsigned pt_findings_problems(int axis);
/** @brief Copies the latest line at LOG_WARNING or above ("" if none); returns
 * pt_findings_problems. */
unsigned pt_findings_last_problem(int axis, char *out, size_t size);
/** @brief Whether a kept line of the axis contains text. */
int pt_findings_contain(int axis, const char *text);
/** @brief Lines ever kept for the axis (not reset by a clear): tells new lines apart. */
unsigned long pt_findings_total(int axis);
/** @brief Forgets the axis's lines (PT_AXIS_BOTH: both) and the last named axis. */
void pt_findings_clear(int axis);

#ifdef __cplusplus
}
#endif

#endif
