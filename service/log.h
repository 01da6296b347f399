/* The service's log: its own lines and the library's syslog lines go to the journal (or
 * stderr) under the identity "pantiltd"; supervision findings are kept per axis. */
#ifndef PANTILTD_LOG_H
#define PANTILTD_LOG_H

#include <stddef.h>
#include <syslog.h>

#ifdef __cplusplus
extern "C" {
#endif

void pantiltd_log(int priority, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* Which axis a library line is about: 0 pan, 1 tilt, -1 none or both. */
int pantiltd_log_axis_of(const char *text);
/* Copies the last warning or error about the axis since the last clear into out ("" if none);
 * returns the number of findings since then. Safe from any thread. */
unsigned pantiltd_log_finding(unsigned axis, char *out, size_t size);
void pantiltd_log_clear_findings(void);

#ifdef __cplusplus
}
#endif

#endif
