/*
 * Writes polls and events as CSV rows to one file held in static state. trace_open starts the
 * clock and writes the header; before that, and after trace_close, the row functions return
 * without writing. Row times come from the monotonic clock, so setting the system time does not
 * shift them.
 */
#include "output/trace.h"

#include <errno.h>
#include <glib.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

static FILE *file;
/* Borrowed, not copied: the string must live until trace_close, which names it when writing
   failed. */
static const char *file_path;
static int64_t start_us;

static const char *const axis_name[2] = {"pan", "tilt"};

int trace_open(const char *path) {
    file = fopen(path, "w");
    if (file == NULL) {
        fprintf(stderr, "pantilt: --trace: cannot write %s: %s\n", path, strerror(errno));
        return -1;
    }
    file_path = path;
    start_us = g_get_monotonic_time();
    fprintf(file, "%s\n", TRACE_HEADER);
    return 0;
}

int trace_active(void) {
    return file != NULL;
}

static void row_start(int axis) {
    fprintf(file, "%.6f,%s,", (double)(g_get_monotonic_time() - start_us) / 1e6,
            axis == 1 ? axis_name[1] : axis_name[0]);
}

void trace_poll(int axis, const int32_t *pos, const char *status, const char *motion,
                const uint32_t *latch) {
    if (file == NULL) return;
    row_start(axis);
    if (pos != NULL) fprintf(file, "%" PRId32, *pos);
    fprintf(file, ",%s,%s,", status != NULL ? status : "", motion != NULL ? motion : "");
    /* Printed as signed: a latch of 0xFFFFFFFF appears as -1. */
    if (latch != NULL) fprintf(file, "%" PRId32, (int32_t)*latch);
    fputs(",\n", file);
}

void trace_event(int axis, const char *text) {
    if (file == NULL) return;
    row_start(axis);
    /* A CSV field in quotes, its quotes doubled. */
    fputs(",,,,\"", file);
    /* Line breaks are dropped, so one event stays one row. */
    for (const char *p = text; *p != '\0'; p++) {
        if (*p == '"') fputc('"', file);
        if (*p != '\n' && *p != '\r') fputc(*p, file);
    }
    fputs("\"\n", file);
}

int trace_close(void) {
    if (file == NULL) return 0;
    /* ferror tells of earlier failed writes, fclose of those that surface when the buffer is
       flushed. */
    int failed = ferror(file) != 0;
    failed |= fclose(file) != 0;
    file = NULL;
    if (failed) {
        fprintf(stderr, "pantilt: --trace: writing %s failed\n", file_path);
        return -1;
    }
    return 0;
}
