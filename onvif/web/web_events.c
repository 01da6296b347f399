/* The live state: pantiltd's PropertiesChanged and HomingFinished into the trace and, as
 * Server-Sent Events, to every open page; the trace as the tool's CSV. */
#include <string.h>

#include "web_internal.h"

#define WEB_STREAMS_MAX 32
/* Event streams of one user at once: one user's pages never take them all. */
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

/* One change of pantiltd's state, at the time of its poll: into the trace (a new ErrorReason
 * is a finding) and to every open page. */
static void record_change(PantiltWeb *web, GDBusProxy *proxy) {
    gint64 now = web->poll_us != 0 ? web->poll_us : g_get_real_time();
    const WebTraceRow *finding = NULL;
    for (int a = 0; a < 2; a++) {
        if ((gpointer)proxy != (gpointer)web->axis[a]) continue;
        PanTiltAxis *x = web->axis[a];
        gint32 pos = pan_tilt_axis_get_position(x);
        web_trace_poll(web->trace, now, a, pos, pan_tilt_axis_get_error(x),
                       pan_tilt_axis_get_moving(x));
        const char *reason = pan_tilt_axis_get_error_reason(x);
        if (reason == NULL) reason = "";
        if (reason[0] != '\0' && g_strcmp0(reason, web->last_reason[a]) != 0) {
            char *text = g_strdup_printf("finding: %s", reason);
            finding = web_trace_event(web->trace, now, a, pos, text);
            g_free(text);
        }
        g_free(web->last_reason[a]);
        web->last_reason[a] = g_strdup(reason);
    }
    if (web->streams == NULL) return;
    gsize length;
    char *text = web_state_json(web, finding, FALSE, &length);
    web_broadcast(web, "state", text);
    g_free(text);
}

struct utc_read {
    PantiltWeb *web;
    GDBusProxy *proxy;
};

static void utc_read_done(GObject *src, GAsyncResult *res, gpointer data) {
    struct utc_read *r = data;
    GError *error = NULL;
    GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &error);
    if (reply == NULL) {
        gboolean cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        g_error_free(error);
        if (cancelled) { /* the page stopped: r->web is gone */
            g_object_unref(r->proxy);
            g_free(r);
            return;
        }
    } else {
        GVariant *v = NULL;
        g_variant_get(reply, "(v)", &v);
        if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT64)) r->web->poll_us = g_variant_get_int64(v);
        g_variant_unref(v);
        g_variant_unref(reply);
    }
    record_change(r->web, r->proxy);
    g_object_unref(r->proxy);
    g_free(r);
}

/* Once a second, the time of pantiltd's last poll, so that a page at rest still shows the
 * service alive (or that it stopped polling, or left the bus). */
static void heartbeat_done(GObject *src, GAsyncResult *res, gpointer data) {
    GError *error = NULL;
    GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &error);
    if (reply == NULL) {
        gboolean cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        g_error_free(error);
        if (cancelled) return;
        web_broadcast(data, "poll", "{\"poll_us\":0,\"service\":false}");
        return;
    }
    PantiltWeb *web = data;
    GVariant *v = NULL;
    g_variant_get(reply, "(v)", &v);
    gint64 t = g_variant_is_of_type(v, G_VARIANT_TYPE_INT64) ? g_variant_get_int64(v) : 0;
    g_variant_unref(v);
    g_variant_unref(reply);
    char *text = g_strdup_printf("{\"poll_us\":%" G_GINT64_FORMAT ",\"service\":true}", t);
    web_broadcast(web, "poll", text);
    g_free(text);
}

static gboolean heartbeat(gpointer data) {
    PantiltWeb *web = data;
    if (web->streams == NULL) return G_SOURCE_CONTINUE;
    GDBusProxy *p = G_DBUS_PROXY(web->head);
    g_dbus_connection_call(g_dbus_proxy_get_connection(p), g_dbus_proxy_get_name(p),
                           g_dbus_proxy_get_object_path(p), "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", g_dbus_proxy_get_interface_name(p), "UtcTime"),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 900, web->cancel,
                           heartbeat_done, web);
    return G_SOURCE_CONTINUE;
}

static void on_changed(GDBusProxy *proxy, GVariant *changed, GStrv invalidated, gpointer data) {
    (void)invalidated;
    PantiltWeb *web = data;
    gint64 utc;
    if (g_variant_lookup(changed, "UtcTime", "x", &utc)) {
        web->poll_us = utc;
        record_change(web, proxy);
        return;
    }
    /* A change without the time of its poll: read it (one call; replies come in order). */
    struct utc_read *r = g_new(struct utc_read, 1);
    r->web = web;
    r->proxy = g_object_ref(proxy);
    g_dbus_connection_call(g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy),
                           g_dbus_proxy_get_object_path(proxy), "org.freedesktop.DBus.Properties",
                           "Get",
                           g_variant_new("(ss)", g_dbus_proxy_get_interface_name(proxy), "UtcTime"),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 2000, web->cancel,
                           utc_read_done, r);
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
    gsize length;
    char *text = web_state_json(web, NULL, TRUE, &length);
    stream_send(msg, "state", text);
    g_free(text);
}

void web_handle_trace(PantiltWeb *web, SoupServerMessage *msg) {
    if (web_require(web, msg, ONVIF_ACCESS_READ_SYSTEM, FALSE) == NULL) return;
    WebTraceAxis axes[2];
    for (int a = 0; a < 2; a++)
        axes[a] = (WebTraceAxis){web_rotation_of(web->axis[a]), pan_tilt_axis_get_max_pos(web->axis[a]),
                                 pan_tilt_axis_get_ends_joined(web->axis[a])};
    GString *csv = web_trace_csv(web->trace, axes);
    web_reply(msg, SOUP_STATUS_OK, "text/csv; charset=utf-8", csv->str, csv->len);
    soup_message_headers_replace(soup_server_message_get_response_headers(msg),
                                 "Content-Disposition", "attachment; filename=\"pantilt-trace.csv\"");
    g_string_free(csv, TRUE);
}

void web_events_start(PantiltWeb *web) {
    web->poll_us = pan_tilt_head_get_utc_time(web->head);
    /* where both axes stand now: the trace's first rows */
    for (int a = 0; a < 2; a++)
        web_trace_poll(web->trace, web->poll_us != 0 ? web->poll_us : g_get_real_time(), a,
                       pan_tilt_axis_get_position(web->axis[a]), pan_tilt_axis_get_error(web->axis[a]),
                       pan_tilt_axis_get_moving(web->axis[a]));
    web->cancel = g_cancellable_new();
    web->heartbeat = g_timeout_add_seconds(1, heartbeat, web);
    web->changed[0] = g_signal_connect(web->axis[0], "g-properties-changed", G_CALLBACK(on_changed), web);
    web->changed[1] = g_signal_connect(web->axis[1], "g-properties-changed", G_CALLBACK(on_changed), web);
    web->changed[2] = g_signal_connect(web->head, "g-properties-changed", G_CALLBACK(on_changed), web);
    web->homing = g_signal_connect(web->head, "homing-finished", G_CALLBACK(homing_finished), web);
    for (int a = 0; a < 2; a++) {
        const char *reason = pan_tilt_axis_get_error_reason(web->axis[a]);
        web->last_reason[a] = g_strdup(reason != NULL ? reason : "");
    }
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
    GObject *owners[3] = {G_OBJECT(web->axis[0]), G_OBJECT(web->axis[1]), G_OBJECT(web->head)};
    if (web->homing != 0) g_signal_handler_disconnect(web->head, web->homing);
    for (int i = 0; i < 3; i++)
        if (web->changed[i] != 0) g_signal_handler_disconnect(owners[i], web->changed[i]);
    while (web->streams != NULL)
        stream_end(web, web->streams->data);
    g_clear_handle_id(&web->heartbeat, g_source_remove);
    if (web->cancel != NULL) {
        g_cancellable_cancel(web->cancel);
        /* the cancelled reads finish on the next turns of the main loop, without web */
        g_object_unref(web->cancel);
    }
    for (int a = 0; a < 2; a++)
        g_free(web->last_reason[a]);
}
