/* WS-Discovery datagrams: reading a Probe or Resolve, matching it, and the answer. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <libxml/parser.h>

#include "discovery/discovery.h"
#include "discovery/wsd.h"

/* Replaces libxml's generic error printer, so that parser messages do not flood stderr over the
   many runs. */
static void quiet(void *ctx, const char *msg, ...)
{
    (void)ctx;
    (void)msg;
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static WsdDevice device;
    static char **scopes;
    /* scopes doubles as the mark that setup is done: the parser, scope list and device are built
       on the first input and reused for the life of the process, so handling an input must leave
       them unchanged. */
    if (scopes == NULL) {
        xmlInitParser();
        xmlSetGenericErrorFunc(NULL, quiet);
        const char *xaddrs[] = {"http://127.0.0.1:8080/onvif/device_service", NULL};
        const char *extra[] = {"onvif://www.onvif.org/location/lab", NULL};
        OnvifDiscoveryConfig cfg = {.endpoint = "urn:uuid:00000000-0000-5000-8000-000000000001",
                                    .xaddrs = xaddrs,
                                    .name = "pan tilt",
                                    .hardware = "PT-1",
                                    .extra_scopes = extra};
        scopes = onvif_discovery_scopes(&cfg);
        /* cfg ends with this block, but its endpoint is a string literal and stays valid after it. */
        device.endpoint = cfg.endpoint;
        device.types = "dn:NetworkVideoTransmitter tds:Device";
        device.scopes = g_strjoinv(" ", scopes);
        device.xaddrs = g_strdup(xaddrs[0]);
        device.metadata_version = 1;
    }
    WsdRequest request;
    if (!wsd_read_request((const char *)data, size, &device, scopes, &request))
        return 0;
    /* Any kind other than WSD_PROBE is answered as a Resolve. The strlen below needs a reply that
       is not NULL. */
    char *reply = request.kind == WSD_PROBE ? wsd_probe_matches(&device, &request)
                                            : wsd_resolve_matches(&device, &request);
    /* The answer is well-formed XML whatever the request's MessageID held. */
    xmlDocPtr doc = xmlReadMemory(reply, (int)strlen(reply), NULL, NULL, XML_PARSE_NONET);
    if (doc == NULL)
        abort();
    xmlFreeDoc(doc);
    g_free(reply);
    wsd_request_clear(&request);
    return 0;
}
