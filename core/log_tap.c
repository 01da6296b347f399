/* The libc entry points of syslog under libc's names: the library resolves them from the
 * executable. Built without fortification, so that each definition is the plain symbol. */
#undef _FORTIFY_SOURCE
#define _GNU_SOURCE
#include <stdarg.h>
#include <stdio.h>
#include <syslog.h>

#include "pantilt/log_tap.h"

#include "internal.h"

/* Formats are the caller's, as in syslog itself. */
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

#define LINE_LEN 512

void pt_log_tap_install(pt_log_sink s, void *ctx) {
    pt_log_set_sink(s, ctx);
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
