/*
 * Reads a CSV trace into arrays of doubles for each axis plus a list of findings, and chooses the
 * scales to draw them with. plot_trace_load recognises the format by the header, takes geometry
 * from a key file if one is given, and hands each usable row to tool_row or sim_row. Rows must be
 * handled in file order, because a struct reader carries the unwrapping state from one to the next
 * and a setup row changes the geometry for those after it. The caller ends with plot_trace_free,
 * whether or not the load succeeded.
 */
#include "plot_trace.h"

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void add(GArray *a, double v) {
    g_array_append_val(a, v);
}

/* The array must not be empty, or the index wraps; callers append or check the length first. */
static double last(const GArray *a) {
    return g_array_index(a, double, a->len - 1);
}

uint32_t plot_fold(int64_t value, uint32_t rotation_steps) {
    if (rotation_steps == 0) return (uint32_t)value;
    int64_t r = rotation_steps;
    /* The remainder in C takes the sign of the value, so r is added and the remainder taken again:
       with 230400 steps, -10 becomes 230390. */
    return (uint32_t)(((value % r) + r) % r);
}

/* A difference of positions on an endless axis, taken the short way round. */
static int64_t short_way(int64_t difference, uint32_t rotation_steps) {
    int64_t f = plot_fold(difference, rotation_steps);
    /* The result runs from minus half a revolution up to just under half of it when the step count
       is even. With 100 steps, 75 becomes -25 and 50 becomes -50. */
    return f >= ((int64_t)rotation_steps + 1) / 2 ? f - (int64_t)rotation_steps : f;
}

/* The last position of one curve, as the trace gave it and as it was drawn. have is 0 until the
   first one arrives. */
struct unwrap {
    int have;
    int64_t raw;
    double drawn;
};

/* Where a position of the trace is drawn: an endless axis as one continuous curve that starts
 * in -half..half a revolution; any other axis as it stands. */
static double unwrapped(const struct plot_geometry *g, struct unwrap *u, int64_t raw) {
    if (!g->known || !g->ends_joined || g->rotation_steps == 0) return (double)raw;
    /* Adds the short way from the previous raw position to the previous drawn one. With 230400
       steps, a first raw 230390 is drawn at -10; raw 10 after it is 20 further and is drawn at 10,
       not a revolution lower. A jump of more than half a revolution between two rows is therefore
       drawn the other way round. */
    double drawn = u->have ? u->drawn + (double)short_way(raw - u->raw, g->rotation_steps)
                           : (double)short_way(raw, g->rotation_steps);
    u->have = 1;
    u->raw = raw;
    u->drawn = drawn;
    return drawn;
}

/* Returns 0 without geometry, so a caller has to test geo.known to tell that from a true zero. */
double plot_degrees(const struct plot_axis *a, double microsteps) {
    if (!a->geo.known || a->geo.rotation_steps == 0) return 0;
    return microsteps * 360.0 / (double)a->geo.rotation_steps;
}

/* Splits a CSV line into at most max fields (a quoted field may hold commas). */
static int split(char *line, char **fields, int max) {
    /* Works in place: separators are overwritten with terminators, and the fields point into line,
       so they last only until the buffer is read into again. */
    int n = 0;
    char *p = line;
    while (n < max) {
        if (*p == '"') {
            char *out = ++p;
            fields[n++] = out;
            for (; *p != '\0'; p++) {
                /* A doubled quote stands for one quote. out falls behind p as pairs shrink, so the
                   text is compacted without a second buffer. */
                if (*p == '"' && p[1] == '"') {
                    *out++ = '"';
                    p++;
                } else if (*p == '"') {
                    p++;
                    break;
                } else {
                    *out++ = *p;
                }
            }
            *out = '\0';
            /* Anything between the closing quote and the next comma is skipped. */
            while (*p != ',' && *p != '\0')
                p++;
        } else {
            fields[n++] = p;
            while (*p != ',' && *p != '\0' && *p != '\n' && *p != '\r')
                p++;
        }
        /* No comma means the end of the row, where the terminator also removes a line ending.
           Empty fields count, so "a,,b" gives three. */
        if (*p != ',') {
            *p = '\0';
            break;
        }
        *p++ = '\0';
    }
    return n;
}

/* The simulated head numbers its axes, the tool names them. On -1 plot_trace_load drops the row,
   so the row functions can index with the result. */
static int axis_of(const char *field, enum plot_format f) {
    if (f == PLOT_SIM_TRACE) return strcmp(field, "1") == 0 ? 1 : strcmp(field, "0") == 0 ? 0 : -1;
    return strcmp(field, "tilt") == 0 ? 1 : strcmp(field, "pan") == 0 ? 0 : -1;
}

static void axis_init(struct plot_axis *k) {
    GArray **all[] = {&k->t,       &k->pos,   &k->mech_t,    &k->mech,  &k->sensor_t, &k->sensor,
                      &k->latch_t, &k->latch, &k->latch_raw, &k->move_t};
    for (size_t i = 0; i < sizeof all / sizeof all[0]; i++)
        *all[i] = g_array_new(FALSE, FALSE, sizeof(double));
}

static void axis_free(struct plot_axis *k) {
    GArray *all[] = {k->t,       k->pos,   k->mech_t,    k->mech,  k->sensor_t, k->sensor,
                     k->latch_t, k->latch, k->latch_raw, k->move_t};
    /* The pointers are NULL if plot_trace_free has already cleared the trace. */
    for (size_t i = 0; i < sizeof all / sizeof all[0]; i++)
        if (all[i] != NULL) g_array_free(all[i], TRUE);
}

/* The text is copied because it may point into the line buffer, which the next row overwrites.
   plot_trace_free releases the copy. */
static void add_finding(struct plot_trace *tr, int axis, double t, double y, const char *text) {
    struct plot_finding f = {axis, t, y, g_strdup(text)};
    g_array_append_val(tr->findings, f);
}

/* "setup rotation_steps=230400 max_pos=230400 ends_joined=1 flip_coord=0": what the tool
 * configured the axis with. */
static int setup_value(const char *event, const char *key, long long low, long long high,
                       long long *value) {
    /* Keys are passed with their leading space and equals sign, so a match begins at a whole word
       and strtoll starts right at the number. */
    const char *at = strstr(event, key);
    if (at == NULL) return 0;
    at += strlen(key);
    char *end = NULL;
    errno = 0;
    long long v = strtoll(at, &end, 10);
    /* Refuses overflow, a missing number, trailing characters such as "12x" and values outside
       low..high. *value is then left untouched. */
    if (errno != 0 || end == at || (*end != ' ' && *end != '\0') || v < low || v > high) return 0;
    *value = v;
    return 1;
}

static int geometry_of_event(const char *event, struct plot_geometry *g) {
    long long rotation, max_pos, ends_joined, flip;
    /* All four values must parse before g is written, so a damaged setup row leaves the earlier
       geometry whole. */
    if (strncmp(event, "setup ", 6) != 0 ||
        !setup_value(event, " rotation_steps=", 1, UINT32_MAX, &rotation) ||
        !setup_value(event, " max_pos=", INT32_MIN, INT32_MAX, &max_pos) ||
        !setup_value(event, " ends_joined=", 0, 1, &ends_joined) ||
        !setup_value(event, " flip_coord=", 0, 1, &flip))
        return 0;
    *g = (struct plot_geometry){1, (uint32_t)rotation, (int32_t)max_pos, ends_joined != 0, flip != 0};
    return 1;
}

/* Geometry from a key file: the head's, or the simulated head's. */
static int geometry_of_keyfile(const char *path, struct plot_geometry g[2]) {
    GKeyFile *kf = g_key_file_new();
    GError *error = NULL;
    if (!g_key_file_load_from_file(kf, path, G_KEY_FILE_NONE, &error)) {
        fprintf(stderr, "pantilt: plot: cannot load key file %s: %s\n", path, error->message);
        g_clear_error(&error);
        g_key_file_free(kf);
        return -1;
    }
    static const char *const head[2] = {"Pan", "Tilt"};
    static const char *const backend[2] = {"PanMotorBackend", "TiltMotorBackend"};
    static const char *const sim[2] = {"SimPan", "SimTilt"};
    for (int a = 0; a < 2; a++) {
        /* Chosen for each axis separately: the head's group if present, otherwise the simulated
           one. */
        const char *group = g_key_file_has_group(kf, head[a]) ? head[a] : sim[a];
        gint64 rotation = g_key_file_get_int64(kf, group, "RotationSteps", NULL);
        /* A missing or unreadable RotationSteps reads as 0, and the axis simply stays without
           known geometry. */
        if (rotation <= 0 || rotation > UINT32_MAX) continue;
        g[a].known = 1;
        g[a].rotation_steps = (uint32_t)rotation;
        /* Comparing pointers is enough, as group was set from one of these two tables. */
        if (group == head[a]) {
            gint64 max_pos = g_key_file_get_int64(kf, group, "MaxPos", NULL);
            g[a].max_pos = max_pos >= INT32_MIN && max_pos <= INT32_MAX ? (int32_t)max_pos : 0;
            g[a].ends_joined = g_key_file_get_boolean(kf, group, "EndsJoined", NULL);
            g[a].flip_coord = g_key_file_get_boolean(kf, backend[a], "FlipCoord", NULL);
        } else {
            g[a].max_pos = (int32_t)rotation;
            g[a].ends_joined = g_key_file_get_boolean(kf, group, "Endless", NULL);
        }
    }
    g_key_file_free(kf);
    return 0;
}

/* The simulated head's events that are faults it was told to make. */
static const char *sim_fault_text(const char *event) {
    static const struct {
        const char *event, *text;
    } faults[] = {
        {"slip", "lost steps (simulated slip)"},
        {"blocked", "blocked (simulated end stop or stall)"},
        {"sag", "sagged under its load (hold current too low)"},
        {"driver_fault", "driver fault (simulated)"},
    };
    for (size_t i = 0; i < sizeof faults / sizeof faults[0]; i++)
        if (strcmp(event, faults[i].event) == 0) return faults[i].text;
    return NULL;
}

/* Position and mechanics are unwrapped apart, each from its own previous value, as the two can
   differ. */
struct reader {
    struct unwrap pos[2], mech[2];
};

static void tool_row(struct plot_trace *tr, struct reader *r, char **f, double t) {
    int a = axis_of(f[1], PLOT_TOOL_TRACE);
    struct plot_axis *k = &tr->axis[a];
    const char *event = f[6];
    /* A row with no position can still carry an event, handled further down. */
    if (f[2][0] != '\0') {
        int64_t pos = strtoll(f[2], NULL, 10);
        add(k->t, t);
        add(k->pos, unwrapped(&k->geo, &r->pos[a], pos));
        if (f[5][0] != '\0') {
            /* XLATCH in controller counts: folded and mirrored as the position is, then drawn
             * in the revolution of the poll that consumed it. */
            int64_t raw = strtoll(f[5], NULL, 10);
            double drawn = (double)raw;
            if (k->geo.known) {
                /* The latch is brought into the host's coordinates, for example raw 100 on a
                   mirrored axis with max_pos 230400 becomes 230300. On an endless axis it is then
                   placed relative to the position just added: with 230400 steps, position 10 drawn
                   at 230410 and a latch at 230390 give a difference of -20, so it is drawn at
                   230390. */
                int64_t host = plot_fold(raw, k->geo.rotation_steps);
                if (k->geo.flip_coord) host = (int64_t)k->geo.max_pos - host;
                drawn = k->geo.ends_joined
                            ? last(k->pos) + (double)short_way(host - pos, k->geo.rotation_steps)
                            : (double)host;
            }
            add(k->latch_t, t);
            add(k->latch, drawn);
            add(k->latch_raw, (double)raw);
        }
    }
    if (strncmp(event, "finding: ", 9) == 0) {
        /* The mark sits on the latest drawn position, or at 0 if the axis has none yet. */
        add_finding(tr, a, t, k->pos->len ? last(k->pos) : 0, event + 9);
    } else if (strncmp(event, "setup ", 6) == 0) {
        geometry_of_event(event, &k->geo);
    } else if (event[0] != '\0') {
        /* Any other event text counts as a command and becomes a dashed line across the panel. */
        add(k->move_t, t);
    }
}

static void sim_row(struct plot_trace *tr, struct reader *r, char **f, double t) {
    int a = axis_of(f[1], PLOT_SIM_TRACE);
    struct plot_axis *k = &tr->axis[a];
    const char *event = f[6];
    int64_t count = strtoll(f[2], NULL, 10);
    double drawn = unwrapped(&k->geo, &r->pos[a], count);
    add(k->t, t);
    add(k->pos, drawn);
    add(k->mech_t, t);
    add(k->mech, unwrapped(&k->geo, &r->mech[a], strtoll(f[3], NULL, 10)));
    add(k->sensor_t, t);
    add(k->sensor, strtod(f[5], NULL));
    const char *fault = sim_fault_text(event);
    /* Only the start is compared, so longer event names beginning with "latch" count too. The
       trace row has no latch column here, so the count of the same row is used. */
    if (strncmp(event, "latch", 5) == 0) {
        add(k->latch_t, t);
        add(k->latch, drawn);
        add(k->latch_raw, (double)count);
    } else if (strcmp(event, "reached") == 0) {
        add(k->move_t, t);
    } else if (fault != NULL) {
        add_finding(tr, a, t, drawn, fault);
    }
}

int plot_trace_load(struct plot_trace *tr, const char *path, const char *keyfile_path) {
    /* Clearing comes before anything can fail, so plot_trace_free finds either valid pointers or
       NULL after each return. */
    memset(tr, 0, sizeof *tr);
    axis_init(&tr->axis[0]);
    axis_init(&tr->axis[1]);
    tr->findings = g_array_new(FALSE, FALSE, sizeof(struct plot_finding));
    tr->name = g_path_get_basename(path);
    struct plot_geometry geo[2] = {{0}, {0}};
    if (keyfile_path != NULL && geometry_of_keyfile(keyfile_path, geo) != 0) return -1;

    FILE *in = fopen(path, "r");
    if (in == NULL) {
        perror(path);
        return -1;
    }
    char line[1024];
    /* An empty file becomes an empty header and is reported as unknown below. */
    if (fgets(line, sizeof line, in) == NULL) line[0] = '\0';
    if (strncmp(line, "time_s,axis,pos,", 16) == 0) {
        tr->format = PLOT_TOOL_TRACE;
    } else if (strncmp(line, "time_us,axis,count,mechanical,", 30) == 0) {
        tr->format = PLOT_SIM_TRACE;
        /* The simulated head's counts are the controller's: never mirrored. */
        geo[0].flip_coord = geo[1].flip_coord = 0;
    } else {
        fprintf(stderr,
                "pantilt: plot: %s is neither a trace of --trace nor of the simulated "
                "head (unknown header)\n",
                path);
        fclose(in);
        return -1;
    }
    /* The key file's geometry is only the starting point; a valid setup row in a tool trace
       replaces it. */
    tr->axis[0].geo = geo[0];
    tr->axis[1].geo = geo[1];
    struct reader r;
    memset(&r, 0, sizeof r);
    while (fgets(line, sizeof line, in) != NULL) {
        char *f[7];
        /* Short rows and rows of an unknown axis are skipped without a message, as are those whose
           time is not a number. */
        if (split(line, f, 7) < 7 || axis_of(f[1], tr->format) < 0) continue;
        char *end;
        double t = strtod(f[0], &end);
        if (end == f[0]) continue;
        if (tr->format == PLOT_SIM_TRACE) t /= 1e6;
        /* The axes' setup rows come before homing: the plot starts where the head does. */
        if (tr->format != PLOT_TOOL_TRACE || strncmp(f[6], "setup ", 6) != 0) {
            /* The span is taken from the first and last rows rather than a minimum and maximum, so
               it relies on the rows being in time order. */
            if (tr->rows == 0) tr->t_first = t;
            tr->t_last = t;
            tr->rows++;
        }
        if (tr->format == PLOT_TOOL_TRACE)
            tool_row(tr, &r, f, t);
        else
            sim_row(tr, &r, f, t);
    }
    fclose(in);
    /* Setup rows are not counted, so a trace holding nothing else ends here too. */
    if (tr->rows == 0) {
        fprintf(stderr, "pantilt: plot: %s holds no rows\n", path);
        return -1;
    }
    return 0;
}

void plot_trace_free(struct plot_trace *tr) {
    axis_free(&tr->axis[0]);
    axis_free(&tr->axis[1]);
    if (tr->findings != NULL) {
        for (guint i = 0; i < tr->findings->len; i++)
            g_free(g_array_index(tr->findings, struct plot_finding, i).text);
        g_array_free(tr->findings, TRUE);
    }
    g_free(tr->name);
    /* Leaves NULL pointers behind, so calling this again does nothing. */
    memset(tr, 0, sizeof *tr);
}

char *plot_shorten(const char *text, unsigned max_chars, char *out, size_t size) {
    if (size == 0) return out;
    glong chars = g_utf8_strlen(text, -1);
    /* Lengths are in characters, so text must be valid UTF-8. Below two characters there is no
       room for a letter and an ellipsis, and the text is only cut to the buffer. */
    if (chars <= (glong)max_chars || max_chars < 2) {
        g_strlcpy(out, text, size);
        return out;
    }
    /* Room for the ellipsis; back up to a space in the last third if there is one. */
    const char *cut = g_utf8_offset_to_pointer(text, (glong)max_chars - 1);
    const char *space = cut;
    /* With 34 characters allowed, the search starts at offset 33 and stops at 22 at the latest. If
       no space turns up, the word is cut where it stands. */
    while (space > text && *space != ' ' && g_utf8_pointer_to_offset(text, space) > (glong)max_chars * 2 / 3)
        space = g_utf8_prev_char(space);
    if (*space == ' ') cut = space;
    /* Trims spaces so that the ellipsis follows directly on the last word. */
    while (cut > text && cut[-1] == ' ')
        cut--;
    size_t n = (size_t)(cut - text);
    static const char ellipsis[] = "\xe2\x80\xa6";
    /* sizeof ellipsis includes the terminator, so this limits the kept bytes to what the buffer
       can hold beside both. */
    if (n + sizeof ellipsis > size) n = size > sizeof ellipsis ? size - sizeof ellipsis : 0;
    memcpy(out, text, n);
    memcpy(out + n, ellipsis, sizeof ellipsis);
    return out;
}

double plot_tick_step(double span, int want) {
    /* Written as a negated comparison so that a NaN span is caught as well. */
    if (!(span > 0) || want < 1) return 1;
    double raw = span / want;
    double p = 1;
    while (p * 10 <= raw)
        p *= 10;
    /* Rounds up to 1, 2, 5 or 10 times a power of ten: a span of 1000 with 6 wanted gives 166.7,
       so p is 100 and the step 200. */
    double step = raw <= p ? p : raw <= 2 * p ? 2 * p : raw <= 5 * p ? 5 * p : 10 * p;
    return step < 1 ? 1 : step;
}

double plot_degree_step(double span_degrees, int want) {
    static const double steps[] = {0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1,  2,   5,
                                   10,   15,   30,   45,  90,  180, 360, 720};
    double raw = want > 0 ? span_degrees / want : span_degrees;
    /* Takes the first step that is large enough: 100 degrees with 6 wanted is 16.7, which gives
       30. Spans too wide for the table fall through to the decimal steps. */
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; i++)
        if (steps[i] >= raw) return steps[i];
    return plot_tick_step(span_degrees, want);
}

static void widen(const GArray *a, double *lo, double *hi) {
    for (guint i = 0; i < a->len; i++) {
        double v = g_array_index(a, double, i);
        if (v < *lo) *lo = v;
        if (v > *hi) *hi = v;
    }
}

void plot_axis_range(const struct plot_axis *a, double *lo, double *hi, double *step) {
    /* The bounds start crossed over, so if they are still crossed after widening, the axis had no
       values at all. */
    double l = 1e300, h = -1e300;
    widen(a->pos, &l, &h);
    widen(a->mech, &l, &h);
    widen(a->latch, &l, &h);
    if (l > h) l = h = 0;
    /* A resting axis still gets a scale: at least 4 degrees, or 400 microsteps. */
    double least = a->geo.known && a->geo.rotation_steps ? a->geo.rotation_steps / 90.0 : 400.0;
    /* The range grows evenly around its middle. An axis resting at 1000 with 230400 steps a
       revolution gets 2560 microsteps, from -280 to 2280. */
    if (h - l < least) {
        double mid = (l + h) / 2;
        l = mid - least / 2;
        h = mid + least / 2;
    }
    /* Room above for the labels of findings, and a margin below. */
    double span = h - l;
    l -= span * 0.1;
    h += span * 0.22;
    /* at least four labelled ticks */
    double st = plot_tick_step(h - l, 6);
    /* Rounding up can leave too few ticks, so the step goes down the 5, 2, 1 series until there
       are four or it reaches 1. In the resting example the margins make the span 3379.2 and the
       first step 1000; that is 3.4 ticks, so the step becomes 500. */
    while ((h - l) / st < 4 && st > 1) {
        double p = 1;
        while (p * 10 <= st)
            p *= 10;
        double lead = st / p;
        st = lead > 4 ? 2 * p : lead > 1 ? p : p / 2;
        if (st < 1) st = 1;
    }
    *step = st;
    *lo = l;
    *hi = h;
}
