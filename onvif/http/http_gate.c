/* The gate's two pollable streams. Their readiness changes only through the front's own code
 * on the main loop, which wakes their sources when it does (by their ready time): an idle
 * connection's waiting source costs the loop nothing at its turns. */
#include "http_gate.h"

#include <string.h>

OnvifHttpGate *onvif_http_gate_ref(OnvifHttpGate *gate) {
    return g_rc_box_acquire(gate);
}

static void gate_clear(gpointer p) {
    OnvifHttpGate *gate = p;
    g_byte_array_unref(gate->ready);
    g_byte_array_unref(gate->out);
}

void onvif_http_gate_unref(OnvifHttpGate *gate) {
    g_rc_box_release_full(gate, gate_clear);
}

void onvif_http_gate_detach(OnvifHttpGate *gate) {
    gate->owner = NULL;
    gate->eof = TRUE;
    gate->broken = TRUE;
    onvif_http_gate_wake(gate);
}

static gboolean gate_readable(const OnvifHttpGate *g) {
    return g->ready_off < g->ready->len || g->eof;
}

static gboolean gate_writable(const OnvifHttpGate *g) {
    return g->broken || g->out->len - g->out_off < ONVIF_HTTP_GATE_OUT_MAX;
}

/* ---- a source that is ready when the gate says so -------------------------------------- */

typedef struct {
    GSource source;
    GObject *stream;
    OnvifHttpGate *gate;
    gboolean (*ready)(const OnvifHttpGate *gate);
} GateSource;

/* Ready now or not until woken. */
static void gate_source_update(GateSource *s) {
    g_source_set_ready_time(&s->source, s->ready(s->gate) ? 0 : -1);
}

void onvif_http_gate_wake(OnvifHttpGate *gate) {
    for (GSList *l = gate->sources; l != NULL; l = l->next)
        if (!g_source_is_destroyed(l->data))
            gate_source_update(l->data);
}

static gboolean gate_source_dispatch(GSource *source, GSourceFunc callback, gpointer data) {
    GateSource *s = (GateSource *)source;
    gboolean keep = callback == NULL ||
                    ((GPollableSourceFunc)(void (*)(void))callback)(s->stream, data);
    if (keep && !g_source_is_destroyed(source))
        gate_source_update(s);
    return keep;
}

static void gate_source_finalize(GSource *source) {
    GateSource *s = (GateSource *)source;
    s->gate->sources = g_slist_remove(s->gate->sources, s);
    g_object_unref(s->stream);
    onvif_http_gate_unref(s->gate);
}

/* For a GClosure on the source (libsoup sets a dummy one on the sources it nests). */
static gboolean gate_source_closure_callback(GObject *stream, gpointer data) {
    GClosure *closure = data;
    GValue param = G_VALUE_INIT, result = G_VALUE_INIT;
    g_value_init(&result, G_TYPE_BOOLEAN);
    g_value_init(&param, G_TYPE_OBJECT);
    g_value_set_object(&param, stream);
    g_closure_invoke(closure, &result, 1, &param, NULL);
    gboolean keep = g_value_get_boolean(&result);
    g_value_unset(&result);
    g_value_unset(&param);
    return keep;
}

static GSourceFuncs gate_source_funcs = {
    NULL,
    NULL,
    gate_source_dispatch,
    gate_source_finalize,
    (GSourceFunc)(void (*)(void))gate_source_closure_callback,
    NULL,
};

static GSource *gate_source_new(GObject *stream, OnvifHttpGate *gate,
                                gboolean (*ready)(const OnvifHttpGate *), GCancellable *cancellable) {
    GSource *source = g_source_new(&gate_source_funcs, sizeof(GateSource));
    GateSource *s = (GateSource *)source;
    g_source_set_static_name(source, "onvif-http-gate");
    s->stream = g_object_ref(stream);
    s->gate = onvif_http_gate_ref(gate);
    s->ready = ready;
    gate->sources = g_slist_prepend(gate->sources, s);
    gate_source_update(s);
    if (cancellable != NULL) {
        GSource *cancel = g_cancellable_source_new(cancellable);
        g_source_set_dummy_callback(cancel);
        g_source_add_child_source(source, cancel);
        g_source_unref(cancel);
    }
    return source;
}

/* ---- what libsoup reads ------------------------------------------------------------------ */

#define GATE_TYPE_INPUT (gate_input_get_type())
G_DECLARE_FINAL_TYPE(GateInput, gate_input, GATE, INPUT, GInputStream)

struct _GateInput {
    GInputStream parent;
    OnvifHttpGate *gate;
};

static void gate_input_pollable_init(GPollableInputStreamInterface *iface);
/* GObject's type macros are beyond what cppcheck expands without GLib's headers. */
// cppcheck-suppress unknownMacro
G_DEFINE_TYPE_WITH_CODE(GateInput, gate_input, G_TYPE_INPUT_STREAM,
                        G_IMPLEMENT_INTERFACE(G_TYPE_POLLABLE_INPUT_STREAM, gate_input_pollable_init))

static gssize gate_input_read_nonblocking(GPollableInputStream *stream, void *buffer, gsize count,
                                          GError **error) {
    OnvifHttpGate *g = GATE_INPUT(stream)->gate;
    gsize left = g->ready->len - g->ready_off;
    if (left == 0) {
        if (g->eof)
            return 0;
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK, "no request yet");
        return -1;
    }
    gsize n = MIN(left, count);
    memcpy(buffer, g->ready->data + g->ready_off, n);
    g->ready_off += n;
    return (gssize)n;
}

static gssize gate_input_read(GInputStream *stream, void *buffer, gsize count,
                              GCancellable *cancellable, GError **error) {
    (void)cancellable;
    return gate_input_read_nonblocking(G_POLLABLE_INPUT_STREAM(stream), buffer, count, error);
}

static gboolean gate_input_close(GInputStream *stream, GCancellable *cancellable, GError **error) {
    (void)stream;
    (void)cancellable;
    (void)error;
    return TRUE;
}

static gboolean gate_input_can_poll(GPollableInputStream *stream) {
    (void)stream;
    return TRUE;
}

static gboolean gate_input_is_readable(GPollableInputStream *stream) {
    return gate_readable(GATE_INPUT(stream)->gate);
}

static GSource *gate_input_create_source(GPollableInputStream *stream, GCancellable *cancellable) {
    return gate_source_new(G_OBJECT(stream), GATE_INPUT(stream)->gate, gate_readable, cancellable);
}

static void gate_input_finalize(GObject *object) {
    onvif_http_gate_unref(GATE_INPUT(object)->gate);
    G_OBJECT_CLASS(gate_input_parent_class)->finalize(object);
}

static void gate_input_init(GateInput *self) {
    (void)self;
}

static void gate_input_class_init(GateInputClass *klass) {
    G_OBJECT_CLASS(klass)->finalize = gate_input_finalize;
    G_INPUT_STREAM_CLASS(klass)->read_fn = gate_input_read;
    G_INPUT_STREAM_CLASS(klass)->close_fn = gate_input_close;
}

static void gate_input_pollable_init(GPollableInputStreamInterface *iface) {
    iface->can_poll = gate_input_can_poll;
    iface->is_readable = gate_input_is_readable;
    iface->create_source = gate_input_create_source;
    iface->read_nonblocking = gate_input_read_nonblocking;
}

/* ---- what libsoup writes ----------------------------------------------------------------- */

#define GATE_TYPE_OUTPUT (gate_output_get_type())
G_DECLARE_FINAL_TYPE(GateOutput, gate_output, GATE, OUTPUT, GOutputStream)

struct _GateOutput {
    GOutputStream parent;
    OnvifHttpGate *gate;
};

static void gate_output_pollable_init(GPollableOutputStreamInterface *iface);
/* GObject's type macros are beyond what cppcheck expands without GLib's headers. */
// cppcheck-suppress unknownMacro
G_DEFINE_TYPE_WITH_CODE(GateOutput, gate_output, G_TYPE_OUTPUT_STREAM,
                        G_IMPLEMENT_INTERFACE(G_TYPE_POLLABLE_OUTPUT_STREAM, gate_output_pollable_init))

static gssize gate_output_write_nonblocking(GPollableOutputStream *stream, const void *buffer,
                                            gsize count, GError **error) {
    OnvifHttpGate *g = GATE_OUTPUT(stream)->gate;
    if (g->broken) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_BROKEN_PIPE, "the client has gone");
        return -1;
    }
    if (!gate_writable(g)) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK, "answers wait for the client");
        return -1;
    }
    g_byte_array_append(g->out, buffer, (guint)count);
    if (g->owner != NULL)
        g->events->wrote(g->owner);
    return (gssize)count;
}

static gssize gate_output_write(GOutputStream *stream, const void *buffer, gsize count,
                                GCancellable *cancellable, GError **error) {
    (void)cancellable;
    return gate_output_write_nonblocking(G_POLLABLE_OUTPUT_STREAM(stream), buffer, count, error);
}

static gboolean gate_output_close(GOutputStream *stream, GCancellable *cancellable, GError **error) {
    (void)cancellable;
    (void)error;
    OnvifHttpGate *g = GATE_OUTPUT(stream)->gate;
    if (g->owner != NULL)
        g->events->released(g->owner);
    return TRUE;
}

static gboolean gate_output_can_poll(GPollableOutputStream *stream) {
    (void)stream;
    return TRUE;
}

static gboolean gate_output_is_writable(GPollableOutputStream *stream) {
    return gate_writable(GATE_OUTPUT(stream)->gate);
}

static GSource *gate_output_create_source(GPollableOutputStream *stream, GCancellable *cancellable) {
    return gate_source_new(G_OBJECT(stream), GATE_OUTPUT(stream)->gate, gate_writable, cancellable);
}

static void gate_output_finalize(GObject *object) {
    onvif_http_gate_unref(GATE_OUTPUT(object)->gate);
    G_OBJECT_CLASS(gate_output_parent_class)->finalize(object);
}

static void gate_output_init(GateOutput *self) {
    (void)self;
}

static void gate_output_class_init(GateOutputClass *klass) {
    G_OBJECT_CLASS(klass)->finalize = gate_output_finalize;
    G_OUTPUT_STREAM_CLASS(klass)->write_fn = gate_output_write;
    G_OUTPUT_STREAM_CLASS(klass)->close_fn = gate_output_close;
}

static void gate_output_pollable_init(GPollableOutputStreamInterface *iface) {
    iface->can_poll = gate_output_can_poll;
    iface->is_writable = gate_output_is_writable;
    iface->create_source = gate_output_create_source;
    iface->write_nonblocking = gate_output_write_nonblocking;
}

OnvifHttpGate *onvif_http_gate_new(const OnvifHttpGateEvents *events, gpointer owner,
                                   GIOStream **stream) {
    OnvifHttpGate *gate = g_rc_box_new0(OnvifHttpGate);
    gate->ready = g_byte_array_new();
    gate->out = g_byte_array_new();
    gate->events = events;
    gate->owner = owner;
    GateInput *in = g_object_new(GATE_TYPE_INPUT, NULL);
    in->gate = onvif_http_gate_ref(gate);
    GateOutput *out = g_object_new(GATE_TYPE_OUTPUT, NULL);
    out->gate = onvif_http_gate_ref(gate);
    *stream = g_simple_io_stream_new(G_INPUT_STREAM(in), G_OUTPUT_STREAM(out));
    g_object_unref(in);
    g_object_unref(out);
    return gate;
}
