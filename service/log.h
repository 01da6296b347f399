/* The service's log: its own lines and the library's (through the core's log tap) go to the
 * journal, or to stderr, under the identity "pantiltd". */
#ifndef PANTILTD_LOG_H
#define PANTILTD_LOG_H

#include <syslog.h>

void pantiltd_log(int priority, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* Hands the library's lines to the same road; the core files them per axis as findings. */
void pantiltd_log_tap_library(void);

#endif
