/* --trace FILE: a CSV row for every poll the tool makes, and for each command it gives. */
#ifndef PANTILT_TRACE_H
#define PANTILT_TRACE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The header line of the file: time in seconds since the trace began; pos in microsteps;
 * status ok/error and motion standstill/moving, empty where the poll did not ask; latch the
 * XLATCH value when it changed since the axis's previous poll; event a command ("move by=..")
 * or a finding of the library ("finding: ..."). */
#define TRACE_HEADER "time_s,axis,pos,status,motion,latch,event"

/* 0, or -1 with a message when the file cannot be written. */
int trace_open(const char *path);
int trace_active(void);
/* One poll; NULL for what it did not read. */
void trace_poll(int axis, const int32_t *pos, const char *status, const char *motion,
                const uint32_t *latch);
void trace_event(int axis, const char *text);
/* Flushes and closes; -1 with a message when writing failed. */
int trace_close(void);

#ifdef __cplusplus
}
#endif

#endif
