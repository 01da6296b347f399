/* The head's web page: files, login, the live state as Server-Sent Events, and the commands. */
#include "web.h"

#include <json-glib/json-glib.h>
#include <libsoup/soup.h>
#include <libxml/tree.h>
#include <math.h>
#include <string.h>

#include "head.h"
#include "http/http.h"
#include "log_limit.h"
#include "spaces.h"
#include "web_session.h"
#include "web_trace.h"

#define WEB_BODY_MAX ((goffset)16 * 1024)
#define WEB_STREAMS_MAX 32
/* Event streams of one user at once: one user's pages never take them all. */
#define WEB_STREAMS_PER_USER 4
#define WEB_STREAM_SESSION_KEY "pantilt-web-session"
#define WEB_STREAM_USER_KEY "pantilt-web-user"
#define WEB_LOGIN_FAILURE_DELAY_MS 1000
/* Connections at once, in all and from one peer, and the time a connection has for each
 * request (from its start or the end of its previous answer); an event stream is exempt once
 * it runs. */
#define WEB_CONNECTIONS_MAX 64
#define WEB_CONNECTIONS_PER_PEER 16
#define WEB_REQUEST_TIMEOUT_S 10

/* Every answer: nothing runs that the page did not bring itself, nothing is framed or cached. */
static const char content_security_policy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'";

static const char *const axis_words[2] = {"pan", "tilt"};

struct jog {
    gint speed;  /* 0: no held move */
    guint timer; /* the dead-man */
};

struct PantiltWeb {
    PantiltWebConfig config;
    char *address, *assets_dir;
    SoupServer *server;
    guint port;
    PanTiltHead *head;
    PanTiltAxis *axis[2];
    gulong changed[3];
    gulong homing;            /* HomingFinished */
    OnvifAuth *auth;
    WebSessions *sessions;
    LogLimit *login_log;      /* "logged in": one line per user and minute */
    WebTrace *trace;
    GList *streams;           /* SoupServerMessage of /api/events */
    struct jog jog[2];
    char *last_reason[2];     /* a new ErrorReason is a finding */
    gint64 poll_us;           /* pantiltd's poll behind the latest change */
    guint heartbeat;          /* the poll time to the pages once a second */
    OnvifHttp *http;          /* the listener, its connections and their limits */
    GTlsCertificate *cert;    /* HTTPS, or NULL */
    GCancellable *cancel;     /* reads of the poll time in flight */
    PantiltWebCommanding commanding; /* the gateway, told of the page's commands */
    gpointer commanding_data;
};

/* ---- answers ---------------------------------------------------------------------------- */

static void common_headers(SoupServerMessage *msg) {
    SoupMessageHeaders *h = soup_server_message_get_response_headers(msg);
    soup_message_headers_replace(h, "Content-Security-Policy", content_security_policy);
    soup_message_headers_replace(h, "X-Content-Type-Options", "nosniff");
    soup_message_headers_replace(h, "X-Frame-Options", "DENY");
    soup_message_headers_replace(h, "Referrer-Policy", "no-referrer");
    soup_message_headers_replace(h, "Cache-Control", "no-store");
}

static void reply(SoupServerMessage *msg, guint status, const char *type, const char *body,
                  gsize length) {
    common_headers(msg);
    soup_server_message_set_status(msg, status, NULL);
    soup_server_message_set_response(msg, type, SOUP_MEMORY_COPY, body, length);
}

static void reply_json_node(SoupServerMessage *msg, guint status, JsonNode *node) {
    gsize length;
    JsonGenerator *g = json_generator_new();
    json_generator_set_root(g, node);
    char *text = json_generator_to_data(g, &length);
    reply(msg, status, "application/json", text, length);
    g_free(text);
    g_object_unref(g);
    json_node_unref(node);
}

/* {"error": text} with a status. */
static void reply_error(SoupServerMessage *msg, guint status, const char *text) {
    JsonBuilder *b = json_builder_new();
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "error");
    json_builder_add_string_value(b, text);
    json_builder_end_object(b);
    reply_json_node(msg, status, json_builder_get_root(b));
    g_object_unref(b);
}

static void reply_ok(SoupServerMessage *msg, guint status) {
    reply(msg, status, "application/json", "{\"ok\":true}", 11);
}

/* ---- the head's state --------------------------------------------------------------------- */

static guint32 rotation_of(PanTiltAxis *a) {
    guint32 r = pan_tilt_axis_get_rotation_steps(a);
    return r != 0 ? r : 1;
}

/* The axis frame as pantiltd publishes it; while pantiltd is not there, the core's defaults
 * without a revolution (every count at 0 degrees). */
static OnvifAxisFrame frame_of(const PantiltWeb *web, int axis) {
    OnvifAxisFrame f;
    if (!onvif_axis_frame_read(web->axis[axis], &f))
        pt_frame_defaults(axis, &f);
    return f;
}

/* Degrees of a count in pantiltd's frame: the same number as its PositionDegrees, the tool's
 * --deg and ONVIF's degree space. */
static double degrees_of(const PantiltWeb *web, int axis, gint32 pos) {
    OnvifAxisFrame f = frame_of(web, axis);
    return onvif_frame_degrees(&f, pos);
}

static void add_axis(JsonBuilder *b, const PantiltWeb *web, int a) {
    PanTiltAxis *x = web->axis[a];
    gint32 pos = pan_tilt_axis_get_position(x);
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "name");
    json_builder_add_string_value(b, axis_words[a]);
    json_builder_set_member_name(b, "pos");
    json_builder_add_int_value(b, pos);
    json_builder_set_member_name(b, "deg");
    json_builder_add_double_value(b, degrees_of(web, a, pos));
    json_builder_set_member_name(b, "moving");
    json_builder_add_boolean_value(b, pan_tilt_axis_get_moving(x));
    json_builder_set_member_name(b, "homed");
    json_builder_add_boolean_value(b, pan_tilt_axis_get_homed(x));
    json_builder_set_member_name(b, "error");
    json_builder_add_boolean_value(b, pan_tilt_axis_get_error(x));
    json_builder_set_member_name(b, "reason");
    const char *reason = pan_tilt_axis_get_error_reason(x);
    json_builder_add_string_value(b, reason != NULL ? reason : "");
    json_builder_set_member_name(b, "rotation");
    json_builder_add_int_value(b, rotation_of(x));
    json_builder_set_member_name(b, "jogging");
    json_builder_add_boolean_value(b, web->jog[a].speed != 0);
    json_builder_end_object(b);
}

/* The wall-clock time of pantiltd's poll behind the latest change. */
static gint64 poll_time_us(const PantiltWeb *web) {
    return web->poll_us;
}

/* The state message: both axes, the head's state, the time of the last poll, and a finding
 * when this change brought one. */
static char *state_json(const PantiltWeb *web, const WebTraceRow *finding, gboolean initial,
                        gsize *length) {
    JsonBuilder *b = json_builder_new();
    json_builder_begin_object(b);
    if (initial) {
        json_builder_set_member_name(b, "initial");
        json_builder_add_boolean_value(b, TRUE);
    }
    json_builder_set_member_name(b, "state");
    const char *state = pan_tilt_head_get_state(web->head);
    json_builder_add_string_value(b, state != NULL ? state : "unknown");
    json_builder_set_member_name(b, "poll_us");
    json_builder_add_int_value(b, poll_time_us(web));
    json_builder_set_member_name(b, "sent_us");
    json_builder_add_int_value(b, g_get_real_time());
    json_builder_set_member_name(b, "axes");
    json_builder_begin_array(b);
    add_axis(b, web, 0);
    add_axis(b, web, 1);
    json_builder_end_array(b);
    if (finding != NULL) {
        json_builder_set_member_name(b, "finding");
        json_builder_begin_object(b);
        json_builder_set_member_name(b, "axis");
        json_builder_add_string_value(b, axis_words[finding->axis]);
        json_builder_set_member_name(b, "t_us");
        json_builder_add_int_value(b, finding->utc_us);
        json_builder_set_member_name(b, "deg");
        json_builder_add_double_value(b, degrees_of(web, finding->axis, finding->pos));
        json_builder_set_member_name(b, "text");
        json_builder_add_string_value(b, finding->event);
        json_builder_end_object(b);
    }
    json_builder_end_object(b);
    JsonGenerator *g = json_generator_new();
    JsonNode *root = json_builder_get_root(b);
    json_generator_set_root(g, root);
    char *text = json_generator_to_data(g, length);
    json_node_unref(root);
    g_object_unref(g);
    g_object_unref(b);
    return text;
}

static void stream_send(SoupServerMessage *msg, const char *event, const char *data) {
    char *chunk = g_strdup_printf("event: %s\ndata: %s\n\n", event, data);
    soup_message_body_append(soup_server_message_get_response_body(msg), SOUP_MEMORY_TAKE, chunk,
                             strlen(chunk));
    soup_server_message_unpause(msg);
}

static void broadcast(PantiltWeb *web, const char *event, const char *data) {
    for (GList *l = web->streams; l != NULL; l = l->next)
        stream_send(l->data, event, data);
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
    char *text = state_json(web, finding, FALSE, &length);
    broadcast(web, "state", text);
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
        broadcast(data, "poll", "{\"poll_us\":0,\"service\":false}");
        return;
    }
    PantiltWeb *web = data;
    GVariant *v = NULL;
    g_variant_get(reply, "(v)", &v);
    gint64 t = g_variant_is_of_type(v, G_VARIANT_TYPE_INT64) ? g_variant_get_int64(v) : 0;
    g_variant_unref(v);
    g_variant_unref(reply);
    char *text = g_strdup_printf("{\"poll_us\":%" G_GINT64_FORMAT ",\"service\":true}", t);
    broadcast(web, "poll", text);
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

/* ---- who asks ----------------------------------------------------------------------------- */

/* The session of the request's cookie, or NULL. */
static WebSession *session_of(PantiltWeb *web, SoupServerMessage *msg) {
    SoupMessageHeaders *h = soup_server_message_get_request_headers(msg);
    const char *header = soup_message_headers_get_list(h, "Cookie");
    if (header == NULL) return NULL;
    GHashTable *cookies = soup_header_parse_semi_param_list(header);
    const char *id = g_hash_table_lookup(cookies, WEB_SESSION_COOKIE);
    WebSession *s = id != NULL ? web_sessions_find(web->sessions, id, g_get_monotonic_time()) : NULL;
    soup_header_free_param_list(cookies);
    return s;
}

/* A request of this page's own origin: Origin, when the browser sends it, names this host. */
static gboolean same_origin(SoupServerMessage *msg) {
    SoupMessageHeaders *h = soup_server_message_get_request_headers(msg);
    const char *origin = soup_message_headers_get_one(h, "Origin");
    if (origin == NULL) return TRUE;
    const char *host = soup_message_headers_get_one(h, "Host");
    const char *rest = g_str_has_prefix(origin, "https://") ? origin + 8
                       : g_str_has_prefix(origin, "http://") ? origin + 7
                                                              : NULL;
    return rest != NULL && host != NULL && strcmp(rest, host) == 0;
}

/* A request that changes something: of this page's origin, with the session's CSRF token. */
static gboolean change_allowed(SoupServerMessage *msg, WebSession *s) {
    const char *token =
        soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "X-CSRF-Token");
    return same_origin(msg) && s != NULL && web_session_csrf_matches(s, token);
}

/* NULL after answering 401/403; else the session, allowed the access class. */
static WebSession *require(PantiltWeb *web, SoupServerMessage *msg, OnvifAccessClass access,
                           gboolean changes) {
    WebSession *s = session_of(web, msg);
    if (s == NULL) {
        reply_error(msg, SOUP_STATUS_UNAUTHORIZED, "log in first");
        return NULL;
    }
    if (changes && !change_allowed(msg, s)) {
        reply_error(msg, SOUP_STATUS_FORBIDDEN, "missing or wrong CSRF token");
        return NULL;
    }
    if (!onvif_level_allows(web_session_level(s), access)) {
        reply_error(msg, SOUP_STATUS_FORBIDDEN, "your user level may not do this");
        return NULL;
    }
    return s;
}

static GHashTable *form_of(SoupServerMessage *msg) {
    SoupMessageBody *body = soup_server_message_get_request_body(msg);
    if (body == NULL || body->length == 0 || body->length > WEB_BODY_MAX) return NULL;
    char *text = g_strndup(body->data, (gsize)body->length);
    GHashTable *form = soup_form_decode(text);
    g_free(text);
    return form;
}

static int axis_of_form(GHashTable *form) {
    const char *w = form != NULL ? g_hash_table_lookup(form, "axis") : NULL;
    if (g_strcmp0(w, "pan") == 0) return 0;
    if (g_strcmp0(w, "tilt") == 0) return 1;
    return -1;
}

/* ---- login -------------------------------------------------------------------------------- */

/* The address a request came from, as the brake counts it. */
static char *source_of(SoupServerMessage *msg) {
    return onvif_auth_source_text(soup_server_message_get_remote_address(msg));
}

/* The password of a login form, checked by the users module behind the gateway's brake on
 * failed logins: no token, no nonce, no place in the ONVIF replay cache. Without users (no
 * users file) every login is refused. */
static OnvifAuthResult check_password(PantiltWeb *web, SoupServerMessage *msg, const char *user,
                                      const char *password, OnvifLevel *level,
                                      guint8 secret_id[32]) {
    *level = ONVIF_LEVEL_ANONYMOUS;
    if (web->auth == NULL) return ONVIF_AUTH_FAILED;
    char *source = source_of(msg);
    OnvifAuthResult r = onvif_auth_verify(web->auth, source, user, password, g_get_real_time(), level);
    g_free(source);
    if (r == ONVIF_AUTH_OK && !onvif_auth_user_state(web->auth, user, level, secret_id))
        r = ONVIF_AUTH_FAILED;
    return r;
}

static void session_reply(SoupServerMessage *msg, PantiltWeb *web, WebSession *s) {
    JsonBuilder *b = json_builder_new();
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "user");
    json_builder_add_string_value(b, web_session_user(s));
    json_builder_set_member_name(b, "level");
    json_builder_add_string_value(b, onvif_level_name(web_session_level(s)));
    json_builder_set_member_name(b, "csrf");
    json_builder_add_string_value(b, web_session_csrf(s));
    json_builder_set_member_name(b, "may_move");
    json_builder_add_boolean_value(b, onvif_level_allows(web_session_level(s), ONVIF_ACCESS_ACTUATE));
    json_builder_set_member_name(b, "may_manage");
    json_builder_add_boolean_value(b, onvif_level_allows(web_session_level(s), ONVIF_ACCESS_WRITE_SYSTEM));
    json_builder_set_member_name(b, "presets");
    json_builder_add_boolean_value(b, web->config.presets != NULL);
    OnvifAxisFrame pan = frame_of(web, 0), tilt = frame_of(web, 1);
    json_builder_set_member_name(b, "pan_min_deg");
    json_builder_add_double_value(b, pan.min_degrees);
    json_builder_set_member_name(b, "pan_max_deg");
    json_builder_add_double_value(b, pan.max_degrees);
    json_builder_set_member_name(b, "tilt_min_deg");
    json_builder_add_double_value(b, tilt.min_degrees);
    json_builder_set_member_name(b, "tilt_max_deg");
    json_builder_add_double_value(b, tilt.max_degrees);
    json_builder_set_member_name(b, "jog_timeout_ms");
    json_builder_add_int_value(b, web->config.jog_timeout_ms);
    json_builder_end_object(b);
    reply_json_node(msg, SOUP_STATUS_OK, json_builder_get_root(b));
    g_object_unref(b);
}

static void set_cookie(SoupServerMessage *msg, const char *value, int max_age) {
    char *cookie = g_strdup_printf("%s=%s; Path=/; Max-Age=%d; Secure; HttpOnly; SameSite=Strict",
                                   WEB_SESSION_COOKIE, value, max_age);
    soup_message_headers_append(soup_server_message_get_response_headers(msg), "Set-Cookie", cookie);
    g_free(cookie);
}

static gboolean login_refused(gpointer data) {
    SoupServerMessage *msg = data;
    soup_server_message_unpause(msg);
    g_object_unref(msg);
    return G_SOURCE_REMOVE;
}

static void handle_login(PantiltWeb *web, SoupServerMessage *msg) {
    /* A login form from another site would log the browser in as someone else. */
    if (!same_origin(msg)) {
        reply_error(msg, SOUP_STATUS_FORBIDDEN, "login from another site");
        return;
    }
    GHashTable *form = form_of(msg);
    const char *user = form != NULL ? g_hash_table_lookup(form, "user") : NULL;
    const char *password = form != NULL ? g_hash_table_lookup(form, "password") : NULL;
    OnvifLevel level = ONVIF_LEVEL_ANONYMOUS;
    guint8 secret_id[32] = {0};
    if (user == NULL || password == NULL || user[0] == '\0' ||
        check_password(web, msg, user, password, &level, secret_id) != ONVIF_AUTH_OK) {
        if (form != NULL) g_hash_table_destroy(form);
        /* One answer for an unknown user and a wrong password, and only after a second, so
         * that passwords cannot be tried quickly. */
        reply_error(msg, SOUP_STATUS_UNAUTHORIZED, "wrong user name or password");
        soup_server_message_pause(msg);
        g_timeout_add(WEB_LOGIN_FAILURE_DELAY_MS, login_refused, g_object_ref(msg));
        return;
    }
    WebSession *s = web_sessions_add(web->sessions, user, level, secret_id, g_get_monotonic_time());
    g_hash_table_destroy(form);
    if (s == NULL) {
        reply_error(msg, SOUP_STATUS_SERVICE_UNAVAILABLE, "every session is taken: try later");
        return;
    }
    set_cookie(msg, web_session_id(s), (int)web->config.session_seconds);
    log_limit_message(web->login_log, web_session_user(s), g_get_monotonic_time(),
                      "web: %s logged in as %s", web_session_user(s), onvif_level_name(level));
    session_reply(msg, web, s);
}

static void handle_logout(PantiltWeb *web, SoupServerMessage *msg) {
    WebSession *s = require(web, msg, ONVIF_ACCESS_READ_SYSTEM, TRUE);
    if (s == NULL) return;
    web_sessions_remove(web->sessions, s);
    set_cookie(msg, "", 0);
    reply_ok(msg, SOUP_STATUS_OK);
}

/* ---- commands ----------------------------------------------------------------------------- */

struct pending {
    PantiltWeb *web;
    SoupServerMessage *msg;
};

static struct pending *pending_new(PantiltWeb *web, SoupServerMessage *msg) {
    struct pending *p = g_new(struct pending, 1);
    p->web = web;
    p->msg = g_object_ref(msg);
    soup_server_message_pause(msg);
    return p;
}

/* The answer of a D-Bus command: 200, or 409 with pantiltd's reason (not homed, busy, out of
 * range). */
static void pending_done(struct pending *p, gboolean ok, GError *error) {
    if (ok) {
        reply_ok(p->msg, SOUP_STATUS_OK);
    } else {
        char *remote = error != NULL ? g_dbus_error_get_remote_error(error) : NULL;
        if (error != NULL) g_dbus_error_strip_remote_error(error);
        guint status = remote != NULL && g_str_has_suffix(remote, ".InvalidArgument")
                           ? SOUP_STATUS_BAD_REQUEST
                           : SOUP_STATUS_CONFLICT;
        reply_error(p->msg, status, error != NULL ? error->message : "failed");
        g_free(remote);
    }
    if (error != NULL) g_error_free(error);
    soup_server_message_unpause(p->msg);
    g_object_unref(p->msg);
    g_free(p);
}

static void move_done(GObject *src, GAsyncResult *res, gpointer data) {
    GError *error = NULL;
    gboolean ok = pan_tilt_head_call_move_finish(PAN_TILT_HEAD(src), res, &error);
    pending_done(data, ok, error);
}

/* A command of the page on an axis: its held move (if any) ends, and the gateway is told that
 * the axis is the page's now. */
static void take_axis(PantiltWeb *web, int a) {
    web->jog[a].speed = 0;
    g_clear_handle_id(&web->jog[a].timer, g_source_remove);
    if (web->commanding != NULL) web->commanding(a, web->commanding_data);
}

void pantilt_web_on_commanding(PantiltWeb *web, PantiltWebCommanding commanding, gpointer user_data) {
    web->commanding = commanding;
    web->commanding_data = user_data;
}

/* One Head.Move with both axes' intents, judged whole by pantiltd; held moves of the axes it
 * moves end first. */
static void head_move(PantiltWeb *web, const OnvifIntent intents[2], struct pending *p) {
    for (int a = 0; a < 2; a++)
        if (intents[a].kind != ONVIF_INTENT_NONE) take_axis(web, a);
    pan_tilt_head_call_move(web->head, onvif_intent_variant(&intents[0]),
                            onvif_intent_variant(&intents[1]), NULL, move_done, p);
}

static void handle_move(PantiltWeb *web, SoupServerMessage *msg) {
    if (require(web, msg, ONVIF_ACCESS_ACTUATE, TRUE) == NULL) return;
    GHashTable *form = form_of(msg);
    int a = axis_of_form(form);
    const char *deg_text = form != NULL ? g_hash_table_lookup(form, "deg") : NULL;
    char *end = NULL;
    double deg = deg_text != NULL ? g_ascii_strtod(deg_text, &end) : (double)NAN;
    gboolean good = a >= 0 && end != NULL && end != deg_text && *end == '\0' && isfinite(deg);
    if (form != NULL) g_hash_table_destroy(form);
    if (!good) {
        reply_error(msg, SOUP_STATUS_BAD_REQUEST, "axis (pan or tilt) and deg (a number) needed");
        return;
    }
    OnvifAxisFrame f = frame_of(web, a);
    gint32 position = 0;
    char why[160];
    if (deg < f.min_degrees || deg > f.max_degrees) {
        char *text = g_strdup_printf("%s: %g° is outside %g° .. %g°", axis_words[a], deg,
                                     f.min_degrees, f.max_degrees);
        reply_error(msg, SOUP_STATUS_BAD_REQUEST, text);
        g_free(text);
        return;
    }
    if (!onvif_frame_position(a, &f, deg, &position, why, sizeof why)) {
        reply_error(msg, SOUP_STATUS_BAD_REQUEST, why);
        return;
    }
    OnvifIntent intents[2] = {{.kind = ONVIF_INTENT_NONE}, {.kind = ONVIF_INTENT_NONE}};
    intents[a] = (OnvifIntent){.kind = ONVIF_INTENT_ABSOLUTE, .position = position,
                               .speed = web->config.move_speed, .direction = "s"};
    head_move(web, intents, pending_new(web, msg));
}

static void stop_done(GObject *src, GAsyncResult *res, gpointer data) {
    GError *error = NULL;
    gboolean ok = PAN_TILT_IS_HEAD(src)
                      ? pan_tilt_head_call_stop_finish(PAN_TILT_HEAD(src), res, &error)
                      : pan_tilt_axis_call_stop_finish(PAN_TILT_AXIS(src), res, &error);
    if (data != NULL) {
        pending_done(data, ok, error);
    } else if (!ok) {
        g_warning("web: stop failed: %s", error->message);
        g_error_free(error);
    }
}

static void stop_axis(PantiltWeb *web, int a, struct pending *p) {
    take_axis(web, a);
    pan_tilt_axis_call_stop(web->axis[a], NULL, stop_done, p);
}

static gboolean jog_expired(gpointer data) {
    PantiltWeb *web = g_object_get_data(G_OBJECT(data), "pantilt-web");
    int a = (gpointer)data == (gpointer)web->axis[0] ? 0 : 1;
    web->jog[a].timer = 0;
    g_message("web: %s: the held move was not renewed: stopping", axis_words[a]);
    stop_axis(web, a, NULL);
    return G_SOURCE_REMOVE;
}

static void jog_done(GObject *src, GAsyncResult *res, gpointer data) {
    GError *error = NULL;
    gboolean ok = pan_tilt_axis_call_continuous_move_finish(PAN_TILT_AXIS(src), res, &error);
    struct pending *p = data;
    if (!ok) {
        int a = (gpointer)src == (gpointer)p->web->axis[0] ? 0 : 1;
        p->web->jog[a].speed = 0;
        g_clear_handle_id(&p->web->jog[a].timer, g_source_remove);
    }
    pending_done(p, ok, error);
}

/* A held arrow: the first request starts the move, each further one renews the dead-man. */
static void handle_jog(PantiltWeb *web, SoupServerMessage *msg) {
    if (require(web, msg, ONVIF_ACCESS_ACTUATE, TRUE) == NULL) return;
    GHashTable *form = form_of(msg);
    int a = axis_of_form(form);
    const char *dir = form != NULL ? g_hash_table_lookup(form, "dir") : NULL;
    int sign = g_strcmp0(dir, "+") == 0 ? 1 : g_strcmp0(dir, "-") == 0 ? -1 : 0;
    if (form != NULL) g_hash_table_destroy(form);
    if (a < 0 || sign == 0) {
        reply_error(msg, SOUP_STATUS_BAD_REQUEST, "axis (pan or tilt) and dir (+ or -) needed");
        return;
    }
    gint speed = sign * (gint)web->config.jog_speed;
    gboolean renewal = web->jog[a].speed == speed;
    if (!renewal) take_axis(web, a);
    g_clear_handle_id(&web->jog[a].timer, g_source_remove);
    web->jog[a].timer = g_timeout_add(web->config.jog_timeout_ms, jog_expired, web->axis[a]);
    if (renewal) {
        reply_ok(msg, SOUP_STATUS_OK);
        return;
    }
    web->jog[a].speed = speed;
    pan_tilt_axis_call_continuous_move(web->axis[a], speed, NULL, jog_done, pending_new(web, msg));
}

static void handle_stop(PantiltWeb *web, SoupServerMessage *msg) {
    if (require(web, msg, ONVIF_ACCESS_ACTUATE, TRUE) == NULL) return;
    GHashTable *form = form_of(msg);
    int a = axis_of_form(form);
    if (form != NULL) g_hash_table_destroy(form);
    if (a >= 0) {
        stop_axis(web, a, pending_new(web, msg));
        return;
    }
    for (int i = 0; i < 2; i++)
        take_axis(web, i);
    pan_tilt_head_call_stop(web->head, NULL, stop_done, pending_new(web, msg));
}

static void notice(PantiltWeb *web, const char *text) {
    JsonBuilder *b = json_builder_new();
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "text");
    json_builder_add_string_value(b, text);
    json_builder_end_object(b);
    JsonNode *root = json_builder_get_root(b);
    char *data = json_to_string(root, FALSE);
    broadcast(web, "notice", data);
    g_free(data);
    json_node_unref(root);
    g_object_unref(b);
}

/* pantiltd's word on the end of a homing run, to every page. */
static void homing_finished(PanTiltHead *head, gboolean success, const char *reason, gpointer data) {
    (void)head;
    if (success) {
        notice(data, "homing finished");
        return;
    }
    char *text = g_strdup_printf("homing failed: %s", reason);
    notice(data, text);
    g_free(text);
}

static void home_started(GObject *src, GAsyncResult *res, gpointer data) {
    struct pending *p = data;
    GError *error = NULL;
    if (!pan_tilt_head_call_goto_home_finish(PAN_TILT_HEAD(src), res, &error)) {
        pending_done(p, FALSE, error);
        return;
    }
    reply_ok(p->msg, SOUP_STATUS_ACCEPTED);
    soup_server_message_unpause(p->msg);
    g_object_unref(p->msg);
    g_free(p);
}

/* Homing on the flags takes seconds: pantiltd answers once it has begun (202, or 409 while a
 * run is under way), and its end comes through HomingFinished as a notice. */
static void handle_home(PantiltWeb *web, SoupServerMessage *msg) {
    /* re-referencing is kept to administrators, as on the gateway's ONVIF side */
    if (require(web, msg, ONVIF_ACCESS_WRITE_SYSTEM, TRUE) == NULL) return;
    for (int i = 0; i < 2; i++)
        take_axis(web, i);
    pan_tilt_head_call_goto_home(web->head, NULL, home_started, pending_new(web, msg));
}

/* ---- presets (the gateway's store: the same presets as its ONVIF clients see) ------------ */

static JsonNode *presets_json(const PantiltWeb *web) {
    JsonBuilder *b = json_builder_new();
    json_builder_begin_array(b);
    const OnvifState *st = web->config.presets;
    for (guint i = 0; st != NULL && i < st->presets->len; i++) {
        const OnvifPreset *p = g_ptr_array_index(st->presets, i);
        json_builder_begin_object(b);
        json_builder_set_member_name(b, "token");
        json_builder_add_string_value(b, p->token);
        json_builder_set_member_name(b, "name");
        json_builder_add_string_value(b, p->name);
        json_builder_set_member_name(b, "pan_deg");
        json_builder_add_double_value(b, degrees_of(web, 0, p->pan));
        json_builder_set_member_name(b, "tilt_deg");
        json_builder_add_double_value(b, degrees_of(web, 1, p->tilt));
        json_builder_end_object(b);
    }
    json_builder_end_array(b);
    JsonNode *n = json_builder_get_root(b);
    g_object_unref(b);
    return n;
}

static void presets_changed(PantiltWeb *web) {
    JsonNode *n = presets_json(web);
    char *text = json_to_string(n, FALSE);
    broadcast(web, "presets", text);
    g_free(text);
    json_node_unref(n);
}

static gboolean presets_available(PantiltWeb *web, SoupServerMessage *msg) {
    if (web->config.presets != NULL) return TRUE;
    reply_error(msg, SOUP_STATUS_NOT_FOUND, "this page has no preset store");
    return FALSE;
}

static void handle_presets(PantiltWeb *web, SoupServerMessage *msg) {
    if (require(web, msg, ONVIF_ACCESS_READ_MEDIA, FALSE) == NULL) return;
    reply_json_node(msg, SOUP_STATUS_OK, presets_json(web));
}

/* Saving a preset: at the positions pantiltd holds when the request comes, under the name
 * given (an existing name is set again), by the store's rule. */
struct preset_save {
    struct pending *p;
    char *name;
};

static void preset_positions(GError *error, const gint32 position[2], gpointer data) {
    struct preset_save *ps = data;
    PantiltWeb *web = ps->p->web;
    OnvifState *st = web->config.presets;
    GError *e = NULL;
    gboolean ok = FALSE;
    if (error != NULL) {
        e = g_error_copy(error);
    } else {
        OnvifPreset *same = onvif_state_find_name(st, ps->name);
        ok = same != NULL ? onvif_state_update_preset(st, same, NULL, position[0], position[1], &e)
                          : onvif_state_add_preset(st, NULL, ps->name, position[0], position[1], &e) != NULL;
    }
    if (ok) {
        reply_ok(ps->p->msg, SOUP_STATUS_OK);
        soup_server_message_unpause(ps->p->msg);
        g_object_unref(ps->p->msg);
        g_free(ps->p);
        presets_changed(web);
    } else {
        reply_error(ps->p->msg, SOUP_STATUS_CONFLICT, e->message);
        g_error_free(e);
        soup_server_message_unpause(ps->p->msg);
        g_object_unref(ps->p->msg);
        g_free(ps->p);
    }
    g_free(ps->name);
    g_free(ps);
}

static void handle_preset_save(PantiltWeb *web, SoupServerMessage *msg) {
    if (require(web, msg, ONVIF_ACCESS_WRITE_SYSTEM, TRUE) == NULL || !presets_available(web, msg))
        return;
    GHashTable *form = form_of(msg);
    const char *given = form != NULL ? g_hash_table_lookup(form, "name") : NULL;
    char *name = given != NULL ? g_strstrip(g_strdup(given)) : NULL;
    if (form != NULL) g_hash_table_destroy(form);
    GError *error = NULL;
    OnvifState *st = web->config.presets;
    if (!onvif_preset_name_valid(name, &error)) {
        reply_error(msg, SOUP_STATUS_BAD_REQUEST, error->message);
        g_error_free(error);
        g_free(name);
        return;
    }
    if (onvif_state_find_name(st, name) == NULL && st->presets->len >= st->max_presets) {
        char *text = g_strdup_printf("all %u presets are in use", st->max_presets);
        reply_error(msg, SOUP_STATUS_CONFLICT, text);
        g_free(text);
        g_free(name);
        return;
    }
    struct preset_save *ps = g_new0(struct preset_save, 1);
    ps->p = pending_new(web, msg);
    ps->name = name;
    onvif_read_positions(g_dbus_proxy_get_connection(G_DBUS_PROXY(web->head)), preset_positions, ps);
}

static void handle_preset_remove(PantiltWeb *web, SoupServerMessage *msg) {
    if (require(web, msg, ONVIF_ACCESS_WRITE_SYSTEM, TRUE) == NULL || !presets_available(web, msg))
        return;
    GHashTable *form = form_of(msg);
    const char *token = form != NULL ? g_hash_table_lookup(form, "token") : NULL;
    GError *error = NULL;
    gboolean ok = token != NULL && onvif_state_find(web->config.presets, token) != NULL &&
                  onvif_state_remove_preset(web->config.presets, token, &error);
    if (form != NULL) g_hash_table_destroy(form);
    if (!ok) {
        reply_error(msg, error != NULL ? SOUP_STATUS_CONFLICT : SOUP_STATUS_NOT_FOUND,
                    error != NULL ? error->message : "no such preset");
        g_clear_error(&error);
        return;
    }
    reply_ok(msg, SOUP_STATUS_OK);
    presets_changed(web);
}

/* Going to a preset: both axes in one Head.Move, taken or refused whole. */
static void handle_preset_go(PantiltWeb *web, SoupServerMessage *msg) {
    if (require(web, msg, ONVIF_ACCESS_ACTUATE, TRUE) == NULL || !presets_available(web, msg))
        return;
    GHashTable *form = form_of(msg);
    const char *token = form != NULL ? g_hash_table_lookup(form, "token") : NULL;
    const OnvifPreset *p = token != NULL ? onvif_state_find(web->config.presets, token) : NULL;
    if (p == NULL) {
        if (form != NULL) g_hash_table_destroy(form);
        reply_error(msg, SOUP_STATUS_NOT_FOUND, "no such preset");
        return;
    }
    OnvifAxisFrame pan = frame_of(web, 0), tilt = frame_of(web, 1);
    OnvifIntent intents[2] = {
        {.kind = ONVIF_INTENT_ABSOLUTE, .position = onvif_frame_target(&pan, p->pan),
         .speed = web->config.move_speed, .direction = "s"},
        {.kind = ONVIF_INTENT_ABSOLUTE, .position = onvif_frame_target(&tilt, p->tilt),
         .speed = web->config.move_speed, .direction = "s"},
    };
    g_hash_table_destroy(form);
    head_move(web, intents, pending_new(web, msg));
}

static void diagnose_done(GObject *src, GAsyncResult *res, gpointer data) {
    struct pending *p = data;
    GError *error = NULL;
    GVariant *d = NULL;
    if (!pan_tilt_head_call_diagnose_finish(PAN_TILT_HEAD(src), &d, res, &error)) {
        pending_done(p, FALSE, error);
        return;
    }
    JsonNode *n = json_gvariant_serialize(d);
    g_variant_unref(d);
    reply_json_node(p->msg, SOUP_STATUS_OK, n);
    soup_server_message_unpause(p->msg);
    g_object_unref(p->msg);
    g_free(p);
}

static void handle_diagnose(PantiltWeb *web, SoupServerMessage *msg) {
    if (require(web, msg, ONVIF_ACCESS_READ_SYSTEM, FALSE) == NULL) return;
    pan_tilt_head_call_diagnose(web->head, NULL, diagnose_done, pending_new(web, msg));
}

static void handle_trace(PantiltWeb *web, SoupServerMessage *msg) {
    if (require(web, msg, ONVIF_ACCESS_READ_SYSTEM, FALSE) == NULL) return;
    WebTraceAxis axes[2];
    for (int a = 0; a < 2; a++)
        axes[a] = (WebTraceAxis){rotation_of(web->axis[a]), pan_tilt_axis_get_max_pos(web->axis[a]),
                                 pan_tilt_axis_get_ends_joined(web->axis[a])};
    GString *csv = web_trace_csv(web->trace, axes);
    reply(msg, SOUP_STATUS_OK, "text/csv; charset=utf-8", csv->str, csv->len);
    soup_message_headers_replace(soup_server_message_get_response_headers(msg),
                                 "Content-Disposition", "attachment; filename=\"pantilt-trace.csv\"");
    g_string_free(csv, TRUE);
}

/* ---- the event stream --------------------------------------------------------------------- */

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

static void handle_events(PantiltWeb *web, SoupServerMessage *msg) {
    WebSession *session = require(web, msg, ONVIF_ACCESS_READ_SYSTEM, FALSE);
    if (session == NULL) return;
    if (g_list_length(web->streams) >= WEB_STREAMS_MAX ||
        user_streams(web, web_session_user(session)) >= WEB_STREAMS_PER_USER) {
        reply_error(msg, SOUP_STATUS_SERVICE_UNAVAILABLE, "too many pages open");
        return;
    }
    g_object_set_data_full(G_OBJECT(msg), WEB_STREAM_USER_KEY, g_strdup(web_session_user(session)),
                           g_free);
    g_object_set_data_full(G_OBJECT(msg), WEB_STREAM_SESSION_KEY, g_strdup(web_session_id(session)),
                           g_free);
    common_headers(msg);
    soup_server_message_set_status(msg, SOUP_STATUS_OK, NULL);
    SoupMessageHeaders *h = soup_server_message_get_response_headers(msg);
    soup_message_headers_set_content_type(h, "text/event-stream", NULL);
    soup_message_headers_set_encoding(h, SOUP_ENCODING_CHUNKED);
    soup_message_body_set_accumulate(soup_server_message_get_response_body(msg), FALSE);
    g_signal_connect(msg, "finished", G_CALLBACK(stream_finished), web);
    web->streams = g_list_prepend(web->streams, g_object_ref(msg));
    gsize length;
    char *text = state_json(web, NULL, TRUE, &length);
    stream_send(msg, "state", text);
    g_free(text);
}

/* ---- files -------------------------------------------------------------------------------- */

static const struct {
    const char *path, *file, *type;
} assets[] = {
    {"/", "index.html", "text/html; charset=utf-8"},
    {"/index.html", "index.html", "text/html; charset=utf-8"},
    {"/app.js", "app.js", "text/javascript; charset=utf-8"},
    {"/chart.js", "chart.js", "text/javascript; charset=utf-8"},
    {"/style.css", "style.css", "text/css; charset=utf-8"},
};

static gboolean handle_asset(PantiltWeb *web, SoupServerMessage *msg, const char *path) {
    for (size_t i = 0; i < G_N_ELEMENTS(assets); i++) {
        if (strcmp(path, assets[i].path) != 0) continue;
        char *file = g_build_filename(web->assets_dir, assets[i].file, NULL);
        char *data = NULL;
        gsize length = 0;
        if (g_file_get_contents(file, &data, &length, NULL))
            reply(msg, SOUP_STATUS_OK, assets[i].type, data, length);
        else
            reply_error(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, "the page's files are missing");
        g_free(data);
        g_free(file);
        return TRUE;
    }
    return FALSE;
}

/* Before a body is read: none above the limit, and none of unknown length (the page never
 * sends one), so that a request cannot make the gateway hold more than WEB_BODY_MAX. */
static void early(SoupServer *server, SoupServerMessage *msg, const char *path, GHashTable *query,
                  gpointer data) {
    (void)server;
    (void)path;
    (void)query;
    (void)data;
    SoupMessageHeaders *h = soup_server_message_get_request_headers(msg);
    SoupEncoding encoding = soup_message_headers_get_encoding(h);
    if (encoding == SOUP_ENCODING_CHUNKED || encoding == SOUP_ENCODING_EOF) {
        reply_error(msg, SOUP_STATUS_LENGTH_REQUIRED, "a request body needs a Content-Length");
    } else if (encoding == SOUP_ENCODING_CONTENT_LENGTH &&
               soup_message_headers_get_content_length(h) > WEB_BODY_MAX) {
        reply_error(msg, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE, "request too large");
    } else {
        return;
    }
    soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Connection", "close");
}

static void handle(SoupServer *server, SoupServerMessage *msg, const char *path, GHashTable *query,
                   gpointer data) {
    (void)server;
    (void)query;
    PantiltWeb *web = data;
    const char *method = soup_server_message_get_method(msg);
    gboolean get = strcmp(method, "GET") == 0 || strcmp(method, "HEAD") == 0;
    gboolean post = strcmp(method, "POST") == 0;
    SoupMessageBody *body = soup_server_message_get_request_body(msg);
    if (body != NULL && body->length > WEB_BODY_MAX) {
        reply_error(msg, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE, "request too large");
        return;
    }
    if (get && handle_asset(web, msg, path)) return;
    static const struct {
        const char *path;
        gboolean post;
        void (*run)(PantiltWeb *, SoupServerMessage *);
    } routes[] = {
        {"/api/login", TRUE, handle_login},   {"/api/logout", TRUE, handle_logout},
        {"/api/move", TRUE, handle_move},     {"/api/jog", TRUE, handle_jog},
        {"/api/stop", TRUE, handle_stop},     {"/api/home", TRUE, handle_home},
        {"/api/events", FALSE, handle_events}, {"/api/diagnose", FALSE, handle_diagnose},
        {"/api/trace.csv", FALSE, handle_trace}, {"/api/presets", FALSE, handle_presets},
        {"/api/preset/save", TRUE, handle_preset_save},
        {"/api/preset/remove", TRUE, handle_preset_remove},
        {"/api/preset/go", TRUE, handle_preset_go},
    };
    for (size_t i = 0; i < G_N_ELEMENTS(routes); i++) {
        if (strcmp(path, routes[i].path) != 0) continue;
        if (routes[i].post ? !post : !get) {
            reply_error(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "method not allowed");
            return;
        }
        routes[i].run(web, msg);
        return;
    }
    if (get && strcmp(path, "/favicon.ico") == 0) {
        reply(msg, SOUP_STATUS_NO_CONTENT, NULL, NULL, 0);
        return;
    }
    if (get && strcmp(path, "/api/session") == 0) {
        WebSession *s = require(web, msg, ONVIF_ACCESS_READ_SYSTEM, FALSE);
        if (s != NULL) session_reply(msg, web, s);
        return;
    }
    reply_error(msg, SOUP_STATUS_NOT_FOUND, "not found");
}

/* ---- start and stop ----------------------------------------------------------------------- */

void pantilt_web_config_init(PantiltWebConfig *c) {
    memset(c, 0, sizeof *c);
    c->address = "127.0.0.1";
    c->port = 8081;
    c->assets_dir = PANTILT_WEB_ASSETS;
    c->jog_timeout_ms = 500;
    c->jog_speed = 40000;
    c->move_speed = 60000;
    c->session_seconds = 1800;
}

/* A login over plain HTTP beyond this machine would send the password and the session in
 * the clear (and browsers drop Secure cookies there). */
static gboolean listen_is_loopback(const char *address) {
    if (address == NULL) return FALSE;
    GInetAddress *ia = g_inet_address_new_from_string(address);
    gboolean loopback = ia != NULL && g_inet_address_get_is_loopback(ia);
    if (ia != NULL) g_object_unref(ia);
    return loopback;
}

static gboolean user_state(const char *user, OnvifLevel *level, guint8 secret_id[32], gpointer data) {
    return onvif_auth_user_state(data, user, level, secret_id);
}

/* The users file was read again: sessions of users that are gone or whose password changed
 * end, with their event streams; a lower level counts at once. */
static void users_reloaded(OnvifAuth *auth, gpointer data) {
    PantiltWeb *web = data;
    guint ended = web_sessions_follow(web->sessions, user_state, auth);
    for (GList *l = web->streams; l != NULL;) {
        GList *next = l->next;
        if (web_sessions_peek(web->sessions, g_object_get_data(l->data, WEB_STREAM_SESSION_KEY)) == NULL)
            stream_end(web, l->data);
        l = next;
    }
    if (ended > 0) g_message("web: %u sessions ended by the new users file", ended);
}

PantiltWeb *pantilt_web_start(const PantiltWebConfig *config, PanTiltHead *head, PanTiltAxis *pan,
                              PanTiltAxis *tilt, OnvifAuth *auth, GError **error) {
    if (config->assets_dir == NULL || config->jog_timeout_ms == 0 || config->jog_speed == 0 ||
        config->move_speed == 0) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                    "web: the page's files, speeds and dead-man time are needed");
        return NULL;
    }
    if (config->tls_cert == NULL && !listen_is_loopback(config->address)) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                    "web: plain HTTP only on a loopback address (127.0.0.1, ::1): give a "
                    "certificate and key for %s",
                    config->address != NULL ? config->address : "all addresses");
        return NULL;
    }
    PantiltWeb *web = g_new0(PantiltWeb, 1);
    web->config = *config;
    memset(web->config.owned, 0, sizeof web->config.owned);
    web->address = g_strdup(config->address);
    web->assets_dir = g_strdup(config->assets_dir);
    web->config.address = web->address;
    web->config.assets_dir = web->assets_dir;
    web->config.tls_cert = web->config.tls_key = NULL;
    web->head = g_object_ref(head);
    web->axis[0] = g_object_ref(pan);
    web->axis[1] = g_object_ref(tilt);
    web->auth = auth;
    if (auth != NULL) onvif_auth_on_reload(auth, users_reloaded, web);
    web->sessions = web_sessions_new(config->session_seconds);
    web->login_log = log_limit_new("logins", G_GINT64_CONSTANT(60) * G_USEC_PER_SEC);
    log_limit_attach(web->login_log);
    web->trace = web_trace_new(60);
    web->server = soup_server_new("server-header", "pantilt-onvifd", NULL);
    if (config->tls_cert != NULL) {
        web->cert = g_tls_certificate_new_from_files(config->tls_cert, config->tls_key, error);
        if (web->cert == NULL && error != NULL && g_error_matches(*error, G_FILE_ERROR, G_FILE_ERROR_ACCES))
            g_prefix_error(error, "web: the gateway's user cannot read its certificate or key "
                                  "(give the key to group pantilt, mode 0640): ");
        if (web->cert == NULL) {
            pantilt_web_stop(web);
            return NULL;
        }
    }
    soup_server_add_early_handler(web->server, NULL, early, web, NULL);
    soup_server_add_handler(web->server, NULL, handle, web, NULL);
    OnvifHttpLimits limits = {
        .name = "web",
        .max_connections = WEB_CONNECTIONS_MAX,
        .max_per_peer = WEB_CONNECTIONS_PER_PEER,
        .request_timeout_s = WEB_REQUEST_TIMEOUT_S,
        .max_body = (gsize)WEB_BODY_MAX,
        .chunked = FALSE, /* the page never sends one */
        .tls = web->cert,
    };
    web->http = onvif_http_new(web->server, &limits);
    if (!onvif_http_listen(web->http, config->address, config->port, &web->port, error)) {
        g_prefix_error(error, "web: ");
        pantilt_web_stop(web);
        return NULL;
    }

    web->poll_us = pan_tilt_head_get_utc_time(head);
    /* where both axes stand now: the trace's first rows */
    for (int a = 0; a < 2; a++)
        web_trace_poll(web->trace, web->poll_us != 0 ? web->poll_us : g_get_real_time(), a,
                       pan_tilt_axis_get_position(web->axis[a]), pan_tilt_axis_get_error(web->axis[a]),
                       pan_tilt_axis_get_moving(web->axis[a]));
    web->cancel = g_cancellable_new();
    web->heartbeat = g_timeout_add_seconds(1, heartbeat, web);
    g_object_set_data(G_OBJECT(pan), "pantilt-web", web);
    g_object_set_data(G_OBJECT(tilt), "pantilt-web", web);
    web->changed[0] = g_signal_connect(pan, "g-properties-changed", G_CALLBACK(on_changed), web);
    web->changed[1] = g_signal_connect(tilt, "g-properties-changed", G_CALLBACK(on_changed), web);
    web->changed[2] = g_signal_connect(head, "g-properties-changed", G_CALLBACK(on_changed), web);
    web->homing = g_signal_connect(head, "homing-finished", G_CALLBACK(homing_finished), web);
    for (int a = 0; a < 2; a++) {
        const char *reason = pan_tilt_axis_get_error_reason(web->axis[a]);
        web->last_reason[a] = g_strdup(reason != NULL ? reason : "");
    }
    return web;
}

guint pantilt_web_port(const PantiltWeb *web) {
    return web->port;
}

void pantilt_web_stop(PantiltWeb *web) {
    if (web == NULL) return;
    for (int a = 0; a < 2; a++) {
        if (web->jog[a].speed != 0)
            pan_tilt_axis_call_stop_sync(web->axis[a], NULL, NULL);
        g_clear_handle_id(&web->jog[a].timer, g_source_remove);
        g_free(web->last_reason[a]);
    }
    GObject *owners[3] = {G_OBJECT(web->axis[0]), G_OBJECT(web->axis[1]), G_OBJECT(web->head)};
    if (web->homing != 0) g_signal_handler_disconnect(web->head, web->homing);
    for (int i = 0; i < 3; i++) {
        if (web->changed[i] != 0) g_signal_handler_disconnect(owners[i], web->changed[i]);
        if (i < 2) g_object_set_data(owners[i], "pantilt-web", NULL);
    }
    while (web->streams != NULL)
        stream_end(web, web->streams->data);
    if (web->auth != NULL) onvif_auth_remove_reload(web->auth, users_reloaded, web);
    onvif_http_free(web->http);
    if (web->server != NULL) {
        g_signal_handlers_disconnect_by_data(web->server, web);
        soup_server_disconnect(web->server);
        g_object_unref(web->server);
    }
    g_clear_object(&web->cert);
    g_clear_handle_id(&web->heartbeat, g_source_remove);
    if (web->cancel != NULL) {
        g_cancellable_cancel(web->cancel);
        /* the cancelled reads finish on the next turns of the main loop, without web */
        g_object_unref(web->cancel);
    }
    web_sessions_free(web->sessions);
    log_limit_free(web->login_log);
    web_trace_free(web->trace);
    g_object_unref(web->head);
    g_object_unref(web->axis[0]);
    g_object_unref(web->axis[1]);
    g_free(web->address);
    g_free(web->assets_dir);
    g_free(web);
}
