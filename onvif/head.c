/* pantiltd through the generated proxies. */
#include "head.h"

#include <string.h>

#define BUS_NAME "org.halvern.PanTilt1"
#define AXIS_INTERFACE "org.halvern.PanTilt1.Axis"
#define CALL_TIMEOUT_MS 5000

static const char *const axis_paths[2] = {"/org/halvern/PanTilt1/pan", "/org/halvern/PanTilt1/tilt"};

struct OnvifHead {
    PanTiltHead *head;
    PanTiltAxis *axis[2];
};

static void homing_finished(PanTiltHead *head, gboolean success, const char *reason, gpointer data) {
    (void)head;
    (void)data;
    if (success)
        g_message("re-referencing on the flags done");
    else
        g_message("re-referencing failed: %s", reason);
}

OnvifHead *onvif_head_new(GDBusConnection *connection, GError **error) {
    OnvifHead *h = g_new0(OnvifHead, 1);
    if (connection == NULL)
        return h;
    GDBusProxyFlags flags = G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START;
    h->head = pan_tilt_head_proxy_new_sync(connection, flags, BUS_NAME, "/org/halvern/PanTilt1",
                                           NULL, error);
    for (int i = 0; h->head != NULL && i < 2; i++) {
        h->axis[i] = pan_tilt_axis_proxy_new_sync(connection, flags, BUS_NAME, axis_paths[i], NULL, error);
        if (h->axis[i] == NULL)
            break;
        g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(h->axis[i]), CALL_TIMEOUT_MS);
    }
    if (h->head == NULL || h->axis[0] == NULL || h->axis[1] == NULL) {
        onvif_head_free(h);
        return NULL;
    }
    g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(h->head), CALL_TIMEOUT_MS);
    g_signal_connect(h->head, "homing-finished", G_CALLBACK(homing_finished), NULL);
    return h;
}

void onvif_head_free(OnvifHead *h) {
    if (h == NULL)
        return;
    g_clear_object(&h->head);
    g_clear_object(&h->axis[0]);
    g_clear_object(&h->axis[1]);
    g_free(h);
}

static gboolean reachable(OnvifHead *h) {
    if (h->head == NULL)
        return FALSE;
    char *owner = g_dbus_proxy_get_name_owner(G_DBUS_PROXY(h->head));
    gboolean ok = owner != NULL;
    g_free(owner);
    return ok;
}

gboolean onvif_axis_frame_read(PanTiltAxis *axis, OnvifAxisFrame *f) {
    /* A property not yet in the cache: pantiltd is still coming up, or is one without the
     * frame. */
    static const char *const names[] = {"RotationSteps", "MaxPos", "EndsJoined", "FlipCoord",
                                        "ZeroPosition", "MinDegrees", "MaxDegrees"};
    for (size_t i = 0; i < G_N_ELEMENTS(names); i++) {
        GVariant *v = g_dbus_proxy_get_cached_property(G_DBUS_PROXY(axis), names[i]);
        if (v == NULL)
            return FALSE;
        g_variant_unref(v);
    }
    f->rotation_steps = pan_tilt_axis_get_rotation_steps(axis);
    f->max_pos = pan_tilt_axis_get_max_pos(axis);
    f->endless = pan_tilt_axis_get_ends_joined(axis);
    f->flipped = pan_tilt_axis_get_flip_coord(axis);
    f->zero_position = pan_tilt_axis_get_zero_position(axis);
    f->min_degrees = pan_tilt_axis_get_min_degrees(axis);
    f->max_degrees = pan_tilt_axis_get_max_degrees(axis);
    /* No revolution: no frame to convert with. */
    return f->rotation_steps != 0;
}

gboolean onvif_head_read(OnvifHead *h, OnvifHeadStatus *st) {
    memset(st, 0, sizeof *st);
    if (!reachable(h))
        return FALSE;
    for (int i = 0; i < 2; i++)
        if (!onvif_axis_frame_read(h->axis[i], &st->axis[i].frame))
            return FALSE;
    for (int i = 0; i < 2; i++) {
        OnvifAxisStatus *a = &st->axis[i];
        a->position = pan_tilt_axis_get_position(h->axis[i]);
        a->moving = pan_tilt_axis_get_moving(h->axis[i]);
        a->error = pan_tilt_axis_get_error(h->axis[i]);
        a->homed = pan_tilt_axis_get_homed(h->axis[i]);
        const char *reason = pan_tilt_axis_get_error_reason(h->axis[i]);
        a->error_reason = g_strdup(reason != NULL ? reason : "");
    }
    const char *state = pan_tilt_head_get_state(h->head);
    st->state = g_strdup(state != NULL ? state : "");
    return TRUE;
}

void onvif_head_status_clear(OnvifHeadStatus *st) {
    for (int i = 0; i < 2; i++)
        g_free(st->axis[i].error_reason);
    g_free(st->state);
    memset(st, 0, sizeof *st);
}

/* ---- Commands ---- */

typedef struct {
    OnvifHeadDone done;
    gpointer user_data;
} Call;

static void call_done(GError *error, Call *c) {
    c->done(error, c->user_data);
    g_free(c);
}

static gboolean unreachable_idle(gpointer user_data) {
    GError *error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED,
                                        "pantiltd is not on the bus");
    call_done(error, user_data);
    g_error_free(error);
    return G_SOURCE_REMOVE;
}

static gboolean accepted_idle(gpointer user_data) {
    call_done(NULL, user_data);
    return G_SOURCE_REMOVE;
}

/* One axis's intent as Head.Move's a{sv}. */
GVariant *onvif_intent_variant(const OnvifIntent *in) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    switch (in->kind) {
    case ONVIF_INTENT_NONE:
        break;
    case ONVIF_INTENT_ABSOLUTE:
        g_variant_builder_add(&b, "{sv}", "kind", g_variant_new_string("absolute"));
        g_variant_builder_add(&b, "{sv}", "position", g_variant_new_int32(in->position));
        g_variant_builder_add(&b, "{sv}", "speed", g_variant_new_uint32(in->speed));
        g_variant_builder_add(&b, "{sv}", "direction",
                              g_variant_new_string(in->direction != NULL ? in->direction : "s"));
        break;
    case ONVIF_INTENT_RELATIVE:
        g_variant_builder_add(&b, "{sv}", "kind", g_variant_new_string("relative"));
        g_variant_builder_add(&b, "{sv}", "distance", g_variant_new_int32(in->distance));
        g_variant_builder_add(&b, "{sv}", "speed", g_variant_new_uint32(in->speed));
        break;
    case ONVIF_INTENT_CONTINUOUS:
        g_variant_builder_add(&b, "{sv}", "kind", g_variant_new_string("continuous"));
        g_variant_builder_add(&b, "{sv}", "velocity", g_variant_new_int32(in->velocity));
        break;
    case ONVIF_INTENT_STOP:
        g_variant_builder_add(&b, "{sv}", "kind", g_variant_new_string("stop"));
        break;
    }
    return g_variant_builder_end(&b);
}

static void move_done(GObject *source, GAsyncResult *res, gpointer user_data) {
    GError *error = NULL;
    pan_tilt_head_call_move_finish(PAN_TILT_HEAD(source), res, &error);
    call_done(error, user_data);
    g_clear_error(&error);
}

void onvif_head_move(OnvifHead *h, const OnvifIntent intents[2], OnvifHeadDone done,
                     gpointer user_data) {
    Call *c = g_new0(Call, 1);
    c->done = done;
    c->user_data = user_data;
    if (intents[0].kind == ONVIF_INTENT_NONE && intents[1].kind == ONVIF_INTENT_NONE) {
        g_idle_add(accepted_idle, c);
        return;
    }
    if (!reachable(h)) {
        g_idle_add(unreachable_idle, c);
        return;
    }
    pan_tilt_head_call_move(h->head, onvif_intent_variant(&intents[0]), onvif_intent_variant(&intents[1]), NULL,
                            move_done, c);
}

static void reference_done(GObject *source, GAsyncResult *res, gpointer user_data) {
    GError *error = NULL;
    pan_tilt_head_call_goto_home_finish(PAN_TILT_HEAD(source), res, &error);
    call_done(error, user_data);
    g_clear_error(&error);
}

void onvif_head_reference(OnvifHead *h, OnvifHeadDone done, gpointer user_data) {
    Call *c = g_new0(Call, 1);
    c->done = done;
    c->user_data = user_data;
    if (!reachable(h)) {
        g_idle_add(unreachable_idle, c);
        return;
    }
    pan_tilt_head_call_goto_home(h->head, NULL, reference_done, c);
}

typedef struct {
    OnvifHeadPositions done;
    gpointer user_data;
    int waiting;
    gint32 position[2];
    GError *error;
} PositionsRead;

typedef struct {
    PositionsRead *read;
    int axis;
} PositionRead;

static void position_done(GObject *source, GAsyncResult *res, gpointer user_data) {
    PositionRead *one = user_data;
    PositionsRead *r = one->read;
    GError *error = NULL;
    GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
    if (reply != NULL) {
        GVariant *v = NULL;
        g_variant_get(reply, "(v)", &v);
        if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT32))
            r->position[one->axis] = g_variant_get_int32(v);
        else if (error == NULL)
            error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
                                        "pantiltd's Position is not an int32");
        g_variant_unref(v);
        g_variant_unref(reply);
    }
    if (error != NULL && r->error == NULL)
        r->error = error;
    else if (error != NULL)
        g_error_free(error);
    g_free(one);
    if (--r->waiting > 0)
        return;
    r->done(r->error, r->position, r->user_data);
    g_clear_error(&r->error);
    g_free(r);
}

static gboolean positions_unreachable(gpointer user_data) {
    PositionsRead *r = user_data;
    GError *error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED,
                                        "pantiltd is not on the bus");
    r->done(error, r->position, r->user_data);
    g_error_free(error);
    g_free(r);
    return G_SOURCE_REMOVE;
}

void onvif_head_read_positions(OnvifHead *h, OnvifHeadPositions done, gpointer user_data) {
    if (!reachable(h)) {
        PositionsRead *r = g_new0(PositionsRead, 1);
        r->done = done;
        r->user_data = user_data;
        g_idle_add(positions_unreachable, r);
        return;
    }
    onvif_read_positions(g_dbus_proxy_get_connection(G_DBUS_PROXY(h->head)), done, user_data);
}

void onvif_read_positions(GDBusConnection *bus, OnvifHeadPositions done, gpointer user_data) {
    PositionsRead *r = g_new0(PositionsRead, 1);
    r->done = done;
    r->user_data = user_data;
    r->waiting = 2;
    for (int i = 0; i < 2; i++) {
        PositionRead *one = g_new0(PositionRead, 1);
        one->read = r;
        one->axis = i;
        g_dbus_connection_call(bus, BUS_NAME, axis_paths[i], "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", AXIS_INTERFACE, "Position"), G_VARIANT_TYPE("(v)"),
                               G_DBUS_CALL_FLAGS_NO_AUTO_START, CALL_TIMEOUT_MS, NULL, position_done, one);
    }
}

void onvif_head_stop_sync(OnvifHead *h) {
    if (!reachable(h))
        return;
    pan_tilt_head_call_stop_sync(h->head, NULL, NULL);
}

GDBusProxy *onvif_head_head_proxy(OnvifHead *h) {
    return h->head != NULL ? G_DBUS_PROXY(h->head) : NULL;
}

GDBusProxy *onvif_head_axis_proxy(OnvifHead *h, OnvifAxis axis) {
    return h->axis[axis] != NULL ? G_DBUS_PROXY(h->axis[axis]) : NULL;
}
