/* pantilt plot: each axis's position against time, drawn with PLplot. */
#include "plot.h"

#include <glib.h>
#include <plplot.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* What one axis did, as the trace tells it. */
struct track {
    GArray *t, *pos;                 /* the position curve */
    GArray *mech_t, *mech;           /* the mechanics (simulated head only) */
    GArray *sensor_t, *sensor;       /* sensor level, 0 = flag at the sensor (simulated head) */
    GArray *latch_t, *latch;         /* latched flag edges */
    GArray *move_t;                  /* commands given, or targets reached */
    GArray *finding_t, *finding_pos; /* findings of the supervision, lost steps */
};

static void track_init(struct track *k) {
    GArray **all[] = {&k->t,       &k->pos,   &k->mech_t, &k->mech,      &k->sensor_t,   &k->sensor,
                      &k->latch_t, &k->latch, &k->move_t, &k->finding_t, &k->finding_pos};
    for (size_t i = 0; i < sizeof all / sizeof all[0]; i++)
        *all[i] = g_array_new(FALSE, FALSE, sizeof(PLFLT));
}

static void track_free(struct track *k) {
    GArray *all[] = {k->t,       k->pos,   k->mech_t, k->mech,      k->sensor_t,   k->sensor,
                     k->latch_t, k->latch, k->move_t, k->finding_t, k->finding_pos};
    for (size_t i = 0; i < sizeof all / sizeof all[0]; i++)
        g_array_free(all[i], TRUE);
}

static void add(GArray *a, double v) {
    PLFLT x = (PLFLT)v;
    g_array_append_val(a, x);
}

static PLFLT at(const GArray *a, guint i) {
    return g_array_index(a, PLFLT, i);
}

/* Splits a CSV line into at most max fields (a quoted field may hold commas). */
static int split(char *line, char **fields, int max) {
    int n = 0;
    char *p = line;
    while (n < max) {
        if (*p == '"') {
            char *out = ++p;
            fields[n++] = out;
            for (; *p != '\0'; p++) {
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
            /* p is at the comma after the closing quote, or at the end */
            while (*p != ',' && *p != '\0')
                p++;
        } else {
            fields[n++] = p;
            while (*p != ',' && *p != '\0' && *p != '\n' && *p != '\r')
                p++;
        }
        if (*p != ',') {
            *p = '\0';
            break;
        }
        *p++ = '\0';
    }
    return n;
}

enum format { FORMAT_TOOL, FORMAT_SIM };

static int axis_of(const char *field, enum format f) {
    if (f == FORMAT_SIM) return strcmp(field, "1") == 0 ? 1 : strcmp(field, "0") == 0 ? 0 : -1;
    return strcmp(field, "tilt") == 0 ? 1 : strcmp(field, "pan") == 0 ? 0 : -1;
}

static int read_trace(const char *path, struct track k[2]) {
    FILE *in = fopen(path, "r");
    if (in == NULL) {
        perror(path);
        return -1;
    }
    char line[1024];
    enum format format;
    if (fgets(line, sizeof line, in) == NULL) line[0] = '\0';
    if (strncmp(line, "time_s,axis,pos,", 16) == 0) {
        format = FORMAT_TOOL;
    } else if (strncmp(line, "time_us,axis,count,mechanical,", 30) == 0) {
        format = FORMAT_SIM;
    } else {
        fprintf(stderr,
                "pantilt: plot: %s is neither a trace of --trace nor of the simulated "
                "head (unknown header)\n",
                path);
        fclose(in);
        return -1;
    }
    double t0 = -1;
    unsigned rows = 0;
    while (fgets(line, sizeof line, in) != NULL) {
        char *f[7];
        if (split(line, f, 7) < 7) continue;
        int a = axis_of(f[1], format);
        if (a < 0) continue;
        double t = strtod(f[0], NULL);
        if (format == FORMAT_SIM) t /= 1e6;
        if (t0 < 0) t0 = t;
        t -= t0;
        rows++;
        struct track *tk = &k[a];
        const char *event = f[6];
        if (format == FORMAT_TOOL) {
            if (f[2][0] != '\0') {
                add(tk->t, t);
                add(tk->pos, strtod(f[2], NULL));
            }
            if (f[5][0] != '\0') {
                add(tk->latch_t, t);
                add(tk->latch, strtod(f[5], NULL));
            }
            if (strncmp(event, "finding:", 8) == 0) {
                add(tk->finding_t, t);
                add(tk->finding_pos, tk->pos->len ? at(tk->pos, tk->pos->len - 1) : 0);
            } else if (event[0] != '\0') {
                add(tk->move_t, t);
            }
        } else {
            double count = strtod(f[2], NULL);
            add(tk->t, t);
            add(tk->pos, count);
            add(tk->mech_t, t);
            add(tk->mech, strtod(f[3], NULL));
            add(tk->sensor_t, t);
            add(tk->sensor, strtod(f[5], NULL));
            if (strncmp(event, "latch", 5) == 0) {
                add(tk->latch_t, t);
                add(tk->latch, count);
            } else if (strcmp(event, "reached") == 0) {
                add(tk->move_t, t);
            } else if (strcmp(event, "slip") == 0 || strcmp(event, "blocked") == 0) {
                add(tk->finding_t, t);
                add(tk->finding_pos, count);
            }
        }
    }
    fclose(in);
    if (rows == 0) {
        fprintf(stderr, "pantilt: plot: %s holds no rows\n", path);
        return -1;
    }
    return 0;
}

static void range(const GArray *a, PLFLT *lo, PLFLT *hi) {
    for (guint i = 0; i < a->len; i++) {
        if (at(a, i) < *lo) *lo = at(a, i);
        if (at(a, i) > *hi) *hi = at(a, i);
    }
}

/* Colours of the map, set before plinit: 0 background, then the marks. */
enum {
    COLOUR_FRAME = 1,
    COLOUR_POS,
    COLOUR_MECH,
    COLOUR_SENSOR,
    COLOUR_LATCH,
    COLOUR_MOVE,
    COLOUR_FINDING
};

static void draw_axis(const struct track *k, const char *name, PLFLT t_end) {
    PLFLT lo = 1e300, hi = -1e300;
    range(k->pos, &lo, &hi);
    range(k->mech, &lo, &hi);
    range(k->latch, &lo, &hi);
    if (lo > hi) lo = 0, hi = 1;
    PLFLT pad = (hi - lo) * 0.08 + 1;
    lo -= pad;
    hi += pad;
    pladv(0);
    plvsta();
    plwind(0, t_end > 0 ? t_end : 1, lo, hi);
    plcol0(COLOUR_FRAME);
    plbox("bcnst", 0, 0, "bcnstv", 0, 0);
    char legend[160];
    snprintf(legend, sizeof legend,
             "position (blue)%s, latches (green o), moves (grey |), findings (red x)",
             k->mech->len ? ", mechanics (orange), sensor (purple, low = flag)" : "");
    pllab("time (s)", "microsteps", "");
    plmtex("t", 2.2, 0.0, 0.0, name);
    plschr(0, 0.6);
    plmtex("t", 1.0, 1.0, 1.0, legend);
    plschr(0, 1.0);

    pllsty(2);
    plcol0(COLOUR_MOVE);
    for (guint i = 0; i < k->move_t->len; i++)
        pljoin(at(k->move_t, i), lo, at(k->move_t, i), hi);
    pllsty(1);
    if (k->sensor->len) {
        /* The sensor level as a band along the bottom tenth. */
        PLFLT *y = g_new(PLFLT, k->sensor->len);
        for (guint i = 0; i < k->sensor->len; i++)
            y[i] = lo + (hi - lo) * (0.02 + 0.06 * at(k->sensor, i));
        plcol0(COLOUR_SENSOR);
        plline((PLINT)k->sensor->len, (PLFLT *)(void *)k->sensor_t->data, y);
        g_free(y);
    }
    if (k->mech->len) {
        plcol0(COLOUR_MECH);
        plline((PLINT)k->mech->len, (PLFLT *)(void *)k->mech_t->data,
               (PLFLT *)(void *)k->mech->data);
    }
    plcol0(COLOUR_POS);
    plwidth(2);
    if (k->pos->len)
        plline((PLINT)k->pos->len, (PLFLT *)(void *)k->t->data, (PLFLT *)(void *)k->pos->data);
    plwidth(1);
    plcol0(COLOUR_LATCH);
    if (k->latch->len)
        plpoin((PLINT)k->latch->len, (PLFLT *)(void *)k->latch_t->data,
               (PLFLT *)(void *)k->latch->data, 4);
    plcol0(COLOUR_FINDING);
    if (k->finding_t->len)
        plpoin((PLINT)k->finding_t->len, (PLFLT *)(void *)k->finding_t->data,
               (PLFLT *)(void *)k->finding_pos->data, 5);
}

int plot_available(void) {
    return 1;
}

int plot_run(const char *trace_path, const char *out_path) {
    const char *dot = strrchr(out_path, '.');
    const char *device = NULL;
    if (dot != NULL && g_ascii_strcasecmp(dot, ".svg") == 0) device = "svg";
    if (dot != NULL && g_ascii_strcasecmp(dot, ".png") == 0) device = "pngcairo";
    if (device == NULL) {
        fprintf(stderr, "pantilt: plot: %s: the file name must end in .svg or .png\n", out_path);
        return EXIT_USAGE;
    }
    struct track k[2];
    track_init(&k[0]);
    track_init(&k[1]);
    int rc = EXIT_OK;
    if (read_trace(trace_path, k) != 0) {
        rc = EXIT_FAILED;
    } else {
        FILE *probe = fopen(out_path, "w");
        if (probe == NULL) {
            perror(out_path);
            rc = EXIT_FAILED;
        } else {
            fclose(probe);
            PLFLT t_lo = 1e300, t_end = 0;
            range(k[0].t, &t_lo, &t_end);
            range(k[1].t, &t_lo, &t_end);
            range(k[0].move_t, &t_lo, &t_end);
            range(k[1].move_t, &t_lo, &t_end);
            plsdev(device);
            plsfnam(out_path);
            plspage(0, 0, 1200, 900, 0, 0);
            plscol0(0, 255, 255, 255);
            plscol0(COLOUR_FRAME, 0, 0, 0);
            plscol0(COLOUR_POS, 20, 60, 200);
            plscol0(COLOUR_MECH, 240, 140, 0);
            plscol0(COLOUR_SENSOR, 140, 40, 160);
            plscol0(COLOUR_LATCH, 0, 150, 40);
            plscol0(COLOUR_MOVE, 150, 150, 150);
            plscol0(COLOUR_FINDING, 220, 0, 0);
            plssub(1, 2);
            plinit();
            draw_axis(&k[0], "pan", t_end);
            draw_axis(&k[1], "tilt", t_end);
            plend();
            printf("plot: %s written from %s\n", out_path, trace_path);
        }
    }
    track_free(&k[0]);
    track_free(&k[1]);
    return rc;
}
