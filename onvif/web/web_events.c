/* The live state: pantiltd's PropertiesChanged, Finding and HomingFinished into the trace
 * and, as Server-Sent Events, to every open page; whether pantiltd is on the bus (the
 * proxies' name owner); the trace as the tool's CSV. */
#include <math.h>
#include <string.h>

#include "pantilt/advice.h"
#include "web_internal.h"

/* Event streams at once, and of one user: one user's pages never take them all. */
#define WEB_STREAMS_MAX 128
#define WEB_STREAMS_PER_USER 4
#define WEB_STREAM_SESSION_KEY "pantilt-web-session"
#define WEB_STREAM_USER_KEY "pantilt-web-user"

static void stream_send(SoupServerMessage *msg, const char *event, const char *data) {
    char *chunk = g_strdup_printf("event: %s\ndata: %s\n\n", event, data);
    soup_message_body_append(soup_server_message_get_response_body(msg), SOUP_MEMORY_TAKE, chunk,
                             strlen(chunk));
    soup_server_message_unpause(msg);
}

void web_broadcast(PantiltWeb *web, const char *event, const char *data) {
    for (GList *l = web->streams; l != NULL; l = l->next)
        stream_send(l->data, event, data);
}

void web_notice(PantiltWeb *web, const char *text) {
    JsonBuilder *b = json_builder_new();
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "text");
    json_builder_add_string_value(b, text);
    json_builder_end_object(b);
    char *data = web_json_text(json_builder_get_root(b), NULL);
    web_broadcast(web, "notice", data);
    g_free(data);
    g_object_unref(b);
}

static const char *service_json(const PantiltWeb *web) {
    return web->running ? "{\"running\":true}" : "{\"running\":false}";
}

/* The state to one page (msg) or to all (NULL). */
static void send_state(PantiltWeb *web, SoupServerMessage *msg, const WebTraceRow *finding, const char *kind,
                       gboolean initial) {
    gsize length;
    char *text = web_state_json(web, finding, kind, initial, &length);
    if (msg != NULL)
        stream_send(msg, "state", text);
    else
        web_broadcast(web, "state", text);
    g_free(text);
}

/* ---- pantiltd's recent findings, to a page that opens or to all when pantiltd returns ---- */

struct recent {
    PantiltWeb *web;
    SoupServerMessage *msg; /* NULL: every page */
};

static char *findings_json(GVariant *list) {
    JsonBuilder *b = json_builder_new();
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "findings");
    json_builder_begin_array(b);
    GVariantIter it;
    gint64 t;
    const char *axis, *kind, *text;
    g_variant_iter_init(&it, list);
    while (g_variant_iter_next(&it, "(x&s&s&s)", &t, &axis, &kind, &text))
        web_add_finding(b, axis, t, kind, text, (double)NAN);
    json_builder_end_array(b);
    json_builder_end_object(b);
    char *data = web_json_text(json_builder_get_root(b), NULL);
    g_object_unref(b);
    return data;
}

static void recent_done(GObject *src, GAsyncResult *res, gpointer data) {
    struct recent *r = data;
    GError *error = NULL;
    GVariant *list = NULL;
    if (!pan_tilt_head_call_recent_findings_finish(PAN_TILT_HEAD(src), &list, res, &error)) {
        if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) /* else r->web is gone */
            g_message("web: pantiltd's recent findings: %s", error->message);
        g_error_free(error);
    } else {
        PantiltWeb *web = r->web;
        char *text = findings_json(list);
        if (r->msg == NULL)
            web_broadcast(web, "findings", text);
        else if (g_list_find(web->streams, r->msg) != NULL) /* the page is still open */
            stream_send(r->msg, "findings", text);
        g_free(text);
        g_variant_unref(list);
    }
    if (r->msg != NULL) g_object_unref(r->msg);
    g_free(r);
}

static void send_recent_findings(PantiltWeb *web, SoupServerMessage *msg) {
    struct recent *r = g_new(struct recent, 1);
    r->web = web;
    r->msg = msg != NULL ? g_object_ref(msg) : NULL;
    pan_tilt_head_call_recent_findings(web->head, web->cancel, recent_done, r);
}

/* ---- pantiltd's signals ------------------------------------------------------------------ */

/* One change of pantiltd's state, at the time of its poll: into the trace and to every page. */
static void record_change(PantiltWeb *web, GDBusProxy *proxy) {
    gint64 now = web->poll_us != 0 ? web->poll_us : g_get_real_time();
    for (int a = 0; a < 2; a++) {
        if ((gpointer)proxy != (gpointer)web->axis[a]) continue;
        PanTiltAxis *x = web->axis[a];
        web_trace_poll(web->trace, now, a, pan_tilt_axis_get_position(x), pan_tilt_axis_get_error(x),
                       pan_tilt_axis_get_moving(x));
    }
    if (web->streams != NULL) send_state(web, NULL, NULL, NULL, FALSE);
}

/* The time of the poll behind a change comes in the change itself (never a Get per change).
 * A pantiltd that does not send it leaves only the proxy's cached UtcTime, which no signal
 * refreshes: then the change is dated by its arrival. */
static gint64 poll_time_of(GVariant *changed) {
    gint64 utc = 0;
    if (g_variant_lookup(changed, "UtcTime", "x", &utc)) return utc;
    return g_get_real_time();
}

static gboolean owned(GDBusProxy *proxy) {
    char *owner = g_dbus_proxy_get_name_owner(proxy);
    gboolean there = owner != NULL;
    g_free(owner);
    return there;
}

static void on_changed(GDBusProxy *proxy, GVariant *changed, GStrv invalidated, gpointer data) {
    (void)invalidated;
    PantiltWeb *web = data;
    /* GDBus empties the caches when pantiltd leaves the bus: that is no change of the head */
    if (!web->running || !owned(proxy)) return;
    web->poll_us = poll_time_of(changed);
    web_state_follow(web);
    record_change(web, proxy);
}

/* A finding of pantiltd's supervision: into the trace, and to every page with the state. */
static void on_finding(PanTiltHead *head, const char *axis, const char *kind, const char *text, gint64 utc_us,
                       gpointer data) {
    (void)head;
    PantiltWeb *web = data;
    if (!web->running) return;
    int a = g_strcmp0(axis, "pan") == 0 ? 0 : g_strcmp0(axis, "tilt") == 0 ? 1 : -1;
    if (a < 0) {
        g_message("web: a finding of pantiltd's about \"%s\": %s", axis, text);
        return;
    }
    char *row = g_strdup_printf("finding: %s", text);
    const WebTraceRow *finding =
        web_trace_event(web->trace, utc_us, a, pan_tilt_axis_get_position(web->axis[a]), row);
    g_free(row);
    if (web->streams != NULL) send_state(web, NULL, finding, kind, FALSE);
}

/* pantiltd's word on the end of a homing run, to every page. */
static void homing_finished(PanTiltHead *head, gboolean success, const char *reason, gpointer data) {
    (void)head;
    if (success) {
        web_notice(data, "homing finished");
        return;
    }
    char *text = g_strdup_printf("homing failed: %s", reason);
    web_notice(data, text);
    g_free(text);
}

static gboolean all_owned(const PantiltWeb *web) {
    return owned(G_DBUS_PROXY(web->head)) && owned(G_DBUS_PROXY(web->axis[0])) && owned(G_DBUS_PROXY(web->axis[1]));
}

/* pantiltd left the bus or came back. GDBus reports an owner once the proxy's properties are
 * read again, so on its return each page gets a fresh state and pantiltd's findings. */
static void on_owner(GObject *proxy, GParamSpec *pspec, gpointer data) {
    (void)proxy;
    (void)pspec;
    PantiltWeb *web = data;
    gboolean running = all_owned(web);
    if (running == web->running) return;
    web->running = running;
    g_message("web: pantiltd %s", running ? "is on the bus again" : "left the bus");
    web_broadcast(web, "service", service_json(web));
    if (!running) return;
    web_state_follow(web);
    web->poll_us = pan_tilt_head_get_utc_time(web->head);
    if (web->streams == NULL) return;
    send_state(web, NULL, NULL, NULL, TRUE);
    send_recent_findings(web, NULL);
}

/* ---- the heartbeat: the time of pantiltd's latest poll, once a second ----------------------- */

static void heartbeat_done(GObject *src, GAsyncResult *res, gpointer data) {
    GError *error = NULL;
    GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &error);
    if (reply == NULL) {
        gboolean cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        gboolean unknown = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS) ||
                           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY);
        g_error_free(error);
        if (cancelled) return; /* the page stopped */
        PantiltWeb *web = data;
        /* a pantiltd without PollTime polls UtcTime */
        if (unknown && strcmp(web->poll_property, "PollTime") == 0) web->poll_property = "UtcTime";
        if (!web->running) web_broadcast(web, "poll", "{\"poll_us\":0,\"service\":false}");
        return;
    }
    PantiltWeb *web = data;
    GVariant *v = NULL;
    g_variant_get(reply, "(v)", &v);
    gint64 t = g_variant_is_of_type(v, G_VARIANT_TYPE_INT64) ? g_variant_get_int64(v) : 0;
    g_variant_unref(v);
    g_variant_unref(reply);
    char *text = g_strdup_printf("{\"poll_us\":%" G_GINT64_FORMAT ",\"service\":%s}", t,
                                 web->running ? "true" : "false");
    web_broadcast(web, "poll", text);
    g_free(text);
}

/* At rest pantiltd sends no change, but a page shows that it still polls: one read a second
 * while a page is open (never one per change). */
static gboolean heartbeat(gpointer data) {
    PantiltWeb *web = data;
    if (web->streams == NULL) return G_SOURCE_CONTINUE;
    if (!web->running) {
        web_broadcast(web, "poll", "{\"poll_us\":0,\"service\":false}");
        return G_SOURCE_CONTINUE;
    }
    GDBusProxy *p = G_DBUS_PROXY(web->head);
    g_dbus_connection_call(g_dbus_proxy_get_connection(p), g_dbus_proxy_get_name(p),
                           g_dbus_proxy_get_object_path(p), "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", g_dbus_proxy_get_interface_name(p), web->poll_property),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 900, web->cancel,
                           heartbeat_done, web);
    return G_SOURCE_CONTINUE;
}

/* ---- the streams ---------------------------------------------------------------------------- */

static void stream_finished(SoupServerMessage *msg, gpointer data) {
    PantiltWeb *web = data;
    GList *l = g_list_find(web->streams, msg);
    if (l == NULL) return;
    web->streams = g_list_delete_link(web->streams, l);
    g_object_unref(msg);
}

static guint user_streams(const PantiltWeb *web, const char *user) {
    guint n = 0;
    for (GList *l = web->streams; l != NULL; l = l->next)
        if (g_strcmp0(g_object_get_data(l->data, WEB_STREAM_USER_KEY), user) == 0) n++;
    return n;
}

static void stream_end(PantiltWeb *web, SoupServerMessage *msg) {
    g_signal_handlers_disconnect_by_data(msg, web);
    soup_message_body_complete(soup_server_message_get_response_body(msg));
    soup_server_message_unpause(msg);
    web->streams = g_list_remove(web->streams, msg);
    g_object_unref(msg);
}

/* A page's stream begins with whether pantiltd runs, then (while it does) the state and
 * pantiltd's recent findings. */
void web_handle_events(PantiltWeb *web, SoupServerMessage *msg) {
    WebSession *session = web_require(web, msg, ONVIF_ACCESS_READ_SYSTEM, FALSE);
    if (session == NULL) return;
    if (g_list_length(web->streams) >= WEB_STREAMS_MAX ||
        user_streams(web, web_session_user(session)) >= WEB_STREAMS_PER_USER) {
        web_reply_error(msg, SOUP_STATUS_SERVICE_UNAVAILABLE, "too many pages open");
        return;
    }
    g_object_set_data_full(G_OBJECT(msg), WEB_STREAM_USER_KEY, g_strdup(web_session_user(session)),
                           g_free);
    g_object_set_data_full(G_OBJECT(msg), WEB_STREAM_SESSION_KEY, g_strdup(web_session_id(session)),
                           g_free);
    web_common_headers(msg);
    soup_server_message_set_status(msg, SOUP_STATUS_OK, NULL);
    SoupMessageHeaders *h = soup_server_message_get_response_headers(msg);
    soup_message_headers_set_content_type(h, "text/event-stream", NULL);
    soup_message_headers_set_encoding(h, SOUP_ENCODING_CHUNKED);
    soup_message_body_set_accumulate(soup_server_message_get_response_body(msg), FALSE);
    g_signal_connect(msg, "finished", G_CALLBACK(stream_finished), web);
    web->streams = g_list_prepend(web->streams, g_object_ref(msg));
    stream_send(msg, "service", service_json(web));
    if (!web->running) return;
    send_state(web, msg, NULL, NULL, TRUE);
    send_recent_findings(web, msg);
}

void web_handle_trace(PantiltWeb *web, SoupServerMessage *msg) {
    if (web_require(web, msg, ONVIF_ACCESS_READ_SYSTEM, FALSE) == NULL) return;
    WebTraceAxis axes[2];
    for (int a = 0; a < 2; a++)
        axes[a] = web->geometry_known[a] ? web->geometry[a] : (WebTraceAxis){1, 0, FALSE};
    GString *csv = web_trace_csv(web->trace, axes);
    web_reply(msg, SOUP_STATUS_OK, "text/csv; charset=utf-8", csv->str, csv->len);
    soup_message_headers_replace(soup_server_message_get_response_headers(msg),
                                 "Content-Disposition", "attachment; filename=\"pantilt-trace.csv\"");
    g_string_free(csv, TRUE);
}

void web_events_start(PantiltWeb *web) {
    web->running = all_owned(web);
    web->poll_property = "PollTime";
    web_state_follow(web);
    web->poll_us = pan_tilt_head_get_utc_time(web->head);
    /* where both axes stand now: the trace's first rows */
    for (int a = 0; a < 2 && web->running; a++)
        web_trace_poll(web->trace, web->poll_us != 0 ? web->poll_us : g_get_real_time(), a,
                       pan_tilt_axis_get_position(web->axis[a]), pan_tilt_axis_get_error(web->axis[a]),
                       pan_tilt_axis_get_moving(web->axis[a]));
    web->cancel = g_cancellable_new();
    web->heartbeat = g_timeout_add_seconds(1, heartbeat, web);
    GObject *proxies[3] = {G_OBJECT(web->axis[0]), G_OBJECT(web->axis[1]), G_OBJECT(web->head)};
    for (int i = 0; i < 3; i++) {
        web->changed[i] = g_signal_connect(proxies[i], "g-properties-changed", G_CALLBACK(on_changed), web);
        web->owner[i] = g_signal_connect(proxies[i], "notify::g-name-owner", G_CALLBACK(on_owner), web);
    }
    web->homing = g_signal_connect(web->head, "homing-finished", G_CALLBACK(homing_finished), web);
    web->finding = g_signal_connect(web->head, "finding", G_CALLBACK(on_finding), web);
}

void web_events_follow_sessions(PantiltWeb *web) {
    for (GList *l = web->streams; l != NULL;) {
        GList *next = l->next;
        if (web_sessions_peek(web->sessions, g_object_get_data(l->data, WEB_STREAM_SESSION_KEY)) == NULL)
            stream_end(web, l->data);
        l = next;
    }
}

void web_events_stop(PantiltWeb *web) {
    GObject *proxies[3] = {G_OBJECT(web->axis[0]), G_OBJECT(web->axis[1]), G_OBJECT(web->head)};
    if (web->homing != 0) g_signal_handler_disconnect(web->head, web->homing);
    if (web->finding != 0) g_signal_handler_disconnect(web->head, web->finding);
    for (int i = 0; i < 3; i++) {
        if (web->changed[i] != 0) g_signal_handler_disconnect(proxies[i], web->changed[i]);
        if (web->owner[i] != 0) g_signal_handler_disconnect(proxies[i], web->owner[i]);
    }
    while (web->streams != NULL)
        stream_end(web, web->streams->data);
    g_clear_handle_id(&web->heartbeat, g_source_remove);
    if (web->cancel != NULL) {
        g_cancellable_cancel(web->cancel);
        /* the cancelled calls finish on the next turns of the main loop, without web */
        g_object_unref(web->cancel);
    }
}
