/* The HTTP side of the gateway. Connections are accepted here, counted and timed, and handed
 * to libsoup one request at a time; each SOAP request runs through the operations table on
 * the one main loop.
 *
 * Persistent connections: libsoup keeps a connection that it was handed with
 * soup_server_accept_iostream() for one request only (it keeps connections alive only for
 * sockets that it listens on itself, and those it never closes when the client leaves
 * between two requests). So libsoup is handed each request on a stream of its own over the
 * connection's socket, which closing does not close the socket; once libsoup has let go of
 * it, the gateway keeps the connection when the answer allows (HTTP/1.1, no "Connection:
 * close"), waits for the next request's first byte and hands that request over the same way.
 * Requests are served one after the other: a client waits for each answer before it sends
 * the next one (HTTP pipelining is not served). */
#include "server.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>

#include <gio/gunixinputstream.h>
#include <gio/gunixoutputstream.h>
#include <libsoup/soup.h>

#define BODY_KEY "onvif-request-body"

struct OnvifServer {
    OnvifGateway *gateway;
    OnvifAuth *auth;
    SoupServer *soup;
    GSocketService *service;
    guint port;
    guint connections;
    /* The remote address handed to libsoup with each request of a connection, which the
     * request gives back -> Connection*. */
    GHashTable *by_remote;
};

/* One accepted connection: it has request_timeout seconds to send each request (counted
 * from its start or from the end of its last answer), or it is shut down. */
typedef struct {
    OnvifServer *server;
    GSocketConnection *connection;
    GSocket *socket;
    GSocketAddress *local, *remote;
    GIOStream *stream; /* libsoup's stream of the request in progress (weak), or NULL */
    GSource *watch;    /* between requests: the next one's first byte, or the end */
    guint timer;
    gboolean keep;     /* the last answer leaves the connection open */
} Connection;

typedef struct {
    GByteArray *data;
    gboolean too_large;
} Body;

static void body_free(gpointer p) {
    Body *b = p;
    g_byte_array_unref(b->data);
    g_free(b);
}

static void connection_disarm(Connection *c) {
    if (c->timer != 0)
        g_source_remove(c->timer);
    c->timer = 0;
}

/* Only while libsoup holds no stream of it. */
static void connection_close(Connection *c) {
    connection_disarm(c);
    if (c->watch != NULL) {
        g_source_destroy(c->watch);
        g_source_unref(c->watch);
    }
    g_hash_table_remove(c->server->by_remote, c->remote);
    c->server->connections--;
    g_io_stream_close(G_IO_STREAM(c->connection), NULL, NULL);
    g_object_unref(c->connection);
    g_object_unref(c->local);
    g_object_unref(c->remote);
    g_free(c);
}

static gboolean connection_expired(gpointer user_data) {
    Connection *c = user_data;
    c->timer = 0;
    g_message("closing a connection that took longer than %us for its request",
              c->server->gateway->config->request_timeout_s);
    if (c->stream != NULL)
        g_socket_shutdown(c->socket, TRUE, TRUE, NULL); /* libsoup ends the request */
    else
        connection_close(c);
    return G_SOURCE_REMOVE;
}

/* A timer to the millisecond: g_timeout_add_seconds() would round its expiry to a whole
 * second of the process's own phase, up to a quarter of a second early, and cut off a
 * client that finishes just inside the limit. */
static void connection_arm(Connection *c) {
    connection_disarm(c);
    c->timer = g_timeout_add(c->server->gateway->config->request_timeout_s * 1000u,
                             connection_expired, c);
}

static void stream_gone(gpointer user_data, GObject *where_the_object_was);

/* The next request to libsoup, on a stream of its own whose closing leaves the socket open. */
static void connection_serve(Connection *c) {
    int fd = g_socket_get_fd(c->socket);
    GInputStream *in = g_unix_input_stream_new(fd, FALSE);
    GOutputStream *out = g_unix_output_stream_new(fd, FALSE);
    GIOStream *stream = g_simple_io_stream_new(in, out);
    g_object_unref(in);
    g_object_unref(out);
    c->keep = FALSE;
    c->stream = stream;
    g_object_weak_ref(G_OBJECT(stream), stream_gone, c);
    /* Never fails (libsoup takes any stream). */
    soup_server_accept_iostream(c->server->soup, stream, c->local, c->remote, NULL);
    g_object_unref(stream);
}

static gboolean next_request(GSocket *socket, GIOCondition condition, gpointer user_data) {
    (void)condition;
    Connection *c = user_data;
    char byte;
    ssize_t n = recv(g_socket_get_fd(socket), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return G_SOURCE_CONTINUE;
    g_source_unref(c->watch);
    c->watch = NULL;
    if (n > 0)
        connection_serve(c);
    else
        connection_close(c); /* the client has left, or the connection failed */
    return G_SOURCE_REMOVE;
}

/* libsoup has let go of the request's stream. */
static void stream_gone(gpointer user_data, GObject *where_the_object_was) {
    (void)where_the_object_was;
    Connection *c = user_data;
    c->stream = NULL;
    if (!c->keep) {
        connection_close(c);
        return;
    }
    c->watch = g_socket_create_source(c->socket, G_IO_IN | G_IO_HUP | G_IO_ERR, NULL);
    g_source_set_callback(c->watch, G_SOURCE_FUNC(next_request), c, NULL);
    g_source_attach(c->watch, NULL);
}

static Connection *connection_of(OnvifServer *s, SoupServerMessage *msg) {
    return g_hash_table_lookup(s->by_remote, soup_server_message_get_remote_address(msg));
}

/* The whole answer is out: the connection stays for another request when both sides
 * speak HTTP/1.1 and neither said "Connection: close". */
static void answer_written(SoupServerMessage *msg, gpointer user_data) {
    Connection *c = connection_of(user_data, msg);
    if (c != NULL)
        c->keep = soup_server_message_get_http_version(msg) == SOUP_HTTP_1_1 &&
                  !soup_message_headers_header_contains(soup_server_message_get_request_headers(msg),
                                                        "Connection", "close") &&
                  !soup_message_headers_header_contains(soup_server_message_get_response_headers(msg),
                                                        "Connection", "close");
}

static void request_started(SoupServer *soup, SoupServerMessage *msg, gpointer user_data) {
    (void)soup;
    g_signal_connect(msg, "wrote-body", G_CALLBACK(answer_written), user_data);
}

static void request_finished(SoupServer *soup, SoupServerMessage *msg, gpointer user_data) {
    (void)soup;
    Connection *c = connection_of(user_data, msg);
    if (c != NULL)
        connection_arm(c);
}

/* The request is in: the time the gateway takes to answer is not the client's. */
static void request_read(SoupServer *soup, SoupServerMessage *msg, gpointer user_data) {
    (void)soup;
    Connection *c = connection_of(user_data, msg);
    if (c != NULL)
        connection_disarm(c);
}

static gboolean incoming(GSocketService *service, GSocketConnection *connection, GObject *source,
                         gpointer user_data) {
    (void)service;
    (void)source;
    OnvifServer *s = user_data;
    if (s->connections >= s->gateway->config->max_connections) {
        g_message("refusing a connection: %u are open", s->connections);
        g_io_stream_close(G_IO_STREAM(connection), NULL, NULL);
        return TRUE;
    }
    GSocketAddress *local = g_socket_connection_get_local_address(connection, NULL);
    GSocketAddress *remote = g_socket_connection_get_remote_address(connection, NULL);
    if (local == NULL || remote == NULL) {
        g_clear_object(&local);
        g_clear_object(&remote);
        g_io_stream_close(G_IO_STREAM(connection), NULL, NULL);
        return TRUE;
    }
    Connection *c = g_new0(Connection, 1);
    c->server = s;
    c->connection = g_object_ref(connection);
    c->socket = g_socket_connection_get_socket(connection);
    c->local = local;
    c->remote = remote;
    s->connections++;
    g_hash_table_insert(s->by_remote, c->remote, c);
    connection_arm(c);
    connection_serve(c);
    return TRUE;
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
    if (s->auth != NULL)
        result = onvif_auth_check(s->auth, env.header, "POST", target, authorization,
                                  g_get_real_time(), &level);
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
            g_message("refused %s: %s", op->name, text);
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

static gboolean listen_on(OnvifServer *s, const char *address, GError **error) {
    GInetAddress *ip = g_inet_address_new_from_string(address);
    if (ip == NULL) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "Listen: \"%s\" is no IP address", address);
        return FALSE;
    }
    GSocketFamily family = g_inet_address_get_family(ip);
    GSocket *sock = g_socket_new(family, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, error);
    gboolean ok = sock != NULL;
    /* "::" means IPv6 only, so that it and "0.0.0.0" can share the port. */
    if (ok && family == G_SOCKET_FAMILY_IPV6)
        ok = g_socket_set_option(sock, IPPROTO_IPV6, IPV6_V6ONLY, 1, error);
    GSocketAddress *sa = g_inet_socket_address_new(ip, (guint16)s->port);
    /* A burst of clients waits in the kernel's queue instead of retrying a second later
     * (GLib's default queue holds 10). */
    if (ok)
        g_socket_set_listen_backlog(sock, SOMAXCONN);
    ok = ok && g_socket_bind(sock, sa, TRUE, error) && g_socket_listen(sock, error) &&
         g_socket_listener_add_socket(G_SOCKET_LISTENER(s->service), sock, NULL, error);
    if (ok && s->port == 0) {
        GSocketAddress *bound = g_socket_get_local_address(sock, NULL);
        if (bound != NULL)
            s->port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
        g_clear_object(&bound);
    }
    if (!ok)
        g_prefix_error(error, "cannot listen on %s port %u: ", address, s->port);
    g_object_unref(sa);
    g_clear_object(&sock);
    g_object_unref(ip);
    return ok;
}

OnvifServer *onvif_server_new(OnvifGateway *gateway, OnvifAuth *auth, GError **error) {
    OnvifServer *s = g_new0(OnvifServer, 1);
    s->gateway = gateway;
    s->auth = auth;
    s->port = gateway->config->port;
    s->by_remote = g_hash_table_new(NULL, NULL);
    s->soup = soup_server_new("server-header", "pantilt-onvifd/" ONVIF_VERSION " ", NULL);
    soup_server_add_early_handler(s->soup, "/onvif", early_handler, s, NULL);
    soup_server_add_handler(s->soup, "/onvif", handler, s, NULL);
    g_signal_connect(s->soup, "request-started", G_CALLBACK(request_started), s);
    g_signal_connect(s->soup, "request-read", G_CALLBACK(request_read), s);
    g_signal_connect(s->soup, "request-finished", G_CALLBACK(request_finished), s);
    g_signal_connect(s->soup, "request-aborted", G_CALLBACK(request_finished), s);
    s->service = g_socket_service_new();
    g_signal_connect(s->service, "incoming", G_CALLBACK(incoming), s);
    for (char **a = gateway->config->listen; *a != NULL; a++) {
        if (!listen_on(s, *a, error)) {
            onvif_server_free(s);
            return NULL;
        }
    }
    if (gateway->config->listen[0] == NULL) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "Listen names no address");
        onvif_server_free(s);
        return NULL;
    }
    g_socket_service_start(s->service);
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
    g_socket_service_stop(s->service);
    g_socket_listener_close(G_SOCKET_LISTENER(s->service));
    g_object_unref(s->service);
    /* libsoup closes the streams of requests in progress; the connections go after. */
    GList *all = g_hash_table_get_values(s->by_remote);
    for (GList *l = all; l != NULL; l = l->next) {
        Connection *c = l->data;
        if (c->stream != NULL)
            g_object_weak_unref(G_OBJECT(c->stream), stream_gone, c);
        c->stream = NULL;
    }
    soup_server_disconnect(s->soup);
    g_object_unref(s->soup);
    for (GList *l = all; l != NULL; l = l->next)
        connection_close(l->data);
    g_list_free(all);
    g_hash_table_unref(s->by_remote);
    g_free(s);
}
