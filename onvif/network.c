/* Reading the host's network: interfaces, name servers, time servers, default gateways. */
#include "network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <stdio.h>
#include <string.h>

static void interface_free(gpointer data) {
    OnvifInterface *i = data;
    g_free(i->name);
    g_array_free(i->ipv4, TRUE);
    g_array_free(i->ipv6, TRUE);
    g_free(i);
}

static OnvifInterface *interface_of(GPtrArray *all, const char *name) {
    for (guint k = 0; k < all->len; k++) {
        OnvifInterface *i = g_ptr_array_index(all, k);
        if (strcmp(i->name, name) == 0)
            return i;
    }
    OnvifInterface *i = g_new0(OnvifInterface, 1);
    i->name = g_strdup(name);
    i->ipv4 = g_array_new(FALSE, TRUE, sizeof(OnvifAddress));
    i->ipv6 = g_array_new(FALSE, TRUE, sizeof(OnvifAddress));
    g_ptr_array_add(all, i);
    return i;
}

/* The number of leading one bits of a netmask. */
static guint prefix_length(const unsigned char *mask, gsize len) {
    guint n = 0;
    for (gsize k = 0; k < len; k++)
        for (int b = 7; b >= 0 && (mask[k] >> b & 1); b--)
            n++;
    return n;
}

static void collect(const struct ifaddrs *list, GPtrArray *all, gboolean loopback) {
    for (const struct ifaddrs *a = list; a != NULL; a = a->ifa_next) {
        if (a->ifa_name == NULL || a->ifa_addr == NULL || ((a->ifa_flags & IFF_LOOPBACK) != 0) != loopback)
            continue;
        int family = a->ifa_addr->sa_family;
        if (family != AF_PACKET && family != AF_INET && family != AF_INET6)
            continue;
        OnvifInterface *i = interface_of(all, a->ifa_name);
        i->up = i->up || (a->ifa_flags & IFF_UP) != 0;
        OnvifAddress addr = {0};
        if (family == AF_PACKET) {
            const struct sockaddr_ll *ll = (const struct sockaddr_ll *)(const void *)a->ifa_addr;
            if (ll->sll_halen == 6)
                g_snprintf(i->hw_address, sizeof i->hw_address, "%02x:%02x:%02x:%02x:%02x:%02x",
                           ll->sll_addr[0], ll->sll_addr[1], ll->sll_addr[2], ll->sll_addr[3],
                           ll->sll_addr[4], ll->sll_addr[5]);
        } else if (family == AF_INET) {
            const struct sockaddr_in *in = (const struct sockaddr_in *)(const void *)a->ifa_addr;
            inet_ntop(AF_INET, &in->sin_addr, addr.address, sizeof addr.address);
            if (a->ifa_netmask != NULL)
                addr.prefix = prefix_length(
                    (const unsigned char *)&((const struct sockaddr_in *)(const void *)a->ifa_netmask)->sin_addr, 4);
            g_array_append_val(i->ipv4, addr);
        } else {
            const struct sockaddr_in6 *in6 = (const struct sockaddr_in6 *)(const void *)a->ifa_addr;
            inet_ntop(AF_INET6, &in6->sin6_addr, addr.address, sizeof addr.address);
            if (a->ifa_netmask != NULL)
                addr.prefix = prefix_length(
                    ((const struct sockaddr_in6 *)(const void *)a->ifa_netmask)->sin6_addr.s6_addr, 16);
            g_array_append_val(i->ipv6, addr);
        }
    }
}

GPtrArray *onvif_network_interfaces(void) {
    GPtrArray *all = g_ptr_array_new_with_free_func(interface_free);
    struct ifaddrs *list = NULL;
    if (getifaddrs(&list) != 0)
        return all;
    /* Loopback only on a host that has nothing else (a network namespace of its own): its
     * all-zero hardware address would make every such device look the same. */
    collect(list, all, FALSE);
    if (all->len == 0)
        collect(list, all, TRUE);
    freeifaddrs(list);
    return all;
}

void onvif_network_read_resolv(const char *path, GPtrArray *servers, GPtrArray *search) {
    char *text = NULL;
    if (!g_file_get_contents(path, &text, NULL, NULL))
        return;
    char **lines = g_strsplit(text, "\n", -1);
    for (char **l = lines; *l != NULL; l++) {
        char **words = g_strsplit_set(g_strstrip(*l), " \t", -1);
        guint n = g_strv_length(words);
        if (n >= 2 && strcmp(words[0], "nameserver") == 0 && words[1][0] != '\0') {
            g_ptr_array_add(servers, g_strdup(words[1]));
        } else if (n >= 2 && (strcmp(words[0], "search") == 0 || strcmp(words[0], "domain") == 0)) {
            for (guint k = 1; k < n; k++)
                if (words[k][0] != '\0')
                    g_ptr_array_add(search, g_strdup(words[k]));
        }
        g_strfreev(words);
    }
    g_strfreev(lines);
    g_free(text);
}

void onvif_network_read_ntp(const char *path, GPtrArray *servers) {
    GKeyFile *kf = g_key_file_new();
    if (g_key_file_load_from_file(kf, path, G_KEY_FILE_NONE, NULL)) {
        char *value = g_key_file_get_value(kf, "Time", "NTP", NULL);
        if (value != NULL) {
            char **words = g_strsplit_set(value, " \t", -1);
            for (char **w = words; *w != NULL; w++)
                if ((*w)[0] != '\0')
                    g_ptr_array_add(servers, g_strdup(*w));
            g_strfreev(words);
        }
        g_free(value);
    }
    g_key_file_free(kf);
}

static gboolean hex_word(const char *text, guint32 *out) {
    guint64 v = 0;
    if (!g_ascii_string_to_unsigned(text, 16, 0, G_MAXUINT32, &v, NULL))
        return FALSE;
    *out = (guint32)v;
    return TRUE;
}

static void read_route4(const char *path, GPtrArray *out) {
    FILE *f = fopen(path, "r");
    if (f == NULL)
        return;
    char line[512];
    while (fgets(line, sizeof line, f) != NULL) {
        /* Iface Destination Gateway Flags RefCnt Use Metric Mask ...: the addresses are the
         * kernel's network-order words printed as host integers. */
        char **fields = g_strsplit_set(g_strstrip(line), " \t", -1);
        char *words[8];
        guint n = 0;
        for (char **w = fields; *w != NULL && n < G_N_ELEMENTS(words); w++)
            if ((*w)[0] != '\0')
                words[n++] = *w;
        guint32 dest = 1, gateway = 0, mask = 1;
        if (n == G_N_ELEMENTS(words) && hex_word(words[1], &dest) && hex_word(words[2], &gateway) &&
            hex_word(words[7], &mask) && dest == 0 && mask == 0 && gateway != 0) {
            struct in_addr a = {.s_addr = gateway};
            char text[INET_ADDRSTRLEN];
            if (inet_ntop(AF_INET, &a, text, sizeof text) != NULL)
                g_ptr_array_add(out, g_strdup(text));
        }
        g_strfreev(fields);
    }
    fclose(f);
}

static gboolean hex_bytes(const char *hex, guint8 *out, gsize n) {
    if (strlen(hex) != 2 * n)
        return FALSE;
    for (gsize k = 0; k < n; k++) {
        int hi = g_ascii_xdigit_value(hex[2 * k]), lo = g_ascii_xdigit_value(hex[2 * k + 1]);
        if (hi < 0 || lo < 0)
            return FALSE;
        out[k] = (guint8)(hi << 4 | lo);
    }
    return TRUE;
}

static void read_route6(const char *path, GPtrArray *out) {
    FILE *f = fopen(path, "r");
    if (f == NULL)
        return;
    char line[512];
    while (fgets(line, sizeof line, f) != NULL) {
        /* dest dest_len src src_len next_hop metric refcnt use flags device */
        char dest[64], dest_len[8], hop[64];
        if (sscanf(line, "%63s %7s %*s %*s %63s", dest, dest_len, hop) != 3)
            continue;
        struct in6_addr d, h;
        if (!hex_bytes(dest, d.s6_addr, 16) || !hex_bytes(hop, h.s6_addr, 16) ||
            strcmp(dest_len, "00") != 0 || !IN6_IS_ADDR_UNSPECIFIED(&d) || IN6_IS_ADDR_UNSPECIFIED(&h))
            continue;
        char text[INET6_ADDRSTRLEN];
        if (inet_ntop(AF_INET6, &h, text, sizeof text) != NULL)
            g_ptr_array_add(out, g_strdup(text));
    }
    fclose(f);
}

void onvif_network_read_gateways(const char *route4_path, const char *route6_path,
                                 GPtrArray *ipv4, GPtrArray *ipv6) {
    read_route4(route4_path, ipv4);
    read_route6(route6_path, ipv6);
}
