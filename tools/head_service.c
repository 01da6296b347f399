/* The head reached through pantiltd over D-Bus: the service is the library's one caller, and
 * the tool sends it the same commands it would give the library. */
#include <gio/gio.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include "command.h"
#include "diagnosis_report.h"
#include "findings.h"
#include "head.h"
#include "json_out.h"
#include "session.h"

/* These are string literals so that the compiler can join them with what follows, as in HEAD_PATH
   "/pan" or ERROR_PREFIX "Busy". */
#define SERVICE_NAME "org.halvern.PanTilt1"
#define HEAD_PATH "/org/halvern/PanTilt1"
#define HEAD_IFACE "org.halvern.PanTilt1.Head"
#define AXIS_IFACE "org.halvern.PanTilt1.Axis"
#define REGS_IFACE "org.halvern.PanTilt1.Registers"
#define ERROR_PREFIX "org.halvern.PanTilt1.Error."
/* A call answers at once; homing blocks the reply for up to about 13 s. */
#define CALL_TIMEOUT_MS 10000
#define HOME_TIMEOUT_MS 60000
/* How long a change waits to show in the properties, which the service publishes at each poll
 * (at 1 Hz, its slowest rate, a poll comes within a second). */
#define PUBLISH_WAIT_US 1500000
/* The look for an owner of the name before the device is opened: each of its two steps
 * (connecting, asking the bus) gets this long. */
#define PRESENCE_TIMEOUT_MS 500

/* Indexed by axis number: 0 is pan, 1 is tilt. The other two-element arrays in this file use the
   same order. */
static const char *const axis_path[2] = {HEAD_PATH "/pan", HEAD_PATH "/tilt"};

/* What the session keeps between calls: the connection, the steps per revolution read once at
   opening, and a copy of each axis's last error reason, which has to outlive the reply it came in. */
struct head_service {
    GDBusConnection *bus;
    uint32_t rotation_steps[2];
    char reason[2][FINDING_TEXT];
};

/* Prints the failure and turns it into an exit code. It takes over the error and frees it, so a
   caller must not touch the error afterwards. */
int head_service_error_code(GError *error, const char *what) {
    /* The remote name has to be read first: it can be carried in the message's prefix, which the
       next call cuts off to leave readable text. */
    gchar *remote = g_dbus_error_get_remote_error(error);
    g_dbus_error_strip_remote_error(error);
    static const struct {
        const char *name;
        int code;
    } map[] = {
        {ERROR_PREFIX "NotHomed", EXIT_NOT_HOMED},
        {ERROR_PREFIX "HomingFailed", EXIT_HOMING},
        {ERROR_PREFIX "InvalidArgument", EXIT_USAGE},
        {"org.freedesktop.DBus.Error.InvalidArgs", EXIT_USAGE},
        {ERROR_PREFIX "Busy", EXIT_FAILED},
        {ERROR_PREFIX "AccessDenied", EXIT_FAILED},
        {"org.freedesktop.DBus.Error.AccessDenied", EXIT_FAILED},
    };
    /* Anything else (the service gone or stopping, no reply): the head cannot be reached. */
    int code = EXIT_NO_DEVICE;
    /* A local failure such as a timeout has no remote name, so the loop is skipped and
       EXIT_NO_DEVICE stands. A remote name that is not in the table ends the same way. */
    for (size_t i = 0; remote != NULL && i < sizeof map / sizeof map[0]; i++)
        if (strcmp(remote, map[i].name) == 0) code = map[i].code;
    fprintf(stderr, "pantilt: %s: pantiltd: %s%s%s%s\n", what, error->message,
            remote != NULL ? " (" : "", remote != NULL ? remote : "", remote != NULL ? ")" : "");
    g_free(remote);
    g_error_free(error);
    return code;
}

/* A method call; the reply (or NULL) in *reply when reply is not NULL. */
static int call(struct session *s, const char *path, const char *iface, const char *method,
                GVariant *args, const char *what, int timeout_ms, GVariant **reply) {
    /* Every method call but GotoHome and the presence check goes through here. A floating args is
       consumed by the call, so callers build it in place and never free it. After EXIT_OK with a
       reply asked for, the caller owns that reply and must unref it. */
    GError *error = NULL;
    GVariant *r =
        g_dbus_connection_call_sync(s->service->bus, SERVICE_NAME, path, iface, method, args, NULL,
                                    G_DBUS_CALL_FLAGS_NONE, timeout_ms, NULL, &error);
    if (reply != NULL) *reply = r;
    /* The message is printed at this point, so callers only pass the code on. */
    if (r == NULL) return head_service_error_code(error, what);
    if (reply == NULL) g_variant_unref(r);
    return EXIT_OK;
}

/* For methods whose reply carries nothing of use: only success or failure comes back. */
static int axis_call(struct session *s, int axis, const char *method, GVariant *args,
                     const char *what) {
    return call(s, axis_path[axis], AXIS_IFACE, method, args, what, CALL_TIMEOUT_MS, NULL);
}

/* Every property of an axis in one round trip, as a{sv}; NULL after a message. */
static GVariant *axis_properties(struct session *s, int axis) {
    GVariant *r = NULL;
    if (call(s, axis_path[axis], "org.freedesktop.DBus.Properties", "GetAll",
             g_variant_new("(s)", AXIS_IFACE), "state", CALL_TIMEOUT_MS, &r) != EXIT_OK)
        return NULL;
    /* GetAll answers with a one-element tuple around the dictionary. The child holds its own
       reference, so the tuple can go while the caller keeps, and later unrefs, the dictionary. */
    GVariant *props = g_variant_get_child_value(r, 0);
    g_variant_unref(r);
    return props;
}

/* A NULL dictionary, a missing property and one of another type all read as 0, so callers need not
   tell these cases apart. */
static int prop_bool(GVariant *props, const char *name) {
    gboolean v = FALSE;
    return props != NULL && g_variant_lookup(props, name, "b", &v) && v;
}

static int service_poll(struct session *s, int axis, int32_t *pos, int32_t *status,
                        int32_t *motion) {
    /* One GetAll serves all three outputs, so position, error and motion come from the same reply. */
    GVariant *props = axis_properties(s, axis);
    gint32 p = 0;
    /* p stays 0 if the property is missing, since a failed lookup leaves its target alone. */
    if (props != NULL) g_variant_lookup(props, "Position", "i", &p);
    *pos = p;
    /* A service that cannot be read reports neither state. */
    *status = props == NULL ? 0 : prop_bool(props, "Error") ? MCPT_STATUS_ERROR : MCPT_STATUS_OK;
    *motion = props == NULL                ? 0
              : prop_bool(props, "Moving") ? MCPT_MOTION_MOVING
                                           : MCPT_MOTION_STANDSTILL;
    if (props == NULL) return EXIT_NO_DEVICE;
    g_variant_unref(props);
    return EXIT_OK;
}

/* Costs the same round trip as a full poll, and leaves *pos at 0 when the service cannot be read. */
static int service_get_pos(struct session *s, int axis, int32_t *pos) {
    int32_t status, motion;
    return service_poll(s, axis, pos, &status, &motion);
}

static int service_get_stat(struct session *s, int axis, int32_t *status, int32_t *motion) {
    int32_t pos;
    return service_poll(s, axis, &pos, status, motion);
}

static int service_move_dist(struct session *s, int axis, int32_t distance, uint32_t speed) {
    /* The signature must match the C types: i for the signed distance, whose sign gives the
       direction, and u for the unsigned speed. */
    return axis_call(s, axis, "RelativeMove", g_variant_new("(iu)", distance, speed), "move");
}

static int service_move_dest(struct session *s, int axis, uint32_t position, uint32_t speed,
                             char dir) {
    /* The service takes "p", "n", or "s" for the shorter way. */
    const char *d = dir == 'p' ? "p" : dir == 'n' ? "n" : "s";
    return axis_call(s, axis, "AbsoluteMove", g_variant_new("(uus)", position, speed, d), "move");
}

static int service_move_cont(struct session *s, int axis, int32_t velocity) {
    return axis_call(s, axis, "ContinuousMove", g_variant_new("(i)", velocity), "run");
}

static int service_move_stop(struct session *s, int axis) {
    /* Stop takes no arguments, hence NULL in place of a tuple. */
    return axis_call(s, axis, "Stop", NULL, "stop");
}

static int service_home(struct session *s, int failed[2], uint32_t speed_comp[2]) {
    /* Calls the bus directly, not through call(), because the error's name has to be looked at
       before it is printed and freed: HomingFailed is a result to report by axis, and any other
       error ends the command. */
    GError *error = NULL;
    GVariant *r = g_dbus_connection_call_sync(s->service->bus, SERVICE_NAME, HEAD_PATH, HEAD_IFACE,
                                              "GotoHome", NULL, NULL, G_DBUS_CALL_FLAGS_NONE,
                                              HOME_TIMEOUT_MS, NULL, &error);
    int rc = EXIT_OK;
    if (r != NULL) {
        g_variant_unref(r);
    } else {
        gchar *remote = g_dbus_error_get_remote_error(error);
        int ran = remote != NULL && strcmp(remote, ERROR_PREFIX "HomingFailed") == 0;
        g_free(remote);
        /* The error is handed over unfreed here, because head_service_error_code frees it. The
           path below frees it itself. */
        if (!ran) return head_service_error_code(error, "home");
        /* Homing ran and an axis failed: the axes' lines tell which and why. */
        g_error_free(error);
        rc = EXIT_HOMING;
    }
    for (int a = 0; a < 2; a++) {
        GVariant *props = axis_properties(s, a);
        /* An axis that cannot be read overrides the homing result, and the entries not yet reached
           in failed and speed_comp stay unset. */
        if (props == NULL) return EXIT_NO_DEVICE;
        double factor = 0;
        g_variant_lookup(props, "SpeedFactor", "d", &factor);
        /* Judged by the property, not by the call's result, so one axis can be reported as homed
           while the other failed. A missing Homed counts as failed. */
        failed[a] = !prop_bool(props, "Homed");
        /* The library's form of the factor is an integer in which 4096 stands for 1.0. Adding 0.5
           before the cut rounds to the nearest: 1.0302 gives 4219.7, then 4220.2, stored as 4220. */
        speed_comp[a] = (uint32_t)(factor * 4096.0 + 0.5);
        g_variant_unref(props);
    }
    return rc;
}

/* Gives one reason at most, where the direct head may give several. An unreachable service or an
   empty reason gives none. */
static unsigned service_reasons(struct session *s, int axis, const char **texts, unsigned max) {
    GVariant *props = axis_properties(s, axis);
    const char *reason = NULL;
    unsigned n = 0;
    if (props != NULL && g_variant_lookup(props, "ErrorReason", "&s", &reason) &&
        reason[0] != '\0' && max > 0) {
        /* The "&s" lookup only borrows the string from props, which is released below, so it is
           copied into the session. The text handed out lasts until the next call for the same
           axis, and is cut to fit FINDING_TEXT. */
        snprintf(s->service->reason[axis], sizeof s->service->reason[axis], "%s", reason);
        texts[n++] = s->service->reason[axis];
    }
    if (props != NULL) g_variant_unref(props);
    return n;
}

static int service_read_reg(struct session *s, int axis, uint8_t reg, uint32_t *value) {
    GVariant *r = NULL;
    int rc = call(s, axis_path[axis], REGS_IFACE, "ReadRegister", g_variant_new("(y)", reg), "read",
                  CALL_TIMEOUT_MS, &r);
    if (rc != EXIT_OK) return rc;
    /* Writes the register straight into the caller's *value, which stays untouched if the call
       failed. */
    g_variant_get(r, "(u)", value);
    g_variant_unref(r);
    return EXIT_OK;
}

static int service_write_reg(struct session *s, int axis, uint8_t reg, uint32_t value) {
    return call(s, axis_path[axis], REGS_IFACE, "WriteRegister", g_variant_new("(yu)", reg, value),
                "write", CALL_TIMEOUT_MS, NULL);
}

static int service_power_modes(struct session *s, int axis, int32_t *modes) {
    GVariant *props = axis_properties(s, axis);
    if (props == NULL) return EXIT_NO_DEVICE;
    /* The string is borrowed from props, so it must be compared before the unref. A missing or
       unknown mode gives 0, which service_set_power never takes for the mode it waits for. */
    const char *mode = "";
    g_variant_lookup(props, "PowerMode", "&s", &mode);
    *modes = strcmp(mode, "max") == 0       ? MCPT_POWER_MAX
             : strcmp(mode, "default") == 0 ? MCPT_POWER_DEFAULT
                                            : 0;
    g_variant_unref(props);
    return EXIT_OK;
}

static int service_set_power(struct session *s, int axis, int32_t mode) {
    /* The maximum wins if its bit is set; any other value, 0 included, asks for the default. */
    int32_t want = mode & MCPT_POWER_MAX ? MCPT_POWER_MAX : MCPT_POWER_DEFAULT;
    int rc = axis_call(s, axis, "SetPower",
                       g_variant_new("(s)", want == MCPT_POWER_MAX ? "max" : "default"), "power");
    /* PowerMode is published by the service's next poll: the line shows the mode once it is
     * in effect, as the library would report it. */
    int64_t deadline = g_get_monotonic_time() + PUBLISH_WAIT_US;
    /* Reads first and sleeps 10 ms between tries, so at most about 150 reads fit in the wait. It
       ends early on a match or a failed read, and is not entered if SetPower failed. Running out
       of time still returns EXIT_OK: the service took the request, and only its publication was
       not seen. */
    for (int32_t now = 0; rc == EXIT_OK && g_get_monotonic_time() < deadline; g_usleep(10000))
        if ((rc = service_power_modes(s, axis, &now)) != EXIT_OK || now == want) break;
    return rc;
}

/* Returns 1 to say that no figure can be had this way; the 0 stored is a filler and not a measured
   current. */
static int service_current(struct session *s, int axis, uint32_t *current) {
    (void)s;
    (void)axis;
    *current = 0;
    return 1;
}

/* A service that cannot be read counts as not homed. */
static int service_homed(struct session *s, int axis) {
    GVariant *props = axis_properties(s, axis);
    int homed = prop_bool(props, "Homed");
    if (props != NULL) g_variant_unref(props);
    return homed;
}

/* Taken from the copy made at opening, so it costs no call and does not follow a later change in
   the service. */
static uint32_t service_rotation_steps(struct session *s, int axis) {
    return s->service->rotation_steps[axis];
}

/* Degrees with the service's revolution, and destinations within it. */
static int service_check(struct session *s, struct invocation *inv) {
    /* Works through the commands in order and stops at the first bad one. It runs at the end of
       opening, so no command of the list has been sent by then. */
    for (unsigned i = 0; i < inv->count; i++) {
        struct command *c = &inv->commands[i];
        /* Only an angle or an absolute destination needs the revolution. Other commands pass even
           if the service gave no RotationSteps. */
        if (c->deg == 0 && c->kind != CMD_MOVE_TO) continue;
        uint32_t rotation = s->service->rotation_steps[c->axis];
        /* Besides naming the missing property, this keeps 0 away from the conversion and from
           rotation - 1u below, which would wrap around. */
        if (rotation == 0) {
            fprintf(stderr, "pantilt: %s: pantiltd gives %s no RotationSteps\n", c->word,
                    axis_word(c->axis));
            return EXIT_CONFIG;
        }
        /* Degrees are converted before the range test, because that test compares steps. */
        if (c->deg != 0) {
            int rc = command_convert_degrees(c, rotation);
            if (rc != EXIT_OK) return rc;
        }
        /* The last valid step is one below the revolution: with 51200 steps, 51199 passes, and
           51200 is refused with the range 0..51199. */
        if (c->kind == CMD_MOVE_TO && c->position >= rotation) {
            fprintf(stderr,
                    "pantilt: move: %s position %" PRIu32 " out of range (0..%" PRIu32 ")\n",
                    axis_word(c->axis), c->position, rotation - 1u);
            return EXIT_USAGE;
        }
    }
    return EXIT_OK;
}

const struct head_ops head_service = {
    .session_words = "in pantiltd's session",
    .poll = service_poll,
    .get_pos = service_get_pos,
    .get_stat = service_get_stat,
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
    .rotation_steps = service_rotation_steps,
    .check = service_check,
};

int head_service_available(void) {
    return 1;
}

/* Either way the caller gets a reference to release. Without an address it is the process's shared
   system bus connection; with one it is a new connection, whose flags make it authenticate and
   register with the bus as a client, as calls by service name need. */
static GDBusConnection *connect_bus(const char *address, GError **error) {
    if (address == NULL) return g_bus_get_sync(G_BUS_TYPE_SYSTEM, NULL, error);
    return g_dbus_connection_new_for_address_sync(
        address,
        G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION,
        NULL, NULL, error);
}

int head_service_open(struct session *s, const char *address, struct invocation *inv) {
    /* Static, so the session can point at it after the return. There is one instance, cleared at
       each opening, so two service sessions cannot be open at once. */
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
    /* Must be set before the loop, since axis_properties reaches the bus through s->service. */
    s->service = &service;
    s->ops = &head_service;
    /* Reading both axes also proves that the service answers: a connection to the bus alone does
       not show that. */
    for (int a = 0; a < 2; a++) {
        GVariant *props = axis_properties(s, a);
        if (props == NULL) {
            fprintf(stderr, "pantilt: --service: pantiltd does not answer on the bus\n");
            head_service_close(s);
            return EXIT_NO_DEVICE;
        }
        /* Stays 0 if the property is missing. That is no error yet: service_check complains only
           when a command needs the value. */
        guint32 steps = 0;
        g_variant_lookup(props, "RotationSteps", "u", &steps);
        service.rotation_steps[a] = steps;
        g_variant_unref(props);
    }
    /* A refused command does not undo the opening: s->service stays set, and the connection
       remains until head_service_close. */
    return service_check(s, inv);
}

void head_service_close(struct session *s) {
    /* Makes a second close, or a close after a failed opening, do nothing. */
    if (s->service == NULL) return;
    if (s->service->bus != NULL) {
        /* Sends what is queued (a last Stop) before the connection goes. */
        g_dbus_connection_flush_sync(s->service->bus, NULL, NULL);
        g_object_unref(s->service->bus);
    }
    /* Clearing both pointers marks the session as having no head; operations must not be called
       through it after this. */
    s->service = NULL;
    s->ops = NULL;
}

/* Filled by got_bus for the loop in system_bus_within. done is kept apart from bus because a
   failed connection also finishes, with bus still NULL. */
struct presence {
    GDBusConnection *bus;
    int done;
};

static void got_bus(GObject *source, GAsyncResult *result, gpointer data) {
    (void)source;
    struct presence *p = data;
    p->bus = g_bus_get_finish(result, NULL);
    p->done = 1;
}

/* Cancelling does not end the wait by itself: it makes the pending g_bus_get finish with an error,
   and got_bus then sets done. The timer fires once. */
static gboolean timed_out(gpointer data) {
    g_cancellable_cancel(data);
    return G_SOURCE_REMOVE;
}

/* The system bus within the time given, or NULL: a bus that takes its connection but does not
 * answer must not hold the tool up. */
static GDBusConnection *system_bus_within(guint timeout_ms) {
    /* A private context, made the thread's default before g_bus_get starts, so the callback is
       delivered to the loop below and no other source of the program runs meanwhile. The timer is
       attached to the same context, or it would never fire here. */
    GMainContext *context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GCancellable *cancel = g_cancellable_new();
    GSource *timer = g_timeout_source_new(timeout_ms);
    g_source_set_callback(timer, timed_out, cancel, NULL);
    g_source_attach(timer, context);
    /* Lives on the stack and is written by the callback, so the function must not return before
       done is set. */
    struct presence p = {NULL, 0};
    g_bus_get(G_BUS_TYPE_SYSTEM, cancel, got_bus, &p);
    /* A cancelled connection still calls back, so the loop always ends. */
    while (!p.done)
        g_main_context_iteration(context, TRUE);
    /* The timer is normally still pending when the bus answers in time. It has to go before the
       cancellable it points to is released. */
    g_source_destroy(timer);
    g_source_unref(timer);
    g_object_unref(cancel);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return p.bus;
}

int head_service_present(void) {
    /* The same variable GIO consults for the system bus, so the file tested is the socket it would
       connect to. */
    const char *address = g_getenv("DBUS_SYSTEM_BUS_ADDRESS");
    /* For example, "unix:path=/run/bus" gives "/run/bus". Another kind of address gives NULL, and
       one with a comma holds more than a path; both skip the file test and go on to connecting. */
    const char *socket_path = address == NULL ? "/var/run/dbus/system_bus_socket"
                              : g_str_has_prefix(address, "unix:path=")
                                  ? address + strlen("unix:path=")
                                  : NULL;
    /* No bus socket, no service: checked without starting the bus's worker thread. */
    if (socket_path != NULL && strchr(socket_path, ',') == NULL &&
        !g_file_test(socket_path, G_FILE_TEST_EXISTS))
        return 0;
    GDBusConnection *bus = system_bus_within(PRESENCE_TIMEOUT_MS);
    if (bus == NULL) return 0;
    /* The question goes to the bus itself, not to the service, so it neither starts the service
       nor waits for it. No reply in time counts as no owner. */
    GVariant *r = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", SERVICE_NAME), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, PRESENCE_TIMEOUT_MS, NULL, NULL);
    gboolean owned = FALSE;
    if (r != NULL) {
        g_variant_get(r, "(b)", &owned);
        g_variant_unref(r);
    }
    g_object_unref(bus);
    return owned;
}

/* diagnose: the service's diagnosis in the tool's table. The service owns the head, so the
 * tool runs no flag passes and no patrol of its own through it. */
static const char *const check_word[] = {"controller", "gstat", "drv_status", "homing",
                                         "supervision"};
/* The order of check_word is the row order: judge_axis fills rows 0 to 4 by number, so a new check
   needs both a word and a row. */
#define DIAG_CHECKS (sizeof check_word / sizeof check_word[0])

/* A missing key reads as false, and as 0 in lookup_u32, so an incomplete dictionary still gives a
   full table. */
static int lookup_bool(GVariant *d, const char *key) {
    gboolean v = FALSE;
    return g_variant_lookup(d, key, "b", &v) && v;
}

static guint32 lookup_u32(GVariant *d, const char *key) {
    guint32 v = 0;
    g_variant_lookup(d, key, "u", &v);
    return v;
}

/* A DRV_STATUS bit of the service's dictionary, by its field name. */
static int dict_drv_status_has(const char *name, const void *dict) {
    /* The shape diag_judge_driver_bits wants for its lookups: it asks for a name such as "stst",
       and the key becomes "DRV_STATUS.stst". */
    char key[32];
    snprintf(key, sizeof key, "DRV_STATUS.%s", name);
    /* g_variant_lookup reads the dictionary without changing it. */
    return lookup_bool((GVariant *)dict, key);
}

static void judge_axis(GVariant *d, struct diag_result row[DIAG_CHECKS]) {
    /* Every row starts as OK, and the checks below only change the level where they find something
       else. */
    for (size_t c = 0; c < DIAG_CHECKS; c++)
        row[c].level = DIAG_OK;
    guint32 version = lookup_u32(d, "VERSION");
    /* The verdict is the service's own; VERSION is only shown. A value of 17 prints as 0x11, and a
       missing one as 0x00. */
    if (lookup_bool(d, "ControllerAnswers")) {
        snprintf(row[0].text, sizeof row[0].text, "IOIN VERSION 0x%02" PRIX32, version);
    } else {
        row[0].level = DIAG_FAULT;
        snprintf(row[0].text, sizeof row[0].text,
                 "IOIN VERSION 0x%02" PRIX32 ", a TMC5130 reports 0x11", version);
    }
    row[1].level = diag_judge_gstat(lookup_bool(d, "GSTAT.reset"), lookup_bool(d, "GSTAT.drv_err"),
                                    lookup_bool(d, "GSTAT.uv_cp"), row[1].text, sizeof row[1].text);
    row[2].level = diag_judge_driver_bits(dict_drv_status_has, d, row[2].text, sizeof row[2].text);
    /* The judge's text stands for any other level; only an OK row gets this wording, with the
       standstill bit added as information. */
    if (row[2].level == DIAG_OK)
        snprintf(row[2].text, sizeof row[2].text, "no fault bits (stst=%d)",
                 lookup_bool(d, "DRV_STATUS.stst"));
    double factor = 0;
    g_variant_lookup(d, "SpeedFactor", "d", &factor);
    if (lookup_bool(d, "Homed")) {
        snprintf(row[3].text, sizeof row[3].text,
                 "homed by pantiltd, speed_comp=%" PRIu32 " ratio=%.3f", lookup_u32(d, "SpeedComp"),
                 factor);
    } else {
        row[3].level = DIAG_FAULT;
        snprintf(row[3].text, sizeof row[3].text,
                 "not homed (pantiltd's last homing failed or "
                 "has not run)");
    }
    /* Borrowed from d, which the caller holds until this function returns. The fallback text keeps
       a fault from being printed without a reason. */
    const char *reason = "";
    g_variant_lookup(d, "ErrorReason", "&s", &reason);
    if (lookup_bool(d, "Error")) {
        row[4].level = DIAG_FAULT;
        snprintf(row[4].text, sizeof row[4].text, "%s",
                 reason[0] != '\0' ? reason : "the axis is in error");
    } else {
        snprintf(row[4].text, sizeof row[4].text, "no supervision finding");
    }
}

int head_service_diagnose(struct session *s) {
    GVariant *r = NULL;
    int rc = call(s, HEAD_PATH, HEAD_IFACE, "Diagnose", NULL, "diagnose", CALL_TIMEOUT_MS, &r);
    if (rc != EXIT_OK) return rc;
    /* The dictionary keeps its own reference after the reply goes. It is released at the very end,
       because state points into it. */
    GVariant *dict = g_variant_get_child_value(r, 0);
    g_variant_unref(r);
    struct diag_result rows[2][DIAG_CHECKS];
    /* Leaves every text empty, so the rows of an axis the service left out print as blank apart
       from the one filled below. */
    memset(rows, 0, sizeof rows);
    for (int a = 0; a < 2; a++) {
        GVariant *axis = g_variant_lookup_value(dict, axis_word(a), G_VARIANT_TYPE_VARDICT);
        if (axis == NULL) {
            rows[a][0].level = DIAG_FAULT;
            snprintf(rows[a][0].text, sizeof rows[a][0].text,
                     "pantiltd's diagnosis lacks the axis");
        } else {
            judge_axis(axis, rows[a]);
            g_variant_unref(axis);
        }
    }
    const char *state = "";
    /* Starting values matter here: a key the service does not send leaves its figure at 0. The
       types must match the lookups, t for unsigned and x for signed 64-bit. */
    guint32 rate = 0;
    guint64 polls = 0, late = 0;
    gint64 late_max = 0;
    g_variant_lookup(dict, "State", "&s", &state);
    g_variant_lookup(dict, "PollRate", "u", &rate);
    g_variant_lookup(dict, "Polls", "t", &polls);
    g_variant_lookup(dict, "PollsLateByAPeriod", "t", &late);
    g_variant_lookup(dict, "PollLateMaxUs", "x", &late_max);
    const struct diag_result *const results[2] = {rows[0], rows[1]};
    int faults = diag_print_results(s, check_word, DIAG_CHECKS, results);
    /* s->j is set when the output is JSON; the same figures then go into an object of their own,
       and otherwise onto one line of text. */
    if (s->j != NULL) {
        json_out_object(s->j, "service");
        json_out_string(s->j, "state", state);
        json_out_int(s->j, "poll_rate", rate);
        json_out_int(s->j, "polls", (int64_t)polls);
        json_out_int(s->j, "poll_late_max_us", late_max);
        json_out_int(s->j, "polls_late_by_a_period", (int64_t)late);
        json_out_close(s->j);
    } else {
        printf("service state=%s poll_rate=%" PRIu32 " polls=%" PRIu64 " late_max=%" PRId64
               " us late_by_a_period=%" PRIu64 "\n",
               state, rate, (uint64_t)polls, (int64_t)late_max, (uint64_t)late);
    }
    diag_print_verdict(s, faults);
    g_variant_unref(dict);
    /* The exit code follows the judged rows only. Late polls are reported but do not count as a
       fault here. */
    return faults ? EXIT_DIAGNOSE_FAULT : EXIT_OK;
}
