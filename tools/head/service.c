/* The head reached through pantiltd over D-Bus, with the proxies generated from its interface:
 * the service is the library's one caller, and the tool sends it the same commands it would
 * give the library. The proxies keep the service's properties as its PropertiesChanged
 * signals report them, so reading the state costs no round trip. */
#include <gio/gio.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include "head/head.h"
#include "pantilt-bus.h"

#define SERVICE_NAME "org.halvern.PanTilt1"
#define HEAD_PATH "/org/halvern/PanTilt1"
#define ERROR_PREFIX "org.halvern.PanTilt1.Error."
/* A call answers at once; homing, started by a call, ends within about 13 s. */
#define CALL_TIMEOUT_MS 10000
#define HOME_TIMEOUT_MS 60000
/* How long a change of the power mode may take to show in the properties, which the service
 * publishes at its polls (at 1 Hz, its slowest rate, a poll comes within a second). */
#define PUBLISH_WAIT_US 1500000

static const char *const axis_path[2] = {HEAD_PATH "/pan", HEAD_PATH "/tilt"};

struct head_service {
    GDBusConnection *bus;
    PanTiltHead *head;
    PanTiltAxis *axis[2];
    int changed; /* a PropertiesChanged arrived since the last pause */
};

int head_service_available(void) {
    return 1;
}

int head_service_error_code(GError *error, const char *what) {
    gchar *remote = g_dbus_error_get_remote_error(error);
    g_dbus_error_strip_remote_error(error);
    static const struct {
        const char *name;
        int code;
    } map[] = {
        {ERROR_PREFIX "NotHomed", EXIT_NOT_HOMED},
        {ERROR_PREFIX "InvalidArgument", EXIT_USAGE},
        {"org.freedesktop.DBus.Error.InvalidArgs", EXIT_USAGE},
        {ERROR_PREFIX "Busy", EXIT_FAILED},
        {ERROR_PREFIX "AccessDenied", EXIT_FAILED},
        {"org.freedesktop.DBus.Error.AccessDenied", EXIT_FAILED},
        {ERROR_PREFIX "InUse", EXIT_IN_USE},
    };
    /* Anything else (the service gone or stopping, no reply): the head cannot be reached. */
    int code = EXIT_NO_DEVICE;
    for (size_t i = 0; remote != NULL && i < sizeof map / sizeof map[0]; i++)
        if (strcmp(remote, map[i].name) == 0) code = map[i].code;
    fprintf(stderr, "pantilt: %s: pantiltd: %s%s%s%s\n", what, error->message,
            remote != NULL ? " (" : "", remote != NULL ? remote : "", remote != NULL ? ")" : "");
    g_free(remote);
    g_error_free(error);
    return code;
}

/* Dispatches what has arrived: the signals sent before a reply reach the proxies' properties
 * before the caller reads them. */
static void drain(void) {
    while (g_main_context_iteration(NULL, FALSE)) {
    }
}

/* The end of a call: EXIT_OK, or the service's refusal as an exit code. */
static int answered(gboolean ok, GError *error, const char *what) {
    drain();
    return ok ? EXIT_OK : head_service_error_code(error, what);
}

static int present(struct head *h) {
    gchar *owner = g_dbus_proxy_get_name_owner(G_DBUS_PROXY(h->service->axis[0]));
    int there = owner != NULL;
    g_free(owner);
    if (!there) fprintf(stderr, "pantilt: pantiltd is not on the bus (gone, or never started)\n");
    return there;
}

static int service_poll(struct head *h, int axis, int32_t *pos, int32_t *status, int32_t *motion) {
    drain();
    *pos = 0;
    *status = *motion = 0;
    if (!present(h)) return EXIT_NO_DEVICE;
    PanTiltAxis *p = h->service->axis[axis];
    *pos = pan_tilt_axis_get_position(p);
    *status = pan_tilt_axis_get_error(p) ? MCPT_STATUS_ERROR : MCPT_STATUS_OK;
    *motion = pan_tilt_axis_get_moving(p) ? MCPT_MOTION_MOVING : MCPT_MOTION_STANDSTILL;
    return EXIT_OK;
}

static int service_get_pos(struct head *h, int axis, int32_t *pos) {
    int32_t status, motion;
    return service_poll(h, axis, pos, &status, &motion);
}

static int service_get_stat(struct head *h, int axis, int32_t *status, int32_t *motion) {
    int32_t pos;
    return service_poll(h, axis, &pos, status, motion);
}

/* The service judges every move with the same policy, and answers with its verdict. */
static enum pt_verdict service_judge(struct head *h, int axis, const struct pt_move *m, char *msg,
                                     size_t size) {
    (void)h;
    (void)axis;
    (void)m;
    if (size > 0) msg[0] = '\0';
    return PT_VERDICT_OK;
}

static int service_move_dist(struct head *h, int axis, int32_t distance, uint32_t speed,
                             int recovery) {
    GError *error = NULL;
    PanTiltAxis *p = h->service->axis[axis];
    gboolean ok = recovery
                      ? pan_tilt_axis_call_recovery_move_sync(p, distance, speed, NULL, &error)
                      : pan_tilt_axis_call_relative_move_sync(p, distance, speed, NULL, &error);
    return answered(ok, error, "move");
}

static int service_move_dest(struct head *h, int axis, uint32_t position, uint32_t speed,
                             char dir) {
    const char *d = dir == 'p' ? "p" : dir == 'n' ? "n" : "s";
    GError *error = NULL;
    gboolean ok = pan_tilt_axis_call_absolute_move_sync(h->service->axis[axis], position, speed, d,
                                                        NULL, &error);
    return answered(ok, error, "move");
}

static int service_move_cont(struct head *h, int axis, int32_t velocity) {
    GError *error = NULL;
    gboolean ok =
        pan_tilt_axis_call_continuous_move_sync(h->service->axis[axis], velocity, NULL, &error);
    return answered(ok, error, "run");
}

static int service_move_stop(struct head *h, int axis) {
    GError *error = NULL;
    gboolean ok = pan_tilt_axis_call_stop_sync(h->service->axis[axis], NULL, &error);
    return answered(ok, error, "stop");
}

static gboolean timed_out(gpointer data) {
    *(int *)data = 1;
    return G_SOURCE_REMOVE;
}

/* The end of a homing run as pantiltd announces it. */
struct homing_wait {
    int ended;
    int gone; /* pantiltd left the bus */
    gboolean ok;
};

static void on_homing_finished(PanTiltHead *o, gboolean success, const gchar *reason,
                               gpointer data) {
    (void)o;
    (void)reason; /* the axes' own lines tell which failed and why */
    struct homing_wait *w = data;
    w->ended = 1;
    w->ok = success;
}

static void on_owner_changed(GObject *proxy, GParamSpec *spec, gpointer data) {
    (void)spec;
    gchar *owner = g_dbus_proxy_get_name_owner(G_DBUS_PROXY(proxy));
    if (owner == NULL) ((struct homing_wait *)data)->gone = 1;
    g_free(owner);
}

/* GotoHome returns once homing has started; its end comes as HomingFinished, waited for
 * without polling (up to HOME_TIMEOUT_MS, or until pantiltd leaves the bus). */
static int service_home(struct head *h, int failed[2], uint32_t speed_comp[2]) {
    GError *error = NULL;
    struct homing_wait w = {0, 0, FALSE};
    PanTiltHead *head = h->service->head;
    gulong finished = g_signal_connect(head, "homing-finished", G_CALLBACK(on_homing_finished), &w);
    gulong owner = g_signal_connect(head, "notify::g-name-owner", G_CALLBACK(on_owner_changed), &w);
    gboolean ok = pan_tilt_head_call_goto_home_sync(head, NULL, &error);
    int rc = EXIT_OK;
    if (!ok) {
        rc = head_service_error_code(error, "home");
    } else {
        int expired = 0;
        guint timer = g_timeout_add(HOME_TIMEOUT_MS, timed_out, &expired);
        while (!w.ended && !w.gone && !expired)
            g_main_context_iteration(NULL, TRUE);
        if (!expired) g_source_remove(timer);
        drain();
        if (!w.ended) {
            fprintf(stderr, "pantilt: home: %s\n",
                    w.gone ? "pantiltd left the bus during homing"
                           : "pantiltd did not report the end of homing in time");
            rc = EXIT_NO_DEVICE;
        } else if (!w.ok) {
            rc = EXIT_HOMING;
        }
    }
    g_signal_handler_disconnect(head, finished);
    g_signal_handler_disconnect(head, owner);
    if (rc != EXIT_OK && rc != EXIT_HOMING) return rc;
    for (int a = 0; a < 2; a++) {
        PanTiltAxis *p = h->service->axis[a];
        failed[a] = !pan_tilt_axis_get_homed(p);
        speed_comp[a] = (uint32_t)(pan_tilt_axis_get_speed_factor(p) * PT_SPEED_COMP_ONE + 0.5);
    }
    return rc;
}

static unsigned service_reasons(struct head *h, int axis, char texts[][PT_FINDING_TEXT],
                                unsigned max) {
    drain();
    const char *reason = pan_tilt_axis_get_error_reason(h->service->axis[axis]);
    if (reason == NULL || reason[0] == '\0' || max == 0) return 0;
    snprintf(texts[0], PT_FINDING_TEXT, "%s", reason);
    return 1;
}

static int service_read_reg(struct head *h, int axis, uint8_t reg, uint32_t *value) {
    GError *error = NULL;
    GVariant *r = g_dbus_connection_call_sync(
        h->service->bus, SERVICE_NAME, axis_path[axis], "org.halvern.PanTilt1.Registers",
        "ReadRegister", g_variant_new("(y)", reg), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        CALL_TIMEOUT_MS, NULL, &error);
    if (r == NULL) return answered(FALSE, error, "read");
    g_variant_get(r, "(u)", value);
    g_variant_unref(r);
    return answered(TRUE, NULL, "read");
}

static int service_write_reg(struct head *h, int axis, uint8_t reg, uint32_t value) {
    GError *error = NULL;
    GVariant *r = g_dbus_connection_call_sync(
        h->service->bus, SERVICE_NAME, axis_path[axis], "org.halvern.PanTilt1.Registers",
        "WriteRegister", g_variant_new("(yu)", reg, value), NULL, G_DBUS_CALL_FLAGS_NONE,
        CALL_TIMEOUT_MS, NULL, &error);
    if (r != NULL) g_variant_unref(r);
    return answered(r != NULL, error, "write");
}

static int32_t modes_of(const char *mode) {
    return mode == NULL                   ? 0
           : strcmp(mode, "max") == 0     ? MCPT_POWER_MAX
           : strcmp(mode, "default") == 0 ? MCPT_POWER_DEFAULT
                                          : 0;
}

static int service_power_modes(struct head *h, int axis, int32_t *modes) {
    drain();
    if (!present(h)) return EXIT_NO_DEVICE;
    *modes = modes_of(pan_tilt_axis_get_power_mode(h->service->axis[axis]));
    return EXIT_OK;
}

static void service_pause(struct head *h, int64_t us);

static int service_set_power(struct head *h, int axis, int32_t mode) {
    int32_t want = mode & MCPT_POWER_MAX ? MCPT_POWER_MAX : MCPT_POWER_DEFAULT;
    GError *error = NULL;
    gboolean ok = pan_tilt_axis_call_set_power_sync(
        h->service->axis[axis], want == MCPT_POWER_MAX ? "max" : "default", NULL, &error);
    int rc = answered(ok, error, "power");
    /* The line shows the mode once it is in effect, as the library would report it. */
    int64_t deadline = g_get_monotonic_time() + PUBLISH_WAIT_US;
    int32_t now = 0;
    while (rc == EXIT_OK && (rc = service_power_modes(h, axis, &now)) == EXIT_OK && now != want &&
           g_get_monotonic_time() < deadline)
        service_pause(h, deadline - g_get_monotonic_time());
    return rc;
}

static int service_current(struct head *h, int axis, uint32_t *current) {
    (void)h;
    (void)axis;
    *current = 0;
    return 1;
}

static int service_homed(struct head *h, int axis) {
    drain();
    return pan_tilt_axis_get_homed(h->service->axis[axis]);
}

/* Until a property changes or the time is up. */
static void service_pause(struct head *h, int64_t us) {
    if (us <= 0) return;
    int expired = 0;
    h->service->changed = 0;
    guint timer = g_timeout_add((guint)((us + 999) / 1000), timed_out, &expired);
    while (!expired && !h->service->changed)
        g_main_context_iteration(NULL, TRUE);
    if (!expired) g_source_remove(timer);
}

static void on_properties_changed(GDBusProxy *proxy, GVariant *changed, GStrv invalidated,
                                  gpointer data) {
    (void)proxy;
    (void)changed;
    (void)invalidated;
    ((struct head_service *)data)->changed = 1;
}

const struct head_ops head_service = {
    .session_words = "in pantiltd's session",
    .poll = service_poll,
    .get_pos = service_get_pos,
    .get_stat = service_get_stat,
    .judge = service_judge,
    .move_dist = service_move_dist,
    .move_dest = service_move_dest,
    .move_cont = service_move_cont,
    .move_stop = service_move_stop,
    .home = service_home,
    .reasons = service_reasons,
    .read_reg = service_read_reg,
    .write_reg = service_write_reg,
    .power_modes = service_power_modes,
    .set_power = service_set_power,
    .current = service_current,
    .homed = service_homed,
    .pause = service_pause,
    .start_grace = 0,
};

static GDBusConnection *connect_bus(const char *address, GError **error) {
    if (address == NULL) return g_bus_get_sync(G_BUS_TYPE_SYSTEM, NULL, error);
    return g_dbus_connection_new_for_address_sync(
        address,
        G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION,
        NULL, NULL, error);
}

int head_service_open(struct head *h, const char *address) {
    static struct head_service service;
    memset(&service, 0, sizeof service);
    GError *error = NULL;
    service.bus = connect_bus(address, &error);
    if (service.bus == NULL) {
        fprintf(stderr, "pantilt: --service: cannot reach the %s: %s\n",
                address != NULL ? "bus at the given address" : "system bus", error->message);
        g_error_free(error);
        return EXIT_NO_DEVICE;
    }
    h->service = &service;
    h->ops = &head_service;
    service.head = pan_tilt_head_proxy_new_sync(service.bus, G_DBUS_PROXY_FLAGS_NONE, SERVICE_NAME,
                                                HEAD_PATH, NULL, &error);
    for (int a = 0; a < 2 && service.head != NULL; a++) {
        service.axis[a] = pan_tilt_axis_proxy_new_sync(service.bus, G_DBUS_PROXY_FLAGS_NONE,
                                                       SERVICE_NAME, axis_path[a], NULL, &error);
        if (service.axis[a] == NULL) break;
        g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(service.axis[a]), CALL_TIMEOUT_MS);
        g_signal_connect(service.axis[a], "g-properties-changed", G_CALLBACK(on_properties_changed),
                         &service);
    }
    if (service.head == NULL || service.axis[0] == NULL || service.axis[1] == NULL) {
        fprintf(stderr, "pantilt: --service: %s\n", error->message);
        g_error_free(error);
        head_service_close(h);
        return EXIT_NO_DEVICE;
    }
    g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(service.head), CALL_TIMEOUT_MS);
    gchar *owner = g_dbus_proxy_get_name_owner(G_DBUS_PROXY(service.head));
    int there = owner != NULL;
    g_free(owner);
    if (!there) {
        fprintf(stderr, "pantilt: --service: pantiltd does not answer on the bus\n");
        head_service_close(h);
        return EXIT_NO_DEVICE;
    }
    return EXIT_OK;
}

void head_service_frame(struct head *h, int axis, struct pt_frame *f) {
    drain();
    PanTiltAxis *p = h->service->axis[axis];
    pt_frame_defaults(axis, f);
    f->rotation_steps = pan_tilt_axis_get_rotation_steps(p);
    f->max_pos = pan_tilt_axis_get_max_pos(p);
    f->endless = pan_tilt_axis_get_ends_joined(p) != FALSE;
    f->flipped = pan_tilt_axis_get_flip_coord(p) != FALSE;
    f->zero_position = pan_tilt_axis_get_zero_position(p);
    f->min_degrees = pan_tilt_axis_get_min_degrees(p);
    f->max_degrees = pan_tilt_axis_get_max_degrees(p);
}

void head_service_close(struct head *h) {
    struct head_service *s = h->service;
    if (s == NULL) return;
    for (int a = 0; a < 2; a++)
        if (s->axis[a] != NULL) g_object_unref(s->axis[a]);
    if (s->head != NULL) g_object_unref(s->head);
    /* Every call waited for its reply (the last Stop too): nothing is left queued. */
    if (s->bus != NULL) g_object_unref(s->bus);
    memset(s, 0, sizeof *s);
    h->service = NULL;
    h->ops = NULL;
}

int head_service_diagnose(struct head *h, struct pt_diagnosis *d, struct head_service_figures *f) {
    GVariant *dict = NULL;
    GError *error = NULL;
    gboolean ok = pan_tilt_head_call_diagnose_sync(h->service->head, &dict, NULL, &error);
    int rc = answered(ok, error, "diagnose");
    if (rc != EXIT_OK) return rc;
    pt_diag_init(d, 0);
    for (int a = 0; a < 2; a++) {
        GVariant *axis = g_variant_lookup_value(dict, pt_axis_word(a), G_VARIANT_TYPE_VARDICT);
        GVariant *checks =
            axis != NULL ? g_variant_lookup_value(axis, "Checks", G_VARIANT_TYPE("a(sss)")) : NULL;
        if (checks == NULL || pt_diag_from_variant(d, a, checks) != 0) {
            d->checks |= PT_DIAG_BIT(PT_CHECK_CONTROLLER);
            pt_diag_set(d, a, PT_CHECK_CONTROLLER, PT_DIAG_FAULT,
                        "pantiltd's diagnosis lacks the checks of the axis");
        }
        if (checks != NULL) g_variant_unref(checks);
        if (axis != NULL) g_variant_unref(axis);
    }
    memset(f, 0, sizeof *f);
    const char *state = "";
    guint32 rate = 0;
    guint64 polls = 0, late = 0;
    gint64 late_max = 0;
    g_variant_lookup(dict, "State", "&s", &state);
    g_variant_lookup(dict, "PollRate", "u", &rate);
    g_variant_lookup(dict, "Polls", "t", &polls);
    g_variant_lookup(dict, "PollsLateByAPeriod", "t", &late);
    g_variant_lookup(dict, "PollLateMaxUs", "x", &late_max);
    snprintf(f->state, sizeof f->state, "%s", state);
    f->poll_rate = rate;
    f->polls = polls;
    f->late_polls = late;
    f->late_max_us = late_max;
    g_variant_unref(dict);
    return EXIT_OK;
}
