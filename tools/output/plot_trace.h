/* A trace read for drawing: the tool's --trace or the simulated head's own, turned into the
 * curves and marks of a plot in the coordinates they are drawn in. Latches are folded like the
 * position, an endless axis is unwrapped (no jump of a revolution where it passes 0), and each
 * finding keeps its text. No drawing here: the plot and its tests share this. */
#ifndef PANTILT_PLOT_TRACE_H
#define PANTILT_PLOT_TRACE_H

#include <glib.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What folds and mirrors an axis's positions; known is 0 where neither the trace nor a key
 * file told it. */
struct plot_geometry {
    int known;
    uint32_t rotation_steps;
    int32_t max_pos;
    int ends_joined;
    int flip_coord;
};

/* Columns of double. */
struct plot_axis {
    struct plot_geometry geo;
    GArray *t, *pos;           /* the position, as drawn */
    GArray *mech_t, *mech;     /* the mechanics (simulated head only) */
    GArray *sensor_t, *sensor; /* sensor level, 0 = flag at the sensor (simulated head) */
    GArray *latch_t, *latch;   /* latched flag edges, as drawn */
    GArray *latch_raw;         /* the latch value as the trace gives it */
    GArray *move_t;            /* commands given, or targets reached */
    /* unwrapping state */
    int have_last;
    int64_t last_raw;
    double last_drawn;
};

struct plot_finding {
    int axis;
    double t, y; /* where its mark is drawn */
    char *text;  /* the whole text ("PAN init neg 11598 out of range (9100..10100)") */
};

enum plot_format { PLOT_TOOL_TRACE, PLOT_SIM_TRACE };

struct plot_trace {
    enum plot_format format;
    char *name;           /* the trace's file name without its folders */
    double t_first, t_last; /* time of the first and the last row, seconds */
    unsigned rows;
    struct plot_axis axis[2];
    GArray *findings; /* struct plot_finding, in the trace's order */
};

/* Reads a trace. keyfile_path (or NULL) gives the axes' geometry where the trace does not:
 * the head's key file ("Pan", "Tilt", "PanMotorBackend", ...) or the simulated head's
 * ("SimPan", "SimTilt"). 0, or -1 with a message on stderr. */
int plot_trace_load(struct plot_trace *tr, const char *path, const char *keyfile_path);
void plot_trace_free(struct plot_trace *tr);

/* Folding a controller position into one revolution: 0..rotation_steps - 1. */
uint32_t plot_fold(int64_t value, uint32_t rotation_steps);

/* The text of a finding as a label: at most max_chars characters (UTF-8), cut at a word where
 * one is near and ended by an ellipsis when cut. Returns out. */
char *plot_shorten(const char *text, unsigned max_chars, char *out, size_t size);

/* Degrees of a drawn microstep value; 0 without a known revolution. */
double plot_degrees(const struct plot_axis *a, double microsteps);

/* The vertical range of an axis's panel: all its curves and marks, padded, and never narrower
 * than a few degrees (or 400 microsteps), with a tick step that gives labels that differ. */
void plot_axis_range(const struct plot_axis *a, double *lo, double *hi, double *step);
/* A round step (1, 2 or 5 times a power of ten, at least 1) that gives about want ticks. */
double plot_tick_step(double span, int want);
/* A round step in degrees (..., 1, 2, 5, 10, 15, 30, 45, 90, 180). */
double plot_degree_step(double span_degrees, int want);

#ifdef __cplusplus
}
#endif

#endif
