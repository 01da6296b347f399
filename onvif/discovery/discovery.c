/* The discovery socket: UDP on port 3702, a member of 239.255.255.250, answers on the main
 * context that started it. Answers wait a random time up to APP_MAX_DELAY, as WS-Discovery
 * asks of answers to multicast Probes, and no more than a few go out per second, so that a
 * flood of (possibly spoofed) Probes is not multiplied onto the network. They go to the
 * sender of the Probe, never to a ReplyTo that the Probe names. A request repeated with the
 * same MessageID, as SOAP-over-UDP repeats a message, is answered once; the answer, a unicast
 * message, is itself sent with SOAP-over-UDP's repeats (UNICAST_UDP_REPEAT more copies of the
 * same datagram, the first after UDP_MIN_DELAY..UDP_MAX_DELAY, each next after twice as long
 * up to UDP_UPPER_DELAY), so that one lost datagram on a lossy link loses no camera. */
#include "discovery.h"
#include "recent_ids.h"
#include "wsd.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gio/gio.h>

#define APP_MAX_DELAY_MS 500
#define DATAGRAM_MAX 65536
#define ANSWERS_PER_SECOND 20
#define UNICAST_UDP_REPEAT 2
#define UDP_MIN_DELAY_MS 50
#define UDP_MAX_DELAY_MS 250
#define UDP_UPPER_DELAY_MS 500

struct OnvifDiscovery {
    GSocket *socket;
    GSource *source;
    GMainContext *context;
    GSocketAddress *group;
    GArray *interfaces; /* struct in_addr: joined there, Hello and Bye sent there */
    gboolean configured; /* one interface named: it is served as it is, never followed */
    WsdDevice device;
    char **scopes;
    char *buffer;
    GList *pending; /* PendingAnswer * */
    gint64 budget_second;
    guint budget_used;
    WsdRecentIds recent; /* MessageIDs of the latest requests: their repeats are dropped */
};

typedef struct {
    OnvifDiscovery *discovery;
    GSource *timer;
    GSocketAddress *to;
    char *message;
    guint repeats_left; /* copies still to send after the next */
    guint delay_ms;     /* before the copy after the next */
} PendingAnswer;

char **onvif_discovery_scopes(const OnvifDiscoveryConfig *cfg)
{
    GPtrArray *scopes = g_ptr_array_new();
    g_ptr_array_add(scopes, g_strdup("onvif://www.onvif.org/type/ptz"));
    g_ptr_array_add(scopes, g_strdup("onvif://www.onvif.org/type/NetworkVideoTransmitter"));
    const struct {
        const char *category, *value;
    } named[] = {{"name", cfg->name}, {"hardware", cfg->hardware}};
    for (size_t i = 0; i < G_N_ELEMENTS(named); i++) {
        if (named[i].value == NULL || named[i].value[0] == '\0')
            continue;
        char *escaped = g_uri_escape_string(named[i].value, NULL, FALSE);
        g_ptr_array_add(scopes,
                        g_strdup_printf("onvif://www.onvif.org/%s/%s", named[i].category, escaped));
        g_free(escaped);
    }
    for (const char *const *s = cfg->extra_scopes; s != NULL && *s != NULL; s++)
        g_ptr_array_add(scopes, g_strdup(*s));
    g_ptr_array_add(scopes, NULL);
    return (char **)g_ptr_array_free(scopes, FALSE);
}

char *onvif_discovery_endpoint_for(const char *seed)
{
    /* A name-based UUID (version 5 layout) from SHA-1 of the seed. */
    guint8 digest[20];
    gsize len = sizeof digest;
    GChecksum *sha1 = g_checksum_new(G_CHECKSUM_SHA1);
    g_checksum_update(sha1, (const guchar *)"pantilt-onvifd:", -1);
    g_checksum_update(sha1, (const guchar *)seed, -1);
    g_checksum_get_digest(sha1, digest, &len);
    g_checksum_free(sha1);
    digest[6] = (guint8)((digest[6] & 0x0f) | 0x50);
    digest[8] = (guint8)((digest[8] & 0x3f) | 0x80);
    return g_strdup_printf("urn:uuid:%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-"
                           "%02x%02x%02x%02x%02x%02x",
                           digest[0], digest[1], digest[2], digest[3], digest[4], digest[5],
                           digest[6], digest[7], digest[8], digest[9], digest[10], digest[11],
                           digest[12], digest[13], digest[14], digest[15]);
}

static void send_to(OnvifDiscovery *d, GSocketAddress *to, const char *message)
{
    GError *error = NULL;
    if (g_socket_send_to(d->socket, to, message, strlen(message), NULL, &error) < 0) {
        g_warning("discovery: sending failed: %s", error->message);
        g_error_free(error);
    }
}

static void pending_free(PendingAnswer *answer)
{
    g_source_destroy(answer->timer);
    g_source_unref(answer->timer);
    g_object_unref(answer->to);
    g_free(answer->message);
    g_free(answer);
}

static gboolean send_pending(gpointer data);

static void schedule(PendingAnswer *answer, guint delay_ms)
{
    if (answer->timer != NULL) {
        g_source_destroy(answer->timer);
        g_source_unref(answer->timer);
    }
    answer->timer = g_timeout_source_new(delay_ms);
    g_source_set_callback(answer->timer, send_pending, answer, NULL);
    g_source_attach(answer->timer, answer->discovery->context);
}

static gboolean send_pending(gpointer data)
{
    PendingAnswer *answer = data;
    OnvifDiscovery *d = answer->discovery;
    send_to(d, answer->to, answer->message);
    if (answer->repeats_left > 0) {
        answer->repeats_left--;
        guint delay = answer->delay_ms;
        answer->delay_ms = MIN(2 * delay, UDP_UPPER_DELAY_MS);
        schedule(answer, delay);
        return G_SOURCE_REMOVE;
    }
    d->pending = g_list_remove(d->pending, answer);
    pending_free(answer);
    return G_SOURCE_REMOVE;
}

static gboolean within_budget(OnvifDiscovery *d)
{
    gint64 second = g_get_monotonic_time() / G_USEC_PER_SEC;
    if (second != d->budget_second) {
        d->budget_second = second;
        d->budget_used = 0;
    }
    return d->budget_used++ < ANSWERS_PER_SECOND;
}

static void answer_later(OnvifDiscovery *d, GSocketAddress *from, char *message)
{
    PendingAnswer *pending = g_new0(PendingAnswer, 1);
    pending->discovery = d;
    pending->to = g_object_ref(from);
    pending->message = message;
    pending->repeats_left = UNICAST_UDP_REPEAT;
    pending->delay_ms = (guint)g_random_int_range(UDP_MIN_DELAY_MS, UDP_MAX_DELAY_MS + 1);
    schedule(pending, (guint)g_random_int_range(0, APP_MAX_DELAY_MS + 1));
    d->pending = g_list_prepend(d->pending, pending);
}

static gboolean on_datagram(GSocket *socket, GIOCondition condition, gpointer data)
{
    (void)condition;
    OnvifDiscovery *d = data;
    GSocketAddress *from = NULL;
    GInputVector vector = {d->buffer, DATAGRAM_MAX};
    GSocketControlMessage **messages = NULL;
    gint n_messages = 0;
    gint flags = 0;
    GError *error = NULL;
    gssize got = g_socket_receive_message(socket, &from, &vector, 1, &messages, &n_messages,
                                          &flags, NULL, &error);
    for (gint i = 0; i < n_messages; i++)
        g_object_unref(messages[i]);
    g_free(messages);
    if (got < 0) {
        g_clear_error(&error);
        return G_SOURCE_CONTINUE;
    }
    /* A datagram cut short by the buffer is not read at all. */
    if ((flags & MSG_TRUNC) != 0 || from == NULL) {
        g_clear_object(&from);
        return G_SOURCE_CONTINUE;
    }
    WsdRequest request;
    if (wsd_read_request(d->buffer, (gsize)got, &d->device, d->scopes, &request)) {
        /* A repeat of a message (SOAP-over-UDP sends each up to three times) is taken once. */
        gboolean repeated =
            wsd_recent_id_repeated(&d->recent, request.message_id, g_get_monotonic_time());
        if (!repeated && request.matches && within_budget(d)) {
            char *reply = request.kind == WSD_PROBE ? wsd_probe_matches(&d->device, &request)
                                                    : wsd_resolve_matches(&d->device, &request);
            answer_later(d, from, reply);
        }
        wsd_request_clear(&request);
    }
    g_object_unref(from);
    return G_SOURCE_CONTINUE;
}

static gboolean config_valid(const OnvifDiscoveryConfig *cfg, GError **error)
{
    if (cfg->endpoint == NULL || cfg->endpoint[0] == '\0') {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                            "discovery needs an endpoint address");
        return FALSE;
    }
    if (cfg->xaddrs == NULL || cfg->xaddrs[0] == NULL) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                            "discovery needs at least one device service address");
        return FALSE;
    }
    for (const char *const *x = cfg->xaddrs; *x != NULL; x++) {
        if (strpbrk(*x, " \t\r\n") != NULL || !g_uri_is_valid(*x, G_URI_FLAGS_NONE, NULL)) {
            g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                        "discovery: \"%s\" is not a device service address", *x);
            return FALSE;
        }
    }
    for (const char *const *s = cfg->extra_scopes; s != NULL && *s != NULL; s++) {
        if (strpbrk(*s, " \t\r\n") != NULL || !g_uri_is_valid(*s, G_URI_FLAGS_NONE, NULL)) {
            g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                        "discovery: scope \"%s\" is not a URI", *s);
            return FALSE;
        }
    }
    return TRUE;
}

static gboolean set_ip_option(GSocket *socket, int option, const void *value, socklen_t size,
                              const char *what, GError **error)
{
    if (setsockopt(g_socket_get_fd(socket), IPPROTO_IP, option, value, size) != 0) {
        int err = errno;
        g_set_error(error, G_IO_ERROR, (gint)g_io_error_from_errno(err), "discovery: %s: %s", what,
                    g_strerror(err));
        return FALSE;
    }
    return TRUE;
}

/* The interfaces to serve: every IPv4 interface that is up and takes multicast (loopback
 * aside), else the system's choice (INADDR_ANY). Read with SIOCGIFCONF on the socket, which the
 * unit allows where a netlink socket is not. Returns a list of exactly *n entries. */
static struct in_addr *choose_interfaces(int fd, guint *n)
{
    struct ifreq reqs[64];
    struct ifconf conf = {.ifc_len = sizeof reqs, .ifc_req = reqs};
    guint found = 0;
    struct in_addr addrs[G_N_ELEMENTS(reqs)];
    if (ioctl(fd, SIOCGIFCONF, &conf) == 0) {
        int count = conf.ifc_len / (int)sizeof reqs[0];
        for (int i = 0; i < count; i++) {
            struct ifreq flags = reqs[i];
            const int want = IFF_UP | IFF_MULTICAST;
            if (reqs[i].ifr_addr.sa_family != AF_INET || ioctl(fd, SIOCGIFFLAGS, &flags) != 0 ||
                (flags.ifr_flags & want) != want || (flags.ifr_flags & IFF_LOOPBACK) != 0)
                continue;
            struct sockaddr_in in;
            memcpy(&in, &reqs[i].ifr_addr, sizeof in);
            addrs[found++] = in.sin_addr;
        }
    }
    if (found == 0)
        addrs[found++].s_addr = htonl(INADDR_ANY);
    *n = found;
    return g_memdup2(addrs, found * sizeof addrs[0]);
}

static gboolean same_address(const struct in_addr *a, const struct in_addr *b)
{
    return a->s_addr == b->s_addr;
}

static gboolean join(OnvifDiscovery *d, struct in_addr iface, GError **error)
{
    struct ip_mreq m = {.imr_interface = iface};
    inet_pton(AF_INET, ONVIF_DISCOVERY_GROUP, &m.imr_multiaddr);
    if (!set_ip_option(d->socket, IP_ADD_MEMBERSHIP, &m, sizeof m, "joining the group", error))
        return FALSE;
    g_array_append_val(d->interfaces, iface);
    return TRUE;
}

static gboolean open_socket(OnvifDiscovery *d, const OnvifDiscoveryConfig *cfg, GError **error)
{
    struct in_addr configured;
    if (cfg->interface_address != NULL &&
        inet_pton(AF_INET, cfg->interface_address, &configured) != 1) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                    "discovery: interface address \"%s\" is not IPv4", cfg->interface_address);
        return FALSE;
    }
    guint16 port = cfg->port != 0 ? cfg->port : ONVIF_DISCOVERY_PORT;
    d->socket = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_DATAGRAM,
                             G_SOCKET_PROTOCOL_UDP, error);
    if (d->socket == NULL)
        return FALSE;
    g_socket_set_blocking(d->socket, FALSE);
    GInetAddress *any = g_inet_address_new_any(G_SOCKET_FAMILY_IPV4);
    GSocketAddress *bind_to = g_inet_socket_address_new(any, port);
    g_object_unref(any);
    /* Other listeners of the port (a client on the same machine) keep working. */
    gboolean bound = g_socket_bind(d->socket, bind_to, TRUE, error);
    g_object_unref(bind_to);
    if (!bound)
        return FALSE;
    d->configured = cfg->interface_address != NULL;
    guint n = 1;
    struct in_addr *chosen = d->configured ? g_memdup2(&configured, sizeof configured)
                                           : choose_interfaces(g_socket_get_fd(d->socket), &n);
    /* Joined on every chosen interface that lets it; an interface that refuses is left out. */
    d->interfaces = g_array_new(FALSE, FALSE, sizeof(struct in_addr));
    GError *first = NULL;
    for (guint i = 0; i < n; i++)
        (void)join(d, chosen[i], first == NULL ? &first : NULL);
    g_free(chosen);
    if (d->interfaces->len == 0) {
        g_propagate_error(error, first);
        return FALSE;
    }
    g_clear_error(&first);
    unsigned char ttl = 1, loop = 1;
    if (!set_ip_option(d->socket, IP_MULTICAST_TTL, &ttl, sizeof ttl, "setting the TTL", error) ||
        !set_ip_option(d->socket, IP_MULTICAST_LOOP, &loop, sizeof loop,
                       "looping back to local clients", error))
        return FALSE;
    GInetAddress *group = g_inet_address_new_from_string(ONVIF_DISCOVERY_GROUP);
    d->group = g_inet_socket_address_new(group, port);
    g_object_unref(group);
    return TRUE;
}

static void send_on(OnvifDiscovery *d, const struct in_addr *iface, const char *message)
{
    if (set_ip_option(d->socket, IP_MULTICAST_IF, iface, sizeof *iface, "choosing the interface",
                      NULL))
        send_to(d, d->group, message);
}

/* Hello and Bye: to the group on every interface served. */
static void send_to_group(OnvifDiscovery *d, const char *message)
{
    for (guint i = 0; i < d->interfaces->len; i++)
        send_on(d, &g_array_index(d->interfaces, struct in_addr, i), message);
}

static char *address_text(struct in_addr a)
{
    char text[INET_ADDRSTRLEN];
    return g_strdup(inet_ntop(AF_INET, &a, text, sizeof text));
}

void onvif_discovery_refresh(OnvifDiscovery *d)
{
    if (d == NULL || d->configured)
        return;
    guint n = 0;
    struct in_addr *want = choose_interfaces(g_socket_get_fd(d->socket), &n);
    /* Gone first: the system's choice makes way for the interfaces that come up. */
    for (guint i = d->interfaces->len; i-- > 0;) {
        struct in_addr had = g_array_index(d->interfaces, struct in_addr, i);
        gboolean kept = FALSE;
        for (guint j = 0; j < n && !kept; j++)
            kept = same_address(&had, &want[j]);
        if (kept)
            continue;
        struct ip_mreq m = {.imr_interface = had};
        inet_pton(AF_INET, ONVIF_DISCOVERY_GROUP, &m.imr_multiaddr);
        (void)set_ip_option(d->socket, IP_DROP_MEMBERSHIP, &m, sizeof m, "leaving the group", NULL);
        g_array_remove_index(d->interfaces, i);
        char *text = address_text(had);
        g_message("WS-Discovery: left the group on %s", text);
        g_free(text);
    }
    char *hello = NULL;
    for (guint j = 0; j < n; j++) {
        gboolean has = FALSE;
        for (guint i = 0; i < d->interfaces->len && !has; i++)
            has = same_address(&g_array_index(d->interfaces, struct in_addr, i), &want[j]);
        if (has || !join(d, want[j], NULL))
            continue;
        char *text = address_text(want[j]);
        g_message("WS-Discovery: joined the group on %s", text);
        g_free(text);
        if (hello == NULL)
            hello = wsd_hello(&d->device);
        send_on(d, &want[j], hello);
    }
    g_free(hello);
    g_free(want);
}

char **onvif_discovery_joined(const OnvifDiscovery *d)
{
    GPtrArray *out = g_ptr_array_new();
    for (guint i = 0; d != NULL && i < d->interfaces->len; i++)
        g_ptr_array_add(out, address_text(g_array_index(d->interfaces, struct in_addr, i)));
    g_ptr_array_add(out, NULL);
    return (char **)g_ptr_array_free(out, FALSE);
}

OnvifDiscovery *onvif_discovery_start(const OnvifDiscoveryConfig *cfg, GError **error)
{
    if (!config_valid(cfg, error))
        return NULL;
    OnvifDiscovery *d = g_new0(OnvifDiscovery, 1);
    d->context = g_main_context_ref_thread_default();
    d->buffer = g_malloc(DATAGRAM_MAX);
    if (!open_socket(d, cfg, error)) {
        onvif_discovery_stop(d);
        return NULL;
    }
    d->scopes = onvif_discovery_scopes(cfg);
    d->device.endpoint = g_strdup(cfg->endpoint);
    d->device.types = "dn:NetworkVideoTransmitter tds:Device";
    d->device.scopes = g_strjoinv(" ", d->scopes);
    d->device.xaddrs = g_strjoinv(" ", (char **)cfg->xaddrs);
    d->device.metadata_version = cfg->metadata_version != 0 ? cfg->metadata_version : 1;
    /* Grows from start to start, as AppSequence asks. */
    d->device.instance_id = (guint64)(g_get_real_time() / G_USEC_PER_SEC);

    d->source = g_socket_create_source(d->socket, G_IO_IN, NULL);
    g_source_set_callback(d->source, G_SOURCE_FUNC(on_datagram), d, NULL);
    g_source_attach(d->source, d->context);

    char *hello = wsd_hello(&d->device);
    send_to_group(d, hello);
    g_free(hello);
    return d;
}

void onvif_discovery_stop(OnvifDiscovery *d)
{
    if (d == NULL)
        return;
    if (d->source != NULL) {
        char *bye = wsd_bye(&d->device);
        send_to_group(d, bye);
        g_free(bye);
        g_source_destroy(d->source);
        g_source_unref(d->source);
    }
    g_list_free_full(d->pending, (GDestroyNotify)pending_free);
    if (d->socket != NULL) {
        g_socket_close(d->socket, NULL);
        g_object_unref(d->socket);
    }
    g_clear_object(&d->group);
    if (d->interfaces != NULL)
        g_array_unref(d->interfaces);
    g_main_context_unref(d->context);
    g_free((char *)d->device.endpoint);
    g_free(d->device.scopes);
    g_free(d->device.xaddrs);
    g_strfreev(d->scopes);
    g_free(d->buffer);
    g_free(d);
}
