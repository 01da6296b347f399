/* The library reports through syslog(). The tool's own definition takes its calls (the
 * executable's symbols come first when the library's references are bound), hands each line to
 * the findings and passes it on to the system log. */
#undef _FORTIFY_SOURCE
#include <stdarg.h>
#include <stdio.h>
#include <syslog.h>

#include "findings.h"

/* Formats are the library's, as in syslog itself. */
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

/* The parameter names of the C library's declaration are reserved identifiers. */
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
void syslog(int priority, const char *fmt, ...) {
    char text[FINDING_TEXT];
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    va_copy(again, ap);
    vsnprintf(text, sizeof text, fmt, ap);
    findings_log(priority, text);
    vsyslog(priority, fmt, again);
    va_end(again);
    va_end(ap);
}

/* A library built with _FORTIFY_SOURCE (as distributions build it) calls the checking variant
 * instead; it takes the same way. */
void __syslog_chk(int priority, int flag, const char *fmt, ...);
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
void __syslog_chk(int priority, int flag, const char *fmt, ...) {
    (void)flag;
    char text[FINDING_TEXT];
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    va_copy(again, ap);
    vsnprintf(text, sizeof text, fmt, ap);
    findings_log(priority, text);
    vsyslog(priority, fmt, again);
    va_end(again);
    va_end(ap);
}
