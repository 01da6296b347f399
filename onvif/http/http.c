/* Listeners, connections and the reading of requests in front of libsoup.
 *
 * libsoup is handed each connection once (soup_server_accept_iostream) on a gate stream. It
 * keeps a connection handed to it that way open between requests only while it has a
 * listener of its own (without one it closes it after the first answer), so it is given one
 * that can never accept: one end of a socket pair that no one writes to.
 *
 * Each connection reads the client's bytes itself and takes them one request at a time: the
 * head is checked (http_head.c), the body collected (a chunked one decoded) up to the size
 * limit, and only then is the request, with its head rewritten to one Content-Length,
 * released to libsoup. The next request is read after the answer to this one is out, so
 * pipelined requests are answered in order. What is refused is answered here, in one write,
 * and the connection closed after it. */
#include "http.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>

#include "http_gate.h"
#include "http_head.h"

/* Bytes read ahead of the request in progress (pipelined requests) before reading stops. */
#define READ_AHEAD_MAX (ONVIF_HTTP_MAX_HEAD + (gsize)64 * 1024)
/* After a refusal: how long the rest of the client's request is read and dropped, so that
 * the answer reaches it instead of a reset. */
#define LINGER_MS 2000

struct OnvifHttp {
    SoupServer *soup;
    OnvifHttpLimits limits;
    char *prefix;               /* "web: " or "" */
    GSocketService *service;
    GSocket *idle_listener[2];  /* the socket pair; [0] is libsoup's listener */
    GHashTable *by_remote;      /* GSocketAddress* (as handed to libsoup) -> Connection* */
    GHashTable *per_peer;       /* peer key -> open connections (GUINT_TO_POINTER) */
    guint connections;
    gulong finished, aborted;
};

typedef enum {
    READ_HEAD,
    READ_BODY,
    READ_CHUNK_SIZE,
    READ_CHUNK_DATA,
    READ_CHUNK_END,
    READ_TRAILER,
    IN_SOUP,   /* released to libsoup, until its answer is out */
    LINGERING, /* refused: the answer is going out, the client's bytes are dropped */
} State;

typedef struct {
    OnvifHttp *http;
    GSocketConnection *tcp;
    GIOStream *base; /* tcp, or TLS over it */
    GPollableInputStream *in;
    GPollableOutputStream *out;
    GSource *reading, *writing;
    GSource *flush; /* sends what libsoup wrote at the next turn of the loop */
    guint timer;
    OnvifHttpGate *gate;
    GSocketAddress *local, *remote;
    char *peer;
    GByteArray *buf; /* read, not yet taken (from `taken`) */
    gsize taken;
    State state;
    OnvifHttpHead head;
    GByteArray *body;
    guint64 left; /* of the body or of the chunk */
    guint trailers;
    gsize scanned, first_line; /* of the head coming in: bytes looked at, its first LF */
    gboolean peer_closed, released, shut;
    gboolean send_timed; /* the timer runs for an answer the client does not take */
    gboolean ending;     /* closed at the next turn of the loop */
} Connection;

static void connection_close(Connection *c);
static void connection_take(Connection *c);
static void connection_send(Connection *c);
static void reading_stop(Connection *c);

/* ---- peers ------------------------------------------------------------------------------- */

/* An IPv4 address, or an IPv6 /64 (one host usually holds the whole /64). */
static char *peer_key(GSocketAddress *remote) {
    if (!G_IS_INET_SOCKET_ADDRESS(remote))
        return g_strdup("?");
    GInetAddress *a = g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(remote));
    const guint8 *b = g_inet_address_to_bytes(a);
    if (g_inet_address_get_family(a) == G_SOCKET_FAMILY_IPV4)
        return g_strdup_printf("%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    static const guint8 mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (memcmp(b, mapped, 12) == 0)
        return g_strdup_printf("%u.%u.%u.%u", b[12], b[13], b[14], b[15]);
    return g_strdup_printf("%02x%02x:%02x%02x:%02x%02x:%02x%02x::/64", b[0], b[1], b[2], b[3], b[4],
                           b[5], b[6], b[7]);
}

static guint peer_count(OnvifHttp *h, const char *peer) {
    return GPOINTER_TO_UINT(g_hash_table_lookup(h->per_peer, peer));
}

static void peer_add(OnvifHttp *h, const char *peer, int delta) {
    guint n = (guint)((int)peer_count(h, peer) + delta);
    if (n == 0)
        g_hash_table_remove(h->per_peer, peer);
    else
        g_hash_table_insert(h->per_peer, g_strdup(peer), GUINT_TO_POINTER(n));
}

/* ---- the time a request may take -------------------------------------------------------- */

static gboolean connection_expired(gpointer data) {
    Connection *c = data;
    c->timer = 0;
    if (c->state != LINGERING && !c->ending)
        g_debug("%sclosing a connection that took longer than %u s for its request",
                c->http->prefix, c->http->limits.request_timeout_s);
    connection_close(c);
    return G_SOURCE_REMOVE;
}

/* To the millisecond: g_timeout_add_seconds() may fire up to a second early. */
static void connection_arm(Connection *c, guint ms) {
    g_clear_handle_id(&c->timer, g_source_remove);
    c->timer = g_timeout_add(ms, connection_expired, c);
}

/* Ends the connection at the next turn of the loop (its callers may still be looking at it):
 * nothing more is read or sent, and libsoup reads the end. */
static void connection_end(Connection *c) {
    if (c->ending)
        return;
    c->ending = TRUE;
    /* its slot is free at once */
    c->http->connections--;
    peer_add(c->http, c->peer, -1);
    reading_stop(c);
    if (c->writing != NULL) {
        g_source_destroy(c->writing);
        g_clear_pointer(&c->writing, g_source_unref);
    }
    if (c->flush != NULL) {
        g_source_destroy(c->flush);
        c->flush = NULL;
    }
    onvif_http_gate_detach(c->gate);
    connection_arm(c, 0);
}

/* ---- sending ------------------------------------------------------------------------------ */

static gboolean writable(GObject *stream, gpointer data) {
    (void)stream;
    Connection *c = data;
    g_source_unref(c->writing);
    c->writing = NULL;
    connection_send(c);
    return G_SOURCE_REMOVE;
}

/* After a refusal or libsoup's last answer: once all is out, the client's end. */
static void connection_sent_all(Connection *c) {
    if (c->state == LINGERING && !c->shut) {
        c->shut = TRUE;
        g_socket_shutdown(g_socket_connection_get_socket(c->tcp), FALSE, TRUE, NULL);
        if (c->peer_closed)
            connection_end(c);
    } else if (c->released && c->state != LINGERING) {
        connection_end(c);
    }
}

/* What is buffered, in as few writes as the socket takes. */
static void connection_send(Connection *c) {
    OnvifHttpGate *g = c->gate;
    if (c->ending)
        return;
    while (g->out_off < g->out->len) {
        GError *error = NULL;
        gssize n = g_pollable_output_stream_write_nonblocking(c->out, g->out->data + g->out_off,
                                                              g->out->len - g->out_off, NULL, &error);
        if (n < 0 && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
            g_error_free(error);
            /* a client that does not take its answers has the request time for it too */
            if (c->timer == 0) {
                connection_arm(c, c->http->limits.request_timeout_s * 1000u);
                c->send_timed = TRUE;
            }
            if (c->writing == NULL) {
                c->writing = g_pollable_output_stream_create_source(c->out, NULL);
                g_source_set_callback(c->writing, G_SOURCE_FUNC(writable), c, NULL);
                g_source_attach(c->writing, NULL);
            }
            return;
        }
        if (n < 0) {
            g_debug("%sa client's connection failed: %s", c->http->prefix, error->message);
            g_error_free(error);
            connection_end(c);
            return;
        }
        g->out_off += (gsize)n;
    }
    g_byte_array_set_size(g->out, 0);
    g->out_off = 0;
    onvif_http_gate_wake(g);
    if (c->send_timed && c->state == IN_SOUP)
        g_clear_handle_id(&c->timer, g_source_remove);
    c->send_timed = FALSE;
    connection_sent_all(c);
}

static gboolean flush_now(gpointer data) {
    Connection *c = data;
    c->flush = NULL;
    connection_send(c);
    return G_SOURCE_REMOVE;
}

/* libsoup wrote: the head of an answer and its body go out together at the next turn of the
 * loop (or at once when the answer is finished, see answered()). */
static void gate_wrote(gpointer owner) {
    Connection *c = owner;
    if (c->flush == NULL && c->writing == NULL) {
        c->flush = g_idle_source_new();
        g_source_set_priority(c->flush, G_PRIORITY_HIGH);
        g_source_set_callback(c->flush, flush_now, c, NULL);
        g_source_attach(c->flush, NULL);
        g_source_unref(c->flush);
    }
}

/* libsoup has closed the connection's stream: the rest goes out, then the connection ends. */
static void gate_released(gpointer owner) {
    Connection *c = owner;
    c->released = TRUE;
    connection_send(c);
}

static const OnvifHttpGateEvents gate_events = {gate_wrote, gate_released};

/* ---- refusals ----------------------------------------------------------------------------- */

/* The reason phrases of RFC 9110 (libsoup 3.2 knows no 431). */
static const char *reason_of(guint status) {
    switch (status) {
    case 400: return "Bad Request";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 505: return "HTTP Version Not Supported";
    default: return soup_status_get_phrase(status);
    }
}

/* The answer to a request that libsoup never sees, and the end of the connection. */
static void connection_refuse(Connection *c, guint status, const char *why) {
    g_debug("%srefusing a request (%u): %s", c->http->prefix, status, why);
    char *text = g_strdup_printf("%s\n", why);
    char *answer = g_strdup_printf("HTTP/1.1 %u %s\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                   "Content-Length: %zu\r\nConnection: close\r\n\r\n%s",
                                   status, reason_of(status), strlen(text), text);
    g_byte_array_append(c->gate->out, (const guint8 *)answer, (guint)strlen(answer));
    g_free(answer);
    g_free(text);
    c->state = LINGERING;
    c->gate->eof = TRUE; /* libsoup, waiting for a request, reads the end and lets go */
    onvif_http_gate_wake(c->gate);
    g_byte_array_set_size(c->buf, 0);
    c->taken = 0;
    connection_arm(c, LINGER_MS);
    connection_send(c);
}

/* ---- reading requests -------------------------------------------------------------------- */

static void request_reset(Connection *c) {
    onvif_http_head_clear(&c->head);
    g_byte_array_set_size(c->body, 0);
    c->left = 0;
    c->trailers = 0;
}

/* The request is whole: libsoup reads it, with the length of its body. */
static void connection_release(Connection *c) {
    OnvifHttpGate *g = c->gate;
    g_byte_array_set_size(g->ready, 0);
    g->ready_off = 0;
    GString *h = c->head.rewritten;
    if (c->head.body != ONVIF_HTTP_BODY_NONE)
        g_string_append_printf(h, "Content-Length: %u\r\n", c->body->len);
    g_string_append(h, "\r\n");
    g_byte_array_append(g->ready, (const guint8 *)h->str, (guint)h->len);
    g_byte_array_append(g->ready, c->body->data, c->body->len);
    request_reset(c);
    onvif_http_gate_wake(g);
    c->state = IN_SOUP;
    /* the time the gateway takes to answer is not the client's; the time it takes to read the
     * answers before it is */
    if (g->out_off < g->out->len) {
        if (!c->send_timed)
            connection_arm(c, c->http->limits.request_timeout_s * 1000u);
        c->send_timed = TRUE;
    } else {
        g_clear_handle_id(&c->timer, g_source_remove);
    }
}

static const guint8 *find_crlf(const guint8 *p, gsize n) {
    for (gsize i = 0; i + 1 < n; i++)
        if (p[i] == '\r' && p[i + 1] == '\n')
            return p + i;
    return NULL;
}

/* The head, once its empty line is in. */
static gboolean take_head(Connection *c, const guint8 *p, gsize n) {
    /* leading empty lines are skipped (a client's CRLF after its last body) */
    gsize skip = 0;
    while (n - skip >= 2 && p[skip] == '\r' && p[skip + 1] == '\n')
        skip += 2;
    if (skip == n) {
        c->taken += skip;
        return FALSE;
    }
    /* Each byte is looked at once however slowly the head comes (from where the last look
     * ended, less the three bytes a CRLFCRLF may straddle). A line end is CRLF: a bare LF or
     * CR is refused at once, not waited past. */
    const guint8 *end = NULL;
    gsize limit = MIN(n, skip + ONVIF_HTTP_MAX_HEAD + 4);
    gsize from = c->scanned > skip + 3 ? c->scanned - 3 : skip;
    for (gsize i = from; i < limit && end == NULL; i++) {
        if ((p[i] == '\n' && (i == 0 || p[i - 1] != '\r')) ||
            (p[i] == '\r' && i + 1 < limit && p[i + 1] != '\n')) {
            connection_refuse(c, 400, "a head line does not end in CRLF");
            return FALSE;
        }
        if (c->first_line == 0 && p[i] == '\n')
            c->first_line = i - skip;
        if (i + 3 < limit && p[i] == '\r' && p[i + 1] == '\n' && p[i + 2] == '\r' && p[i + 3] == '\n')
            end = p + i + 4;
    }
    c->scanned = limit;
    if (end == NULL) {
        /* refused before the whole of an oversized head is in */
        if (c->first_line == 0 ? n - skip > ONVIF_HTTP_MAX_LINE : c->first_line > ONVIF_HTTP_MAX_LINE + 1)
            connection_refuse(c, 414, "request line too long");
        else if (n - skip > ONVIF_HTTP_MAX_HEAD)
            connection_refuse(c, 431, "request head too large");
        return FALSE;
    }
    c->scanned = 0;
    c->first_line = 0;
    gsize len = (gsize)(end - p);
    onvif_http_head_parse((const char *)p + skip, len - skip, &c->head);
    c->taken += len;
    if (c->head.status != 0) {
        connection_refuse(c, c->head.status, c->head.why);
        return FALSE;
    }
    const OnvifHttpLimits *l = &c->http->limits;
    if (c->head.body == ONVIF_HTTP_BODY_CHUNKED && !l->chunked) {
        connection_refuse(c, 411, "a request body needs a Content-Length");
        return FALSE;
    }
    if (c->head.body == ONVIF_HTTP_BODY_LENGTH && c->head.length > l->max_body) {
        connection_refuse(c, 413, "request body too large");
        return FALSE;
    }
    c->left = c->head.length;
    c->state = c->head.body == ONVIF_HTTP_BODY_CHUNKED ? READ_CHUNK_SIZE
               : c->head.body == ONVIF_HTTP_BODY_LENGTH ? READ_BODY
                                                        : READ_HEAD;
    /* A client that waits for leave to send its body gets it when the body is not there yet. */
    if (c->head.expect_continue && c->head.body != ONVIF_HTTP_BODY_NONE &&
        c->buf->len - c->taken == 0) {
        static const char cont[] = "HTTP/1.1 100 Continue\r\n\r\n";
        g_byte_array_append(c->gate->out, (const guint8 *)cont, sizeof cont - 1);
        connection_send(c);
    }
    if (c->state == READ_HEAD || (c->state == READ_BODY && c->left == 0))
        connection_release(c);
    return TRUE;
}

/* One step of reading: TRUE when it took something and may go on. */
static gboolean take_step(Connection *c) {
    const guint8 *p = c->buf->data + c->taken;
    gsize n = c->buf->len - c->taken;
    const OnvifHttpLimits *l = &c->http->limits;
    switch (c->state) {
    case READ_HEAD:
        return n > 0 && take_head(c, p, n);
    case READ_BODY:
    case READ_CHUNK_DATA: {
        gsize k = (gsize)MIN((guint64)n, c->left);
        if (k == 0)
            return FALSE;
        g_byte_array_append(c->body, p, (guint)k);
        c->taken += k;
        c->left -= k;
        if (c->left == 0) {
            if (c->state == READ_BODY)
                connection_release(c);
            else
                c->state = READ_CHUNK_END;
        }
        return TRUE;
    }
    case READ_CHUNK_END:
        if (n < 2)
            return FALSE;
        if (p[0] != '\r' || p[1] != '\n') {
            connection_refuse(c, 400, "a chunk does not end in CRLF");
            return FALSE;
        }
        c->taken += 2;
        c->state = READ_CHUNK_SIZE;
        return TRUE;
    case READ_CHUNK_SIZE: {
        const guint8 *eol = find_crlf(p, MIN(n, (gsize)ONVIF_HTTP_MAX_CHUNK_LINE + 2));
        if (eol == NULL) {
            if (n > ONVIF_HTTP_MAX_CHUNK_LINE + 1)
                connection_refuse(c, 400, "bad chunk size");
            return FALSE;
        }
        guint64 size = 0;
        if (!onvif_http_chunk_size((const char *)p, (gsize)(eol - p), &size)) {
            connection_refuse(c, 400, "bad chunk size");
            return FALSE;
        }
        c->taken += (gsize)(eol - p) + 2;
        if (size == 0) {
            c->state = READ_TRAILER;
        } else if (c->body->len + size > l->max_body) {
            connection_refuse(c, 413, "request body too large");
            return FALSE;
        } else {
            c->left = size;
            c->state = READ_CHUNK_DATA;
        }
        return TRUE;
    }
    case READ_TRAILER: {
        const guint8 *eol = find_crlf(p, MIN(n, (gsize)ONVIF_HTTP_MAX_LINE + 2));
        if (eol == NULL) {
            if (n > ONVIF_HTTP_MAX_LINE + 1)
                connection_refuse(c, 431, "trailer field too long");
            return FALSE;
        }
        gsize len = (gsize)(eol - p);
        c->taken += len + 2;
        if (len == 0) {
            connection_release(c);
            return TRUE;
        }
        if (++c->trailers > ONVIF_HTTP_MAX_FIELDS) {
            connection_refuse(c, 431, "too many trailer fields");
            return FALSE;
        }
        if (!onvif_http_field_valid((const char *)p, len)) {
            connection_refuse(c, 400, "malformed trailer field");
            return FALSE;
        }
        return TRUE; /* trailers are dropped */
    }
    case IN_SOUP:
    case LINGERING:
        return FALSE;
    }
    return FALSE;
}

static gboolean readable(GObject *stream, gpointer data);

static void reading_start(Connection *c) {
    if (c->reading != NULL || c->peer_closed)
        return;
    c->reading = g_pollable_input_stream_create_source(c->in, NULL);
    g_source_set_callback(c->reading, G_SOURCE_FUNC(readable), c, NULL);
    g_source_attach(c->reading, NULL);
}

static void reading_stop(Connection *c) {
    if (c->reading != NULL) {
        g_source_destroy(c->reading);
        g_source_unref(c->reading);
        c->reading = NULL;
    }
}

/* Takes what is read, as far as it goes. */
static void connection_take(Connection *c) {
    while (!c->ending && c->state != IN_SOUP && c->state != LINGERING && take_step(c))
        ;
    if (c->ending || c->state == LINGERING)
        return;
    /* what is taken leaves the buffer */
    if (c->taken > 0) {
        g_byte_array_remove_range(c->buf, 0, (guint)c->taken);
        c->taken = 0;
    }
    if (c->peer_closed && c->state != IN_SOUP) {
        /* the client left, in the middle of a request or after its last: what is still
         * going out goes, then the connection ends */
        c->state = LINGERING;
        c->gate->eof = TRUE;
        onvif_http_gate_wake(c->gate);
        connection_send(c);
        return;
    }
    if (c->buf->len >= READ_AHEAD_MAX)
        reading_stop(c);
    else
        reading_start(c);
}

static gboolean readable(GObject *stream, gpointer data) {
    (void)stream;
    Connection *c = data;
    guint8 chunk[16384];
    for (;;) {
        GError *error = NULL;
        gssize n = g_pollable_input_stream_read_nonblocking(c->in, chunk, sizeof chunk, NULL, &error);
        if (n < 0 && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
            g_error_free(error);
            break;
        }
        if (n < 0) {
            g_debug("%sa client's connection failed: %s", c->http->prefix, error->message);
            g_error_free(error);
            connection_end(c);
            return G_SOURCE_REMOVE;
        }
        if (n == 0) {
            c->peer_closed = TRUE;
            g_source_unref(c->reading);
            c->reading = NULL;
            if (c->state == LINGERING) {
                if (c->shut)
                    connection_end(c);
            } else {
                connection_take(c);
            }
            return G_SOURCE_REMOVE;
        }
        if (c->state == LINGERING)
            continue; /* dropped */
        g_byte_array_append(c->buf, chunk, (guint)n);
        if (c->buf->len >= READ_AHEAD_MAX)
            break;
    }
    if (c->state == LINGERING)
        return G_SOURCE_CONTINUE;
    GSource *mine = c->reading;
    g_source_ref(mine);
    connection_take(c);
    /* connection_take() may have closed the connection or stopped reading */
    gboolean keep = !g_source_is_destroyed(mine);
    g_source_unref(mine);
    return keep ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

/* ---- libsoup's side ------------------------------------------------------------------------ */

/* libsoup has written the whole answer: it goes out now, and the next request is read. */
static void answered(SoupServer *soup, SoupServerMessage *msg, gpointer data) {
    (void)soup;
    OnvifHttp *h = data;
    Connection *c = g_hash_table_lookup(h->by_remote, soup_server_message_get_remote_address(msg));
    if (c == NULL || c->state != IN_SOUP || c->ending)
        return;
    if (c->flush != NULL) {
        g_source_destroy(c->flush);
        c->flush = NULL;
    }
    /* what libsoup did not read of the request (an early answer) is dropped */
    c->gate->ready_off = c->gate->ready->len;
    c->state = READ_HEAD;
    c->send_timed = FALSE;
    connection_arm(c, h->limits.request_timeout_s * 1000u);
    connection_send(c);
    connection_take(c);
}

/* ---- connections -------------------------------------------------------------------------- */

static void connection_close(Connection *c) {
    OnvifHttp *h = c->http;
    g_clear_handle_id(&c->timer, g_source_remove);
    reading_stop(c);
    if (c->writing != NULL) {
        g_source_destroy(c->writing);
        g_source_unref(c->writing);
    }
    if (c->flush != NULL)
        g_source_destroy(c->flush);
    g_hash_table_remove(h->by_remote, c->remote);
    if (!c->ending) {
        peer_add(h, c->peer, -1);
        h->connections--;
    }
    /* libsoup reads the end and lets go of its side */
    onvif_http_gate_detach(c->gate);
    onvif_http_gate_unref(c->gate);
    g_io_stream_close(c->base, NULL, NULL);
    if (c->base != G_IO_STREAM(c->tcp))
        g_io_stream_close(G_IO_STREAM(c->tcp), NULL, NULL);
    g_object_unref(c->base);
    g_object_unref(c->tcp);
    g_object_unref(c->local);
    g_object_unref(c->remote);
    request_reset(c);
    g_byte_array_unref(c->body);
    g_byte_array_unref(c->buf);
    g_free(c->peer);
    g_free(c);
}

static gboolean incoming(GSocketService *service, GSocketConnection *tcp, GObject *source,
                         gpointer data) {
    (void)service;
    (void)source;
    OnvifHttp *h = data;
    GSocketAddress *remote = g_socket_connection_get_remote_address(tcp, NULL);
    GSocketAddress *local = g_socket_connection_get_local_address(tcp, NULL);
    char *peer = remote != NULL ? peer_key(remote) : NULL;
    const char *refused = NULL;
    if (remote == NULL || local == NULL)
        refused = "without addresses";
    else if (h->connections >= h->limits.max_connections)
        refused = "the connections are all taken";
    else if (peer_count(h, peer) >= h->limits.max_per_peer)
        refused = "its peer has all its connections open";
    GIOStream *base = G_IO_STREAM(g_object_ref(tcp));
    if (refused == NULL && h->limits.tls != NULL) {
        GError *error = NULL;
        GIOStream *tls = g_tls_server_connection_new(base, h->limits.tls, &error);
        if (tls == NULL) {
            g_message("%scannot take a connection: %s", h->prefix, error->message);
            g_error_free(error);
            refused = "no TLS";
        } else {
            g_object_unref(base);
            base = tls;
        }
    }
    if (refused != NULL) {
        g_debug("%srefusing a connection from %s: %s", h->prefix, peer != NULL ? peer : "?", refused);
        g_io_stream_close(G_IO_STREAM(tcp), NULL, NULL);
        g_object_unref(base);
        g_clear_object(&remote);
        g_clear_object(&local);
        g_free(peer);
        return TRUE;
    }
    /* Answers go out when written, not after the client's delayed acknowledgement. */
    g_socket_set_option(g_socket_connection_get_socket(tcp), IPPROTO_TCP, TCP_NODELAY, 1, NULL);
    Connection *c = g_new0(Connection, 1);
    c->http = h;
    c->tcp = g_object_ref(tcp);
    c->base = base;
    c->in = G_POLLABLE_INPUT_STREAM(g_io_stream_get_input_stream(base));
    c->out = G_POLLABLE_OUTPUT_STREAM(g_io_stream_get_output_stream(base));
    c->local = local;
    c->remote = remote;
    c->peer = peer;
    c->buf = g_byte_array_new();
    c->body = g_byte_array_new();
    h->connections++;
    peer_add(h, peer, 1);
    g_hash_table_insert(h->by_remote, remote, c);
    GIOStream *gate = NULL;
    c->gate = onvif_http_gate_new(&gate_events, c, &gate);
    soup_server_accept_iostream(h->soup, gate, local, remote, NULL);
    g_object_unref(gate);
    connection_arm(c, h->limits.request_timeout_s * 1000u);
    reading_start(c);
    return TRUE;
}

/* ---- the front -------------------------------------------------------------------------- */

OnvifHttp *onvif_http_new(SoupServer *soup, const OnvifHttpLimits *limits) {
    OnvifHttp *h = g_new0(OnvifHttp, 1);
    h->soup = soup;
    h->limits = *limits;
    if (h->limits.tls != NULL)
        g_object_ref(h->limits.tls);
    h->limits.name = NULL;
    h->prefix = limits->name != NULL ? g_strdup_printf("%s: ", limits->name) : g_strdup("");
    h->by_remote = g_hash_table_new(NULL, NULL);
    h->per_peer = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, NULL);
    h->service = g_socket_service_new();
    g_signal_connect(h->service, "incoming", G_CALLBACK(incoming), h);
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
        for (int i = 0; i < 2; i++)
            h->idle_listener[i] = g_socket_new_from_fd(pair[i], NULL);
        if (h->idle_listener[0] == NULL ||
            !soup_server_listen_socket(soup, h->idle_listener[0], 0, NULL))
            g_warning("%slibsoup takes no listener: each connection serves one request", h->prefix);
    }
    h->finished = g_signal_connect(soup, "request-finished", G_CALLBACK(answered), h);
    h->aborted = g_signal_connect(soup, "request-aborted", G_CALLBACK(answered), h);
    return h;
}

gboolean onvif_http_listen(OnvifHttp *h, const char *address, guint port, guint *bound_port,
                           GError **error) {
    GInetAddress *ip = address != NULL ? g_inet_address_new_from_string(address)
                                       : g_inet_address_new_any(G_SOCKET_FAMILY_IPV6);
    if (ip == NULL) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "\"%s\" is no IP address", address);
        return FALSE;
    }
    GSocketFamily family = g_inet_address_get_family(ip);
    GSocket *sock = g_socket_new(family, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, error);
    gboolean ok = sock != NULL;
    /* "::" is IPv6 only, so that it and "0.0.0.0" can share the port; no address: both */
    if (ok && family == G_SOCKET_FAMILY_IPV6)
        ok = g_socket_set_option(sock, IPPROTO_IPV6, IPV6_V6ONLY, address != NULL, error);
    GSocketAddress *sa = g_inet_socket_address_new(ip, (guint16)port);
    /* A burst of clients waits in the kernel's queue instead of retrying a second later. */
    if (ok)
        g_socket_set_listen_backlog(sock, SOMAXCONN);
    ok = ok && g_socket_bind(sock, sa, TRUE, error) && g_socket_listen(sock, error) &&
         g_socket_listener_add_socket(G_SOCKET_LISTENER(h->service), sock, NULL, error);
    if (ok && bound_port != NULL) {
        *bound_port = port;
        GSocketAddress *bound = g_socket_get_local_address(sock, NULL);
        if (bound != NULL)
            *bound_port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
        g_clear_object(&bound);
    }
    if (!ok)
        g_prefix_error(error, "cannot listen on %s port %u: ", address != NULL ? address : "all addresses", port);
    else
        g_socket_service_start(h->service);
    g_object_unref(sa);
    g_clear_object(&sock);
    g_object_unref(ip);
    return ok;
}

guint onvif_http_connections(const OnvifHttp *h) {
    return h->connections;
}

void onvif_http_free(OnvifHttp *h) {
    if (h == NULL)
        return;
    g_signal_handler_disconnect(h->soup, h->finished);
    g_signal_handler_disconnect(h->soup, h->aborted);
    g_socket_service_stop(h->service);
    g_socket_listener_close(G_SOCKET_LISTENER(h->service));
    g_object_unref(h->service);
    GList *all = g_hash_table_get_values(h->by_remote);
    for (GList *l = all; l != NULL; l = l->next)
        connection_close(l->data);
    g_list_free(all);
    g_hash_table_unref(h->by_remote);
    g_hash_table_unref(h->per_peer);
    for (int i = 0; i < 2; i++)
        g_clear_object(&h->idle_listener[i]);
    g_clear_object(&h->limits.tls);
    g_free(h->prefix);
    g_free(h);
}
