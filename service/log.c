/* The library logs through syslog(); the service defines syslog itself, so that every line
 * reaches the journal under the service's own identity and the supervision findings are kept
 * for ErrorReason. The library's lines and the service's own take the same road. */
#define _GNU_SOURCE
#include "log.h"

#include <glib.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#ifdef PANTILTD_HAVE_LIBSYSTEMD
#include <systemd/sd-journal.h>
#endif

/* Formats are the caller's, as in syslog itself. */
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

#define LINE_LEN 512
#define AXES 2

static GMutex lock;
static char findings[AXES][LINE_LEN];
static unsigned finding_count[AXES];
static int last_axis_named = -1;

static int is_word_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

/* Whether word stands in text as a whole word. */
static int has_word(const char *text, const char *word) {
    size_t n = strlen(word);
    for (const char *p = strstr(text, word); p != NULL; p = strstr(p + 1, word)) {
        int starts = p == text || !is_word_char(p[-1]);
        if (starts && !is_word_char(p[n])) return 1;
    }
    return 0;
}

int pantiltd_log_axis_of(const char *text) {
    int pan = has_word(text, "PAN") || has_word(text, "Pan");
    int tilt = has_word(text, "TILT") || has_word(text, "Tilt");
    if (pan == tilt) return -1;
    return pan ? 0 : 1;
}

static void emit(int priority, const char *text) {
    int level = LOG_PRI(priority);
#ifdef PANTILTD_HAVE_LIBSYSTEMD
    if (getenv("JOURNAL_STREAM") != NULL || getenv("INVOCATION_ID") != NULL) {
        sd_journal_send("MESSAGE=%s", text, "PRIORITY=%d", level, "SYSLOG_IDENTIFIER=pantiltd",
                        NULL);
        return;
    }
#endif
    /* Under systemd without libsystemd, journald reads the level from the "<N>" prefix. */
    if (getenv("JOURNAL_STREAM") != NULL)
        fprintf(stderr, "<%d>%s\n", level, text);
    else
        fprintf(stderr, "pantiltd: %s\n", text);
}

/* Keeps a warning or error of the library as the axis's latest finding. A line that names no
 * axis belongs to the axis that the line before it named (the speed-measurement pair). */
static void note(int priority, const char *text) {
    g_mutex_lock(&lock);
    int axis = pantiltd_log_axis_of(text);
    if (axis >= 0) last_axis_named = axis;
    if (axis < 0 && !has_word(text, "PAN") && !has_word(text, "TILT")) axis = last_axis_named;
    if (axis >= 0 && LOG_PRI(priority) <= LOG_WARNING) {
        g_strlcpy(findings[axis], text, LINE_LEN);
        finding_count[axis]++;
    }
    g_mutex_unlock(&lock);
}

static void library_line(int priority, const char *fmt, va_list ap) {
    char text[LINE_LEN];
    vsnprintf(text, sizeof text, fmt, ap);
    size_t n = strlen(text);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r'))
        text[--n] = '\0';
    note(priority, text);
    emit(priority, text);
}

void pantiltd_log(int priority, const char *fmt, ...) {
    char text[LINE_LEN];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    emit(priority, text);
}

unsigned pantiltd_log_finding(unsigned axis, char *out, size_t size) {
    if (axis >= AXES) return 0;
    g_mutex_lock(&lock);
    g_strlcpy(out, findings[axis], size);
    unsigned n = finding_count[axis];
    g_mutex_unlock(&lock);
    return n;
}

void pantiltd_log_clear_findings(void) {
    g_mutex_lock(&lock);
    for (unsigned a = 0; a < AXES; ++a) {
        findings[a][0] = '\0';
        finding_count[a] = 0;
    }
    last_axis_named = -1;
    g_mutex_unlock(&lock);
}

/* The libc entry points, under libc's names: the library resolves them from the executable.
 * They stand in for libc's own, with their parameters named for this file.
 * NOLINTBEGIN(readability-inconsistent-declaration-parameter-name) */
void syslog(int priority, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    library_line(priority, fmt, ap);
    va_end(ap);
}

void vsyslog(int priority, const char *fmt, va_list ap) {
    library_line(priority, fmt, ap);
}

void __syslog_chk(int priority, int flag, const char *fmt, ...) {
    (void)flag;
    va_list ap;
    va_start(ap, fmt);
    library_line(priority, fmt, ap);
    va_end(ap);
}

void __vsyslog_chk(int priority, int flag, const char *fmt, va_list ap) {
    (void)flag;
    library_line(priority, fmt, ap);
}
/* NOLINTEND(readability-inconsistent-declaration-parameter-name) */
