/* Method handlers of the bus objects; each argument is checked before it reaches the library,
 * and after every accepted command the axis is read again before the reply, so that the
 * caller's next read already shows what the command started. */
#include "bus.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "arguments.h"
#include "diagnose.h"
#include "homing.h"
#include "log.h"
#include "owners.h"
#include "pantilt/head.h"
#include "pantilt/policy.h"
#include "pantilt/target.h"
#include "poll.h"
#include "stop.h"

#define MSG_LEN 256
#define ERROR_NAME(n) PANTILTD_ERROR_PREFIX n

static const char *const axis_paths[PANTILTD_AXES] = {PANTILTD_HEAD_PATH "/pan",
                                                      PANTILTD_HEAD_PATH "/tilt"};

static void refuse(GDBusMethodInvocation *call, const char *name, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

static void refuse(GDBusMethodInvocation *call, const char *name, const char *fmt, ...) {
    char msg[MSG_LEN * 2];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    g_dbus_method_invocation_return_dbus_error(call, name, msg);
}

/* Commands need the library: refused while homing holds it and once the service stops. */
static gboolean may_command(struct pantiltd *d, GDBusMethodInvocation *call) {
    if (d->state == PANTILTD_STOPPING || d->stop_requested) {
        refuse(call, ERROR_NAME("ShuttingDown"), "the service is stopping");
        return FALSE;
    }
    if (d->homing_thread != NULL) {
        refuse(call, ERROR_NAME("Busy"), "homing runs; commands are refused until it has ended");
        return FALSE;
    }
    return TRUE;
}

static unsigned axis_of(const struct pantiltd *d, const void *object) {
    for (unsigned a = 0; a < PANTILTD_AXES; ++a)
        if (object == d->axis_object[a] || object == d->registers_object[a]) return a;
    g_assert_not_reached();
    return 0;
}

/* --- Axis methods ------------------------------------------------------------------------- */

/* The core's move policy, in controller coordinates after mirroring, on what the service
 * knows of the axis; a refusal carries the core's text and touches nothing. */
static gboolean judged(struct pantiltd *d, unsigned a, const struct pt_move *m,
                       const char *method, GDBusMethodInvocation *call) {
    mcpt_dev *dev = d->devs[a];
    struct pt_axis_geometry g;
    pt_geometry_from_dev(dev, &g);
    struct pt_axis_state st = {.homed = d->homed[a]};
    if (pt_move_needs_position(&g, m)) {
        st.position_known = 1;
        st.controller_pos = pt_move_read_position(dev);
    }
    char msg[MSG_LEN];
    enum pt_verdict v = pt_move_judge((int)a, &g, m, &st, msg, sizeof msg);
    if (v == PT_VERDICT_OK) return TRUE;
    char name[80];
    snprintf(name, sizeof name, "%s%s", PANTILTD_ERROR_PREFIX, pt_verdict_error_name(v));
    refuse(call, name, "%s: %s", method, msg);
    return FALSE;
}

static gboolean on_absolute_move(PanTiltAxis *o, GDBusMethodInvocation *call, guint position,
                                 guint speed, const gchar *direction, gpointer data) {
    struct pantiltd *d = data;
    unsigned a = axis_of(d, o);
    char msg[MSG_LEN];
    struct pt_move m = {.kind = PT_MOVE_TO, .position = position, .speed = speed};
    if (!may_command(d, call)) return TRUE;
    if (pt_direction_parse(direction, &m.direction, msg, sizeof msg) != PT_VERDICT_OK) {
        refuse(call, ERROR_NAME("InvalidArgument"), "AbsoluteMove: %s", msg);
        return TRUE;
    }
    if (!judged(d, a, &m, "AbsoluteMove", call)) return TRUE;
    pantiltd_owner_forget(d, a);
    pt_target_park(d->devs[a]);
    mcpt_move_dest(d->devs[a], position, speed, m.direction);
    pantiltd_poll_after_command(d, a, PANTILTD_CMD_POSITION);
    pan_tilt_axis_complete_absolute_move(o, call);
    return TRUE;
}

/* A move by a distance; a recovery move is the one move that an axis takes before homing. */
static void move_by(struct pantiltd *d, unsigned a, gint distance, guint speed, int recovery,
                    const char *method, GDBusMethodInvocation *call) {
    struct pt_move m = {
        .kind = PT_MOVE_BY, .distance = distance, .speed = speed, .recovery = recovery};
    if (!may_command(d, call) || !judged(d, a, &m, method, call)) return;
    pantiltd_owner_forget(d, a);
    pt_target_park(d->devs[a]);
    mcpt_move_dist(d->devs[a], distance, speed);
    pantiltd_poll_after_command(d, a, PANTILTD_CMD_POSITION);
    g_dbus_method_invocation_return_value(call, NULL);
}

static gboolean on_relative_move(PanTiltAxis *o, GDBusMethodInvocation *call, gint distance,
                                 guint speed, gpointer data) {
    struct pantiltd *d = data;
    move_by(d, axis_of(d, o), distance, speed, 0, "RelativeMove", call);
    return TRUE;
}

static gboolean on_recovery_move(PanTiltAxis *o, GDBusMethodInvocation *call, gint distance,
                                 guint speed, gpointer data) {
    struct pantiltd *d = data;
    move_by(d, axis_of(d, o), distance, speed, 1, "RecoveryMove", call);
    return TRUE;
}

static gboolean on_continuous_move(PanTiltAxis *o, GDBusMethodInvocation *call, gint speed,
                                   gpointer data) {
    struct pantiltd *d = data;
    unsigned a = axis_of(d, o);
    struct pt_move m = {.kind = PT_MOVE_RUN, .velocity = speed};
    if (!may_command(d, call) || !judged(d, a, &m, "ContinuousMove", call)) return TRUE;
    pantiltd_owner_take(d, a, g_dbus_method_invocation_get_sender(call));
    mcpt_move_cont(d->devs[a], speed);
    pantiltd_poll_after_command(d, a, PANTILTD_CMD_VELOCITY);
    pan_tilt_axis_complete_continuous_move(o, call);
    return TRUE;
}

static gboolean on_axis_stop(PanTiltAxis *o, GDBusMethodInvocation *call, gpointer data) {
    struct pantiltd *d = data;
    unsigned a = axis_of(d, o);
    if (!may_command(d, call)) return TRUE;
    pantiltd_owner_forget(d, a);
    mcpt_move_stop(d->devs[a]);
    pantiltd_poll_after_command(d, a, PANTILTD_CMD_NONE);
    pan_tilt_axis_complete_stop(o, call);
    return TRUE;
}

static gboolean on_set_power(PanTiltAxis *o, GDBusMethodInvocation *call, const gchar *mode,
                             gpointer data) {
    struct pantiltd *d = data;
    unsigned a = axis_of(d, o);
    char msg[MSG_LEN];
    int32_t modes = 0;
    if (!may_command(d, call)) return TRUE;
    if (!pantiltd_check_power(mode, &modes, msg, sizeof msg)) {
        refuse(call, ERROR_NAME("InvalidArgument"), "SetPower: %s", msg);
        return TRUE;
    }
    mcpt_set_power_modes(d->devs[a], modes);
    pantiltd_poll_axis(d, a);
    pan_tilt_axis_complete_set_power(o, call);
    return TRUE;
}

/* --- Raw registers ------------------------------------------------------------------------ */

struct register_call {
    struct pantiltd *d;
    unsigned axis;
    gboolean write;
    guint8 reg;
    guint32 value;
    GDBusMethodInvocation *call;
};

static void register_access(struct register_call *r) {
    struct pantiltd *d = r->d;
    if (!may_command(d, r->call)) return;
    PanTiltRegisters *o = d->registers_object[r->axis];
    mcpt_dev *dev = d->devs[r->axis];
    if (r->write) {
        pantiltd_log(LOG_NOTICE, "raw write %s register 0x%02X = 0x%08X",
                     pantiltd_axis_words[r->axis], r->reg, r->value);
        mcpt_write_reg(dev, r->reg, r->value);
        pantiltd_poll_axis(d, r->axis);
        pan_tilt_registers_complete_write_register(o, r->call);
        return;
    }
    uint32_t value = 0;
    mcpt_read_reg(dev, r->reg, &value);
    pan_tilt_registers_complete_read_register(o, r->call, value);
}

/* Raw registers bypass every rule of the head. On every bus, however it was chosen, the
 * service asks the bus who is calling and serves only root and the user it runs as itself
 * (on a session bus: its owner), so that neither a loosened policy file nor a bus named by
 * its address opens the registers to anyone else. */
static void caller_known(GObject *source, GAsyncResult *res, gpointer data) {
    struct register_call *r = data;
    GError *error = NULL;
    GVariant *uid = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
    if (uid == NULL) {
        refuse(r->call, ERROR_NAME("AccessDenied"), "cannot tell who is calling: %s",
               error->message);
        g_error_free(error);
    } else {
        guint32 id = 0;
        g_variant_get(uid, "(u)", &id);
        g_variant_unref(uid);
        uid_t self = geteuid();
        if (id == 0 || id == self)
            register_access(r);
        else if (self == 0)
            refuse(r->call, ERROR_NAME("AccessDenied"), "raw register access is for root only");
        else
            refuse(r->call, ERROR_NAME("AccessDenied"),
                   "raw register access is for root and uid %u only", (unsigned)self);
    }
    g_free(r);
}

static void ask_caller(struct register_call *r) {
    const char *sender = g_dbus_method_invocation_get_sender(r->call);
    if (sender == NULL) {
        refuse(r->call, ERROR_NAME("AccessDenied"), "cannot tell who is calling: no sender");
        g_free(r);
        return;
    }
    g_dbus_connection_call(r->d->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "GetConnectionUnixUser",
                           g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, NULL, caller_known, r);
}

static gboolean on_read_register(PanTiltRegisters *o, GDBusMethodInvocation *call, guchar reg,
                                 gpointer data) {
    struct register_call *r = g_new0(struct register_call, 1);
    r->d = data;
    r->axis = axis_of(r->d, o);
    r->reg = reg;
    r->call = call;
    ask_caller(r);
    return TRUE;
}

static gboolean on_write_register(PanTiltRegisters *o, GDBusMethodInvocation *call, guchar reg,
                                  guint value, gpointer data) {
    struct register_call *r = g_new0(struct register_call, 1);
    r->d = data;
    r->axis = axis_of(r->d, o);
    r->write = TRUE;
    r->reg = reg;
    r->value = value;
    r->call = call;
    ask_caller(r);
    return TRUE;
}

/* --- Head methods ------------------------------------------------------------------------- */

static gboolean on_goto_home(PanTiltHead *o, GDBusMethodInvocation *call, gpointer data) {
    (void)o;
    struct pantiltd *d = data;
    if (!may_command(d, call)) return TRUE;
    pantiltd_homing_start(d, call); /* answers when homing has ended */
    return TRUE;
}

static gboolean on_head_stop(PanTiltHead *o, GDBusMethodInvocation *call, gpointer data) {
    struct pantiltd *d = data;
    if (!may_command(d, call)) return TRUE;
    pantiltd_stop_axes(d, FALSE);
    pantiltd_poll_now(d);
    pan_tilt_head_complete_stop(o, call);
    return TRUE;
}

static gboolean on_diagnose(PanTiltHead *o, GDBusMethodInvocation *call, gpointer data) {
    struct pantiltd *d = data;
    if (!may_command(d, call)) return TRUE;
    pan_tilt_head_complete_diagnose(o, call, pantiltd_diagnose(d));
    return TRUE;
}

/* --- The objects -------------------------------------------------------------------------- */

void pantiltd_bus_create(struct pantiltd *d) {
    d->head_object = pan_tilt_head_skeleton_new();
    g_signal_connect(d->head_object, "handle-goto-home", G_CALLBACK(on_goto_home), d);
    g_signal_connect(d->head_object, "handle-stop", G_CALLBACK(on_head_stop), d);
    g_signal_connect(d->head_object, "handle-diagnose", G_CALLBACK(on_diagnose), d);
    for (unsigned a = 0; a < PANTILTD_AXES; ++a) {
        PanTiltAxis *axis = pan_tilt_axis_skeleton_new();
        g_signal_connect(axis, "handle-absolute-move", G_CALLBACK(on_absolute_move), d);
        g_signal_connect(axis, "handle-relative-move", G_CALLBACK(on_relative_move), d);
        g_signal_connect(axis, "handle-recovery-move", G_CALLBACK(on_recovery_move), d);
        g_signal_connect(axis, "handle-continuous-move", G_CALLBACK(on_continuous_move), d);
        g_signal_connect(axis, "handle-stop", G_CALLBACK(on_axis_stop), d);
        g_signal_connect(axis, "handle-set-power", G_CALLBACK(on_set_power), d);
        d->axis_object[a] = axis;
        PanTiltRegisters *regs = pan_tilt_registers_skeleton_new();
        g_signal_connect(regs, "handle-read-register", G_CALLBACK(on_read_register), d);
        g_signal_connect(regs, "handle-write-register", G_CALLBACK(on_write_register), d);
        d->registers_object[a] = regs;
    }
    pantiltd_publish(d);
}

static gboolean export_one(struct pantiltd *d, gpointer object, const char *path,
                           GError **error) {
    return g_dbus_interface_skeleton_export(G_DBUS_INTERFACE_SKELETON(object), d->bus, path,
                                            error);
}

gboolean pantiltd_bus_export(struct pantiltd *d, GError **error) {
    if (!export_one(d, d->head_object, PANTILTD_HEAD_PATH, error)) return FALSE;
    for (unsigned a = 0; a < PANTILTD_AXES; ++a)
        if (!export_one(d, d->axis_object[a], axis_paths[a], error) ||
            !export_one(d, d->registers_object[a], axis_paths[a], error))
            return FALSE;
    return TRUE;
}

static void destroy_one(gpointer *object) {
    if (*object == NULL) return;
    g_dbus_interface_skeleton_unexport(G_DBUS_INTERFACE_SKELETON(*object));
    g_object_unref(*object);
    *object = NULL;
}

void pantiltd_bus_destroy(struct pantiltd *d) {
    for (unsigned a = 0; a < PANTILTD_AXES; ++a) {
        pantiltd_owner_forget(d, a);
        destroy_one((gpointer *)&d->axis_object[a]);
        destroy_one((gpointer *)&d->registers_object[a]);
    }
    destroy_one((gpointer *)&d->head_object);
}
