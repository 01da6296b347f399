/* The gateway's command latency beside a single D-Bus call to pantiltd: the same two-axis
 * absolute move, sent as an ONVIF AbsoluteMove (one kept connection, a fresh UsernameToken
 * each time) and as one Head.Move on the bus, alternately. For each: the time to the reply,
 * and the time to the first register write, the first `write` row that the simulated head
 * adds to its trace after the request was sent.
 *
 * onvif_command_latency --port P --user U --password W --bus ADDRESS --trace FILE [--rounds N]
 * Targets are the default frame's (230400 microsteps a turn, tilt 0° at 57600): pan ±9°, tilt
 * ±9°, at MaxSpeed 200000 (ONVIF speed 1). Prints "name value unit" lines.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gio/gio.h>

#define STEPS_9_DEG 5760
#define TILT_ZERO 57600
#define ROTATION 230400
#define SPEED 200000u

typedef struct {
    int trace_fd;
    GString *tail; /* trace bytes read since the request, not yet a whole line */
} Trace;

static gint64 now_us(void) {
    return g_get_monotonic_time();
}

/* Skips what the trace holds so far. */
static void trace_mark(Trace *t) {
    lseek(t->trace_fd, 0, SEEK_END);
    g_string_truncate(t->tail, 0);
}

/* TRUE once a `write` row has been added since the mark. */
static gboolean trace_saw_write(Trace *t) {
    char chunk[8192];
    ssize_t n;
    while ((n = read(t->trace_fd, chunk, sizeof chunk)) > 0)
        g_string_append_len(t->tail, chunk, n);
    for (char *line = t->tail->str, *nl; (nl = strchr(line, '\n')) != NULL; line = nl + 1) {
        if (nl - line >= 6 && strncmp(nl - 6, ",write", 6) == 0)
            return TRUE;
    }
    return FALSE;
}

static char *absolute_move_request(const char *user, const char *password, double x, double y) {
    guint8 nonce[16];
    for (size_t i = 0; i < sizeof nonce; i++)
        nonce[i] = (guint8)g_random_int();
    GDateTime *t = g_date_time_new_now_utc();
    char *created = g_date_time_format(t, "%Y-%m-%dT%H:%M:%S.%fZ");
    g_date_time_unref(t);
    GChecksum *sha1 = g_checksum_new(G_CHECKSUM_SHA1);
    g_checksum_update(sha1, nonce, sizeof nonce);
    g_checksum_update(sha1, (const guchar *)created, -1);
    g_checksum_update(sha1, (const guchar *)password, -1);
    guint8 digest[20];
    gsize len = sizeof digest;
    g_checksum_get_digest(sha1, digest, &len);
    g_checksum_free(sha1);
    char *digest64 = g_base64_encode(digest, len);
    char *nonce64 = g_base64_encode(nonce, sizeof nonce);
    char xs[G_ASCII_DTOSTR_BUF_SIZE], ys[G_ASCII_DTOSTR_BUF_SIZE];
    g_ascii_dtostr(xs, sizeof xs, x);
    g_ascii_dtostr(ys, sizeof ys, y);
    char *body = g_strdup_printf(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
        "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
        "xmlns:tt=\"http://www.onvif.org/ver10/schema\"><s:Header>"
        "<wsse:Security xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-"
        "wssecurity-secext-1.0.xsd\" xmlns:wsu=\"http://docs.oasis-open.org/wss/2004/01/"
        "oasis-200401-wss-wssecurity-utility-1.0.xsd\"><wsse:UsernameToken>"
        "<wsse:Username>%s</wsse:Username><wsse:Password Type=\"http://docs.oasis-open.org/"
        "wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest\">%s"
        "</wsse:Password><wsse:Nonce>%s</wsse:Nonce><wsu:Created>%s</wsu:Created>"
        "</wsse:UsernameToken></wsse:Security></s:Header><s:Body>"
        "<AbsoluteMove xmlns=\"http://www.onvif.org/ver20/ptz/wsdl\"><ProfileToken>PanTiltProfile"
        "</ProfileToken><Position><tt:PanTilt x=\"%s\" y=\"%s\"/></Position>"
        "<Speed><tt:PanTilt x=\"1\" y=\"1\"/></Speed></AbsoluteMove></s:Body></s:Envelope>",
        user, digest64, nonce64, created, xs, ys);
    char *request = g_strdup_printf("POST /onvif/ptz_service HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                    "Content-Type: application/soap+xml; charset=utf-8\r\n"
                                    "Content-Length: %zu\r\n\r\n%s",
                                    strlen(body), body);
    g_free(body);
    g_free(created);
    g_free(digest64);
    g_free(nonce64);
    return request;
}

static int connect_to(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, (struct sockaddr *)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

/* Appends what has arrived; the status once a whole response is in buf, 0 before, -1 on a
 * closed or failed connection. */
static int response_ready(int fd, GString *buf) {
    char chunk[16384];
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
        return -1;
    if (n > 0)
        g_string_append_len(buf, chunk, n);
    char *end = strstr(buf->str, "\r\n\r\n");
    if (end == NULL)
        return 0;
    char *cl = strcasestr(buf->str, "\r\nContent-Length:");
    if (cl == NULL || cl > end)
        return -1;
    size_t length = (size_t)strtoul(cl + 17, NULL, 10);
    if (buf->len < (size_t)(end - buf->str) + 4 + length)
        return 0;
    return (int)strtol(buf->str + 9, NULL, 10);
}

typedef struct {
    gboolean done, ok;
} Reply;

static void call_done(GObject *source, GAsyncResult *res, gpointer data) {
    Reply *r = data;
    GError *error = NULL;
    GVariant *v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
    r->done = TRUE;
    r->ok = v != NULL;
    if (v != NULL)
        g_variant_unref(v);
    else {
        fprintf(stderr, "Head.Move: %s\n", error->message);
        g_error_free(error);
    }
}

static GVariant *absolute(gint32 position) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&b, "{sv}", "kind", g_variant_new_string("absolute"));
    g_variant_builder_add(&b, "{sv}", "position", g_variant_new_int32(position));
    g_variant_builder_add(&b, "{sv}", "speed", g_variant_new_uint32(SPEED));
    g_variant_builder_add(&b, "{sv}", "direction", g_variant_new_string("s"));
    return g_variant_builder_end(&b);
}

static gboolean axis_moving(GDBusConnection *bus, const char *path) {
    GVariant *r = g_dbus_connection_call_sync(bus, "org.halvern.PanTilt1", path,
                                              "org.freedesktop.DBus.Properties", "Get",
                                              g_variant_new("(ss)", "org.halvern.PanTilt1.Axis", "Moving"),
                                              G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, NULL, NULL);
    if (r == NULL)
        return TRUE;
    GVariant *v = NULL;
    g_variant_get(r, "(v)", &v);
    gboolean moving = g_variant_get_boolean(v);
    g_variant_unref(v);
    g_variant_unref(r);
    return moving;
}

/* Until both axes have stood still for a moment (at most 5 s). */
static void wait_at_rest(GDBusConnection *bus) {
    gint64 deadline = now_us() + (gint64)5 * G_USEC_PER_SEC;
    int still = 0;
    while (still < 3 && now_us() < deadline) {
        gboolean moving = axis_moving(bus, "/org/halvern/PanTilt1/pan") ||
                          axis_moving(bus, "/org/halvern/PanTilt1/tilt");
        still = moving ? 0 : still + 1;
        g_usleep(30000);
    }
}

typedef struct {
    GArray *reply_us, *write_us; /* gint64 */
    int errors;
} Figures;

static void record(Figures *f, gint64 t0, gint64 reply, gint64 write) {
    if (reply < 0 || write < 0) {
        f->errors++;
        return;
    }
    gint64 a = reply - t0, b = write - t0;
    g_array_append_val(f->reply_us, a);
    g_array_append_val(f->write_us, b);
}

/* Spins until the reply is in and the first write seen (at most 2 s). */
#define SPIN_LIMIT_US ((gint64)2 * G_USEC_PER_SEC)

static void onvif_round(int fd, const char *user, const char *password, int sign, Trace *t, Figures *f) {
    char *request = absolute_move_request(user, password, sign * 0.05, sign * 0.1);
    GString *buf = g_string_new(NULL);
    trace_mark(t);
    size_t len = strlen(request);
    gint64 t0 = now_us(), reply = -1, write = -1;
    if (send(fd, request, len, MSG_NOSIGNAL) == (ssize_t)len) {
        while ((reply < 0 || write < 0) && now_us() - t0 < SPIN_LIMIT_US) {
            if (reply < 0) {
                int status = response_ready(fd, buf);
                if (status < 0 || (status > 0 && status != 200)) {
                    fprintf(stderr, "AbsoluteMove: HTTP %d %s\n", status, buf->str);
                    break;
                }
                if (status == 200)
                    reply = now_us();
            }
            if (write < 0 && trace_saw_write(t))
                write = now_us();
        }
    }
    record(f, t0, reply, write);
    g_string_free(buf, TRUE);
    g_free(request);
}

static void dbus_round(GDBusConnection *bus, int sign, Trace *t, Figures *f) {
    gint32 pan = sign > 0 ? STEPS_9_DEG : ROTATION - STEPS_9_DEG;
    gint32 tilt = TILT_ZERO + sign * STEPS_9_DEG;
    Reply r = {FALSE, FALSE};
    trace_mark(t);
    gint64 t0 = now_us(), reply = -1, write = -1;
    g_dbus_connection_call(bus, "org.halvern.PanTilt1", "/org/halvern/PanTilt1", "org.halvern.PanTilt1.Head",
                           "Move", g_variant_new("(@a{sv}@a{sv})", absolute(pan), absolute(tilt)), NULL,
                           G_DBUS_CALL_FLAGS_NONE, 5000, NULL, call_done, &r);
    while ((reply < 0 || write < 0) && now_us() - t0 < SPIN_LIMIT_US) {
        g_main_context_iteration(NULL, FALSE);
        if (reply < 0 && r.done) {
            if (!r.ok)
                break;
            reply = now_us();
        }
        if (write < 0 && trace_saw_write(t))
            write = now_us();
    }
    while (!r.done)
        g_main_context_iteration(NULL, TRUE);
    record(f, t0, reply, write);
}

static int compare(const void *a, const void *b) {
    gint64 x = *(const gint64 *)a, y = *(const gint64 *)b;
    return (x > y) - (x < y);
}

static double percentile_ms(GArray *a, double p) {
    if (a->len == 0)
        return -1;
    g_array_sort(a, compare);
    guint i = (guint)(p / 100.0 * (a->len - 1) + 0.5);
    return (double)g_array_index(a, gint64, i) / 1000.0;
}

static void report(const char *name, Figures *f) {
    printf("%s_rounds %u count\n", name, f->reply_us->len);
    printf("%s_errors %d count\n", name, f->errors);
    printf("%s_reply_p50 %.3f ms\n", name, percentile_ms(f->reply_us, 50));
    printf("%s_reply_p90 %.3f ms\n", name, percentile_ms(f->reply_us, 90));
    printf("%s_write_p50 %.3f ms\n", name, percentile_ms(f->write_us, 50));
    printf("%s_write_p90 %.3f ms\n", name, percentile_ms(f->write_us, 90));
}

int main(int argc, char **argv) {
    int port = 0, rounds = 100;
    char *user = NULL, *password = NULL, *address = NULL, *trace = NULL;
    GOptionEntry entries[] = {
        {"port", 0, 0, G_OPTION_ARG_INT, &port, "Gateway port on 127.0.0.1", "P"},
        {"user", 0, 0, G_OPTION_ARG_STRING, &user, "User name (an Operator or above)", "U"},
        {"password", 0, 0, G_OPTION_ARG_STRING, &password, "Password", "W"},
        {"bus", 0, 0, G_OPTION_ARG_STRING, &address, "Bus of pantiltd", "ADDR"},
        {"trace", 0, 0, G_OPTION_ARG_FILENAME, &trace, "The simulated head's trace", "FILE"},
        {"rounds", 0, 0, G_OPTION_ARG_INT, &rounds, "Commands per front end (100)", "N"},
        {NULL, 0, 0, 0, NULL, NULL, NULL}};
    GOptionContext *ctx = g_option_context_new("- command latency of pantilt-onvifd and pantiltd");
    g_option_context_add_main_entries(ctx, entries, NULL);
    GError *error = NULL;
    if (!g_option_context_parse(ctx, &argc, &argv, &error) || port <= 0 || user == NULL ||
        password == NULL || address == NULL || trace == NULL || rounds < 1) {
        fprintf(stderr, "onvif_command_latency: %s\n",
                error != NULL ? error->message : "--port, --user, --password, --bus and --trace are needed");
        return 2;
    }
    g_option_context_free(ctx);
    GDBusConnection *bus = g_dbus_connection_new_for_address_sync(
        address, G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION,
        NULL, NULL, &error);
    Trace t = {open(trace, O_RDONLY | O_CLOEXEC), g_string_new(NULL)};
    int fd = connect_to(port);
    if (bus == NULL || t.trace_fd < 0 || fd < 0) {
        fprintf(stderr, "onvif_command_latency: %s\n", error != NULL ? error->message : "trace or gateway");
        return 1;
    }
    Figures onvif = {g_array_new(FALSE, FALSE, sizeof(gint64)), g_array_new(FALSE, FALSE, sizeof(gint64)), 0};
    Figures dbus = {g_array_new(FALSE, FALSE, sizeof(gint64)), g_array_new(FALSE, FALSE, sizeof(gint64)), 0};
    /* Side by side: each move reverses the last, and the front ends take turns, the one that
     * goes first in a pair changing from pair to pair (ONVIF +, D-Bus -, D-Bus +, ONVIF -). */
    for (int i = 0; i < 2 * rounds; i++) {
        wait_at_rest(bus);
        int sign = i % 2 == 0 ? 1 : -1;
        gboolean onvif_first = (i / 2) % 2 == 0;
        if ((i % 2 == 0) == onvif_first)
            onvif_round(fd, user, password, sign, &t, &onvif);
        else
            dbus_round(bus, sign, &t, &dbus);
    }
    report("onvif", &onvif);
    report("dbus", &dbus);
    double reply_ratio = percentile_ms(onvif.reply_us, 50) / percentile_ms(dbus.reply_us, 50);
    double write_ratio = percentile_ms(onvif.write_us, 50) / percentile_ms(dbus.write_us, 50);
    printf("ratio_reply_p50 %.3f x\n", reply_ratio);
    printf("ratio_write_p50 %.3f x\n", write_ratio);
    close(fd);
    close(t.trace_fd);
    g_object_unref(bus);
    return onvif.errors + dbus.errors > 0 ? 1 : 0;
}
