/* pantilt plot TRACE -o FILE: draws a trace of --trace or of the simulated head. Built without
 * PLplot, plot_available is 0 and the command is refused on the command line. */
#ifndef PANTILT_PLOT_H
#define PANTILT_PLOT_H

#include "exit_status.h"
#include "plot_trace.h"

#ifdef __cplusplus
extern "C" {
#endif

int plot_available(void);
/* Writes an SVG or PNG (by the file name's ending); an exit code. keyfile_path (or NULL) gives
 * the axes' geometry to a trace that does not carry it. */
int plot_run(const char *trace_path, const char *out_path, const char *keyfile_path);

/* Where one axis's panel lies on the page (pixels, y downward) and what it shows. */
struct plot_frame {
    double left, right, top, bottom;
    double t0, t1, y0, y1; /* seconds and drawn microsteps */
};

struct plot_layout {
    int width, height;
    struct plot_frame panel[2];
};

/* Draws a loaded trace to out_path with a PLplot device ("svg", "pngcairo"); fills layout.
 * 0, or -1 with a message. */
int plot_render(const struct plot_trace *tr, const char *out_path, const char *device,
                struct plot_layout *layout);
/* The pixel of a point of a panel. */
void plot_to_pixel(const struct plot_frame *f, double t, double y, double *px, double *py);

#ifdef __cplusplus
}
#endif

#endif
