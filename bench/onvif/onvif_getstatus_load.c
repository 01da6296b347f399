/* Load on the gateway: N clients, each on its own connections, sending PTZ
 * GetStatus at a fixed rate with a fresh UsernameToken each time, and the latency of every
 * answer. Beside it, the latency of the D-Bus read that stands behind GetStatus (GetAll of
 * an axis of pantiltd), so the two can be compared.
 *
 * onvif_getstatus_load --port P --user U --password W [--clients 50] [--rate 10]
 *                      [--seconds 10] [--bus ADDRESS] [--keep-alive] [--back-to-back]
 *                      [--series] [--capture DIRECTORY]
 * Without --keep-alive every request opens its own connection (and says Connection: close).
 * --back-to-back: one kept connection per client, each request sent as soon as the last
 * answer is in (no rate). --series: each of a client's turns is a video system's set-up, 20
 * calls one after the other on one kept connection, timed as a whole ("series").
 * --capture: sends each set-up call once and stores its answer's body as
 * DIRECTORY/SERVICE_OPERATION.xml (the answers of onvif_floor).
 * Prints one line per figure: "name value unit".
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <gio/gio.h>

typedef struct {
    int port;
    gboolean keep_alive, back_to_back, series;
    const char *user, *password;
    int rate;
    double seconds;
    GArray *latencies_us; /* gint64 */
    int errors;
} Client;

static gint64 now_us(void)
{
    return g_get_monotonic_time();
}

#define PROFILE "<ProfileToken>PanTiltProfile</ProfileToken>"
#define TDS "xmlns=\"http://www.onvif.org/ver10/device/wsdl\""
#define TRT "xmlns=\"http://www.onvif.org/ver10/media/wsdl\""
#define TPTZ "xmlns=\"http://www.onvif.org/ver20/ptz/wsdl\""

/* A video system's set-up of a PTZ camera: what it reads, in the order it reads it. */
static const struct {
    const char *path, *body;
} setup_calls[20] = {
    {"/onvif/device_service", "<GetSystemDateAndTime " TDS "/>"},
    {"/onvif/device_service", "<GetCapabilities " TDS "><Category>All</Category></GetCapabilities>"},
    {"/onvif/device_service", "<GetServices " TDS "><IncludeCapability>true</IncludeCapability></GetServices>"},
    {"/onvif/device_service", "<GetServiceCapabilities " TDS "/>"},
    {"/onvif/device_service", "<GetDeviceInformation " TDS "/>"},
    {"/onvif/device_service", "<GetScopes " TDS "/>"},
    {"/onvif/device_service", "<GetHostname " TDS "/>"},
    {"/onvif/media_service", "<GetServiceCapabilities " TRT "/>"},
    {"/onvif/media_service", "<GetProfiles " TRT "/>"},
    {"/onvif/media_service", "<GetProfile " TRT ">" PROFILE "</GetProfile>"},
    {"/onvif/media_service", "<GetVideoSources " TRT "/>"},
    {"/onvif/media_service", "<GetStreamUri " TRT "><StreamSetup><Stream xmlns=\"http://www.onvif.org/ver10/schema\">RTP-Unicast</Stream>"
                              "<Transport xmlns=\"http://www.onvif.org/ver10/schema\"><Protocol>RTSP</Protocol></Transport></StreamSetup>" PROFILE "</GetStreamUri>"},
    {"/onvif/ptz_service", "<GetServiceCapabilities " TPTZ "/>"},
    {"/onvif/ptz_service", "<GetNodes " TPTZ "/>"},
    {"/onvif/ptz_service", "<GetNode " TPTZ "><NodeToken>PTZNode</NodeToken></GetNode>"},
    {"/onvif/ptz_service", "<GetConfigurations " TPTZ "/>"},
    {"/onvif/ptz_service", "<GetConfiguration " TPTZ "><PTZConfigurationToken>PTZConfig</PTZConfigurationToken></GetConfiguration>"},
    {"/onvif/ptz_service", "<GetConfigurationOptions " TPTZ "><ConfigurationToken>PTZConfig</ConfigurationToken></GetConfigurationOptions>"},
    {"/onvif/ptz_service", "<GetPresets " TPTZ ">" PROFILE "</GetPresets>"},
    {"/onvif/ptz_service", "<GetStatus " TPTZ ">" PROFILE "</GetStatus>"},
};

static char *soap_request(const Client *c, gboolean keep_alive, const char *path, const char *operation)
{
    guint8 nonce[16];
    for (size_t i = 0; i < sizeof nonce; i++)
        nonce[i] = (guint8)g_random_int();
    GDateTime *t = g_date_time_new_now_utc();
    char *created = g_date_time_format(t, "%Y-%m-%dT%H:%M:%S.%fZ");
    g_date_time_unref(t);
    GChecksum *sha1 = g_checksum_new(G_CHECKSUM_SHA1);
    g_checksum_update(sha1, nonce, sizeof nonce);
    g_checksum_update(sha1, (const guchar *)created, -1);
    g_checksum_update(sha1, (const guchar *)c->password, -1);
    guint8 digest[20];
    gsize len = sizeof digest;
    g_checksum_get_digest(sha1, digest, &len);
    g_checksum_free(sha1);
    char *digest64 = g_base64_encode(digest, len);
    char *nonce64 = g_base64_encode(nonce, sizeof nonce);
    char *body = g_strdup_printf(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
        "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Header>"
        "<wsse:Security xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-"
        "wssecurity-secext-1.0.xsd\" xmlns:wsu=\"http://docs.oasis-open.org/wss/2004/01/"
        "oasis-200401-wss-wssecurity-utility-1.0.xsd\"><wsse:UsernameToken>"
        "<wsse:Username>%s</wsse:Username><wsse:Password Type=\"http://docs.oasis-open.org/"
        "wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest\">%s"
        "</wsse:Password><wsse:Nonce>%s</wsse:Nonce><wsu:Created>%s</wsu:Created>"
        "</wsse:UsernameToken></wsse:Security></s:Header><s:Body>%s</s:Body></s:Envelope>",
        c->user, digest64, nonce64, created, operation);
    char *request = g_strdup_printf("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                    "Content-Type: application/soap+xml; charset=utf-8\r\n"
                                    "Content-Length: %zu\r\n%s\r\n%s",
                                    path, strlen(body), keep_alive ? "" : "Connection: close\r\n",
                                    body);
    g_free(body);
    g_free(created);
    g_free(digest64);
    g_free(nonce64);
    return request;
}

static char *get_status_request(const Client *c, gboolean keep_alive)
{
    return soap_request(c, keep_alive, setup_calls[19].path, setup_calls[19].body);
}

static int connect_to(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    struct timeval tv = {.tv_sec = 5};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connect(fd, (struct sockaddr *)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* Reads one whole response (headers and a Content-Length body); its status, or -1. */
static int read_response(int fd, GString *buf)
{
    g_string_truncate(buf, 0);
    char chunk[16384];
    ssize_t header_end = -1;
    size_t content_length = 0;
    for (;;) {
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return -1;
        g_string_append_len(buf, chunk, n);
        if (header_end < 0) {
            char *end = strstr(buf->str, "\r\n\r\n");
            if (end == NULL)
                continue;
            header_end = end - buf->str + 4;
            char *cl = strcasestr(buf->str, "\r\nContent-Length:");
            if (cl == NULL || cl > end)
                return -1;
            content_length = (size_t)strtoul(cl + 17, NULL, 10);
        }
        if (buf->len >= (size_t)header_end + content_length)
            break;
    }
    return (int)strtol(buf->str + 9, NULL, 10);
}

static gpointer client_run(gpointer data)
{
    Client *c = data;
    int fd = c->keep_alive ? connect_to(c->port) : -1;
    GString *buf = g_string_new(NULL);
    gint64 period = G_USEC_PER_SEC / c->rate;
    /* Clients start spread over one period, as independent clients would. */
    gint64 next = now_us() + g_random_int_range(0, (gint32)period);
    gint64 end = now_us() + (gint64)(c->seconds * G_USEC_PER_SEC);
    while (c->back_to_back ? now_us() < end : next < end) {
        gint64 wait = next - now_us();
        if (wait > 0 && !c->back_to_back)
            g_usleep((gulong)wait);
        if (c->series) {
            /* the tokens are made before the clock starts, as for a single request */
            char *calls[G_N_ELEMENTS(setup_calls)];
            for (size_t i = 0; i < G_N_ELEMENTS(setup_calls); i++)
                calls[i] = soap_request(c, TRUE, setup_calls[i].path, setup_calls[i].body);
            gint64 t0 = now_us();
            if (fd < 0)
                fd = connect_to(c->port);
            int failed = fd < 0;
            for (size_t i = 0; i < G_N_ELEMENTS(setup_calls) && !failed; i++) {
                size_t len = strlen(calls[i]);
                failed = send(fd, calls[i], len, MSG_NOSIGNAL) != (ssize_t)len ||
                         read_response(fd, buf) != 200;
            }
            gint64 t1 = now_us();
            for (size_t i = 0; i < G_N_ELEMENTS(setup_calls); i++)
                g_free(calls[i]);
            if (!failed) {
                gint64 latency = t1 - t0;
                g_array_append_val(c->latencies_us, latency);
            } else {
                c->errors++;
                if (fd >= 0)
                    close(fd);
                fd = -1;
            }
            next += period;
            continue;
        }
        char *request = get_status_request(c, c->keep_alive);
        /* Without keep-alive each request has its connection, as many clients do: the
         * connection is part of its time. */
        gint64 t0 = now_us();
        if (fd < 0)
            fd = connect_to(c->port);
        size_t len = strlen(request);
        int status = fd >= 0 && send(fd, request, len, MSG_NOSIGNAL) == (ssize_t)len
                         ? read_response(fd, buf)
                         : -1;
        gint64 t1 = now_us();
        g_free(request);
        if (status == 200) {
            gint64 latency = t1 - t0;
            g_array_append_val(c->latencies_us, latency);
        } else {
            c->errors++;
        }
        if (status != 200 || !c->keep_alive) {
            if (fd >= 0)
                close(fd);
            fd = -1;
        }
        next += period;
    }
    if (fd >= 0)
        close(fd);
    g_string_free(buf, TRUE);
    return NULL;
}

/* Each set-up call once; its answer kept for the floor server. */
static int capture(Client *c, const char *directory)
{
    int fd = connect_to(c->port);
    GString *buf = g_string_new(NULL);
    int rc = fd < 0;
    for (size_t i = 0; i < G_N_ELEMENTS(setup_calls) && rc == 0; i++) {
        char *request = soap_request(c, TRUE, setup_calls[i].path, setup_calls[i].body);
        size_t len = strlen(request);
        int status = send(fd, request, len, MSG_NOSIGNAL) == (ssize_t)len ? read_response(fd, buf) : -1;
        g_free(request);
        const char *body = strstr(buf->str, "\r\n\r\n");
        if (status != 200 || body == NULL) {
            fprintf(stderr, "capture: %s answered %d\n", setup_calls[i].body, status);
            rc = 1;
            break;
        }
        const char *op = setup_calls[i].body + 1;
        char *name = g_strdup_printf("%s/%s_%.*s.xml", directory, strrchr(setup_calls[i].path, '/') + 1,
                                     (int)strcspn(op, " />"), op);
        if (!g_file_set_contents(name, body + 4, -1, NULL))
            rc = 1;
        g_free(name);
    }
    if (fd >= 0)
        close(fd);
    g_string_free(buf, TRUE);
    return rc;
}

static int compare(const void *a, const void *b)
{
    gint64 x = *(const gint64 *)a, y = *(const gint64 *)b;
    return (x > y) - (x < y);
}

static double percentile_ms(GArray *sorted, double p)
{
    if (sorted->len == 0)
        return -1;
    guint i = (guint)(p / 100.0 * (sorted->len - 1) + 0.5);
    return (double)g_array_index(sorted, gint64, i) / 1000.0;
}

static void report(const char *name, GArray *all)
{
    g_array_sort(all, compare);
    printf("%s_requests %u count\n", name, all->len);
    printf("%s_p50 %.3f ms\n", name, percentile_ms(all, 50));
    printf("%s_p99 %.3f ms\n", name, percentile_ms(all, 99));
    printf("%s_max %.3f ms\n", name, percentile_ms(all, 100));
}

/* The read behind GetStatus: all properties of the pan axis, one bus round trip each. */
static int dbus_baseline(const char *address, int count)
{
    GError *error = NULL;
    GDBusConnection *bus = g_dbus_connection_new_for_address_sync(
        address, G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION,
        NULL, NULL, &error);
    if (bus == NULL) {
        fprintf(stderr, "bus: %s\n", error->message);
        g_error_free(error);
        return 1;
    }
    GArray *lat = g_array_new(FALSE, FALSE, sizeof(gint64));
    for (int i = 0; i < count; i++) {
        gint64 t0 = now_us();
        GVariant *r = g_dbus_connection_call_sync(
            bus, "org.halvern.PanTilt1", "/org/halvern/PanTilt1/pan",
            "org.freedesktop.DBus.Properties", "GetAll",
            g_variant_new("(s)", "org.halvern.PanTilt1.Axis"), NULL, G_DBUS_CALL_FLAGS_NONE,
            5000, NULL, &error);
        gint64 t1 = now_us();
        if (r == NULL) {
            fprintf(stderr, "GetAll: %s\n", error->message);
            g_clear_error(&error);
            continue;
        }
        g_variant_unref(r);
        gint64 d = t1 - t0;
        g_array_append_val(lat, d);
        g_usleep(2000);
    }
    report("dbus_getall", lat);
    g_array_free(lat, TRUE);
    g_object_unref(bus);
    return 0;
}

int main(int argc, char **argv)
{
    int port = 0, clients = 50, rate = 10;
    double seconds = 10;
    char *user = NULL, *password = NULL, *bus = NULL;
    gboolean keep_alive = FALSE, back_to_back = FALSE, series = FALSE;
    char *capture_dir = NULL;
    GOptionEntry entries[] = {
        {"port", 0, 0, G_OPTION_ARG_INT, &port, "Gateway port on 127.0.0.1", "P"},
        {"user", 0, 0, G_OPTION_ARG_STRING, &user, "User name", "U"},
        {"password", 0, 0, G_OPTION_ARG_STRING, &password, "Password (a test user's)", "W"},
        {"clients", 0, 0, G_OPTION_ARG_INT, &clients, "Clients (default 50)", "N"},
        {"rate", 0, 0, G_OPTION_ARG_INT, &rate, "Requests per second per client (10)", "HZ"},
        {"seconds", 0, 0, G_OPTION_ARG_DOUBLE, &seconds, "Duration (10)", "S"},
        {"bus", 0, 0, G_OPTION_ARG_STRING, &bus, "Bus of pantiltd, for the D-Bus read", "ADDR"},
        {"keep-alive", 0, 0, G_OPTION_ARG_NONE, &keep_alive,
         "One connection per client for all its requests", NULL},
        {"back-to-back", 0, 0, G_OPTION_ARG_NONE, &back_to_back,
         "Each request as soon as the last answer is in, on one connection", NULL},
        {"series", 0, 0, G_OPTION_ARG_NONE, &series,
         "Each turn a series of 20 set-up calls on one connection", NULL},
        {"capture", 0, 0, G_OPTION_ARG_FILENAME, &capture_dir,
         "Store the answers of the set-up calls here", "DIR"},
        {NULL, 0, 0, 0, NULL, NULL, NULL}};
    GOptionContext *ctx = g_option_context_new("- GetStatus load on pantilt-onvifd");
    g_option_context_add_main_entries(ctx, entries, NULL);
    GError *error = NULL;
    if (!g_option_context_parse(ctx, &argc, &argv, &error) || port <= 0 || user == NULL ||
        password == NULL || clients < 1 || rate < 1 || seconds <= 0) {
        fprintf(stderr, "onvif_getstatus_load: %s\n",
                error != NULL ? error->message : "--port, --user and --password are needed");
        return 2;
    }
    g_option_context_free(ctx);
    if (capture_dir != NULL) {
        Client one = {port, TRUE, FALSE, FALSE, user, password, rate, seconds, NULL, 0};
        return capture(&one, capture_dir);
    }

    Client *c = g_new0(Client, (gsize)clients);
    GThread **threads = g_new0(GThread *, (gsize)clients);
    for (int i = 0; i < clients; i++) {
        c[i] = (Client){port, keep_alive || back_to_back || series, back_to_back, series, user,
                        password, rate, seconds, g_array_new(FALSE, FALSE, sizeof(gint64)), 0};
        threads[i] = g_thread_new("client", client_run, &c[i]);
    }
    GArray *all = g_array_new(FALSE, FALSE, sizeof(gint64));
    int errors = 0;
    for (int i = 0; i < clients; i++) {
        g_thread_join(threads[i]);
        g_array_append_vals(all, c[i].latencies_us->data, c[i].latencies_us->len);
        errors += c[i].errors;
        g_array_free(c[i].latencies_us, TRUE);
    }
    const char *name = series ? "series" : "getstatus";
    report(name, all);
    printf("%s_errors %d count\n", name, errors);
    printf("%s_rate %.1f per_s\n", name, all->len / seconds);
    int rc = errors > 0 ? 1 : 0;
    if (bus != NULL)
        rc |= dbus_baseline(bus, 500);
    g_array_free(all, TRUE);
    g_free(c);
    g_free(threads);
    return rc;
}
