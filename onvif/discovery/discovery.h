/* WS-Discovery for the gateway: the device as a Target Service.
 *
 * Hello when it starts, Bye when it stops, and a ProbeMatch to every Probe whose types
 * and scopes it matches (ResolveMatch likewise), on 239.255.255.250:3702 over UDP. Probes
 * in the namespace of the 2005/04 draft that ONVIF names are answered in it, Probes of
 * WS-Discovery 1.1 in 1.1. Types: dn:NetworkVideoTransmitter and tds:Device. Scopes:
 * onvif://www.onvif.org/type/ptz, .../name/NAME, .../hardware/HARDWARE and the extra ones.
 * A gateway whose discovery is turned off simply does not start it.
 */
#ifndef ONVIF_DISCOVERY_H
#define ONVIF_DISCOVERY_H

#include <glib.h>

G_BEGIN_DECLS

#define ONVIF_DISCOVERY_GROUP "239.255.255.250"
#define ONVIF_DISCOVERY_PORT 3702

typedef struct {
    /** The stable address of the device, "urn:uuid:..." (onvif_discovery_endpoint_for()). */
    const char *endpoint;
    /** The device service URLs, NULL-terminated; at least one. */
    const char *const *xaddrs;
    /** The values of the name and hardware scopes (escaped here as URI segments). */
    const char *name;
    const char *hardware;
    /** Further scope URIs, NULL-terminated, or NULL. */
    const char *const *extra_scopes;
    /** The IPv4 address of the interface to join the group on and send Hello and Bye from;
     *  NULL: every IPv4 interface that is up and takes multicast (loopback aside), or the
     *  system's choice when there is none. */
    const char *interface_address;
    /** 0 for 3702. */
    guint16 port;
    /** Raised whenever the types, scopes or addresses change; 0 is taken as 1. */
    guint metadata_version;
} OnvifDiscoveryConfig;

typedef struct OnvifDiscovery OnvifDiscovery;

/**
 * @brief Joins the group, sends Hello and answers on the thread-default main context.
 * @return NULL with @p error set when the configuration is incomplete or the socket cannot
 *         be opened, bound or joined.
 */
OnvifDiscovery *onvif_discovery_start(const OnvifDiscoveryConfig *cfg, GError **error);

/**
 * @brief Follows the network: leaves the group on the interfaces that are gone or no longer
 *        take multicast, joins it (and sends Hello) on those that came up. Nothing changes
 *        for a configured interface address. NULL is ignored.
 */
void onvif_discovery_refresh(OnvifDiscovery *discovery);

/** The interfaces' IPv4 addresses where the group is joined, NULL-terminated (g_strfreev). */
char **onvif_discovery_joined(const OnvifDiscovery *discovery);

/** Sends Bye, leaves the group and frees. NULL is ignored. */
void onvif_discovery_stop(OnvifDiscovery *discovery);

/** The scopes the device announces (for GetScopes as well), NULL-terminated; g_strfreev(). */
char **onvif_discovery_scopes(const OnvifDiscoveryConfig *cfg);

/** A stable "urn:uuid:..." made from @p seed (for example the machine id and the port):
 *  the same seed gives the same address on every start. g_free(). */
char *onvif_discovery_endpoint_for(const char *seed);

G_END_DECLS

#endif
