/* The web page's poll-to-page delay beside a plain D-Bus subscriber's, during a held move of
 * the pan: for each poll of the moving pan, the time from pantiltd's UtcTime of that poll to
 * its arrival at a client of pantiltd's PropertiesChanged (a thread of its own) and at each
 * page's event stream (/api/events, read as it arrives). Every page logs in as a user of its
 * own, from a loopback source address of its own (the gateway counts connections per peer);
 * the first user holds the move as the page does (/api/jog on a kept connection, renewed well
 * within its dead-man time, then /api/stop).
 *
 * web_follow --port P --bus ADDRESS --users FILE [--pages N] [--seconds S] [--skip-one]
 *   FILE: one "name password" line per user; the first one may move the head.
 * Two rounds: the first page alone beside the subscriber (not with --skip-one), then N pages
 * at once (with N above 1). A poll counts
 * when the subscriber received it between the move's start (plus 200 ms) and its stop; a page
 * that lacks one of them missed it. Prints "name value unit" lines; exit status 1 when a login,
 * a stream or a command failed, or a page missed an update, 2 on a bad command line.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gio/gio.h>
#include <json-glib/json-glib.h>

#define BUS_NAME "org.halvern.PanTilt1"
#define PAN_PATH "/org/halvern/PanTilt1/pan"
#define AXIS_IFACE "org.halvern.PanTilt1.Axis"
/* Linux's IP_BIND_ADDRESS_NO_PORT: a bound source address takes its port at connect(). */
#ifndef IP_BIND_ADDRESS_NO_PORT
#define IP_BIND_ADDRESS_NO_PORT 24
#endif
#define RENEW_MS 150           /* the held move's renewal, well within the page's dead-man */
#define SETTLE_US 200000       /* polls this soon after the move's start do not count */
#define DRAIN_US 500000        /* the streams are read this long after the stop */
#define IO_TIMEOUT_S 10

typedef struct {
    gint64 poll_us; /* pantiltd's UtcTime of the poll */
    gint64 recv_us; /* wall-clock time of its arrival here */
} Seen;

typedef struct {
    char *name, *password;
    char source[32]; /* a dotted IPv4 address */
    char *cookie; /* "pantilt_session=..." */
    char *csrf;
    int fd; /* the event stream, -1 while none is open */
    gboolean headers_done;
    GString *raw;  /* stream bytes not yet taken out of their chunks */
    GString *text; /* the stream's text not yet a whole event */
    guint events;  /* state events received, the first (initial) one included */
    gint64 recv_us; /* wall-clock time of the latest bytes gathered */
    GArray *seen;  /* Seen, of state events after the first */
} Page;

static int port;

/* The status of an answer's first line ("HTTP/1.1 200 ..."), 0 if it has none. */
static int status_of(const char *answer) {
    if (strncmp(answer, "HTTP/1.1 ", 9) != 0) return 0;
    long status = strtol(answer + 9, NULL, 10);
    return status >= 100 && status <= 999 ? (int)status : 0;
}

/* A whole decimal number within [low, high], or -1. */
static long number_of(const char *text, long low, long high) {
    char *end = NULL;
    errno = 0;
    long n = strtol(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && n >= low && n <= high ? n : -1;
}

/* ---- HTTP on a connection of its own ------------------------------------------------------- */

static int connect_from(const char *source) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    struct timeval tv = {.tv_sec = IO_TIMEOUT_S};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    struct sockaddr_in from = {.sin_family = AF_INET};
    struct sockaddr_in to = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
    inet_pton(AF_INET, source, &from.sin_addr);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (bind(fd, (struct sockaddr *)&from, sizeof from) != 0 ||
        connect(fd, (struct sockaddr *)&to, sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

static gboolean send_all(int fd, const char *data, size_t len) {
    while (len > 0) {
        ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
        if (n <= 0) return FALSE;
        data += n;
        len -= (size_t)n;
    }
    return TRUE;
}

/* Takes whole chunks of a chunked body out of raw into out; FALSE on a malformed chunk. */
static gboolean dechunk(GString *raw, GString *out) {
    for (;;) {
        char *eol = strstr(raw->str, "\r\n");
        if (eol == NULL) return TRUE;
        char *end = NULL;
        unsigned long size = strtoul(raw->str, &end, 16);
        if (end == raw->str) return FALSE;
        size_t head = (size_t)(eol - raw->str) + 2;
        if (raw->len < head + size + 2) return TRUE;
        g_string_append_len(out, raw->str + head, (gssize)size);
        g_string_erase(raw, 0, (gssize)(head + size + 2));
        if (size == 0) return TRUE;
    }
}

/* One request on a connection of its own, answered in full: the status, and in *headers and
 * *body (if not NULL) what came back; 0 when no answer came. */
static int http_exchange(const char *source, const char *request, char **headers, char **body) {
    int fd = connect_from(source);
    if (fd < 0) return 0;
    GString *in = g_string_new(NULL);
    if (send_all(fd, request, strlen(request))) {
        char buf[16384];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
            g_string_append_len(in, buf, n);
    }
    close(fd);
    int status = 0;
    char *split = strstr(in->str, "\r\n\r\n");
    if (status_of(in->str) != 0 && split != NULL) {
        status = status_of(in->str);
        char *head = g_strndup(in->str, (gsize)(split - in->str));
        GString *content = g_string_new(NULL);
        if (strcasestr(head, "\r\nTransfer-Encoding: chunked") != NULL) {
            GString *raw = g_string_new(split + 4);
            dechunk(raw, content);
            g_string_free(raw, TRUE);
        } else {
            g_string_append(content, split + 4);
        }
        if (headers != NULL) *headers = head; else g_free(head);
        if (body != NULL) *body = g_string_free(content, FALSE); else g_string_free(content, TRUE);
    }
    g_string_free(in, TRUE);
    return status;
}

/* One answer on a kept connection, read whole by its Content-Length: its status, 0 if none. */
static int read_answer(int fd) {
    GString *in = g_string_new(NULL);
    char buf[4096];
    int status = 0;
    for (;;) {
        char *split = strstr(in->str, "\r\n\r\n");
        if (split != NULL) {
            const char *cl = strcasestr(in->str, "\r\nContent-Length:");
            size_t body = cl != NULL && cl < split ? strtoul(cl + 17, NULL, 10) : 0;
            size_t have = in->len - (size_t)(split + 4 - in->str);
            if (have >= body) {
                status = status_of(in->str);
                break;
            }
        }
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        g_string_append_len(in, buf, n);
    }
    g_string_free(in, TRUE);
    return status;
}

/* A command as the page sends it: on one kept connection (*fd, opened when -1, closed and
 * -1 again after a failure). */
static int post(const Page *p, int *fd, const char *path, const char *form) {
    if (*fd < 0) *fd = connect_from(p->source);
    if (*fd < 0) return 0;
    char *request = g_strdup_printf(
        "POST %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nCookie: %s\r\nX-CSRF-Token: %s\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %zu\r\n\r\n%s",
        path, port, p->cookie, p->csrf, strlen(form), form);
    int status = send_all(*fd, request, strlen(request)) ? read_answer(*fd) : 0;
    g_free(request);
    if (status == 0) {
        close(*fd);
        *fd = -1;
    }
    return status;
}

/* A JSON object's string member, or NULL. */
static char *json_string_member(const char *text, const char *member) {
    JsonParser *parser = json_parser_new();
    char *value = NULL;
    if (json_parser_load_from_data(parser, text, -1, NULL)) {
        JsonNode *root = json_parser_get_root(parser);
        if (JSON_NODE_HOLDS_OBJECT(root)) {
            const char *s = json_object_get_string_member_with_default(
                json_node_get_object(root), member, NULL);
            value = g_strdup(s);
        }
    }
    g_object_unref(parser);
    return value;
}

static gboolean login(Page *p) {
    char *user = g_uri_escape_string(p->name, NULL, FALSE);
    char *password = g_uri_escape_string(p->password, NULL, FALSE);
    char *form = g_strdup_printf("user=%s&password=%s", user, password);
    char *request = g_strdup_printf(
        "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %zu\r\n"
        "Connection: close\r\n\r\n%s",
        port, strlen(form), form);
    char *headers = NULL, *body = NULL;
    int status = http_exchange(p->source, request, &headers, &body);
    if (status == 200) {
        const char *c = strcasestr(headers, "\r\nSet-Cookie: pantilt_session=");
        if (c != NULL) {
            c += strlen("\r\nSet-Cookie: ");
            p->cookie = g_strndup(c, strcspn(c, ";\r"));
        }
        p->csrf = json_string_member(body, "csrf");
    } else {
        fprintf(stderr, "login of %s: status %d %s\n", p->name, status, body != NULL ? body : "");
    }
    g_free(headers);
    g_free(body);
    g_free(request);
    g_free(form);
    g_free(password);
    g_free(user);
    return p->cookie != NULL && p->csrf != NULL;
}

/* ---- the event streams ------------------------------------------------------------------- */

static gboolean open_stream(Page *p, int epfd) {
    p->fd = connect_from(p->source);
    if (p->fd < 0) return FALSE;
    char *request = g_strdup_printf("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                                    "Cookie: %s\r\nAccept: text/event-stream\r\n\r\n",
                                    port, p->cookie);
    gboolean ok = send_all(p->fd, request, strlen(request));
    g_free(request);
    struct epoll_event ev = {.events = EPOLLIN, .data.ptr = p};
    if (!ok || epoll_ctl(epfd, EPOLL_CTL_ADD, p->fd, &ev) != 0) {
        close(p->fd);
        p->fd = -1;
        return FALSE;
    }
    return TRUE;
}

static void close_stream(Page *p, int epfd) {
    if (p->fd < 0) return;
    epoll_ctl(epfd, EPOLL_CTL_DEL, p->fd, NULL);
    close(p->fd);
    p->fd = -1;
}

/* One whole event of a stream: a state event's poll time, after the initial one. */
static void take_event(Page *p, const char *event, gint64 recv_us) {
    if (strncmp(event, "event: state\n", 13) != 0) return;
    const char *data = strstr(event, "\ndata: ");
    if (data == NULL) return;
    p->events++;
    JsonParser *parser = json_parser_new();
    if (json_parser_load_from_data(parser, data + 7, -1, NULL)) {
        JsonNode *root = json_parser_get_root(parser);
        if (JSON_NODE_HOLDS_OBJECT(root)) {
            JsonObject *o = json_node_get_object(root);
            gint64 poll = json_object_get_int_member_with_default(o, "poll_us", 0);
            gboolean initial = json_object_get_boolean_member_with_default(o, "initial", FALSE);
            if (!initial && poll > 0) {
                Seen s = {.poll_us = poll, .recv_us = recv_us};
                g_array_append_val(p->seen, s);
            }
        }
    }
    g_object_unref(parser);
}

/* Takes what a stream has into its buffer, with the time it arrived; FALSE when it ended. */
static gboolean gather(Page *p) {
    char buf[65536];
    ssize_t n = recv(p->fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return TRUE;
    if (n <= 0) return FALSE;
    p->recv_us = g_get_real_time();
    g_string_append_len(p->raw, buf, n);
    return TRUE;
}

/* The whole events of what a stream gathered; FALSE when it is not an event stream. */
static gboolean digest(Page *p) {
    if (!p->headers_done) {
        char *split = strstr(p->raw->str, "\r\n\r\n");
        if (split == NULL) return TRUE;
        if (strncmp(p->raw->str, "HTTP/1.1 200", 12) != 0) {
            fprintf(stderr, "stream of %s: %.*s\n", p->name, (int)strcspn(p->raw->str, "\r"),
                    p->raw->str);
            return FALSE;
        }
        g_string_erase(p->raw, 0, split + 4 - p->raw->str);
        p->headers_done = TRUE;
    }
    if (!dechunk(p->raw, p->text)) return FALSE;
    char *end;
    while ((end = strstr(p->text->str, "\n\n")) != NULL) {
        *end = '\0';
        take_event(p, p->text->str, p->recv_us);
        g_string_erase(p->text, 0, end + 2 - p->text->str);
    }
    return TRUE;
}

/* Reads the streams until the time given (monotonic) or until done() holds. Every stream that
 * is ready is read (and its time taken) before any is parsed, so that no page's time includes
 * the parsing of the others'. */
static int pump(Page *pages, int count, int epfd, gint64 until, gboolean (*done)(Page *, int)) {
    int broken = 0;
    while (g_get_monotonic_time() < until && (done == NULL || !done(pages, count))) {
        struct epoll_event ev[256];
        int n = epoll_wait(epfd, ev, 256, 20);
        gboolean ok[256];
        for (int i = 0; i < n; i++)
            ok[i] = gather(ev[i].data.ptr);
        for (int i = 0; i < n; i++) {
            Page *p = ev[i].data.ptr;
            if (!ok[i] || !digest(p)) {
                close_stream(p, epfd);
                broken++;
            }
        }
    }
    return broken;
}

static gboolean all_started(Page *pages, int count) {
    for (int i = 0; i < count; i++)
        if (pages[i].fd >= 0 && pages[i].events == 0) return FALSE;
    return TRUE;
}

/* ---- the plain D-Bus subscriber ------------------------------------------------------------ */

typedef struct {
    const char *address;
    GMainContext *context;
    GMutex lock;
    GCond cond;
    int ready; /* 1 subscribed, -1 failed */
    gboolean stop;
    GArray *seen; /* Seen */
} Subscriber;

static void on_changed(GDBusConnection *c, const gchar *sender, const gchar *path,
                       const gchar *iface, const gchar *signal, GVariant *params, gpointer data) {
    (void)c, (void)sender, (void)path, (void)iface, (void)signal;
    const gint64 recv_us = g_get_real_time();
    Subscriber *s = data;
    GVariant *changed = g_variant_get_child_value(params, 1);
    gint64 utc = 0;
    if (g_variant_lookup(changed, "UtcTime", "x", &utc)) {
        Seen seen = {.poll_us = utc, .recv_us = recv_us};
        g_mutex_lock(&s->lock);
        g_array_append_val(s->seen, seen);
        g_mutex_unlock(&s->lock);
    }
    g_variant_unref(changed);
}

static gpointer subscriber_run(gpointer data) {
    Subscriber *s = data;
    g_main_context_push_thread_default(s->context);
    GError *error = NULL;
    GDBusConnection *c = g_dbus_connection_new_for_address_sync(
        s->address,
        G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION,
        NULL, NULL, &error);
    guint id = 0;
    if (c != NULL) {
        id = g_dbus_connection_signal_subscribe(c, BUS_NAME, "org.freedesktop.DBus.Properties",
                                                "PropertiesChanged", PAN_PATH, AXIS_IFACE,
                                                G_DBUS_SIGNAL_FLAGS_NONE, on_changed, s, NULL);
        /* A round trip: the match is in place before the first round starts. */
        GVariant *r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus.Peer", "Ping", NULL, NULL,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, NULL, NULL);
        if (r != NULL) g_variant_unref(r);
    } else {
        fprintf(stderr, "the bus: %s\n", error->message);
        g_error_free(error);
    }
    g_mutex_lock(&s->lock);
    s->ready = c != NULL ? 1 : -1;
    g_cond_signal(&s->cond);
    g_mutex_unlock(&s->lock);
    for (;;) {
        g_mutex_lock(&s->lock);
        gboolean stop = s->stop;
        g_mutex_unlock(&s->lock);
        if (stop) break;
        g_main_context_iteration(s->context, TRUE);
    }
    if (c != NULL) {
        g_dbus_connection_signal_unsubscribe(c, id);
        g_object_unref(c);
    }
    g_main_context_pop_thread_default(s->context);
    return NULL;
}

/* ---- the held move ------------------------------------------------------------------------ */

typedef struct {
    const Page *page;
    gint64 hold_us;
    gint64 started_us; /* wall clock: the first jog answered */
    gint64 stopped_us; /* wall clock: the stop sent */
    int failures;
    gint done; /* atomic */
} Hold;

static gpointer hold_run(gpointer data) {
    Hold *h = data;
    const gint64 end = g_get_monotonic_time() + h->hold_us;
    int fd = -1;
    while (g_get_monotonic_time() < end) {
        int status = post(h->page, &fd, "/api/jog", "axis=pan&dir=%2B");
        if (status != 200) {
            fprintf(stderr, "jog: status %d\n", status);
            h->failures++;
            break;
        }
        if (h->started_us == 0) h->started_us = g_get_real_time();
        g_usleep((gulong)RENEW_MS * 1000);
    }
    h->stopped_us = g_get_real_time();
    int status = post(h->page, &fd, "/api/stop", "axis=pan");
    if (status != 200) {
        fprintf(stderr, "stop: status %d\n", status);
        h->failures++;
    }
    if (fd >= 0) close(fd);
    g_atomic_int_set(&h->done, 1);
    return NULL;
}

/* ---- figures ------------------------------------------------------------------------------ */

static int cmp_i64(const void *a, const void *b) {
    gint64 x = *(const gint64 *)a, y = *(const gint64 *)b;
    return (x > y) - (x < y);
}

/* Nearest rank, in milliseconds. */
static double percentile_ms(GArray *a, double p) {
    if (a->len == 0) return 0;
    qsort(a->data, a->len, sizeof(gint64), cmp_i64);
    size_t rank = (size_t)(p / 100.0 * a->len + 0.999999);
    if (rank < 1) rank = 1;
    if (rank > a->len) rank = a->len;
    return (double)g_array_index(a, gint64, rank - 1) / 1000.0;
}

static gboolean found(GArray *seen, gint64 poll, gint64 *recv_us) {
    for (guint i = 0; i < seen->len; i++) {
        const Seen *s = &g_array_index(seen, Seen, i);
        if (s->poll_us == poll) {
            *recv_us = s->recv_us;
            return TRUE;
        }
    }
    return FALSE;
}

/* One held move followed by the first count pages and the subscriber. FALSE when it could not
 * be measured in full. */
static gboolean round_run(const char *name, Page *pages, int count, int epfd, Subscriber *sub,
                          gint64 seconds) {
    for (int i = 0; i < count; i++)
        g_array_set_size(pages[i].seen, 0);
    g_mutex_lock(&sub->lock);
    g_array_set_size(sub->seen, 0);
    g_mutex_unlock(&sub->lock);
    Hold hold = {.page = &pages[0], .hold_us = seconds * G_USEC_PER_SEC};
    GThread *t = g_thread_new("hold", hold_run, &hold);
    int broken = 0;
    while (!g_atomic_int_get(&hold.done))
        broken += pump(pages, count, epfd, g_get_monotonic_time() + 100000, NULL);
    g_thread_join(t);
    broken += pump(pages, count, epfd, g_get_monotonic_time() + DRAIN_US, NULL);

    /* The polls of the held move, as the subscriber received them. */
    GArray *window = g_array_new(FALSE, FALSE, sizeof(Seen));
    g_mutex_lock(&sub->lock);
    for (guint i = 0; i < sub->seen->len; i++) {
        Seen s = g_array_index(sub->seen, Seen, i);
        if (hold.started_us != 0 && s.poll_us >= hold.started_us + SETTLE_US &&
            s.poll_us < hold.stopped_us)
            g_array_append_val(window, s);
    }
    g_mutex_unlock(&sub->lock);
    GArray *bus_delay = g_array_new(FALSE, FALSE, sizeof(gint64));
    GArray *page_delay = g_array_new(FALSE, FALSE, sizeof(gint64));
    gint64 missed = 0;
    int incomplete = 0, following = 0;
    for (guint i = 0; i < window->len; i++) {
        const Seen *s = &g_array_index(window, Seen, i);
        gint64 d = s->recv_us - s->poll_us;
        g_array_append_val(bus_delay, d);
    }
    for (int p = 0; p < count; p++) {
        if (pages[p].events == 0) continue; /* never opened */
        following++;
        gint64 page_missed = 0;
        for (guint i = 0; i < window->len; i++) {
            gint64 recv_us = 0;
            const Seen *s = &g_array_index(window, Seen, i);
            if (!found(pages[p].seen, s->poll_us, &recv_us)) {
                page_missed++;
                continue;
            }
            gint64 d = recv_us - s->poll_us;
            g_array_append_val(page_delay, d);
        }
        missed += page_missed;
        if (page_missed > 0) incomplete++;
    }
    const double bus50 = percentile_ms(bus_delay, 50), bus95 = percentile_ms(bus_delay, 95);
    const double page50 = percentile_ms(page_delay, 50), page95 = percentile_ms(page_delay, 95);
    printf("%s_pages %d count\n", name, following);
    printf("%s_polls %u count\n", name, window->len);
    printf("%s_dbus_p50 %.3f ms\n", name, bus50);
    printf("%s_dbus_p95 %.3f ms\n", name, bus95);
    printf("%s_dbus_max %.3f ms\n", name, percentile_ms(bus_delay, 100));
    printf("%s_page_p50 %.3f ms\n", name, page50);
    printf("%s_page_p95 %.3f ms\n", name, page95);
    printf("%s_page_max %.3f ms\n", name, percentile_ms(page_delay, 100));
    printf("%s_ratio_p50 %.3f x\n", name, bus50 > 0 ? page50 / bus50 : 0);
    printf("%s_ratio_p95 %.3f x\n", name, bus95 > 0 ? page95 / bus95 : 0);
    printf("%s_missed %" G_GINT64_FORMAT " count\n", name, missed);
    printf("%s_pages_incomplete %d count\n", name, incomplete);
    printf("%s_streams_broken %d count\n", name, broken);
    printf("%s_command_failures %d count\n", name, hold.failures);
    fflush(stdout);
    gboolean ok = window->len > 0 && missed == 0 && broken == 0 && hold.failures == 0 &&
                  following == count;
    g_array_free(window, TRUE);
    g_array_free(bus_delay, TRUE);
    g_array_free(page_delay, TRUE);
    return ok;
}

/* ---- the run ------------------------------------------------------------------------------ */

static GPtrArray *read_users(const char *file) {
    char *text = NULL;
    if (!g_file_get_contents(file, &text, NULL, NULL)) return NULL;
    GPtrArray *lines = g_ptr_array_new_with_free_func(g_free);
    char **all = g_strsplit(text, "\n", -1);
    for (char **l = all; *l != NULL; l++)
        if (**l != '\0') g_ptr_array_add(lines, g_strdup(*l));
    g_strfreev(all);
    g_free(text);
    return lines;
}

int main(int argc, char **argv) {
    const char *bus = NULL, *users_file = NULL;
    int pages_wanted = 100;
    gint64 seconds = 10;
    gboolean skip_one = FALSE;
    for (int i = 1; i < argc; i += 2) {
        if (strcmp(argv[i], "--skip-one") == 0) {
            skip_one = TRUE;
            i--;
            continue;
        }
        if (i + 1 >= argc) {
            fprintf(stderr, "%s needs a value\n", argv[i]);
            return 2;
        }
        if (strcmp(argv[i], "--port") == 0) port = (int)number_of(argv[i + 1], 1, 65535);
        else if (strcmp(argv[i], "--bus") == 0) bus = argv[i + 1];
        else if (strcmp(argv[i], "--users") == 0) users_file = argv[i + 1];
        else if (strcmp(argv[i], "--pages") == 0) pages_wanted = (int)number_of(argv[i + 1], 1, 62500);
        else if (strcmp(argv[i], "--seconds") == 0) seconds = number_of(argv[i + 1], 1, 3600);
        else {
            fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    GPtrArray *users = users_file != NULL ? read_users(users_file) : NULL;
    if (port <= 0 || bus == NULL || users == NULL || pages_wanted < 1 || seconds < 1 ||
        (int)users->len < pages_wanted) {
        fprintf(stderr, "usage: web_follow --port P --bus ADDRESS --users FILE [--pages N] "
                        "[--seconds S] [--skip-one] (FILE holds at least N \"name password\" "
                        "lines)\n");
        return 2;
    }
    Page *pages = g_new0(Page, (gsize)pages_wanted);
    for (int i = 0; i < pages_wanted; i++) {
        Page *p = &pages[i];
        char **f = g_strsplit(g_ptr_array_index(users, (guint)i), " ", 2);
        p->name = g_strdup(f[0]);
        p->password = g_strdup(f[1] != NULL ? f[1] : "");
        g_strfreev(f);
        /* 127.0.0.0/8 is all this machine's: a peer address per page. */
        snprintf(p->source, sizeof p->source, "127.77.%d.%d", i / 250, i % 250 + 1);
        p->fd = -1;
        p->raw = g_string_new(NULL);
        p->text = g_string_new(NULL);
        p->seen = g_array_new(FALSE, FALSE, sizeof(Seen));
    }

    Subscriber sub = {.address = bus, .context = g_main_context_new(),
                      .seen = g_array_new(FALSE, FALSE, sizeof(Seen))};
    g_mutex_init(&sub.lock);
    g_cond_init(&sub.cond);
    GThread *subscriber = g_thread_new("subscriber", subscriber_run, &sub);
    g_mutex_lock(&sub.lock);
    while (sub.ready == 0)
        g_cond_wait(&sub.cond, &sub.lock);
    g_mutex_unlock(&sub.lock);

    int rc = sub.ready > 0 ? 0 : 1;
    int logged_in = 0;
    for (int i = 0; rc == 0 && i < pages_wanted; i++)
        if (login(&pages[i])) logged_in++;
        else if (i == 0) rc = 1; /* no one to hold the move */
    printf("logins %d count\n", logged_in);
    int epfd = epoll_create1(EPOLL_CLOEXEC);

    /* The first page alone beside the subscriber. */
    if (rc == 0 && !open_stream(&pages[0], epfd)) rc = 1;
    if (rc == 0) {
        pump(pages, 1, epfd, g_get_monotonic_time() + (gint64)IO_TIMEOUT_S * G_USEC_PER_SEC, all_started);
        if (pages[0].events == 0) {
            fprintf(stderr, "the first page's stream sent no state\n");
            rc = 1;
        }
    }
    if (rc == 0 && !skip_one && !round_run("one", pages, 1, epfd, &sub, seconds)) rc = 1;

    /* Every page at once. */
    if (rc == 0 && pages_wanted > 1) {
        for (int i = 1; i < pages_wanted; i++)
            if (pages[i].cookie != NULL) open_stream(&pages[i], epfd);
        pump(pages, pages_wanted, epfd, g_get_monotonic_time() + (gint64)IO_TIMEOUT_S * G_USEC_PER_SEC,
             all_started);
        int started = 0;
        for (int i = 0; i < pages_wanted; i++)
            if (pages[i].events > 0) started++;
        printf("streams_open %d count\n", started);
        fflush(stdout);
        if (started < pages_wanted) rc = 1;
        if (!round_run("all", pages, pages_wanted, epfd, &sub, seconds)) rc = 1;
    }

    for (int i = 0; i < pages_wanted; i++) {
        close_stream(&pages[i], epfd);
        g_free(pages[i].name);
        g_free(pages[i].password);
        g_free(pages[i].cookie);
        g_free(pages[i].csrf);
        g_string_free(pages[i].raw, TRUE);
        g_string_free(pages[i].text, TRUE);
        g_array_free(pages[i].seen, TRUE);
    }
    g_free(pages);
    close(epfd);
    g_mutex_lock(&sub.lock);
    sub.stop = TRUE;
    g_mutex_unlock(&sub.lock);
    g_main_context_wakeup(sub.context);
    g_thread_join(subscriber);
    g_array_free(sub.seen, TRUE);
    g_main_context_unref(sub.context);
    g_ptr_array_free(users, TRUE);
    return rc;
}
