/* The objects on the bus: the head and one object per axis. Method calls are dispatched on the
 * main loop, the thread that makes every library call, so clients can never make calls
 * overlap; each argument is checked before it reaches the library. */
#include <stdio.h>
#include <string.h>

#include "arguments.h"
#include "log.h"
#include "pantiltd.h"

extern const char pantiltd_introspection_xml[];

#define MSG_LEN 160
#define ERROR_NAME(n) PANTILTD_ERROR_PREFIX n

static const char *const axis_paths[PANTILTD_AXES] = {PANTILTD_HEAD_PATH "/pan",
                                                      PANTILTD_HEAD_PATH "/tilt"};
static const char *const axis_words[PANTILTD_AXES] = {"pan", "tilt"};

static GDBusNodeInfo *introspection;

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

static void done(GDBusMethodInvocation *call) {
    g_dbus_method_invocation_return_value(call, NULL);
}

/* Commands need the library: refused while homing holds it and once the service stops. */
static gboolean may_command(struct pantiltd *d, GDBusMethodInvocation *call) {
    if (d->state == PANTILTD_STOPPING || d->stop_requested) {
        refuse(call, ERROR_NAME("ShuttingDown"), "the service is stopping");
        return FALSE;
    }
    if (pantiltd_homing_running(d)) {
        refuse(call, ERROR_NAME("Busy"), "homing runs; commands are refused until it has ended");
        return FALSE;
    }
    return TRUE;
}

static int axis_of_path(const char *path) {
    for (unsigned a = 0; a < PANTILTD_AXES; ++a)
        if (strcmp(path, axis_paths[a]) == 0) return (int)a;
    return -1;
}

/* --- Continuous moves belong to their caller ---------------------------------------------- */

void pantiltd_bus_forget_owner(struct pantiltd *d, unsigned axis) {
    if (d->cont_watch[axis] != 0) g_bus_unwatch_name(d->cont_watch[axis]);
    d->cont_watch[axis] = 0;
    g_free(d->cont_owner[axis]);
    d->cont_owner[axis] = NULL;
}

struct owner_watch {
    struct pantiltd *d;
    unsigned axis;
};

static void owner_vanished(GDBusConnection *bus, const gchar *name, gpointer data) {
    (void)bus;
    struct owner_watch *w = data;
    struct pantiltd *d = w->d;
    unsigned a = w->axis;
    if (d->cont_owner[a] == NULL || strcmp(d->cont_owner[a], name) != 0) return;
    pantiltd_log(LOG_NOTICE, "%s left the bus during its continuous move: stopping %s", name,
                 axis_words[a]);
    pantiltd_bus_forget_owner(d, a); /* frees w */
    if (!pantiltd_homing_running(d)) mcpt_move_stop(d->devs[a]);
}

static void take_owner(struct pantiltd *d, unsigned a, const char *sender) {
    pantiltd_bus_forget_owner(d, a);
    if (sender == NULL) return; /* a peer-to-peer caller has no name to watch */
    struct owner_watch *w = g_new0(struct owner_watch, 1);
    w->d = d;
    w->axis = a;
    d->cont_owner[a] = g_strdup(sender);
    d->cont_watch[a] = g_bus_watch_name_on_connection(d->bus, sender, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                      NULL, owner_vanished, w, g_free);
}

/* --- Axis methods ------------------------------------------------------------------------- */

static void axis_call(struct pantiltd *d, unsigned a, const char *method, GVariant *params,
                      GDBusMethodInvocation *call) {
    mcpt_dev *dev = d->devs[a];
    char msg[MSG_LEN];
    if (!may_command(d, call)) return;
    if (strcmp(method, "AbsoluteMove") == 0) {
        guint32 position = 0, speed = 0;
        const gchar *direction = NULL;
        int dir = 's';
        g_variant_get(params, "(uu&s)", &position, &speed, &direction);
        if (!pantiltd_check_position(position, dev->rotation_steps, msg, sizeof msg) ||
            !pantiltd_check_speed(speed, msg, sizeof msg) ||
            !pantiltd_check_direction(direction, &dir, msg, sizeof msg)) {
            refuse(call, ERROR_NAME("InvalidArgument"), "AbsoluteMove: %s", msg);
            return;
        }
        if (!d->homed[a]) {
            refuse(call, ERROR_NAME("NotHomed"),
                   "AbsoluteMove: the %s axis is not homed (call GotoHome)", axis_words[a]);
            return;
        }
        pantiltd_bus_forget_owner(d, a);
        mcpt_move_dest(dev, position, speed, dir);
    } else if (strcmp(method, "RelativeMove") == 0) {
        gint32 distance = 0;
        guint32 speed = 0;
        g_variant_get(params, "(iu)", &distance, &speed);
        if (!pantiltd_check_distance(distance, msg, sizeof msg) ||
            !pantiltd_check_speed(speed, msg, sizeof msg)) {
            refuse(call, ERROR_NAME("InvalidArgument"), "RelativeMove: %s", msg);
            return;
        }
        pantiltd_bus_forget_owner(d, a);
        mcpt_move_dist(dev, distance, speed);
    } else if (strcmp(method, "ContinuousMove") == 0) {
        gint32 speed = 0;
        g_variant_get(params, "(i)", &speed);
        if (!pantiltd_check_velocity(speed, msg, sizeof msg)) {
            refuse(call, ERROR_NAME("InvalidArgument"), "ContinuousMove: %s", msg);
            return;
        }
        take_owner(d, a, g_dbus_method_invocation_get_sender(call));
        mcpt_move_cont(dev, speed);
    } else if (strcmp(method, "Stop") == 0) {
        pantiltd_bus_forget_owner(d, a);
        mcpt_move_stop(dev);
    } else if (strcmp(method, "SetPower") == 0) {
        const gchar *mode = NULL;
        int32_t modes = 0;
        g_variant_get(params, "(&s)", &mode);
        if (!pantiltd_check_power(mode, &modes, msg, sizeof msg)) {
            refuse(call, ERROR_NAME("InvalidArgument"), "SetPower: %s", msg);
            return;
        }
        mcpt_set_power_modes(dev, modes);
    } else {
        refuse(call, "org.freedesktop.DBus.Error.UnknownMethod", "no method %s", method);
        return;
    }
    done(call);
}

/* --- Raw registers: root only -------------------------------------------------------------- */

struct register_call {
    struct pantiltd *d;
    unsigned axis;
    gboolean write;
    guint8 reg;
    guint32 value;
    GDBusMethodInvocation *call;
};

static void register_access(struct register_call *r) {
    if (!may_command(r->d, r->call)) return;
    mcpt_dev *dev = r->d->devs[r->axis];
    if (r->write) {
        pantiltd_log(LOG_NOTICE, "raw write %s register 0x%02X = 0x%08X", axis_words[r->axis],
                     r->reg, r->value);
        mcpt_write_reg(dev, r->reg, r->value);
        done(r->call);
        return;
    }
    uint32_t value = 0;
    mcpt_read_reg(dev, r->reg, &value);
    g_dbus_method_invocation_return_value(r->call, g_variant_new("(u)", value));
}

/* On the system bus the policy admits only root; the service asks the bus who is calling and
 * checks again, so a loosened policy file alone does not open the registers. */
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
        if (id == 0)
            register_access(r);
        else
            refuse(r->call, ERROR_NAME("AccessDenied"), "raw register access is for root only");
    }
    g_free(r);
}

static void registers_call(struct pantiltd *d, unsigned a, const char *method, GVariant *params,
                           GDBusMethodInvocation *call) {
    struct register_call *r = g_new0(struct register_call, 1);
    r->d = d;
    r->axis = a;
    r->call = call;
    if (strcmp(method, "ReadRegister") == 0) {
        g_variant_get(params, "(y)", &r->reg);
    } else if (strcmp(method, "WriteRegister") == 0) {
        r->write = TRUE;
        g_variant_get(params, "(yu)", &r->reg, &r->value);
    } else {
        refuse(call, "org.freedesktop.DBus.Error.UnknownMethod", "no method %s", method);
        g_free(r);
        return;
    }
    const char *sender = g_dbus_method_invocation_get_sender(call);
    if (d->opt.bus != PANTILTD_BUS_SYSTEM || sender == NULL) {
        register_access(r);
        g_free(r);
        return;
    }
    g_dbus_connection_call(d->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "GetConnectionUnixUser",
                           g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, NULL, caller_known, r);
}

/* --- Head methods ------------------------------------------------------------------------- */

static void head_call(struct pantiltd *d, const char *method, GDBusMethodInvocation *call) {
    if (!may_command(d, call)) return;
    if (strcmp(method, "GotoHome") == 0) {
        pantiltd_homing_start(d, call); /* answers when homing has ended */
    } else if (strcmp(method, "Stop") == 0) {
        pantiltd_stop_axes(d, FALSE);
        done(call);
    } else if (strcmp(method, "Diagnose") == 0) {
        g_dbus_method_invocation_return_value(call,
                                              g_variant_new("(@a{sv})", pantiltd_diagnose(d)));
    } else {
        refuse(call, "org.freedesktop.DBus.Error.UnknownMethod", "no method %s", method);
    }
}

static void method_call(GDBusConnection *bus, const gchar *sender, const gchar *path,
                        const gchar *iface, const gchar *method, GVariant *params,
                        GDBusMethodInvocation *call, gpointer data) {
    (void)bus;
    (void)sender;
    struct pantiltd *d = data;
    int a = axis_of_path(path);
    if (strcmp(iface, PANTILTD_HEAD_IFACE) == 0)
        head_call(d, method, call);
    else if (a >= 0 && strcmp(iface, PANTILTD_AXIS_IFACE) == 0)
        axis_call(d, (unsigned)a, method, params, call);
    else if (a >= 0 && strcmp(iface, PANTILTD_REGS_IFACE) == 0)
        registers_call(d, (unsigned)a, method, params, call);
    else
        refuse(call, "org.freedesktop.DBus.Error.UnknownInterface", "no interface %s", iface);
}

/* --- Properties: the last poll, never a library call --------------------------------------- */

static GVariant *axis_property(const struct pantiltd *d, unsigned a, const char *name) {
    const struct axis_view *v = &d->published[a];
    if (strcmp(name, "Position") == 0) return g_variant_new_int32(v->position);
    if (strcmp(name, "PositionDegrees") == 0) return g_variant_new_double(v->degrees);
    if (strcmp(name, "RotationSteps") == 0) return g_variant_new_uint32(d->devs[a]->rotation_steps);
    if (strcmp(name, "Moving") == 0) return g_variant_new_boolean(v->moving);
    if (strcmp(name, "Error") == 0) return g_variant_new_boolean(v->error);
    if (strcmp(name, "ErrorReason") == 0) return g_variant_new_string(v->reason);
    if (strcmp(name, "Homed") == 0) return g_variant_new_boolean(v->homed);
    if (strcmp(name, "SpeedFactor") == 0) return g_variant_new_double(v->speed_factor);
    if (strcmp(name, "PowerMode") == 0)
        return g_variant_new_string(v->power_modes & MCPT_POWER_MAX ? "max" : "default");
    if (strcmp(name, "State") == 0) return g_variant_new_string(pantiltd_state_name(d->state));
    if (strcmp(name, "UtcTime") == 0) return g_variant_new_int64(d->utc_us);
    return NULL;
}

static GVariant *get_property(GDBusConnection *bus, const gchar *sender, const gchar *path,
                              const gchar *iface, const gchar *name, GError **error,
                              gpointer data) {
    (void)bus;
    (void)sender;
    const struct pantiltd *d = data;
    GVariant *v = NULL;
    int a = axis_of_path(path);
    if (strcmp(iface, PANTILTD_HEAD_IFACE) == 0) {
        if (strcmp(name, "State") == 0) v = g_variant_new_string(pantiltd_state_name(d->state));
        if (strcmp(name, "UtcTime") == 0) v = g_variant_new_int64(d->utc_us);
        if (strcmp(name, "PollRate") == 0) v = g_variant_new_uint32(d->opt.rate_hz);
    } else if (a >= 0 && strcmp(iface, PANTILTD_AXIS_IFACE) == 0) {
        v = axis_property(d, (unsigned)a, name);
    }
    if (v == NULL)
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s.%s", iface,
                    name);
    return v;
}

static const GDBusInterfaceVTable vtable = {method_call, get_property, NULL, {NULL}};

static gboolean register_one(struct pantiltd *d, unsigned slot, const char *path, const char *iface,
                             GError **error) {
    GDBusInterfaceInfo *info = g_dbus_node_info_lookup_interface(introspection, iface);
    d->object_ids[slot] =
        g_dbus_connection_register_object(d->bus, path, info, &vtable, d, NULL, error);
    return d->object_ids[slot] != 0;
}

gboolean pantiltd_bus_register(struct pantiltd *d, GError **error) {
    if (introspection == NULL) {
        introspection = g_dbus_node_info_new_for_xml(pantiltd_introspection_xml, error);
        if (introspection == NULL) return FALSE;
    }
    if (!register_one(d, 0, PANTILTD_HEAD_PATH, PANTILTD_HEAD_IFACE, error)) return FALSE;
    for (unsigned a = 0; a < PANTILTD_AXES; ++a) {
        if (!register_one(d, 1 + 2 * a, axis_paths[a], PANTILTD_AXIS_IFACE, error) ||
            !register_one(d, 2 + 2 * a, axis_paths[a], PANTILTD_REGS_IFACE, error))
            return FALSE;
    }
    return TRUE;
}

void pantiltd_bus_unregister(struct pantiltd *d) {
    for (unsigned i = 0; i < G_N_ELEMENTS(d->object_ids); ++i) {
        if (d->object_ids[i] != 0 && d->bus != NULL)
            g_dbus_connection_unregister_object(d->bus, d->object_ids[i]);
        d->object_ids[i] = 0;
    }
    for (unsigned a = 0; a < PANTILTD_AXES; ++a)
        pantiltd_bus_forget_owner(d, a);
    if (introspection != NULL) g_dbus_node_info_unref(introspection);
    introspection = NULL;
}
