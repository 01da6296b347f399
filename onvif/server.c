/* The SOAP side of the gateway: each request that the HTTP front (http/http.h) lets through
 * is checked here (method, size, authentication) and run through the operations table on the
 * one main loop. */
#include "server.h"

#include <string.h>

#include <libsoup/soup.h>

#include "http/http.h"

#define BODY_KEY "onvif-request-body"

struct OnvifServer {
    OnvifGateway *gateway;
    OnvifAuth *auth;
    SoupServer *soup;
    OnvifHttp *http;
    guint port;
};

typedef struct {
    GByteArray *data;
    gboolean too_large;
} Body;

static void body_free(gpointer p) {
    Body *b = p;
    g_byte_array_unref(b->data);
    g_free(b);
}

static void got_chunk(SoupServerMessage *msg, GBytes *chunk, gpointer user_data) {
    (void)msg;
    Body *b = user_data;
    OnvifServer *s = g_object_get_data(G_OBJECT(msg), "onvif-server");
    gsize n = 0;
    const guint8 *data = g_bytes_get_data(chunk, &n);
    if (b->too_large || b->data->len + n > s->gateway->config->max_body) {
        /* Keep reading, keep nothing: the answer is 413. */
        b->too_large = TRUE;
        return;
    }
    g_byte_array_append(b->data, data, (guint)n);
}

static void set_text(SoupServerMessage *msg, guint status, const char *text) {
    soup_server_message_set_status(msg, status, NULL);
    soup_server_message_set_response(msg, "text/plain; charset=utf-8", SOUP_MEMORY_COPY, text,
                                     strlen(text));
    soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Connection", "close");
}

/* Before the body is read: only POST, and nothing above the size limit. */
static void early_handler(SoupServer *soup, SoupServerMessage *msg, const char *path,
                          GHashTable *query, gpointer user_data) {
    (void)soup;
    (void)path;
    (void)query;
    OnvifServer *s = user_data;
    if (strcmp(soup_server_message_get_method(msg), "POST") != 0) {
        set_text(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "SOAP requests are POSTed\n");
        soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Allow", "POST");
        return;
    }
    SoupMessageHeaders *h = soup_server_message_get_request_headers(msg);
    if (soup_message_headers_get_encoding(h) == SOUP_ENCODING_CONTENT_LENGTH &&
        (guint64)soup_message_headers_get_content_length(h) > s->gateway->config->max_body) {
        set_text(msg, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE, "request body too large\n");
        return;
    }
    Body *b = g_new0(Body, 1);
    b->data = g_byte_array_new();
    g_object_set_data_full(G_OBJECT(msg), BODY_KEY, b, body_free);
    g_object_set_data(G_OBJECT(msg), "onvif-server", s);
    soup_message_body_set_accumulate(soup_server_message_get_request_body(msg), FALSE);
    g_signal_connect(msg, "got-chunk", G_CALLBACK(got_chunk), b);
}

/* One request from the handler to its answer. */
typedef struct {
    SoupServerMessage *msg;
    gboolean in_handler, paused;
} Pending;

static void send_bytes(SoupServerMessage *msg, guint status, GBytes *bytes) {
    soup_server_message_set_status(msg, status, NULL);
    gsize n = 0;
    const char *data = g_bytes_get_data(bytes, &n);
    soup_server_message_set_response(msg, "application/soap+xml; charset=utf-8", SOUP_MEMORY_COPY,
                                     data, n);
}

static void send_fault(SoupServerMessage *msg, const OnvifFault *fault) {
    GBytes *bytes = onvif_envelope_fault(fault);
    send_bytes(msg, onvif_fault_http_status(fault), bytes);
    g_bytes_unref(bytes);
}

static void call_finished(OnvifCall *call, gpointer user_data) {
    Pending *p = user_data;
    guint status = 0;
    GBytes *bytes = onvif_call_response(call, &status);
    send_bytes(p->msg, status, bytes);
    g_bytes_unref(bytes);
    if (p->paused)
        soup_server_message_unpause(p->msg);
    if (!p->in_handler) {
        g_object_unref(p->msg);
        g_free(p);
    } else {
        p->msg = NULL;
    }
    onvif_call_free(call);
}

/* The address this client reached: its Host header when that is a plain host[:port], else
 * the local address of the connection. */
static char *xaddr_base(SoupServerMessage *msg) {
    const char *host = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Host");
    if (host != NULL && host[0] != '\0' && strlen(host) < 256 &&
        strspn(host, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-:[]") == strlen(host))
        return g_strdup_printf("http://%s", host);
    GSocketAddress *local = soup_server_message_get_local_address(msg);
    if (!G_IS_INET_SOCKET_ADDRESS(local))
        return g_strdup("http://localhost");
    GInetSocketAddress *in = G_INET_SOCKET_ADDRESS(local);
    char *ip = g_inet_address_to_string(g_inet_socket_address_get_address(in));
    gboolean v6 = g_inet_address_get_family(g_inet_socket_address_get_address(in)) == G_SOCKET_FAMILY_IPV6;
    char *r = g_strdup_printf(v6 ? "http://[%s]:%u" : "http://%s:%u", ip,
                              g_inet_socket_address_get_port(in));
    g_free(ip);
    return r;
}

static void challenge(OnvifServer *s, SoupServerMessage *msg, gboolean stale, const char *why) {
    OnvifFault fault = {0};
    onvif_fault_set(&fault, "env:Sender", "ter:NotAuthorized", NULL, "Sender not authorized: %s", why);
    send_fault(msg, &fault);
    onvif_fault_clear(&fault);
    soup_server_message_set_status(msg, SOUP_STATUS_UNAUTHORIZED, NULL);
    if (s->auth == NULL)
        return;
    char *lines = onvif_auth_digest_challenge(s->auth, stale);
    char **each = g_strsplit(lines, "\n", -1);
    for (char **l = each; *l != NULL; l++)
        if (**l != '\0')
            soup_message_headers_append(soup_server_message_get_response_headers(msg),
                                        "WWW-Authenticate", *l);
    g_strfreev(each);
    g_free(lines);
}

static void not_authorized(SoupServerMessage *msg, const char *why) {
    OnvifFault fault = {0};
    onvif_fault_set(&fault, "env:Sender", "ter:NotAuthorized", NULL, "Sender not authorized: %s", why);
    send_fault(msg, &fault);
    onvif_fault_clear(&fault);
}

static void handler(SoupServer *soup, SoupServerMessage *msg, const char *path, GHashTable *query,
                    gpointer user_data) {
    (void)soup;
    (void)path;
    (void)query;
    OnvifServer *s = user_data;
    Body *b = g_object_get_data(G_OBJECT(msg), BODY_KEY);
    if (b == NULL)
        return; /* answered by the early handler */
    if (b->too_large) {
        set_text(msg, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE, "request body too large\n");
        return;
    }
    const char *authorization =
        soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Authorization");
    if (b->data->len == 0 && authorization == NULL && s->auth != NULL) {
        /* An empty probe for the authentication scheme (HTTP clients send one before their
         * body when told to use Digest). */
        challenge(s, msg, FALSE, "credentials required");
        return;
    }
    OnvifEnvelope env;
    OnvifFault fault = {0};
    if (!onvif_envelope_parse((const char *)b->data->data, b->data->len, &env, &fault)) {
        send_fault(msg, &fault);
        onvif_fault_clear(&fault);
        return;
    }
    const OnvifOperation *op = onvif_operation_find(env.operation, &fault);
    if (op == NULL) {
        send_fault(msg, &fault);
        onvif_fault_clear(&fault);
        onvif_envelope_clear(&env);
        return;
    }
    /* Who is asking. */
    GUri *uri = soup_server_message_get_uri(msg);
    const char *q = g_uri_get_query(uri);
    char *target = q != NULL ? g_strconcat(g_uri_get_path(uri), "?", q, NULL) : g_strdup(g_uri_get_path(uri));
    OnvifLevel level = ONVIF_LEVEL_ANONYMOUS;
    OnvifAuthResult result = ONVIF_AUTH_NONE;
    if (s->auth != NULL) {
        char *source = onvif_auth_source_text(soup_server_message_get_remote_address(msg));
        result = onvif_auth_check_from(s->auth, source, env.header, "POST", target, authorization,
                                       g_get_real_time(), &level);
        g_free(source);
    }
    else if (authorization != NULL || onvif_child(env.header, "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd", "Security") != NULL)
        result = ONVIF_AUTH_FAILED;
    g_free(target);
    if (op->access != ONVIF_ACCESS_PRE_AUTH) {
        gboolean refused = TRUE;
        if (result == ONVIF_AUTH_OK && !onvif_level_allows(level, op->access)) {
            char *why = g_strdup_printf("%s needs more than %s rights", op->name, onvif_level_name(level));
            not_authorized(msg, why);
            g_free(why);
        } else if (result == ONVIF_AUTH_NONE) {
            challenge(s, msg, FALSE, "credentials required");
        } else if (result == ONVIF_AUTH_FAILED) {
            OnvifAuthFailure why = s->auth != NULL ? onvif_auth_failure(s->auth) : ONVIF_AUTH_FAILURE_BAD_CREDENTIALS;
            const char *text = s->auth != NULL ? onvif_auth_failure_text(why) : "there are no users";
            /* A refused HTTP Digest is challenged again; a refused UsernameToken is a SOAP
             * fault, also when an HTTP Digest of the same request passed. */
            gboolean digest = s->auth != NULL
                                  ? onvif_auth_failed_scheme(s->auth) == ONVIF_AUTH_SCHEME_HTTP_DIGEST
                                  : authorization != NULL;
            if (digest)
                challenge(s, msg, why == ONVIF_AUTH_FAILURE_STALE_NONCE, text);
            else
                not_authorized(msg, text);
        } else {
            refused = FALSE;
        }
        if (refused) {
            onvif_envelope_clear(&env);
            return;
        }
    }
    char *base = xaddr_base(msg);
    Pending *p = g_new0(Pending, 1);
    p->msg = g_object_ref(msg);
    p->in_handler = TRUE;
    OnvifCall *call = onvif_call_new(s->gateway, &env, base, call_finished, p);
    g_free(base);
    call->path = g_strdup(g_uri_get_path(uri));
    call->user = result == ONVIF_AUTH_OK ? onvif_request_user(call->envelope.header, authorization) : NULL;
    onvif_call_start(call, op);
    p->in_handler = FALSE;
    if (p->msg == NULL) {
        /* Answered at once. */
        g_object_unref(msg);
        g_free(p);
    } else {
        p->paused = TRUE;
        soup_server_message_pause(msg);
    }
}

OnvifServer *onvif_server_new(OnvifGateway *gateway, OnvifAuth *auth, GError **error) {
    const OnvifConfig *config = gateway->config;
    if (config->listen[0] == NULL) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "Listen names no address");
        return NULL;
    }
    OnvifServer *s = g_new0(OnvifServer, 1);
    s->gateway = gateway;
    s->auth = auth;
    s->port = config->port;
    s->soup = soup_server_new("server-header", "pantilt-onvifd/" ONVIF_VERSION " ", NULL);
    soup_server_add_early_handler(s->soup, "/onvif", early_handler, s, NULL);
    soup_server_add_handler(s->soup, "/onvif", handler, s, NULL);
    OnvifHttpLimits limits = {
        .max_connections = config->max_connections,
        .max_per_peer = config->max_connections_per_peer,
        .request_timeout_s = config->request_timeout_s,
        .max_body = config->max_body,
        .chunked = TRUE,
    };
    s->http = onvif_http_new(s->soup, &limits);
    /* Every address on one port: the first one's, or the one chosen for Port=0. */
    for (char **a = config->listen; *a != NULL; a++) {
        if (!onvif_http_listen(s->http, *a, s->port, &s->port, error)) {
            g_prefix_error(error, "Listen: ");
            onvif_server_free(s);
            return NULL;
        }
    }
    return s;
}

void onvif_server_set_auth(OnvifServer *s, OnvifAuth *auth) {
    s->auth = auth;
}

guint onvif_server_port(const OnvifServer *s) {
    return s->port;
}

void onvif_server_free(OnvifServer *s) {
    if (s == NULL)
        return;
    onvif_http_free(s->http);
    soup_server_disconnect(s->soup);
    g_object_unref(s->soup);
    g_free(s);
}
