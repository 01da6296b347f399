/* The Device service's read-only calls that video systems make while adding a camera: the
 * host's network (read from the system), the gateway's own protocol and discovery mode, and
 * the users' names and levels. The gateway does not manage the host's network, its time
 * servers or its users over ONVIF: their Set operations are refused. */
#include <string.h>

#include "network.h"
#include "operations.h"

static void write_prefixed(GString *b, const char *element, const OnvifAddress *a) {
    g_string_append_printf(b, "<tt:%s><tt:Address>%s</tt:Address><tt:PrefixLength>%u</tt:PrefixLength></tt:%s>",
                           element, a->address, a->prefix, element);
}

static void write_interface(GString *b, const OnvifInterface *i) {
    g_string_append(b, "<tds:NetworkInterfaces token=\"");
    onvif_xml_escape(b, i->name);
    g_string_append_printf(b, "\"><tt:Enabled>%s</tt:Enabled><tt:Info><tt:Name>", i->up ? "true" : "false");
    onvif_xml_escape(b, i->name);
    g_string_append_printf(b, "</tt:Name><tt:HwAddress>%s</tt:HwAddress></tt:Info>",
                           i->hw_address[0] != '\0' ? i->hw_address : "00:00:00:00:00:00");
    /* How an address was configured (by hand, DHCP, router advertisements) is the host's
     * business: addresses are given as set, link-local ones apart. */
    g_string_append_printf(b, "<tt:IPv4><tt:Enabled>%s</tt:Enabled><tt:Config>",
                           i->ipv4->len > 0 ? "true" : "false");
    const OnvifAddress *link_local = NULL;
    for (guint k = 0; k < i->ipv4->len; k++) {
        const OnvifAddress *a = &g_array_index(i->ipv4, OnvifAddress, k);
        if (g_str_has_prefix(a->address, "169.254.") && link_local == NULL)
            link_local = a;
        else
            write_prefixed(b, "Manual", a);
    }
    if (link_local != NULL)
        write_prefixed(b, "LinkLocal", link_local);
    g_string_append(b, "<tt:DHCP>false</tt:DHCP></tt:Config></tt:IPv4>");
    g_string_append_printf(b, "<tt:IPv6><tt:Enabled>%s</tt:Enabled><tt:Config><tt:DHCP>Off</tt:DHCP>",
                           i->ipv6->len > 0 ? "true" : "false");
    for (int pass = 0; pass < 2; pass++) {
        for (guint k = 0; k < i->ipv6->len; k++) {
            const OnvifAddress *a = &g_array_index(i->ipv6, OnvifAddress, k);
            gboolean ll = g_ascii_strncasecmp(a->address, "fe80:", 5) == 0;
            if (ll == (pass == 1))
                write_prefixed(b, pass == 0 ? "Manual" : "LinkLocal", a);
        }
    }
    g_string_append(b, "</tt:Config></tt:IPv6></tds:NetworkInterfaces>");
}

void onvif_device_get_network_interfaces(OnvifCall *call) {
    GPtrArray *interfaces = onvif_network_interfaces();
    if (interfaces->len == 0) {
        g_ptr_array_unref(interfaces);
        onvif_call_fail(call, "env:Receiver", "ter:Action", NULL, "the host has no network interface");
        return;
    }
    g_string_append(call->body, "<tds:GetNetworkInterfacesResponse>");
    for (guint k = 0; k < interfaces->len; k++)
        write_interface(call->body, g_ptr_array_index(interfaces, k));
    g_string_append(call->body, "</tds:GetNetworkInterfacesResponse>");
    g_ptr_array_unref(interfaces);
    onvif_call_return(call);
}

/* tt:IPAddress or tt:NetworkHost contents for a numeric address or, for a host, a name. */
static void write_host(GString *b, const char *element, const char *host, gboolean names_allowed) {
    gboolean v6 = strchr(host, ':') != NULL;
    GInetAddress *numeric = g_inet_address_new_from_string(host);
    if (numeric == NULL && !names_allowed)
        return;
    const char *type = numeric == NULL ? "DNS" : v6 ? "IPv6" : "IPv4";
    const char *child = numeric == NULL ? "DNSname" : v6 ? "IPv6Address" : "IPv4Address";
    g_string_append_printf(b, "<tt:%s><tt:Type>%s</tt:Type><tt:%s>", element, type, child);
    onvif_xml_escape(b, host);
    g_string_append_printf(b, "</tt:%s></tt:%s>", child, element);
    g_clear_object(&numeric);
}

void onvif_device_get_dns(OnvifCall *call) {
    GPtrArray *servers = g_ptr_array_new_with_free_func(g_free);
    GPtrArray *search = g_ptr_array_new_with_free_func(g_free);
    onvif_network_read_resolv("/etc/resolv.conf", servers, search);
    GString *b = call->body;
    g_string_append(b, "<tds:GetDNSResponse><tds:DNSInformation><tt:FromDHCP>false</tt:FromDHCP>");
    for (guint k = 0; k < search->len; k++) {
        g_string_append(b, "<tt:SearchDomain>");
        onvif_xml_escape(b, g_ptr_array_index(search, k));
        g_string_append(b, "</tt:SearchDomain>");
    }
    for (guint k = 0; k < servers->len; k++)
        write_host(b, "DNSManual", g_ptr_array_index(servers, k), FALSE);
    g_string_append(b, "</tds:DNSInformation></tds:GetDNSResponse>");
    g_ptr_array_unref(servers);
    g_ptr_array_unref(search);
    onvif_call_return(call);
}

void onvif_device_get_ntp(OnvifCall *call) {
    GPtrArray *servers = g_ptr_array_new_with_free_func(g_free);
    onvif_network_read_ntp("/etc/systemd/timesyncd.conf", servers);
    GString *b = call->body;
    g_string_append(b, "<tds:GetNTPResponse><tds:NTPInformation><tt:FromDHCP>false</tt:FromDHCP>");
    for (guint k = 0; k < servers->len; k++)
        write_host(b, "NTPManual", g_ptr_array_index(servers, k), TRUE);
    g_string_append(b, "</tds:NTPInformation></tds:GetNTPResponse>");
    g_ptr_array_unref(servers);
    onvif_call_return(call);
}

void onvif_device_get_network_default_gateway(OnvifCall *call) {
    GPtrArray *v4 = g_ptr_array_new_with_free_func(g_free);
    GPtrArray *v6 = g_ptr_array_new_with_free_func(g_free);
    onvif_network_read_gateways("/proc/net/route", "/proc/net/ipv6_route", v4, v6);
    GString *b = call->body;
    g_string_append(b, "<tds:GetNetworkDefaultGatewayResponse><tds:NetworkGateway>");
    for (guint k = 0; k < v4->len; k++)
        g_string_append_printf(b, "<tt:IPv4Address>%s</tt:IPv4Address>", (const char *)g_ptr_array_index(v4, k));
    for (guint k = 0; k < v6->len; k++)
        g_string_append_printf(b, "<tt:IPv6Address>%s</tt:IPv6Address>", (const char *)g_ptr_array_index(v6, k));
    g_string_append(b, "</tds:NetworkGateway></tds:GetNetworkDefaultGatewayResponse>");
    g_ptr_array_unref(v4);
    g_ptr_array_unref(v6);
    onvif_call_return(call);
}

/* The gateway's own HTTP listener; the camera's RTSP is outside this project. */
void onvif_device_get_network_protocols(OnvifCall *call) {
    g_string_append_printf(call->body,
                           "<tds:GetNetworkProtocolsResponse><tds:NetworkProtocols><tt:Name>HTTP</tt:Name>"
                           "<tt:Enabled>true</tt:Enabled><tt:Port>%u</tt:Port></tds:NetworkProtocols>"
                           "</tds:GetNetworkProtocolsResponse>",
                           call->gateway->http_port);
    onvif_call_return(call);
}

void onvif_device_get_discovery_mode(OnvifCall *call) {
    g_string_append_printf(call->body,
                           "<tds:GetDiscoveryModeResponse><tds:DiscoveryMode>%s</tds:DiscoveryMode>"
                           "</tds:GetDiscoveryModeResponse>",
                           call->gateway->config->discovery ? "Discoverable" : "NonDiscoverable");
    onvif_call_return(call);
}

void onvif_device_get_wsdl_url(OnvifCall *call) {
    g_string_append(call->body, "<tds:GetWsdlUrlResponse><tds:WsdlUrl>http://www.onvif.org/ver10/device/wsdl"
                                "</tds:WsdlUrl></tds:GetWsdlUrlResponse>");
    onvif_call_return(call);
}

/* Names and levels; a secret never leaves the users file. */
void onvif_device_get_users(OnvifCall *call) {
    OnvifAuth *auth = call->gateway->auth != NULL ? *call->gateway->auth : NULL;
    g_string_append(call->body, "<tds:GetUsersResponse>");
    const char *name = NULL;
    OnvifLevel level = ONVIF_LEVEL_ANONYMOUS;
    for (guint k = 0; auth != NULL && onvif_auth_user_at(auth, k, &name, &level); k++) {
        g_string_append(call->body, "<tds:User><tt:Username>");
        onvif_xml_escape(call->body, name);
        g_string_append_printf(call->body, "</tt:Username><tt:UserLevel>%s</tt:UserLevel></tds:User>",
                               onvif_level_name(level));
    }
    g_string_append(call->body, "</tds:GetUsersResponse>");
    onvif_call_return(call);
}

void onvif_device_not_managed(OnvifCall *call) {
    onvif_call_fail(call, "env:Receiver", "ter:ActionNotSupported", NULL,
                    "%s: the gateway does not manage the host's network, time servers or users "
                    "(pantilt-onvifd --add-user makes users)",
                    (const char *)call->op->name);
}
