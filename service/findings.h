/* Findings of the supervision as they are made: the library's warnings and errors about an
 * axis, and pantiltd's own (a controller that stops answering, a failed homing). Each goes out
 * as the Finding signal and is kept for RecentFindings. */
#ifndef PANTILTD_FINDINGS_H
#define PANTILTD_FINDINGS_H

#include "service.h"

/* Files a finding of a kind of the core's advice table (pantilt/advice.h) about the axis and
 * emits it. */
void pantiltd_finding(struct pantiltd *d, unsigned axis, const char *kind, const char *text);
/* Files the library's lines about the axis at LOG_WARNING or above that are new since the
 * last call. */
void pantiltd_findings_collect(struct pantiltd *d, unsigned axis);
/* The kept findings, oldest first, as a(xsss): (utc_time, axis, kind, text). */
GVariant *pantiltd_recent_findings(const struct pantiltd *d);

#endif
