/* A line of the library: filed under its axis, then handed to the program's sink. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>

#include "internal.h"
#include "pantilt/log_tap.h"

#define LINE_LEN 512

static pt_log_sink sink;
static void *sink_ctx;

void pt_log_set_sink(pt_log_sink s, void *ctx) {
    sink = s;
    sink_ctx = ctx;
}

typedef void (*vsyslog_fn)(int, const char *, va_list);

static void call_with_format(vsyslog_fn next, int priority, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    next(priority, fmt, ap);
    va_end(ap);
}

void pt_log_forward(int priority, const char *line) {
    /* libc's own vsyslog, behind the tap's definitions; dlsym results reach function pointers
     * through uintptr_t, as ISO C has no cast from an object pointer to a function pointer. */
    static vsyslog_fn next;
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    if (next == NULL) next = (vsyslog_fn)(uintptr_t)dlsym(RTLD_NEXT, "vsyslog");
    if (next == NULL) return;
    call_with_format(next, priority, "%s", line);
}

void pt_log_line(int priority, const char *text) {
    char line[LINE_LEN];
    snprintf(line, sizeof line, "%s", text);
    size_t n = strlen(line);
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r'))
        line[--n] = '\0';
    priority = LOG_PRI(priority);
    pt_findings_file(priority, line);
    if (sink != NULL)
        sink(priority, line, sink_ctx);
    else
        pt_log_forward(priority, line);
}
