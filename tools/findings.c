/*
 * Takes the library's log one line at a time through findings_log, which trims it, picks the axis
 * it belongs to, stores it with keep and prints it on stderr if the verbosity admits it. The query
 * functions then read the stored lines by axis, 0 for pan and 1 for tilt. Storage and printing are
 * independent, so a line hidden by -q can still be queried. All state is static and unlocked.
 */
#include "findings.h"

#include <stdio.h>
#include <string.h>
#include <syslog.h>

struct axis_lines {
    char text[FINDING_LINES][FINDING_TEXT];
    int priority[FINDING_LINES];
    unsigned count; /* lines kept, oldest first */
};

static struct axis_lines lines[2];
static unsigned long kept_ever[2];
static int shown = VERBOSITY_DEFAULT;
static int context = -1;
static int last_named = -1;

void findings_set_verbosity(int verbosity) {
    shown = verbosity;
}

/* A value of 0 or more is used unchecked as an array index by findings_log, so it must be -1, 0 or
   1. */
void findings_set_context(int axis) {
    context = axis;
}

/* Where a name occurs first, or -1. The library names an axis "Pan"/"Tilt", "PAN"/"TILT" or by
 * a key-file group ("PanMotorBackend"). */
static long first_of(const char *text, const char *a, const char *b) {
    const char *p = strstr(text, a);
    const char *q = strstr(text, b);
    /* The earlier of the two matches wins; when neither name occurs, p ends up NULL. */
    if (p == NULL || (q != NULL && q < p)) p = q;
    return p != NULL ? (long)(p - text) : -1;
}

static void keep(int axis, int priority, const char *text) {
    struct axis_lines *l = &lines[axis];
    /* When full, the oldest line is shifted out of both arrays alike, so text and priority stay
       paired by index. */
    if (l->count == FINDING_LINES) {
        memmove(l->text[0], l->text[1], sizeof l->text[0] * (FINDING_LINES - 1));
        memmove(&l->priority[0], &l->priority[1], sizeof l->priority[0] * (FINDING_LINES - 1));
        l->count--;
    }
    snprintf(l->text[l->count], FINDING_TEXT, "%s", text);
    l->priority[l->count] = priority;
    l->count++;
    kept_ever[axis]++;
}

static const char *level_word(int priority) {
    if (priority <= LOG_ERR) return "error";
    if (priority == LOG_WARNING) return "warning";
    return "info";
}

void findings_log(int priority, const char *text) {
    /* Drops facility bits, so the comparisons below see the bare severity, where a smaller number
       is more severe. */
    priority = LOG_PRI(priority);
    char line[FINDING_TEXT];
    snprintf(line, sizeof line, "%s", text);
    size_t n = strlen(line);
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r'))
        line[--n] = '\0';

    long pan = first_of(line, "Pan", "PAN");
    long tilt = first_of(line, "Tilt", "TILT");
    if (pan >= 0 && tilt >= 0) {
        /* A line about both axes (the homing summary) is kept for both. */
        keep(0, priority, line);
        keep(1, priority, line);
    } else if (pan >= 0 || tilt >= 0) {
        last_named = pan >= 0 ? 0 : 1;
        keep(last_named, priority, line);
    } else if (context >= 0 || last_named >= 0) {
        keep(context >= 0 ? context : last_named, priority, line);
    }

    int wanted = priority <= LOG_WARNING ? VERBOSITY_DEFAULT : VERBOSITY_VERBOSE;
    if (shown >= wanted) fprintf(stderr, "pantilt: library %s: %s\n", level_word(priority), line);
}

unsigned findings_count(int axis) {
    return axis == 0 || axis == 1 ? lines[axis].count : 0;
}

const char *findings_text(int axis, unsigned i) {
    return i < findings_count(axis) ? lines[axis].text[i] : "";
}

int findings_priority(int axis, unsigned i) {
    return i < findings_count(axis) ? lines[axis].priority[i] : LOG_DEBUG;
}

unsigned findings_problems(int axis) {
    unsigned n = 0;
    for (unsigned i = 0; i < findings_count(axis); i++)
        n += findings_priority(axis, i) <= LOG_WARNING;
    return n;
}

void findings_clear(int axis) {
    if (axis == 0 || axis == 1) lines[axis].count = 0;
    /* Forgotten for either axis, so a following unnamed line is not credited to an axis named
       before the clear. */
    last_named = -1;
}

unsigned long findings_total(int axis) {
    return axis == 0 || axis == 1 ? kept_ever[axis] : 0;
}
