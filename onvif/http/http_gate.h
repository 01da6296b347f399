/* The stream a connection is handed to libsoup on: libsoup reads the requests that the front
 * has checked and released, and writes its answers into a buffer that the front sends. */
#ifndef ONVIF_HTTP_GATE_H
#define ONVIF_HTTP_GATE_H

#include <gio/gio.h>

G_BEGIN_DECLS

/* Answers buffered beyond this make libsoup wait (a client that does not read its event
 * stream). */
#define ONVIF_HTTP_GATE_OUT_MAX ((gsize)1 << 20)

typedef struct OnvifHttpGate OnvifHttpGate;

typedef struct {
    void (*wrote)(gpointer owner);    /* libsoup wrote answer bytes */
    void (*released)(gpointer owner); /* libsoup closed the stream */
} OnvifHttpGateEvents;

struct OnvifHttpGate {
    GByteArray *ready; /* the released request's bytes, from ready_off */
    gsize ready_off;
    GByteArray *out;   /* answer bytes to send, from out_off */
    gsize out_off;
    gboolean eof;      /* libsoup reads the end once ready is consumed */
    gboolean broken;   /* libsoup's writes fail */
    const OnvifHttpGateEvents *events;
    gpointer owner;    /* NULL once the connection is gone */
    GSList *sources;   /* libsoup's sources waiting on the gate (not referenced) */
};

/* A gate of owner's, and the stream over it for soup_server_accept_iostream(). */
OnvifHttpGate *onvif_http_gate_new(const OnvifHttpGateEvents *events, gpointer owner,
                                   GIOStream **stream);
/* What libsoup may read or write has changed (a request released, the end, room to write):
 * its sources waiting on the gate run at the next turn of the loop. */
void onvif_http_gate_wake(OnvifHttpGate *gate);
/* The owner leaves: libsoup reads the end and its writes fail from now on. */
void onvif_http_gate_detach(OnvifHttpGate *gate);
OnvifHttpGate *onvif_http_gate_ref(OnvifHttpGate *gate);
void onvif_http_gate_unref(OnvifHttpGate *gate);

G_END_DECLS

#endif
