/* Under systemd with libsystemd, lines go to the journal with their priority; under systemd
 * without it, to stderr with the "<N>" prefix that journald reads; elsewhere to stderr as
 * "pantiltd: TEXT". */
#include "log.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "pantilt/log_tap.h"

#ifdef PANTILTD_HAVE_LIBSYSTEMD
#include <systemd/sd-journal.h>
#endif

#define LINE_LEN 512

static void emit(int priority, const char *text) {
    int level = LOG_PRI(priority);
#ifdef PANTILTD_HAVE_LIBSYSTEMD
    if (getenv("JOURNAL_STREAM") != NULL || getenv("INVOCATION_ID") != NULL) {
        sd_journal_send("MESSAGE=%s", text, "PRIORITY=%d", level, "SYSLOG_IDENTIFIER=pantiltd",
                        NULL);
        return;
    }
#endif
    if (getenv("JOURNAL_STREAM") != NULL)
        fprintf(stderr, "<%d>%s\n", level, text);
    else
        fprintf(stderr, "pantiltd: %s\n", text);
}

static void library_line(int priority, const char *line, void *ctx) {
    (void)ctx;
    emit(priority, line);
}

void pantiltd_log(int priority, const char *fmt, ...) {
    char text[LINE_LEN];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    emit(priority, text);
}

void pantiltd_log_tap_library(void) {
    pt_log_tap_install(library_line, NULL);
}
