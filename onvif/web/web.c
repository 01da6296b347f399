/* The head's web page: its listener, the routes to the rooms that answer them, and start and
 * stop. */
#include "web.h"

#include <string.h>
#include <unistd.h>

#include "web_internal.h"

/* Connections at once, in all (room for an event stream of each of WEB_STREAMS_MAX pages and
 * their requests) and from one peer, and the time a connection has for each request (from its
 * start or the end of its previous answer); an event stream is exempt once it runs. */
#define WEB_CONNECTIONS_MAX 192
#define WEB_CONNECTIONS_PER_PEER 16
#define WEB_REQUEST_TIMEOUT_S 10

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
        web_reply_error(msg, SOUP_STATUS_LENGTH_REQUIRED, "a request body needs a Content-Length");
    } else if (encoding == SOUP_ENCODING_CONTENT_LENGTH &&
               soup_message_headers_get_content_length(h) > WEB_BODY_MAX) {
        web_reply_error(msg, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE, "request too large");
    } else {
        return;
    }
    soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Connection", "close");
}

static const struct {
    const char *path;
    gboolean post;
    void (*run)(PantiltWeb *, SoupServerMessage *);
} routes[] = {
    {"/api/login", TRUE, web_handle_login},
    {"/api/logout", TRUE, web_handle_logout},
    {"/api/session", FALSE, web_handle_session},
    {"/api/move", TRUE, web_handle_move},
    {"/api/jog", TRUE, web_handle_jog},
    {"/api/stop", TRUE, web_handle_stop},
    {"/api/home", TRUE, web_handle_home},
    {"/api/events", FALSE, web_handle_events},
    {"/api/diagnose", FALSE, web_handle_diagnose},
    {"/api/trace.csv", FALSE, web_handle_trace},
    {"/api/presets", FALSE, web_handle_presets},
    {"/api/preset/save", TRUE, web_handle_preset_save},
    {"/api/preset/remove", TRUE, web_handle_preset_remove},
    {"/api/preset/go", TRUE, web_handle_preset_go},
    {"/api/preset/rename", TRUE, web_handle_preset_rename},
    {"/api/snapshot", FALSE, web_handle_snapshot},
};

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
        web_reply_error(msg, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE, "request too large");
        return;
    }
    if (get && web_handle_asset(web, msg, path)) return;
    for (size_t i = 0; i < G_N_ELEMENTS(routes); i++) {
        if (strcmp(path, routes[i].path) != 0) continue;
        if (routes[i].post ? !post : !get) {
            web_reply_error(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "method not allowed");
            return;
        }
        routes[i].run(web, msg);
        return;
    }
    if (get && strcmp(path, "/favicon.ico") == 0) {
        web_reply(msg, SOUP_STATUS_NO_CONTENT, NULL, NULL, 0);
        return;
    }
    web_reply_error(msg, SOUP_STATUS_NOT_FOUND, "not found");
}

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

/* The device as GetDeviceInformation gives it; its name is the discovery name scope's (the
 * host's name when that is empty). */
static void copy_device(PantiltWeb *web, const OnvifConfig *c) {
    char host[256] = "";
    if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    const char *name = c != NULL && c->name != NULL && c->name[0] != '\0' ? c->name : host;
    web->device[0] = g_strdup(name);
    web->device[1] = g_strdup(c != NULL ? c->manufacturer : "");
    web->device[2] = g_strdup(c != NULL ? c->model : "");
    web->device[3] = g_strdup(ONVIF_VERSION);
    web->device[4] = g_strdup(c != NULL ? c->serial : "");
    web->stream_uri = g_strdup(c != NULL && c->stream_uri != NULL ? c->stream_uri : "");
    web->picture = web_picture_new(c != NULL ? c->snapshot_uri : NULL);
}

static gboolean user_state(const char *user, OnvifLevel *level, guint8 secret_id[32], gpointer data) {
    return onvif_auth_user_state(data, user, level, secret_id);
}

/* The users file was read again: sessions of users that are gone or whose password changed
 * end, with their event streams; a lower level counts at once. */
static void users_reloaded(OnvifAuth *auth, gpointer data) {
    PantiltWeb *web = data;
    guint ended = web_sessions_follow(web->sessions, user_state, auth);
    web_events_follow_sessions(web);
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
    for (int a = 0; a < 2; a++)
        web->jog[a] = (struct web_jog){.web = web, .axis = a};
    web->auth = auth;
    if (auth != NULL) onvif_auth_on_reload(auth, users_reloaded, web);
    web->sessions = web_sessions_new(config->session_seconds);
    web->login_log = log_limit_new("logins", G_GINT64_CONSTANT(60) * G_USEC_PER_SEC);
    log_limit_attach(web->login_log);
    web->trace = web_trace_new(60);
    copy_device(web, config->gateway);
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
    web_events_start(web);
    return web;
}

guint pantilt_web_port(const PantiltWeb *web) {
    return web->port;
}

void pantilt_web_stop(PantiltWeb *web) {
    if (web == NULL) return;
    web_commands_stop(web);
    web_events_stop(web);
    if (web->auth != NULL) onvif_auth_remove_reload(web->auth, users_reloaded, web);
    onvif_http_free(web->http);
    if (web->server != NULL) {
        g_signal_handlers_disconnect_by_data(web->server, web);
        soup_server_disconnect(web->server);
        g_object_unref(web->server);
    }
    g_clear_object(&web->cert);
    web_picture_free(web->picture);
    for (int i = 0; i < 5; i++)
        g_free(web->device[i]);
    g_free(web->stream_uri);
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
