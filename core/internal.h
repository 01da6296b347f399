/* What the core's files share and no program needs. */
#ifndef PANTILT_CORE_INTERNAL_H
#define PANTILT_CORE_INTERNAL_H

#include <stddef.h>

#include "pantilt/diagnosis.h"
#include "pantilt/log_tap.h"

/* Files one trimmed line of the library under its axis (log_tap.c hands them over). */
void pt_findings_file(int priority, const char *line);

/* The program's sink of the library's lines (NULL: the system log). */
void pt_log_set_sink(pt_log_sink sink, void *ctx);

/* GSTAT from its three bits: a fault for a driver error or a charge-pump undervoltage. */
enum pt_diag_level pt_diag_judge_gstat(int reset, int drv_err, int uv_cp, char *text, size_t size);
/* The DRV_STATUS fault bits of the word, in words joined by "; " (empty for none), and the
 * worst level among them (PT_DIAG_OK for none). */
enum pt_diag_level pt_diag_judge_driver_bits(uint32_t drv_status, char *text, size_t size);

#endif
