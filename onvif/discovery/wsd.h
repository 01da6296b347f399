/* The messages of WS-Discovery: reading Probe and Resolve, matching, writing the answers. */
#ifndef ONVIF_WSD_H
#define ONVIF_WSD_H

#include <glib.h>

G_BEGIN_DECLS

/* The 2005/04 draft (ONVIF's) and WS-Discovery 1.1, each with its WS-Addressing. */
typedef enum { WSD_2005, WSD_2009 } WsdVersion;

typedef enum { WSD_OTHER, WSD_PROBE, WSD_RESOLVE } WsdKind;

typedef struct {
    const char *endpoint;
    const char *types;  /* "dn:NetworkVideoTransmitter tds:Device" */
    char *scopes;       /* space-separated */
    char *xaddrs;       /* space-separated */
    guint metadata_version;
    guint64 instance_id;
    guint64 message_number;
} WsdDevice;

typedef struct {
    WsdKind kind;
    WsdVersion version;
    char *message_id;
    gboolean matches; /* the device is what the Probe or Resolve asks for */
} WsdRequest;

/* Reads one datagram; FALSE for anything that is not a well-formed SOAP 1.2 Probe or
 * Resolve (documents with a DTD included: no entity is ever expanded). */
gboolean wsd_read_request(const char *data, gsize len, const WsdDevice *device,
                          char *const *device_scopes, WsdRequest *request);
void wsd_request_clear(WsdRequest *request);

/* Scope matching: @p rule is the MatchBy URI (NULL: the version's default). */
gboolean wsd_scope_matches(const char *rule, WsdVersion version, const char *probe_scope,
                           const char *device_scope);

char *wsd_hello(WsdDevice *device);
char *wsd_bye(WsdDevice *device);
char *wsd_probe_matches(WsdDevice *device, const WsdRequest *request);
char *wsd_resolve_matches(WsdDevice *device, const WsdRequest *request);

char *wsd_new_message_id(void);

G_END_DECLS

#endif
