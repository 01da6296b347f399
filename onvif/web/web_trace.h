/* The recent trace of the head as the web page saw it: a row for each poll that changed
 * something and one for each finding, the last minute kept, written as the tool's trace CSV
 * (time_s,axis,pos,status,motion,latch,event) so that `pantilt plot` draws it. */
#ifndef PANTILT_WEB_TRACE_H
#define PANTILT_WEB_TRACE_H

#include <glib.h>

G_BEGIN_DECLS

typedef struct {
    gint64 utc_us;
    int axis;
    gint32 pos;
    gboolean error, moving;
    char *event; /* NULL for a poll */
} WebTraceRow;

typedef struct WebTrace WebTrace;

WebTrace *web_trace_new(guint keep_seconds);
void web_trace_free(WebTrace *t);
void web_trace_poll(WebTrace *t, gint64 utc_us, int axis, gint32 pos, gboolean error, gboolean moving);
/* The row added (valid until the next change of the trace). */
const WebTraceRow *web_trace_event(WebTrace *t, gint64 utc_us, int axis, gint32 pos, const char *text);
guint web_trace_rows(const WebTrace *t);
/* An axis as pantiltd publishes it; positions on the bus are already mirrored. */
typedef struct {
    guint32 rotation_steps;
    gint32 max_pos;
    gboolean ends_joined;
} WebTraceAxis;

/* The CSV: a setup row per axis (its revolution, travel and whether it is endless, which
 * `pantilt plot` folds and unwraps by), then the rows, times in seconds since the first kept
 * row. */
GString *web_trace_csv(const WebTrace *t, const WebTraceAxis axes[2]);

G_END_DECLS

#endif
