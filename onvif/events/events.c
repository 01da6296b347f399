/* pantiltd's signals and properties as events. The proxies' property caches are kept current
 * by pantiltd's change signals; each change is compared with what was last told, so that an
 * event says what changed and nothing else. */
#include "events.h"

#include <string.h>

#include "operations.h"
#include "pantilt-bus.h"
#include "push.h"

/* A preset counts as reached when both axes stand within this many microsteps of it. */
#define PRESET_TOLERANCE 8
/* An invoked preset move that pantiltd is not seen running within this time has not
 * happened (stopped at once, or taken over): it is aborted. */
#define PRESET_START_MS 3000

typedef enum { PRESET_NONE, PRESET_INVOKED, PRESET_MOVING, PRESET_REACHED } PresetPhase;

struct OnvifEvents {
    const OnvifConfig *config;
    OnvifState *state;
    OnvifBroker *broker;
    OnvifPush *push;
    GDBusProxy *head, *axis[2];
    gboolean finding_signal, homing_signal; /* pantiltd has them */
    /* What subscribers were last told (known: something was), and whether pantiltd is on
     * the bus to tell more. Across an absence of pantiltd the last told state is kept, so
     * that its return tells what changed meanwhile. */
    gboolean known, reachable;
    gboolean moving;
    gboolean error[2];
    char *reason[2];
    char *homing;        /* "unhomed", "homing", "done", "failed" */
    char *homing_reason;
    /* The preset move in progress. */
    PresetPhase phase;
    char *preset_token, *preset_name;
    gint32 preset_pan, preset_tilt; /* host counts, as the store keeps them */
    guint preset_timer;
};

static const char *const axis_names[2] = {"pan", "tilt"};

static gint64 now_us(void) {
    return g_get_real_time();
}

static void publish(OnvifEvents *ev, OnvifEvent *e) {
    onvif_broker_publish(ev->broker, e);
    onvif_event_unref(e);
}

/* ---- The events of each topic ---- */

static OnvifEvent *move_status_event(const OnvifEvents *ev, const char *operation) {
    OnvifEventItem source[] = {{"PTZConfigurationToken", ONVIF_TOKEN_PTZ_CONFIG}};
    OnvifEventItem data[] = {{"PanTilt", ev->moving ? "MOVING" : "IDLE"}};
    return onvif_event_new(ONVIF_TOPIC_MOVE_STATUS, operation, now_us(), source, 1, data, 1);
}

static OnvifEvent *error_event(const OnvifEvents *ev, int axis, const char *operation) {
    OnvifEventItem source[] = {{"Axis", axis_names[axis]}};
    OnvifEventItem data[] = {{"State", ev->error[axis] ? "true" : "false"},
                             {"Reason", ev->reason[axis] != NULL ? ev->reason[axis] : ""}};
    return onvif_event_new(ONVIF_TOPIC_ERROR, operation, now_us(), source, 1, data, 2);
}

static OnvifEvent *homing_event(const OnvifEvents *ev, const char *operation) {
    OnvifEventItem data[] = {{"State", ev->homing}, {"Reason", ev->homing_reason}};
    return onvif_event_new(ONVIF_TOPIC_HOMING, operation, now_us(), NULL, 0, data, 2);
}

static void publish_preset(OnvifEvents *ev, OnvifTopicId topic) {
    OnvifEventItem source[] = {{"PTZConfigurationToken", ONVIF_TOKEN_PTZ_CONFIG}};
    OnvifEventItem data[] = {{"PresetToken", ev->preset_token}, {"PresetName", ev->preset_name}};
    publish(ev, onvif_event_new(topic, NULL, now_us(), source, 1, data, 2));
}

static void publish_finding(OnvifEvents *ev, const char *axis, const char *kind, const char *text,
                            gint64 utc_us) {
    OnvifEventItem source[] = {{"Axis", axis}};
    OnvifEventItem data[] = {{"Kind", kind}, {"Text", text}};
    publish(ev, onvif_event_new(ONVIF_TOPIC_FINDING, NULL, utc_us, source, 1, data, 2));
    if (strcmp(kind, "driver-fault") == 0) {
        OnvifEventItem fault[] = {{"Text", text}};
        publish(ev, onvif_event_new(ONVIF_TOPIC_DRIVER_FAULT, NULL, utc_us, source, 1, fault, 1));
    }
}

/* The present state of every property topic, for a new subscription. */
static void snapshot(GPtrArray *out, gpointer user_data) {
    OnvifEvents *ev = user_data;
    if (!ev->known || !ev->reachable)
        return;
    g_ptr_array_add(out, move_status_event(ev, "Initialized"));
    for (int i = 0; i < 2; i++)
        g_ptr_array_add(out, error_event(ev, i, "Initialized"));
    g_ptr_array_add(out, homing_event(ev, "Initialized"));
}

/* ---- Presets ---- */

static void preset_clear(OnvifEvents *ev) {
    if (ev->preset_timer != 0)
        g_source_remove(ev->preset_timer);
    ev->preset_timer = 0;
    ev->phase = PRESET_NONE;
    g_clear_pointer(&ev->preset_token, g_free);
    g_clear_pointer(&ev->preset_name, g_free);
}

static void preset_end(OnvifEvents *ev, OnvifTopicId topic) {
    publish_preset(ev, topic);
    preset_clear(ev);
}

static gboolean preset_not_started(gpointer user_data) {
    OnvifEvents *ev = user_data;
    ev->preset_timer = 0;
    if (ev->phase == PRESET_INVOKED)
        preset_end(ev, ONVIF_TOPIC_PRESET_ABORTED);
    return G_SOURCE_REMOVE;
}

static gboolean near(gint64 a, gint64 b, gint64 modulo) {
    gint64 d = a - b;
    if (modulo > 0) {
        d %= modulo;
        if (d < 0)
            d += modulo;
        d = MIN(d, modulo - d);
    }
    return ABS(d) <= PRESET_TOLERANCE;
}

static gboolean at_preset(OnvifEvents *ev) {
    PanTiltAxis *pan = PAN_TILT_AXIS(ev->axis[ONVIF_AXIS_PAN]);
    PanTiltAxis *tilt = PAN_TILT_AXIS(ev->axis[ONVIF_AXIS_TILT]);
    guint32 rotation = pan_tilt_axis_get_rotation_steps(pan);
    return near(pan_tilt_axis_get_position(pan), ev->preset_pan, rotation) &&
           near(pan_tilt_axis_get_position(tilt), ev->preset_tilt, 0);
}

/* After every change of the axes: where the preset move stands. */
static void preset_follow(OnvifEvents *ev) {
    switch (ev->phase) {
    case PRESET_NONE:
        break;
    case PRESET_INVOKED:
        if (ev->moving) {
            ev->phase = PRESET_MOVING;
        } else if (at_preset(ev)) {
            ev->phase = PRESET_REACHED;
            publish_preset(ev, ONVIF_TOPIC_PRESET_REACHED);
        }
        break;
    case PRESET_MOVING:
        if (!ev->moving) {
            if (at_preset(ev)) {
                ev->phase = PRESET_REACHED;
                publish_preset(ev, ONVIF_TOPIC_PRESET_REACHED);
            } else {
                preset_end(ev, ONVIF_TOPIC_PRESET_ABORTED);
            }
        }
        break;
    case PRESET_REACHED:
        if (ev->moving || !at_preset(ev))
            preset_end(ev, ONVIF_TOPIC_PRESET_LEFT);
        break;
    }
    if (ev->phase != PRESET_INVOKED && ev->preset_timer != 0) {
        g_source_remove(ev->preset_timer);
        ev->preset_timer = 0;
    }
}

void onvif_events_move_answered(OnvifEvents *ev, xmlNodePtr operation, gboolean accepted) {
    if (ev == NULL || !accepted)
        return;
    /* Whatever the preset move was doing, this request takes over. */
    if (ev->phase == PRESET_INVOKED || ev->phase == PRESET_MOVING)
        preset_end(ev, ONVIF_TOPIC_PRESET_ABORTED);
    else if (ev->phase == PRESET_REACHED)
        preset_end(ev, ONVIF_TOPIC_PRESET_LEFT);
    if (strcmp((const char *)operation->name, "GotoPreset") != 0 || ev->axis[0] == NULL)
        return;
    char *token = onvif_child_text(operation, ONVIF_NS_TPTZ, "PresetToken");
    const OnvifPreset *p = token != NULL ? onvif_state_find(ev->state, g_strstrip(token)) : NULL;
    if (p != NULL) {
        ev->preset_token = g_strdup(p->token);
        ev->preset_name = g_strdup(p->name);
        ev->preset_pan = p->pan;
        ev->preset_tilt = p->tilt;
        ev->phase = PRESET_INVOKED;
        publish_preset(ev, ONVIF_TOPIC_PRESET_INVOKED);
        ev->preset_timer = g_timeout_add(PRESET_START_MS, preset_not_started, ev);
        preset_follow(ev);
    }
    g_free(token);
}

/* ---- pantiltd ---- */

static gboolean reachable(const OnvifEvents *ev) {
    char *owner = g_dbus_proxy_get_name_owner(ev->head);
    gboolean ok = owner != NULL;
    g_free(owner);
    for (int i = 0; ok && i < 2; i++) {
        GVariant *v = g_dbus_proxy_get_cached_property(ev->axis[i], "Error");
        ok = v != NULL;
        if (v != NULL)
            g_variant_unref(v);
    }
    return ok;
}

static const char *homing_of_state(const char *state, const char *before) {
    if (strcmp(state, "homing") == 0)
        return "homing";
    if (strcmp(state, "ready") == 0)
        return "done";
    if (strcmp(state, "failed") == 0)
        return "failed";
    /* A run that ends "unhomed" has failed. */
    if (strcmp(state, "unhomed") == 0)
        return strcmp(before, "homing") == 0 || strcmp(before, "failed") == 0 ? "failed" : "unhomed";
    return NULL; /* starting, stopping: no word on homing */
}

static char *homing_failure(const OnvifEvents *ev) {
    GString *s = g_string_new(NULL);
    for (int i = 0; i < 2; i++) {
        const char *r = pan_tilt_axis_get_error_reason(PAN_TILT_AXIS(ev->axis[i]));
        if (pan_tilt_axis_get_error(PAN_TILT_AXIS(ev->axis[i])) && r != NULL && r[0] != '\0')
            g_string_append_printf(s, "%s%s: %s", s->len > 0 ? "; " : "", axis_names[i], r);
    }
    return g_string_free(s, FALSE);
}

static void set_homing(OnvifEvents *ev, const char *homing, char *reason, gboolean tell) {
    gboolean changed = strcmp(ev->homing, homing) != 0 || strcmp(ev->homing_reason, reason) != 0;
    g_free(ev->homing);
    ev->homing = g_strdup(homing);
    g_free(ev->homing_reason);
    ev->homing_reason = reason;
    if (changed && tell)
        publish(ev, homing_event(ev, "Changed"));
}

/* Reads the caches and tells what changed since the last time. */
static void refresh(OnvifEvents *ev) {
    ev->reachable = reachable(ev);
    if (!ev->reachable)
        return;
    gboolean tell = ev->known;
    PanTiltAxis *a[2] = {PAN_TILT_AXIS(ev->axis[0]), PAN_TILT_AXIS(ev->axis[1])};
    gboolean moving = pan_tilt_axis_get_moving(a[0]) || pan_tilt_axis_get_moving(a[1]);
    if (moving != ev->moving || !ev->known) {
        ev->moving = moving;
        if (tell)
            publish(ev, move_status_event(ev, "Changed"));
    }
    for (int i = 0; i < 2; i++) {
        gboolean error = pan_tilt_axis_get_error(a[i]);
        const char *r = pan_tilt_axis_get_error_reason(a[i]);
        const char *reason = r != NULL ? r : "";
        if (error == ev->error[i] && g_strcmp0(reason, ev->reason[i]) == 0 && ev->known)
            continue;
        gboolean raised = error && (!ev->error[i] || g_strcmp0(reason, ev->reason[i]) != 0);
        ev->error[i] = error;
        g_free(ev->reason[i]);
        ev->reason[i] = g_strdup(reason);
        if (!tell)
            continue;
        publish(ev, error_event(ev, i, "Changed"));
        /* Without pantiltd's Finding signal, a raised Error is the finding. */
        if (raised && !ev->finding_signal)
            publish_finding(ev, axis_names[i], "other", reason, now_us());
    }
    const char *state = pan_tilt_head_get_state(PAN_TILT_HEAD(ev->head));
    const char *homing = homing_of_state(state != NULL ? state : "", ev->homing);
    /* With HomingFinished a run's end and its words come from the signal; the state tells
     * the start, and what holds when the gateway first sees pantiltd. */
    gboolean from_state = homing != NULL && (!ev->homing_signal || !ev->known || strcmp(homing, "homing") == 0);
    if (from_state)
        set_homing(ev, homing, strcmp(homing, "failed") == 0 ? homing_failure(ev) : g_strdup(""), tell);
    ev->known = TRUE;
    preset_follow(ev);
}

static void properties_changed(GDBusProxy *proxy, GVariant *changed, GStrv invalidated,
                               gpointer user_data) {
    (void)proxy;
    (void)changed;
    (void)invalidated;
    refresh(user_data);
}

static void owner_changed(GObject *proxy, GParamSpec *pspec, gpointer user_data) {
    (void)proxy;
    (void)pspec;
    refresh(user_data);
}

static void head_signal(GDBusProxy *proxy, const char *sender, const char *name, GVariant *args,
                        gpointer user_data) {
    (void)proxy;
    (void)sender;
    OnvifEvents *ev = user_data;
    if (strcmp(name, "Finding") == 0 && g_variant_is_of_type(args, G_VARIANT_TYPE("(sssx)"))) {
        const char *axis = NULL, *kind = NULL, *text = NULL;
        gint64 utc = 0;
        g_variant_get(args, "(&s&s&sx)", &axis, &kind, &text, &utc);
        publish_finding(ev, axis, kind, text, utc > 0 ? utc : now_us());
    } else if (strcmp(name, "HomingFinished") == 0 && g_variant_is_of_type(args, G_VARIANT_TYPE("(bs)"))) {
        gboolean ok = FALSE;
        const char *reason = NULL;
        g_variant_get(args, "(b&s)", &ok, &reason);
        set_homing(ev, ok ? "done" : "failed", g_strdup(ok ? "" : reason), ev->known);
    }
}

static gboolean has_signal(GDBusProxy *proxy, const char *name) {
    GDBusInterfaceInfo *info = g_dbus_proxy_get_interface_info(proxy);
    return info != NULL && g_dbus_interface_info_lookup_signal(info, name) != NULL;
}

OnvifEvents *onvif_events_new(const OnvifConfig *config, OnvifHead *head, OnvifState *state) {
    OnvifEvents *ev = g_new0(OnvifEvents, 1);
    ev->config = config;
    ev->state = state;
    ev->homing = g_strdup("unhomed");
    ev->homing_reason = g_strdup("");
    OnvifBrokerLimits limits = {
        .max_subscriptions = config->events_max_subscriptions,
        .max_per_user = config->events_max_per_user,
        .max_push = config->events_max_push,
        .queue_limit = config->events_queue_limit,
        .max_termination_us = config->events_max_termination_us,
        .push_timeout_us = config->events_push_timeout_us,
    };
    ev->broker = onvif_broker_new(&limits, snapshot, ev);
    ev->push = onvif_push_new(ev->broker, limits.push_timeout_us);
    ev->head = head != NULL ? onvif_head_head_proxy(head) : NULL;
    if (ev->head == NULL)
        return ev;
    g_object_ref(ev->head);
    for (int i = 0; i < 2; i++) {
        ev->axis[i] = g_object_ref(onvif_head_axis_proxy(head, (OnvifAxis)i));
        g_signal_connect(ev->axis[i], "g-properties-changed", G_CALLBACK(properties_changed), ev);
    }
    g_signal_connect(ev->head, "g-properties-changed", G_CALLBACK(properties_changed), ev);
    g_signal_connect(ev->head, "notify::g-name-owner", G_CALLBACK(owner_changed), ev);
    g_signal_connect(ev->head, "g-signal", G_CALLBACK(head_signal), ev);
    ev->finding_signal = has_signal(ev->head, "Finding");
    ev->homing_signal = has_signal(ev->head, "HomingFinished");
    refresh(ev);
    return ev;
}

void onvif_events_free(OnvifEvents *ev) {
    if (ev == NULL)
        return;
    onvif_push_free(ev->push);
    onvif_broker_free(ev->broker);
    if (ev->head != NULL) {
        g_signal_handlers_disconnect_by_data(ev->head, ev);
        for (int i = 0; i < 2; i++) {
            g_signal_handlers_disconnect_by_data(ev->axis[i], ev);
            g_object_unref(ev->axis[i]);
        }
        g_object_unref(ev->head);
    }
    preset_clear(ev);
    for (int i = 0; i < 2; i++)
        g_free(ev->reason[i]);
    g_free(ev->homing);
    g_free(ev->homing_reason);
    g_free(ev);
}

OnvifBroker *onvif_events_broker(OnvifEvents *ev) {
    return ev->broker;
}
