/* The library's lines, filed per axis. */
#include <stdio.h>
#include <string.h>
#include <syslog.h>

#include <glib.h>

#include "pantilt/head.h"
#include "pantilt/log_tap.h"
#include "internal.h"

/* One axis's buffer: when full, the oldest line gives way. kept_ever goes on counting past that
   and past pt_findings_clear, so a change in it reveals new lines even while count stands still. */
struct axis_lines {
    char text[PT_FINDING_LINES][PT_FINDING_TEXT];
    int priority[PT_FINDING_LINES];
    unsigned count; /* lines kept, oldest first */
    unsigned long kept_ever;
};

/* Guards lines, context and last_named together. */
static GMutex lock;
static struct axis_lines lines[PT_AXES];
/* Axis that unnamed lines are filed under, or -1 for none. */
static int context = -1;
/* Axis of the latest line that named exactly one axis, or -1; the fallback when no context is set. */
static int last_named = -1;

static int is_alnum(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

/* Whether name starts a word somewhere in text. */
static int names(const char *text, const char *name) {
    /* Only the character before the match is tested: "PanMotor" counts, "SPAN" does not. The
       search resumes at p + 1, so a rejected match does not hide a later one. */
    for (const char *p = strstr(text, name); p != NULL; p = strstr(p + 1, name))
        if (p == text || !is_alnum(p[-1])) return 1;
    return 0;
}

/* Bit 0 stands for pan and bit 1 for tilt, so 3 means both. Lowercase "pan" or "tilt" does not
   count. */
unsigned pt_log_axes_named(const char *text) {
    unsigned axes = 0;
    if (names(text, "Pan") || names(text, "PAN")) axes |= 1u;
    if (names(text, "Tilt") || names(text, "TILT")) axes |= 2u;
    return axes;
}

/* The caller must hold the lock. The text and priority arrays shift together, so index i keeps
   describing one line in both. */
static void keep(int axis, int priority, const char *text) {
    struct axis_lines *l = &lines[axis];
    if (l->count == PT_FINDING_LINES) {
        memmove(l->text[0], l->text[1], sizeof l->text[0] * (PT_FINDING_LINES - 1));
        memmove(&l->priority[0], &l->priority[1], sizeof l->priority[0] * (PT_FINDING_LINES - 1));
        l->count--;
    }
    snprintf(l->text[l->count], PT_FINDING_TEXT, "%s", text);
    l->priority[l->count] = priority;
    l->count++;
    l->kept_ever++;
}

void pt_findings_file(int priority, const char *line) {
    g_mutex_lock(&lock);
    unsigned axes = pt_log_axes_named(line);
    /* A line naming both axes is filed twice and leaves last_named alone, since it singles out
       neither. */
    if (axes == 3u) {
        keep(0, priority, line);
        keep(1, priority, line);
    } else if (axes != 0) {
        last_named = axes == 1u ? 0 : 1;
        keep(last_named, priority, line);
    } else if (context >= 0 || last_named >= 0) {
        /* An explicit context outranks the last named axis; with neither, the line is dropped. */
        keep(context >= 0 ? context : last_named, priority, line);
    }
    g_mutex_unlock(&lock);
}

/* Any value other than 0 or 1 removes the context. */
void pt_findings_set_context(int axis) {
    g_mutex_lock(&lock);
    context = axis == 0 || axis == 1 ? axis : -1;
    g_mutex_unlock(&lock);
}

static int valid(int axis) {
    return axis == 0 || axis == 1;
}

unsigned pt_findings_count(int axis) {
    if (!valid(axis)) return 0;
    g_mutex_lock(&lock);
    unsigned n = lines[axis].count;
    g_mutex_unlock(&lock);
    return n;
}

/* Index 0 is the oldest line. An index past the end yields an empty text and LOG_DEBUG, which can
   happen even after pt_findings_count, as the lock is released between the calls. */
int pt_findings_get(int axis, unsigned i, char *out, size_t size) {
    int priority = LOG_DEBUG;
    if (size > 0) out[0] = '\0';
    if (!valid(axis)) return priority;
    g_mutex_lock(&lock);
    if (i < lines[axis].count) {
        snprintf(out, size, "%s", lines[axis].text[i]);
        priority = lines[axis].priority[i];
    }
    g_mutex_unlock(&lock);
    return priority;
}

unsigned pt_findings_last_problem(int axis, char *out, size_t size) {
    unsigned n = 0;
    if (size > 0) out[0] = '\0';
    if (!valid(axis)) return 0;
    g_mutex_lock(&lock);
    const struct axis_lines *l = &lines[axis];
    for (unsigned i = 0; i < l->count; i++) {
        /* Syslog priorities fall as severity rises, so this skips notices and below. */
        if (l->priority[i] > LOG_WARNING) continue;
        n++;
        /* Each problem overwrites the one before, leaving the newest in out. */
        if (out != NULL) snprintf(out, size, "%s", l->text[i]);
    }
    g_mutex_unlock(&lock);
    return n;
}

unsigned pt_findings_problems(int axis) {
    return pt_findings_last_problem(axis, NULL, 0);
}

int pt_findings_contain(int axis, const char *text) {
    if (!valid(axis)) return 0;
    int found = 0;
    g_mutex_lock(&lock);
    for (unsigned i = 0; i < lines[axis].count && !found; i++)
        found = strstr(lines[axis].text[i], text) != NULL;
    g_mutex_unlock(&lock);
    return found;
}

unsigned long pt_findings_total(int axis) {
    if (!valid(axis)) return 0;
    g_mutex_lock(&lock);
    unsigned long n = lines[axis].kept_ever;
    g_mutex_unlock(&lock);
    return n;
}

/* last_named is reset even when one axis is cleared, so later unnamed lines are not tied to a line
   from before; context and kept_ever survive. */
void pt_findings_clear(int axis) {
    g_mutex_lock(&lock);
    for (int a = 0; a < PT_AXES; a++)
        if (axis == PT_AXIS_BOTH || axis == a) lines[a].count = 0;
    last_named = -1;
    g_mutex_unlock(&lock);
}
