/* pantiltd through the generated proxies. */
#include "head.h"

#include <string.h>

#include "pantilt-bus.h"

#define BUS_NAME "org.halvern.PanTilt1"
#define CALL_TIMEOUT_MS 5000

struct OnvifHead {
    PanTiltHead *head;
    PanTiltAxis *axis[2];
};

OnvifHead *onvif_head_new(GDBusConnection *connection, GError **error) {
    OnvifHead *h = g_new0(OnvifHead, 1);
    if (connection == NULL)
        return h;
    static const char *const paths[2] = {"/org/halvern/PanTilt1/pan", "/org/halvern/PanTilt1/tilt"};
    GDBusProxyFlags flags = G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START;
    h->head = pan_tilt_head_proxy_new_sync(connection, flags, BUS_NAME, "/org/halvern/PanTilt1",
                                           NULL, error);
    for (int i = 0; h->head != NULL && i < 2; i++) {
        h->axis[i] = pan_tilt_axis_proxy_new_sync(connection, flags, BUS_NAME, paths[i], NULL, error);
        if (h->axis[i] == NULL)
            break;
        g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(h->axis[i]), CALL_TIMEOUT_MS);
    }
    if (h->head == NULL || h->axis[0] == NULL || h->axis[1] == NULL) {
        onvif_head_free(h);
        return NULL;
    }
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

gboolean onvif_head_read(OnvifHead *h, OnvifHeadStatus *st) {
    if (!reachable(h))
        return FALSE;
    for (int i = 0; i < 2; i++) {
        /* A property not yet in the cache: pantiltd is still coming up. */
        GVariant *v = g_dbus_proxy_get_cached_property(G_DBUS_PROXY(h->axis[i]), "RotationSteps");
        if (v == NULL)
            return FALSE;
        g_variant_unref(v);
    }
    for (int i = 0; i < 2; i++) {
        OnvifAxisStatus *a = &st->axis[i];
        a->position = pan_tilt_axis_get_position(h->axis[i]);
        a->rotation = pan_tilt_axis_get_rotation_steps(h->axis[i]);
        a->moving = pan_tilt_axis_get_moving(h->axis[i]);
        a->error = pan_tilt_axis_get_error(h->axis[i]);
        a->homed = pan_tilt_axis_get_homed(h->axis[i]);
        const char *reason = pan_tilt_axis_get_error_reason(h->axis[i]);
        a->error_reason = g_strdup(reason != NULL ? reason : "");
        if (a->rotation == 0)
            a->rotation = 1;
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

/* One run of steps in flight. */
typedef struct {
    OnvifHead *head;
    OnvifStep *steps;
    guint n, next;
    gboolean started[2];
    OnvifHeadDone done;
    gpointer user_data;
} Run;

static void run_next(Run *run);

static void run_finish(Run *run, GError *error) {
    if (error != NULL) {
        /* All or nothing: what earlier steps set moving is stopped again. */
        for (int i = 0; i < 2; i++)
            if (run->started[i] && run->head->axis[i] != NULL)
                pan_tilt_axis_call_stop(run->head->axis[i], NULL, NULL, NULL);
    }
    run->done(error, run->user_data);
    g_free(run->steps);
    g_free(run);
}

static void step_done(GObject *source, GAsyncResult *res, gpointer user_data) {
    Run *run = user_data;
    const OnvifStep *s = &run->steps[run->next];
    GError *error = NULL;
    PanTiltAxis *axis = PAN_TILT_AXIS(source);
    gboolean ok = FALSE;
    switch (s->kind) {
    case ONVIF_STEP_ABSOLUTE: ok = pan_tilt_axis_call_absolute_move_finish(axis, res, &error); break;
    case ONVIF_STEP_RELATIVE: ok = pan_tilt_axis_call_relative_move_finish(axis, res, &error); break;
    case ONVIF_STEP_CONTINUOUS: ok = pan_tilt_axis_call_continuous_move_finish(axis, res, &error); break;
    case ONVIF_STEP_STOP: ok = pan_tilt_axis_call_stop_finish(axis, res, &error); break;
    }
    if (!ok) {
        run_finish(run, error);
        g_error_free(error);
        return;
    }
    if (s->kind != ONVIF_STEP_STOP)
        run->started[s->axis] = TRUE;
    run->next++;
    run_next(run);
}

static void run_next(Run *run) {
    if (run->next == run->n) {
        run_finish(run, NULL);
        return;
    }
    const OnvifStep *s = &run->steps[run->next];
    PanTiltAxis *axis = run->head->axis[s->axis];
    switch (s->kind) {
    case ONVIF_STEP_ABSOLUTE:
        pan_tilt_axis_call_absolute_move(axis, s->position, s->speed, s->direction, NULL, step_done, run);
        break;
    case ONVIF_STEP_RELATIVE:
        pan_tilt_axis_call_relative_move(axis, s->distance, s->speed, NULL, step_done, run);
        break;
    case ONVIF_STEP_CONTINUOUS:
        pan_tilt_axis_call_continuous_move(axis, s->velocity, NULL, step_done, run);
        break;
    case ONVIF_STEP_STOP:
        pan_tilt_axis_call_stop(axis, NULL, step_done, run);
        break;
    }
}

static gboolean unreachable_idle(gpointer user_data) {
    Run *run = user_data;
    GError *error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED,
                                        "pantiltd is not on the bus");
    run_finish(run, error);
    g_error_free(error);
    return G_SOURCE_REMOVE;
}

void onvif_head_run(OnvifHead *h, const OnvifStep *steps, guint n, OnvifHeadDone done,
                    gpointer user_data) {
    Run *run = g_new0(Run, 1);
    run->head = h;
    run->steps = g_memdup2(steps, sizeof *steps * n);
    run->n = n;
    run->done = done;
    run->user_data = user_data;
    if (!reachable(h)) {
        g_idle_add(unreachable_idle, run);
        return;
    }
    run_next(run);
}

typedef struct {
    OnvifHeadDone done;
    gpointer user_data;
    gboolean answered;
    guint timer;
} Reference;

/* GotoHome returns only when homing has ended (up to about 13 s); the client's answer must not
 * wait for that. A refusal comes at once; silence for a moment means homing runs. */
#define REFERENCE_REFUSAL_WINDOW_MS 300

static void reference_answer(Reference *r, GError *error) {
    if (r->answered)
        return;
    r->answered = TRUE;
    r->done(error, r->user_data);
}

static void reference_done(GObject *source, GAsyncResult *res, gpointer user_data) {
    Reference *r = user_data;
    GError *error = NULL;
    if (!pan_tilt_head_call_goto_home_finish(PAN_TILT_HEAD(source), res, &error)) {
        if (r->answered)
            g_message("re-referencing failed: %s", error->message);
        reference_answer(r, error);
        g_error_free(error);
    } else {
        reference_answer(r, NULL);
        g_message("re-referencing on the flags done");
    }
    if (r->timer != 0)
        g_source_remove(r->timer);
    g_free(r);
}

static gboolean reference_started(gpointer user_data) {
    Reference *r = user_data;
    r->timer = 0;
    reference_answer(r, NULL);
    return G_SOURCE_REMOVE;
}

void onvif_head_reference(OnvifHead *h, OnvifHeadDone done, gpointer user_data) {
    if (!reachable(h)) {
        GError *error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED,
                                            "pantiltd is not on the bus");
        done(error, user_data);
        g_error_free(error);
        return;
    }
    Reference *r = g_new0(Reference, 1);
    r->done = done;
    r->user_data = user_data;
    r->timer = g_timeout_add(REFERENCE_REFUSAL_WINDOW_MS, reference_started, r);
    /* Homing takes up to about 13 s. */
    g_dbus_proxy_call(G_DBUS_PROXY(h->head), "GotoHome", NULL, G_DBUS_CALL_FLAGS_NONE, 30000,
                      NULL, reference_done, r);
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
