/* Captures syslog output of the process under test: priority and formatted text. */
#define _GNU_SOURCE
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "log_capture.h"

/* Formats are the caller's, as in syslog itself. */
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

#define CAPTURE_LINES 4096
/* Includes the terminating zero: vsnprintf cuts a longer text to 511 characters. */
#define CAPTURE_TEXT 512

static int priorities[CAPTURE_LINES];
static char texts[CAPTURE_LINES][CAPTURE_TEXT];
/* Number of stored lines and also the index of the next free one; it stops at CAPTURE_LINES. */
static size_t count;
static size_t dropped;

static void capture(int priority, const char *fmt, va_list ap) {
    /* When full, the earliest lines stay and later ones are just counted as dropped. */
    if (count == CAPTURE_LINES) {
        dropped++;
        return;
    }
    priorities[count] = priority;
    vsnprintf(texts[count], CAPTURE_TEXT, fmt, ap);
    count++;
}

/* Defined in the test program, this takes the place of the C library's function. */
void syslog(int priority, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    capture(priority, fmt, ap);
    va_end(ap);
}

void vsyslog(int priority, const char *fmt, va_list ap) {
    capture(priority, fmt, ap);
}

/* Fortified builds with glibc call this name instead of syslog, so both must be caught. */
void __syslog_chk(int priority, int flag, const char *fmt, ...) {
    (void)flag;
    va_list ap;
    va_start(ap, fmt);
    capture(priority, fmt, ap);
    va_end(ap);
}

void __vsyslog_chk(int priority, int flag, const char *fmt, va_list ap) {
    (void)flag;
    capture(priority, fmt, ap);
}

size_t log_capture_count(void) {
    return count;
}
size_t log_capture_dropped(void) {
    return dropped;
}
int log_capture_priority(size_t i) {
    return i < count ? priorities[i] : -1;
}
const char *log_capture_text(size_t i) {
    return i < count ? texts[i] : NULL;
}
void log_capture_clear(void) {
    /* Texts stay in the buffer until new lines overwrite them. */
    count = dropped = 0;
}
