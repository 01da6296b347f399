/* What a diagnosis says and how it is shown, shared by the tool's own commissioning check and
 * by the rendering of the service's diagnosis: the levels, the meaning of the GSTAT and
 * DRV_STATUS fault bits, the table (or JSON) of results and the verdict. */
#ifndef PANTILT_DIAGNOSIS_REPORT_H
#define PANTILT_DIAGNOSIS_REPORT_H

#include <stddef.h>

#include "session.h"

#ifdef __cplusplus
extern "C" {
#endif

enum diag_level { DIAG_NOT_RUN, DIAG_OK, DIAG_WARNING, DIAG_FAULT };

struct diag_result {
    enum diag_level level;
    char text[320];
};

/* GSTAT from its three bits: a fault for a driver error or a charge-pump undervoltage. */
enum diag_level diag_judge_gstat(int reset, int drv_err, int uv_cp, char *text, size_t size);

/* The DRV_STATUS fault bits (ot, s2ga, s2gb, otpw, ola, olb) that has(field, ctx) reports set,
 * in words joined by "; " (empty for none), and the worst level among them (DIAG_OK for none). */
enum diag_level diag_judge_driver_bits(int (*has)(const char *field, const void *ctx),
                                       const void *ctx, char *text, size_t size);

/* The results of both axes: a table with its header, or one JSON object per axis. Returns the
 * number of faults. */
int diag_print_results(struct session *s, const char *const check_names[], size_t checks,
                       const struct diag_result *const results[2]);

/* The verdict line (or JSON members) for that number of faults. */
void diag_print_verdict(struct session *s, int faults);

#ifdef __cplusplus
}
#endif

#endif
