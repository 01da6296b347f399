/* The gateway's HTTP front: one listener type for the ONVIF services and the web page. It
 * accepts and counts connections (in all and per peer), reads each request's head and body
 * strictly (see http_head.h) within the time a request may take, answers what it refuses
 * itself, and hands libsoup each connection once, as a stream that yields one checked request
 * at a time: pipelined requests are answered in order. Each answer leaves in one write on a
 * socket with TCP_NODELAY. */
#ifndef ONVIF_HTTP_H
#define ONVIF_HTTP_H

#include <gio/gio.h>
#include <libsoup/soup.h>

G_BEGIN_DECLS

typedef struct {
    const char *name;        /* the log's prefix ("web"), or NULL */
    guint max_connections;   /* open at once, in all */
    guint max_per_peer;      /* open at once from one IPv4 address or IPv6 /64 */
    guint request_timeout_s; /* for each request, from the connection's start or the end of
                              * the last answer to the request's last byte */
    gsize max_body;          /* bytes; more is answered 413 */
    gboolean chunked;        /* chunked request bodies taken (else 411) */
    GTlsCertificate *tls;    /* HTTPS with this certificate, or NULL */
} OnvifHttpLimits;

typedef struct OnvifHttp OnvifHttp;

/* The front of soup, which keeps its handlers; soup must outlive the front. */
OnvifHttp *onvif_http_new(SoupServer *soup, const OnvifHttpLimits *limits);
/* Listens on address (an IP address; NULL: every IPv6 and IPv4 address) and port (0: a free
 * one); *bound_port (may be NULL) is the port listened on. FALSE with error and its reason
 * ("\"x\" is no IP address", "cannot listen on ...") when it cannot. */
gboolean onvif_http_listen(OnvifHttp *http, const char *address, guint port, guint *bound_port,
                           GError **error);
/* Closes the listeners and every connection (the answers in progress are lost). */
void onvif_http_free(OnvifHttp *http);

/* Connections open now, in all (for tests and the log). */
guint onvif_http_connections(const OnvifHttp *http);

G_END_DECLS

#endif
