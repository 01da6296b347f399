/* The host's network as the Device service reports it: read only, since the gateway does not
 * manage the host's network (its Set operations are refused). Each reader takes the paths of
 * the files it reads, so that tests give their own. */
#ifndef ONVIF_NETWORK_H
#define ONVIF_NETWORK_H

#include <glib.h>

G_BEGIN_DECLS

typedef struct {
    char address[46]; /* numeric, INET6_ADDRSTRLEN */
    guint prefix;     /* prefix length */
} OnvifAddress;

typedef struct {
    char *name;
    gboolean up;
    char hw_address[18]; /* "aa:bb:cc:dd:ee:ff" of the link, empty without one */
    GArray *ipv4;        /* OnvifAddress */
    GArray *ipv6;        /* OnvifAddress */
} OnvifInterface;

/* The system's interfaces from getifaddrs(), loopback left out unless
 * there is no other, in the system's order; their
 * hardware addresses from the link (AF_PACKET) entries. Each element is an OnvifInterface *;
 * the array frees them. */
GPtrArray *onvif_network_interfaces(void);

/* Name servers and search domains of a resolv.conf; strings appended to the arrays. */
void onvif_network_read_resolv(const char *path, GPtrArray *servers, GPtrArray *search);
/* The NTP= servers of a systemd-timesyncd configuration ([Time], space-separated). */
void onvif_network_read_ntp(const char *path, GPtrArray *servers);
/* The default routes' gateways of the kernel's routing tables (/proc/net/route and
 * /proc/net/ipv6_route), as numeric addresses appended to the arrays. */
void onvif_network_read_gateways(const char *route4_path, const char *route6_path,
                                 GPtrArray *ipv4, GPtrArray *ipv6);

G_END_DECLS

#endif
