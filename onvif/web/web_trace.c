/*
 * Keeps a queue of trace rows, oldest at the head, and writes it out as CSV text. Polls and events
 * enter through one helper, which first drops rows that are too old or too many and then appends,
 * so trimming happens only when a row is added. The last poll dropped for an axis is remembered,
 * which lets the CSV give a starting state for an axis with no row left. Rows and their event
 * texts belong to the trace.
 */
#include "web_trace.h"

/* A row for every poll at 20 Hz on both axes for a minute, with room to spare. */
#define WEB_TRACE_ROWS_MAX 20000

struct WebTrace {
    GQueue rows;
    gint64 keep_us;
    /* each axis's last poll that left the window: where it stood when the window begins */
    WebTraceRow before[2];
    gboolean have_before[2];
};

static void row_free(gpointer p) {
    WebTraceRow *r = p;
    g_free(r->event);
    g_free(r);
}

WebTrace *web_trace_new(guint keep_seconds) {
    WebTrace *t = g_new0(WebTrace, 1);
    g_queue_init(&t->rows);
    t->keep_us = (gint64)keep_seconds * G_USEC_PER_SEC;
    return t;
}

void web_trace_free(WebTrace *t) {
    if (t == NULL) return;
    g_queue_clear_full(&t->rows, row_free);
    g_free(t);
}

/* Drops rows from the head until the oldest is within keep_us and the count is below the cap, so
   the append cannot take the queue past 20000. With 60 s kept, a row exactly 60 s old stays. The
   caller fills in the rest of the zeroed row. */
static WebTraceRow *add(WebTrace *t, gint64 utc_us, int axis, gint32 pos) {
    while (!g_queue_is_empty(&t->rows)) {
        WebTraceRow *oldest = g_queue_peek_head(&t->rows);
        if (t->rows.length < WEB_TRACE_ROWS_MAX && utc_us - oldest->utc_us <= t->keep_us) break;
        WebTraceRow *gone = g_queue_pop_head(&t->rows);
        /* Events are not saved, as they carry no error or motion state. A poll's event is NULL, so
           the copied struct keeps no pointer that row_free releases. */
        if (gone->event == NULL && gone->axis >= 0 && gone->axis < 2) {
            t->before[gone->axis] = *gone;
            t->have_before[gone->axis] = TRUE;
        }
        row_free(gone);
    }
    WebTraceRow *r = g_new0(WebTraceRow, 1);
    r->utc_us = utc_us;
    r->axis = axis;
    r->pos = pos;
    g_queue_push_tail(&t->rows, r);
    return r;
}

void web_trace_poll(WebTrace *t, gint64 utc_us, int axis, gint32 pos, gboolean error, gboolean moving) {
    WebTraceRow *r = add(t, utc_us, axis, pos);
    r->error = error;
    r->moving = moving;
}

const WebTraceRow *web_trace_event(WebTrace *t, gint64 utc_us, int axis, gint32 pos, const char *text) {
    WebTraceRow *r = add(t, utc_us, axis, pos);
    r->event = g_strdup(text);
    return r;
}

guint web_trace_rows(const WebTrace *t) {
    return t->rows.length;
}

/* Doubles quotes and drops line breaks, so that a text stays one field on one line: a "b" becomes
   "a ""b""". */
static void csv_quoted(GString *s, const char *text) {
    g_string_append_c(s, '"');
    for (const char *p = text; *p != '\0'; p++) {
        if (*p == '"') g_string_append_c(s, '"');
        if (*p != '\n' && *p != '\r') g_string_append_c(s, *p);
    }
    g_string_append_c(s, '"');
}

GString *web_trace_csv(const WebTrace *t, const WebTraceAxis axes[2]) {
    static const char *const names[2] = {"pan", "tilt"};
    GString *s = g_string_new("time_s,axis,pos,status,motion,latch,event\n");
    const WebTraceRow *first = g_queue_peek_head((GQueue *)&t->rows);
    gint64 t0 = first != NULL ? first->utc_us : 0;
    for (int a = 0; a < 2; a++)
        g_string_append_printf(s,
                               "0.000000,%s,,,,,\"setup rotation_steps=%u max_pos=%d ends_joined=%d "
                               "flip_coord=0\"\n",
                               names[a], axes[a].rotation_steps, axes[a].max_pos,
                               axes[a].ends_joined ? 1 : 0);
    /* an axis that did not change within the window still shows where it stands */
    for (int a = 0; a < 2; a++)
        if (t->have_before[a])
            g_string_append_printf(s, "0.000000,%s,%d,%s,%s,,\n", names[a], t->before[a].pos,
                                   t->before[a].error ? "error" : "ok",
                                   t->before[a].moving ? "moving" : "standstill");
    for (GList *l = t->rows.head; l != NULL; l = l->next) {
        const WebTraceRow *r = l->data;
        g_string_append_printf(s, "%.6f,%s,", (double)(r->utc_us - t0) / 1e6, names[r->axis & 1]);
        if (r->event != NULL) {
            /* Leaves pos, status, motion and latch empty; an event's stored position is not
               written. */
            g_string_append(s, ",,,,");
            csv_quoted(s, r->event);
        } else {
            g_string_append_printf(s, "%d,%s,%s,,", r->pos, r->error ? "error" : "ok",
                                   r->moving ? "moving" : "standstill");
        }
        g_string_append_c(s, '\n');
    }
    return s;
}
