/* The four entry points of the log tap, called as a fortified program calls them: each line
 * reaches the findings of the axis it names and the sink, whatever the entry point. */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>

#include "pantilt/log_tap.h"

#if !defined(__OPTIMIZE__) || !defined(_FORTIFY_SOURCE) || _FORTIFY_SOURCE < 2
#error "this test must be compiled with -O2 -D_FORTIFY_SOURCE=2"
#endif

static unsigned sunk;

static void sink(int priority, const char *line, void *ctx) {
    (void)priority;
    (void)line;
    (void)ctx;
    sunk++;
}

static void logv(int priority, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static void logv(int priority, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsyslog(priority, fmt, ap);
    va_end(ap);
}

static int expect_last(int axis, const char *want, const char *how) {
    char got[PT_FINDING_TEXT];
    unsigned n = pt_findings_count(axis);
    pt_findings_get(axis, n - 1, got, sizeof got);
    if (n == 0 || strcmp(got, want) != 0) {
        fprintf(stderr, "FAIL %s: axis %d holds '%s', wanted '%s'\n", how, axis, n ? got : "",
                want);
        return 1;
    }
    return 0;
}

int main(void) {
    pt_log_tap_install(sink, NULL);
    int failures = 0;
    /* With fortification, glibc turns these into __syslog_chk and __vsyslog_chk. */
    syslog(LOG_WARNING, "PAN position error: %d usteps off (data=%d, dir=%d)\n", 500, 10100, 1);
    failures += expect_last(0, "PAN position error: 500 usteps off (data=10100, dir=1)",
                            "syslog (fortified: __syslog_chk)");
    logv(LOG_WARNING, "Missing %s sensor triggers, possible motor failure!", "Tilt");
    failures += expect_last(1, "Missing Tilt sensor triggers, possible motor failure!",
                            "vsyslog (fortified: __vsyslog_chk)");
    if (sunk != 2) {
        fprintf(stderr, "FAIL: the sink saw %u lines, wanted 2\n", sunk);
        failures++;
    }
    if (pt_findings_problems(0) != 1 || pt_findings_problems(1) != 1) {
        fprintf(stderr, "FAIL: problems %u and %u, wanted 1 each\n", pt_findings_problems(0),
                pt_findings_problems(1));
        failures++;
    }
    if (failures == 0) printf("the tap took every entry point\n");
    return failures != 0;
}
