/* Who asks: the session of a request's cookie, the origin and CSRF checks of a request that
 * changes something, and the login and logout that make and end a session. */
#include <string.h>

#include "web_internal.h"

#define WEB_LOGIN_FAILURE_DELAY_MS 1000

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

WebSession *web_require(PantiltWeb *web, SoupServerMessage *msg, OnvifAccessClass access, gboolean changes) {
    WebSession *s = session_of(web, msg);
    if (s == NULL) {
        web_reply_error(msg, SOUP_STATUS_UNAUTHORIZED, "log in first");
        return NULL;
    }
    if (changes && !change_allowed(msg, s)) {
        web_reply_error(msg, SOUP_STATUS_FORBIDDEN, "missing or wrong CSRF token");
        return NULL;
    }
    if (!onvif_level_allows(web_session_level(s), access)) {
        web_reply_error(msg, SOUP_STATUS_FORBIDDEN, "your user level may not do this");
        return NULL;
    }
    return s;
}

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
    OnvifAxisFrame pan = web_frame_of(web, 0), tilt = web_frame_of(web, 1);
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
    static const char *const device_keys[5] = {"name", "manufacturer", "model", "firmware", "serial"};
    json_builder_set_member_name(b, "device");
    json_builder_begin_object(b);
    for (int i = 0; i < 5; i++) {
        json_builder_set_member_name(b, device_keys[i]);
        json_builder_add_string_value(b, web->device[i]);
    }
    json_builder_end_object(b);
    json_builder_set_member_name(b, "picture");
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "snapshot");
    json_builder_add_boolean_value(b, web_picture_available(web->picture));
    json_builder_set_member_name(b, "stream_uri");
    json_builder_add_string_value(b, web->stream_uri);
    json_builder_end_object(b);
    json_builder_set_member_name(b, "service_running");
    json_builder_add_boolean_value(b, web->running);
    json_builder_set_member_name(b, "speed");
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "min_percent");
    json_builder_add_int_value(b, WEB_SPEED_MIN_PERCENT);
    json_builder_set_member_name(b, "max_percent");
    json_builder_add_int_value(b, WEB_SPEED_MAX_PERCENT);
    json_builder_set_member_name(b, "default_percent");
    json_builder_add_int_value(b, WEB_SPEED_DEFAULT_PERCENT);
    json_builder_end_object(b);
    json_builder_end_object(b);
    web_reply_json_node(msg, SOUP_STATUS_OK, json_builder_get_root(b));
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

void web_handle_login(PantiltWeb *web, SoupServerMessage *msg) {
    /* A login form from another site would log the browser in as someone else. */
    if (!same_origin(msg)) {
        web_reply_error(msg, SOUP_STATUS_FORBIDDEN, "login from another site");
        return;
    }
    GHashTable *form = web_form_of(msg);
    const char *user = form != NULL ? g_hash_table_lookup(form, "user") : NULL;
    const char *password = form != NULL ? g_hash_table_lookup(form, "password") : NULL;
    OnvifLevel level = ONVIF_LEVEL_ANONYMOUS;
    guint8 secret_id[32] = {0};
    if (user == NULL || password == NULL || user[0] == '\0' ||
        check_password(web, msg, user, password, &level, secret_id) != ONVIF_AUTH_OK) {
        if (form != NULL) g_hash_table_destroy(form);
        /* One answer for an unknown user and a wrong password, and only after a second, so
         * that passwords cannot be tried quickly. */
        web_reply_error(msg, SOUP_STATUS_UNAUTHORIZED, "wrong user name or password");
        soup_server_message_pause(msg);
        g_timeout_add(WEB_LOGIN_FAILURE_DELAY_MS, login_refused, g_object_ref(msg));
        return;
    }
    WebSession *s = web_sessions_add(web->sessions, user, level, secret_id, g_get_monotonic_time());
    g_hash_table_destroy(form);
    if (s == NULL) {
        web_reply_error(msg, SOUP_STATUS_SERVICE_UNAVAILABLE, "every session is taken: try later");
        return;
    }
    set_cookie(msg, web_session_id(s), (int)web->config.session_seconds);
    log_limit_message(web->login_log, web_session_user(s), g_get_monotonic_time(),
                      "web: %s logged in as %s", web_session_user(s), onvif_level_name(level));
    session_reply(msg, web, s);
}

void web_handle_logout(PantiltWeb *web, SoupServerMessage *msg) {
    WebSession *s = web_require(web, msg, ONVIF_ACCESS_READ_SYSTEM, TRUE);
    if (s == NULL) return;
    web_sessions_remove(web->sessions, s);
    set_cookie(msg, "", 0);
    web_reply_ok(msg, SOUP_STATUS_OK);
}

void web_handle_session(PantiltWeb *web, SoupServerMessage *msg) {
    WebSession *s = web_require(web, msg, ONVIF_ACCESS_READ_SYSTEM, FALSE);
    if (s != NULL) session_reply(msg, web, s);
}
