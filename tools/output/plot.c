/* pantilt plot: each axis's position against time, drawn with PLplot. One page: a title with
 * the trace's name and time span, a legend, a panel per axis (microsteps on the left, degrees
 * on the right), and the full list of findings under the panels. */
#include "plot.h"

#include <math.h>
#include <plplot.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The page in pixels. */
enum {
    PAGE_WIDTH = 1400,
    PANEL_LEFT = 130,
    /* Pixel 1280, which makes a panel 1150 pixels wide. The 120 pixels to its right hold the
       degree labels and their caption. */
    PANEL_RIGHT = PAGE_WIDTH - 120,
    LEGEND_TOP = 84,
    LEGEND_LINE = 24,
    LEGEND_COLUMNS = 4,
    PAN_TOP = 140, /* with one row of legend */
    PANEL_HEIGHT = 360,
    PANEL_GAP = 100,
    LIST_LINE = 24,
    LIST_MOST = 16, /* findings listed one by one; the rest are counted */
    /* Counts characters, not bytes; draw_finding reserves four bytes for each, the most UTF-8
       needs. */
    LABEL_CHARS = 34,
    FINDING_LINE_MAX = 400
};

/* Colours of the map, set before plinit: 0 background, then the marks. */
enum {
    /* The values index palette, so the order here and the order of its rows must change together. */
    COLOUR_FRAME = 1,
    COLOUR_POS,
    COLOUR_MECH,
    COLOUR_SENSOR,
    COLOUR_LATCH,
    COLOUR_MOVE,
    COLOUR_FINDING,
    COLOUR_GRID,
    COLOUR_NOTE,
    COLOUR_COUNT
};

static const unsigned char palette[COLOUR_COUNT][3] = {
    {255, 255, 255}, {0, 0, 0},     {20, 60, 200},  {240, 140, 0},   {140, 40, 160},
    {0, 150, 40},    {150, 150, 150}, {220, 0, 0}, {225, 225, 225}, {90, 90, 90},
};

/* Symbols of plpoin. */
enum { SYMBOL_CIRCLE = 4, SYMBOL_CROSS = 5 };

/* Linear in both directions, with y turned round because pixels count downward. It divides by both
   spans, so t1 must differ from t0 and y1 from y0. With left 130, right 1280 and a time span of 0
   to 10 s, t = 5 lands on pixel 705. */
void plot_to_pixel(const struct plot_frame *f, double t, double y, double *px, double *py) {
    *px = f->left + (t - f->t0) / (f->t1 - f->t0) * (f->right - f->left);
    *py = f->bottom - (y - f->y0) / (f->y1 - f->y0) * (f->bottom - f->top);
}

static const double *data(const GArray *a) {
    return (const double *)(const void *)a->data;
}

/* The page as world coordinates in pixels, y upward (PLplot's), for text outside the panels. */
struct page {
    int width, height;
};

/* Must be in force before page_text is called. Each panel replaces the viewport and window, so
   plot_render sets this one again after drawing the axes. */
static void page_window(const struct page *p) {
    plvpor(0, 1, 0, 1);
    plwind(0, p->width, 0, p->height);
}

static void page_text(const struct page *p, double x, double y_down, double just, const char *text) {
    plptex(x, p->height - y_down, 1, 0, just, text);
}

/* Viewports are fractions of the page measured from its lower edge, so the panel's bottom becomes
   the lower bound and its top the upper one. */
static void viewport_of(const struct page *p, const struct plot_frame *f) {
    plvpor(f->left / p->width, f->right / p->width, 1 - f->bottom / p->height,
           1 - f->top / p->height);
}

/* Tick labels: microsteps as whole numbers (the step is at least 1, so they differ), degrees
 * with as many decimals as their step needs. */
struct label_style {
    int decimals;
    const char *unit;
};

/* PLplot calls this for each tick label that draw_axis asks to have customised. data_ is the
   label_style given to plslabelfunc, which must still exist while plbox runs. */
static void tick_label(PLINT axis, PLFLT value, char *label, PLINT length, PLPointer data_) {
    const struct label_style *s = data_;
    if (axis != PL_Y_AXIS) {
        snprintf(label, (size_t)length, "%g", value);
        return;
    }
    /* Rounding can leave a tick a hair below zero, which would print as "-0". */
    if (fabs(value) < 1e-9) value = 0;
    snprintf(label, (size_t)length, "%.*f%s", s->decimals, value, s->unit);
}

/* Multiplies by ten until the step is whole, three times at most: 0.05 becomes 0.5, then 5, so it
   needs 2 decimals. */
static int decimals_for(double step) {
    int d = 0;
    while (d < 3 && fabs(step - round(step)) > 1e-9) {
        step *= 10;
        d++;
    }
    return d;
}

/* One entry of the legend: a sample of the mark, then its words. */
static void legend_entry(const struct page *p, double x, double y_down, int colour, int kind,
                         const char *text) {
    double y = p->height - y_down;
    plcol0(colour);
    /* Kind 0 is a line sample, 1 a dashed upright, 2 a circle and anything else a cross. Line
       width and style are PLplot's global state, so each branch puts them back. */
    if (kind == 0) {
        plwidth(3);
        pljoin(x, y, x + 36, y);
        plwidth(1);
    } else if (kind == 1) {
        pllsty(2);
        pljoin(x + 18, y - 9, x + 18, y + 9);
        pllsty(1);
    } else {
        PLFLT sx = x + 18, sy = y;
        plpoin(1, &sx, &sy, kind == 2 ? SYMBOL_CIRCLE : SYMBOL_CROSS);
    }
    plcol0(COLOUR_FRAME);
    plptex(x + 46, y, 1, 0, 0, text);
}

static void draw_legend(const struct page *p, const struct plot_trace *tr) {
    int sim = tr->format == PLOT_SIM_TRACE;
    const struct {
        int colour, kind;
        const char *text;
    } entries[] = {
        {COLOUR_POS, 0, "position"},
        {COLOUR_LATCH, 2, "latched flag edge"},
        {COLOUR_MOVE, 1, sim ? "target reached" : "command given"},
        {COLOUR_FINDING, 3, "finding (numbered, listed below)"},
        {COLOUR_MECH, 0, "mechanics"},
        {COLOUR_SENSOR, 0, "flag sensor (low: the flag is at the sensor)"},
    };
    /* The last two entries exist only for the simulated head, so they must stay at the end of the
       table. legend_rows has to agree with this count: 6 entries in 4 columns take 2 rows, 4
       entries take 1. */
    size_t n = sim ? 6 : 4;
    double column = (double)(PANEL_RIGHT - PANEL_LEFT) / LEGEND_COLUMNS;
    plschr(0, 0.62);
    for (size_t i = 0; i < n; i++) {
        const size_t row = i / LEGEND_COLUMNS, place = i % LEGEND_COLUMNS;
        legend_entry(p, PANEL_LEFT + column * (double)place, LEGEND_TOP + LEGEND_LINE * (double)row,
                     entries[i].colour, entries[i].kind, entries[i].text);
    }
}

/* plot_render moves the panels and the list down by one LEGEND_LINE for the second row. */
static int legend_rows(const struct plot_trace *tr) {
    return tr->format == PLOT_SIM_TRACE ? 2 : 1;
}

static void axis_caption(const struct plot_axis *a, const char *name, char *out, size_t size) {
    if (!a->geo.known) {
        snprintf(out, size, "%s", name);
    } else {
        snprintf(out, size, "%s: %u microsteps a revolution%s%s", name, a->geo.rotation_steps,
                 a->geo.ends_joined ? ", endless, drawn unwrapped" : "",
                 a->geo.flip_coord ? ", mirrored" : "");
    }
}

/* A finding's mark and its label: numbered as in the list, its text shortened; labels of close
 * findings are set at staggered heights. */
static void draw_finding(const struct plot_frame *f, const struct plot_finding *fd, unsigned number,
                         unsigned nth_on_axis) {
    /* plpoin takes arrays, so the single point is copied into variables whose addresses can be
       passed. */
    PLFLT t = fd->t, y = fd->y;
    plcol0(COLOUR_FINDING);
    plssym(0, 1.6);
    plwidth(2);
    plpoin(1, &t, &y, SYMBOL_CROSS);
    plwidth(1);
    plssym(0, 1.0);
    /* Microsteps per pixel, which turns the pixel distances below into window units: a span of 720
       over 360 pixels gives 2. */
    double per_pixel = (f->y1 - f->y0) / (f->bottom - f->top);
    /* Successive findings of an axis cycle through heights of 24, 44 and 64 pixels. */
    double up = (24 + 20 * (nth_on_axis % 3)) * per_pixel;
    double label_y = y + up;
    /* Less than 10 pixels from the panel's top the label goes below the mark instead. */
    if (label_y > f->y1 - 10 * per_pixel) label_y = y - up;
    /* Past 60 % of the time span the text is right-justified, so it runs back into the panel
       rather than over its right edge. */
    double just = (t - f->t0) > 0.6 * (f->t1 - f->t0) ? 1.0 : 0.0;
    pljoin(t, y, t, label_y);
    /* The 8 spare bytes take the ellipsis and the terminator; the 16 more in label take the number
       and the space. */
    char short_text[LABEL_CHARS * 4 + 8], label[sizeof short_text + 16];
    plot_shorten(fd->text, LABEL_CHARS, short_text, sizeof short_text);
    snprintf(label, sizeof label, "%u %s", number, short_text);
    plschr(0, 0.58);
    plptex(t, label_y + 3 * per_pixel, 1, 0, just, label);
    plschr(0, 0.62);
}

static void draw_axis(const struct page *p, const struct plot_trace *tr, int axis,
                      struct plot_frame *f) {
    const struct plot_axis *k = &tr->axis[axis];
    double lo, hi, step;
    /* The range is stored in the frame as well as used for the window, because draw_finding and
       plot_to_pixel scale with it later. */
    plot_axis_range(k, &lo, &hi, &step);
    f->y0 = lo;
    f->y1 = hi;
    viewport_of(p, f);
    plwind(f->t0, f->t1, lo, hi);

    /* grid, then the frame with microsteps on the left */
    plschr(0, 0.62);
    /* The grid comes first so that the curves lie over it, and shares its step with the left-hand
       ticks so that they line up. */
    plcol0(COLOUR_GRID);
    plbox("g", 0, 0, "g", step, 0);
    plcol0(COLOUR_FRAME);
    struct label_style microsteps = {0, ""};
    plslabelfunc(tick_label, &microsteps);
    plbox("bcnst", 0, 0, "bnstvo", step, 5);
    plmtex("l", 7.5, 0.5, 0.5, "microsteps");
    plmtex("b", 3.0, 0.5, 0.5, "time (s)");
    char caption[160];
    axis_caption(k, axis == 0 ? "pan" : "tilt", caption, sizeof caption);
    plschr(0, 0.72);
    plmtex("t", 0.8, 0.0, 0.0, caption);
    plschr(0, 0.62);

    /* degrees on the right, on the same window */
    if (k->geo.known) {
        /* Degrees are proportional to microsteps, so a window from d0 to d1 over the same viewport
           puts each degree tick at its true height. */
        double d0 = plot_degrees(k, lo), d1 = plot_degrees(k, hi);
        double dstep = plot_degree_step(d1 - d0, 6);
        struct label_style degrees = {decimals_for(dstep), "\xc2\xb0"};
        plwind(f->t0, f->t1, d0, d1);
        plslabelfunc(tick_label, &degrees);
        plbox("", 0, 0, "cmstvo", dstep, 0);
        plmtex("r", 5.5, 0.5, 0.5, "degrees");
        /* Back to microsteps, since the curves and marks below are plotted in them. */
        plwind(f->t0, f->t1, lo, hi);
    } else {
        /* Without geometry there is no degree scale, and the right edge is only a plain line
           closing the frame. */
        plbox("", 0, 0, "c", 0, 0);
    }
    /* The label styles are local variables, so PLplot must not keep a pointer to them after this
       function returns. */
    plslabelfunc(NULL, NULL);

    pllsty(2);
    plcol0(COLOUR_MOVE);
    for (guint i = 0; i < k->move_t->len; i++) {
        double t = data(k->move_t)[i];
        pljoin(t, lo, t, hi);
    }
    pllsty(1);
    if (k->sensor->len) {
        /* the sensor level as a band along the bottom */
        double *y = g_new(double, k->sensor->len);
        /* Level 0 is drawn at 1 % of the panel's height and level 1 at 4 %, which keeps the band
           within the margin plot_axis_range leaves at the bottom. */
        for (guint i = 0; i < k->sensor->len; i++)
            y[i] = lo + (hi - lo) * (0.01 + 0.03 * data(k->sensor)[i]);
        plcol0(COLOUR_SENSOR);
        plline((PLINT)k->sensor->len, data(k->sensor_t), y);
        g_free(y);
    }
    if (k->mech->len) {
        plcol0(COLOUR_MECH);
        plline((PLINT)k->mech->len, data(k->mech_t), data(k->mech));
    }
    /* Drawn after the mechanics, so the position stays visible where the two curves coincide. */
    plcol0(COLOUR_POS);
    plwidth(2.5);
    if (k->pos->len) plline((PLINT)k->pos->len, data(k->t), data(k->pos));
    plwidth(1.5);
    plcol0(COLOUR_LATCH);
    plssym(0, 1.4);
    if (k->latch->len) plpoin((PLINT)k->latch->len, data(k->latch_t), data(k->latch), SYMBOL_CIRCLE);
    plssym(0, 1.0);
    plwidth(1);
    unsigned nth = 0;
    for (guint i = 0; i < tr->findings->len; i++) {
        const struct plot_finding *fd = &g_array_index(tr->findings, struct plot_finding, i);
        /* The number counts findings of both axes and so matches the list under the panels; nth
           counts this axis alone and only staggers the labels. */
        if (fd->axis == axis) draw_finding(f, fd, i + 1, nth++);
    }
}

static void draw_findings_list(const struct page *p, const struct plot_trace *tr, double top) {
    plcol0(COLOUR_FRAME);
    plschr(0, 0.68);
    unsigned n = tr->findings->len;
    char line[FINDING_LINE_MAX];
    if (n == 0) {
        page_text(p, PANEL_LEFT, top, 0, "No findings in this trace.");
        return;
    }
    snprintf(line, sizeof line, "Findings (%u):", n);
    page_text(p, PANEL_LEFT, top, 0, line);
    plschr(0, 0.62);
    for (unsigned i = 0; i < n && i < LIST_MOST; i++) {
        const struct plot_finding *fd = &g_array_index(tr->findings, struct plot_finding, i);
        snprintf(line, sizeof line, "%u   %.3f s   %s   %s", i + 1, fd->t, fd->axis ? "tilt" : "pan",
                 fd->text);
        page_text(p, PANEL_LEFT + 20, top + LIST_LINE * (i + 1), 0, line);
    }
    if (n > LIST_MOST) {
        snprintf(line, sizeof line, "... and %u more in the trace", n - LIST_MOST);
        page_text(p, PANEL_LEFT + 20, top + LIST_LINE * (LIST_MOST + 1), 0, line);
    }
}

int plot_render(const struct plot_trace *tr, const char *out_path, const char *device,
                struct plot_layout *layout) {
    /* Opening for writing finds an unusable path before PLplot starts and gives the system's own
       message. It also creates the file, or empties an existing one. */
    FILE *probe = fopen(out_path, "w");
    if (probe == NULL) {
        perror(out_path);
        return -1;
    }
    fclose(probe);

    /* Above LIST_MOST one more line is reserved for the "... and more" note: 20 findings take 17
       lines. */
    unsigned listed = tr->findings->len < LIST_MOST ? tr->findings->len : LIST_MOST + 1;
    double pan_top = PAN_TOP + LEGEND_LINE * (legend_rows(tr) - 1);
    double list_top = pan_top + 2 * PANEL_HEIGHT + PANEL_GAP + 80;
    /* The height grows with the list; the extra line is the heading. With one legend row and no
       findings, list_top is 140 + 720 + 100 + 80 = 1040 and the page is 1084 pixels high. */
    struct page page = {PAGE_WIDTH, (int)(list_top + LIST_LINE * (listed + 1) + 20)};
    layout->width = page.width;
    layout->height = page.height;

    /* A trace with a single moment gets a span of one second, so the scaling never divides by
       zero. */
    double t0 = tr->t_first, t1 = tr->t_last > tr->t_first ? tr->t_last : tr->t_first + 1;
    for (int a = 0; a < 2; a++) {
        struct plot_frame *f = &layout->panel[a];
        f->left = PANEL_LEFT;
        f->right = PANEL_RIGHT;
        f->top = pan_top + a * (PANEL_HEIGHT + PANEL_GAP);
        f->bottom = f->top + PANEL_HEIGHT;
        f->t0 = t0;
        f->t1 = t1;
    }

    /* Device, file name, page size and colours have to be set before plinit, which opens the
       output with them. */
    plsdev(device);
    plsfnam(out_path);
    plspage(0, 0, page.width, page.height, 0, 0);
    for (int c = 0; c < COLOUR_COUNT; c++)
        plscol0(c, palette[c][0], palette[c][1], palette[c][2]);
    plinit();
    pladv(0);

    page_window(&page);
    plcol0(COLOUR_FRAME);
    char title[256];
    snprintf(title, sizeof title, "%s: %s %.3f s to %.3f s (%.3f s)", tr->name,
             tr->format == PLOT_SIM_TRACE ? "simulated head," : "pantilt --trace,", tr->t_first,
             tr->t_last, tr->t_last - tr->t_first);
    plschr(0, 0.95);
    page_text(&page, PANEL_LEFT, 42, 0, title);
    if (!tr->axis[0].geo.known || !tr->axis[1].geo.known) {
        plcol0(COLOUR_NOTE);
        plschr(0, 0.6);
        page_text(&page, PANEL_LEFT, 66, 0,
                  "The trace gives no axis geometry: latches unfolded, no degrees (give the key "
                  "file with -c)");
    }
    draw_legend(&page, tr);

    draw_axis(&page, tr, 0, &layout->panel[0]);
    draw_axis(&page, tr, 1, &layout->panel[1]);
    /* draw_axis left the tilt panel's window in force, and the list is placed in page pixels. */
    page_window(&page);
    draw_findings_list(&page, tr, list_top);
    /* Ends the PLplot session, which completes and closes the output file. */
    plend();
    return 0;
}

int plot_available(void) {
    return 1;
}

/* The part after the last dot picks the device, in either case: "a.SVG" is accepted, "a.svg.txt"
   is not. A wrong ending is refused before any file is opened. */
int plot_run(const char *trace_path, const char *out_path, const char *keyfile_path) {
    const char *dot = strrchr(out_path, '.');
    const char *device = NULL;
    if (dot != NULL && g_ascii_strcasecmp(dot, ".svg") == 0) device = "svg";
    if (dot != NULL && g_ascii_strcasecmp(dot, ".png") == 0) device = "pngcairo";
    if (device == NULL) {
        fprintf(stderr, "pantilt: plot: %s: the file name must end in .svg or .png\n", out_path);
        return EXIT_USAGE;
    }
    struct plot_trace tr;
    int rc = EXIT_OK;
    struct plot_layout layout;
    /* Rendering runs only after a successful load, so a bad trace leaves an existing output file
       as it was. */
    if (plot_trace_load(&tr, trace_path, keyfile_path) != 0 ||
        plot_render(&tr, out_path, device, &layout) != 0) {
        rc = EXIT_FAILED;
    } else {
        printf("plot: %s written from %s\n", out_path, trace_path);
    }
    /* Needed after a failed load too, because plot_trace_load leaves whatever it had allocated in
       tr. */
    plot_trace_free(&tr);
    return rc;
}
