/* Under systemd with libsystemd, lines go to the journal with their priority, code location
 * and axis; under systemd without it, to stderr with the "<N>" prefix that journald reads;
 * elsewhere to stderr as "pantiltd: TEXT". */
#include "log.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "pantilt/log_tap.h"

#ifdef PANTILTD_HAVE_LIBSYSTEMD
/* The location is the caller's, passed in: not this file's. */
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>
#endif

#define LINE_LEN 512

/* Where a line comes from: the caller's location in the service, or none for the library's
 * lines (the library gives none). */
struct origin {
    const char *file;
    int line;
    const char *func;
};

static const char *const axis_field[2] = {"PANTILT_AXIS=pan", "PANTILT_AXIS=tilt"};

static void emit(const struct origin *at, int axis, int priority, const char *text) {
    int level = LOG_PRI(priority);
#ifdef PANTILTD_HAVE_LIBSYSTEMD
    if (getenv("JOURNAL_STREAM") != NULL || getenv("INVOCATION_ID") != NULL) {
        unsigned axes = axis == 0 || axis == 1 ? 1u << axis : pt_log_axes_named(text);
        const char *a = (axes & 1u) != 0 ? axis_field[0] : (axes & 2u) != 0 ? axis_field[1] : NULL;
        const char *b = (axes & 3u) == 3u ? axis_field[1] : NULL;
        if (at != NULL) {
            char file[256], line[32];
            snprintf(file, sizeof file, "CODE_FILE=%s", at->file);
            snprintf(line, sizeof line, "CODE_LINE=%d", at->line);
            sd_journal_send_with_location(file, line, at->func, "MESSAGE=%s", text,
                                          "PRIORITY=%d", level, "SYSLOG_IDENTIFIER=pantiltd",
                                          a, b, NULL);
        } else {
            sd_journal_send("MESSAGE=%s", text, "PRIORITY=%d", level,
                            "SYSLOG_IDENTIFIER=pantiltd", a, b, NULL);
        }
        return;
    }
#else
    (void)at;
    (void)axis;
#endif
    if (getenv("JOURNAL_STREAM") != NULL)
        fprintf(stderr, "<%d>%s\n", level, text);
    else
        fprintf(stderr, "pantiltd: %s\n", text);
}

static void library_line(int priority, const char *line, void *ctx) {
    (void)ctx;
    emit(NULL, PANTILTD_LOG_NO_AXIS, priority, line);
}

void pantiltd_log_at(const char *file, int line, const char *func, int axis, int priority,
                     const char *fmt, ...) {
    char text[LINE_LEN];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    const struct origin at = {file, line, func};
    emit(&at, axis, priority, text);
}

void pantiltd_log_tap_library(void) {
    pt_log_tap_install(library_line, NULL);
}
