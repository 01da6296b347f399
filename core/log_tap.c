/* The libc entry points of syslog under libc's names: the library resolves them from the
 * executable. Built without fortification, so that each definition is the plain symbol. */
#undef _FORTIFY_SOURCE
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>

#include "pantilt/log_tap.h"

#include "internal.h"

/* Formats are the caller's, as in syslog itself. */
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

#define LINE_LEN 512

static pt_log_sink sink;
static void *sink_ctx;

void pt_log_tap_install(pt_log_sink s, void *ctx) {
    sink = s;
    sink_ctx = ctx;
}

typedef void (*vsyslog_fn)(int, const char *, va_list);

static void forward(int priority, const char *fmt, ...) {
    /* libc's own vsyslog, behind the definition below; dlsym results reach function pointers
     * through uintptr_t, as ISO C has no cast from an object pointer to a function pointer. */
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    static vsyslog_fn next;
    if (next == NULL) next = (vsyslog_fn)(uintptr_t)dlsym(RTLD_NEXT, "vsyslog");
    if (next == NULL) return;
    va_list ap;
    va_start(ap, fmt);
    next(priority, fmt, ap);
    va_end(ap);
}

void pt_log_forward(int priority, const char *line) {
    forward(priority, "%s", line);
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

static void tap(int priority, const char *fmt, va_list ap) {
    char text[LINE_LEN];
    vsnprintf(text, sizeof text, fmt, ap);
    pt_log_line(priority, text);
}

/* The definitions stand in for libc's own, with their parameters named for this file.
 * NOLINTBEGIN(readability-inconsistent-declaration-parameter-name) */
void __syslog_chk(int priority, int flag, const char *fmt, ...);
void __vsyslog_chk(int priority, int flag, const char *fmt, va_list ap);

void syslog(int priority, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    tap(priority, fmt, ap);
    va_end(ap);
}

void vsyslog(int priority, const char *fmt, va_list ap) {
    tap(priority, fmt, ap);
}

void __syslog_chk(int priority, int flag, const char *fmt, ...) {
    (void)flag;
    va_list ap;
    va_start(ap, fmt);
    tap(priority, fmt, ap);
    va_end(ap);
}

void __vsyslog_chk(int priority, int flag, const char *fmt, va_list ap) {
    (void)flag;
    tap(priority, fmt, ap);
}
/* NOLINTEND(readability-inconsistent-declaration-parameter-name) */
