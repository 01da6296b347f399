/* Method handlers of the bus objects; each argument is checked before it reaches the library,
 * every move is judged once, by the core's policy in the axis frame, on the count read when it
 * arrives, and after every accepted command the axis is read again before the reply, so that
 * the caller's next read already shows what the command started. */
#include "bus.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "arguments.h"
#include "diagnose.h"
#include "findings.h"
#include "homing.h"
#include "intent.h"
#include "log.h"
#include "owners.h"
#include "pantilt/head.h"
#include "pantilt/policy.h"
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

/* A call that can move or change the head, accepted or not, brings the poll back to its full
 * rate before anything else. */
static gboolean may_change(struct pantiltd *d, GDBusMethodInvocation *call) {
    pantiltd_poll_wake(d);
    return may_command(d, call);
}

static unsigned axis_of(const struct pantiltd *d, const void *object) {
    for (unsigned a = 0; a < PANTILTD_AXES; ++a)
        if (object == d->axis_object[a] || object == d->registers_object[a]) return a;
    g_assert_not_reached();
    return 0;
}

/* --- Moves ------------------------------------------------------------------------------- */

/* An intent judged by the core's move policy in the axis frame, on the count read now and on
 * a controller that answers now; a refusal carries the core's text, its error name in *name,
 * and touches nothing. */
static gboolean judge_now(struct pantiltd *d, unsigned a, const struct pt_move *m,
                          struct pt_plan *plan, const char **name, char *msg, size_t size) {
    mcpt_dev *dev = d->devs[a];
    if (m->kind != PT_MOVE_STOP && !pantiltd_link_check(d, a)) {
        pantiltd_poll_axis(d, a);
        snprintf(msg, size, "%s %s: moves are refused until it answers again",
                 pantiltd_axis_words[a], PANTILTD_NO_ANSWER);
        *name = ERROR_NAME("NoAnswer");
        return FALSE;
    }
    struct pt_axis_state st = {.homed = d->homed[a]};
    if (pt_move_needs_position(&d->frame[a], m)) {
        st.position_known = 1;
        st.controller_pos = pt_move_read_position(dev);
    }
    enum pt_verdict v = pt_move_plan((int)a, &d->frame[a], m, &st, plan, msg, size);
    if (v == PT_VERDICT_OK) return TRUE;
    *name = v == PT_VERDICT_NOT_HOMED ? ERROR_NAME("NotHomed") : ERROR_NAME("InvalidArgument");
    return FALSE;
}

/* Gives an accepted move. A run belongs to its caller, also where a limited axis takes it as
 * a move to its border; every other command takes the axis over. */
static void give(struct pantiltd *d, unsigned a, const struct pt_move *m,
                 const struct pt_plan *plan, const char *sender) {
    if (m->kind == PT_MOVE_RUN)
        pantiltd_owner_take(d, a, sender);
    else
        pantiltd_owner_forget(d, a);
    pt_plan_give(d->devs[a], plan);
    pantiltd_poll_after_command(d, a,
                                plan->call == PT_CALL_CONT   ? PANTILTD_CMD_VELOCITY
                                : plan->call == PT_CALL_STOP ? PANTILTD_CMD_NONE
                                                             : PANTILTD_CMD_POSITION);
}

/* One axis's method: judged, given, answered. */
static void move_one(struct pantiltd *d, unsigned a, const struct pt_move *m, const char *method,
                     GDBusMethodInvocation *call) {
    if (!may_change(d, call)) return;
    struct pt_plan plan;
    const char *name = NULL;
    char msg[MSG_LEN];
    if (!judge_now(d, a, m, &plan, &name, msg, sizeof msg)) {
        refuse(call, name, "%s: %s", method, msg);
        return;
    }
    give(d, a, m, &plan, g_dbus_method_invocation_get_sender(call));
    g_dbus_method_invocation_return_value(call, NULL);
}

/* --- Axis methods ------------------------------------------------------------------------- */

static gboolean on_absolute_move(PanTiltAxis *o, GDBusMethodInvocation *call, guint position,
                                 guint speed, const gchar *direction, gpointer data) {
    struct pantiltd *d = data;
    char msg[MSG_LEN];
    struct pt_move m = {.kind = PT_MOVE_TO, .position = position, .speed = speed};
    if (pt_direction_parse(direction, &m.direction, msg, sizeof msg) != PT_VERDICT_OK) {
        if (may_change(d, call))
            refuse(call, ERROR_NAME("InvalidArgument"), "AbsoluteMove: %s", msg);
        return TRUE;
    }
    move_one(d, axis_of(d, o), &m, "AbsoluteMove", call);
    return TRUE;
}

static gboolean on_relative_move(PanTiltAxis *o, GDBusMethodInvocation *call, gint distance,
                                 guint speed, gpointer data) {
    struct pantiltd *d = data;
    struct pt_move m = {.kind = PT_MOVE_BY, .distance = distance, .speed = speed};
    move_one(d, axis_of(d, o), &m, "RelativeMove", call);
    return TRUE;
}

/* A recovery move is the one move that an axis takes before homing. */
static gboolean on_recovery_move(PanTiltAxis *o, GDBusMethodInvocation *call, gint distance,
                                 guint speed, gpointer data) {
    struct pantiltd *d = data;
    struct pt_move m = {.kind = PT_MOVE_BY, .distance = distance, .speed = speed, .recovery = 1};
    move_one(d, axis_of(d, o), &m, "RecoveryMove", call);
    return TRUE;
}

static gboolean on_continuous_move(PanTiltAxis *o, GDBusMethodInvocation *call, gint speed,
                                   gpointer data) {
    struct pantiltd *d = data;
    struct pt_move m = {.kind = PT_MOVE_RUN, .velocity = speed};
    move_one(d, axis_of(d, o), &m, "ContinuousMove", call);
    return TRUE;
}

static gboolean on_axis_stop(PanTiltAxis *o, GDBusMethodInvocation *call, gpointer data) {
    struct pantiltd *d = data;
    struct pt_move m = {.kind = PT_MOVE_STOP};
    move_one(d, axis_of(d, o), &m, "Stop", call);
    return TRUE;
}

static gboolean on_set_power(PanTiltAxis *o, GDBusMethodInvocation *call, const gchar *mode,
                             gpointer data) {
    struct pantiltd *d = data;
    unsigned a = axis_of(d, o);
    char msg[MSG_LEN];
    int32_t modes = 0;
    if (!may_change(d, call)) return TRUE;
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
    if (!(r->write ? may_change(d, r->call) : may_command(d, r->call))) return;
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
    struct pantiltd *d = data;
    if (!may_change(d, call)) return TRUE;
    pantiltd_homing_start(d); /* its end: State and HomingFinished */
    pan_tilt_head_complete_goto_home(o, call);
    return TRUE;
}

/* Both axes' intents, judged whole: both accepted and given, or neither. */
static gboolean on_head_move(PanTiltHead *o, GDBusMethodInvocation *call, GVariant *pan,
                             GVariant *tilt, gpointer data) {
    struct pantiltd *d = data;
    if (!may_change(d, call)) return TRUE;
    GVariant *dicts[PANTILTD_AXES] = {pan, tilt};
    struct pt_move m[PANTILTD_AXES];
    struct pt_plan plan[PANTILTD_AXES];
    int given[PANTILTD_AXES];
    char msg[MSG_LEN];
    for (unsigned a = 0; a < PANTILTD_AXES; ++a) {
        given[a] = pantiltd_intent_parse(dicts[a], &m[a], msg, sizeof msg);
        if (given[a] < 0) {
            refuse(call, ERROR_NAME("InvalidArgument"), "%s: %s", pantiltd_axis_words[a], msg);
            return TRUE;
        }
    }
    if (!given[0] && !given[1]) {
        refuse(call, ERROR_NAME("InvalidArgument"), "Move: no intent for either axis");
        return TRUE;
    }
    for (unsigned a = 0; a < PANTILTD_AXES; ++a) {
        const char *name = NULL;
        if (given[a] && !judge_now(d, a, &m[a], &plan[a], &name, msg, sizeof msg)) {
            refuse(call, name, "%s: %s", pantiltd_axis_words[a], msg);
            return TRUE;
        }
    }
    const char *sender = g_dbus_method_invocation_get_sender(call);
    for (unsigned a = 0; a < PANTILTD_AXES; ++a)
        if (given[a]) give(d, a, &m[a], &plan[a], sender);
    pan_tilt_head_complete_move(o, call);
    return TRUE;
}

static gboolean on_recent_findings(PanTiltHead *o, GDBusMethodInvocation *call, gpointer data) {
    pan_tilt_head_complete_recent_findings(o, call, pantiltd_recent_findings(data));
    return TRUE;
}

static gboolean on_head_stop(PanTiltHead *o, GDBusMethodInvocation *call, gpointer data) {
    struct pantiltd *d = data;
    if (!may_change(d, call)) return TRUE;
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
    g_signal_connect(d->head_object, "handle-move", G_CALLBACK(on_head_move), d);
    g_signal_connect(d->head_object, "handle-recent-findings", G_CALLBACK(on_recent_findings), d);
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
