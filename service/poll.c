/* The poll loop: reads both axes at the configured rate (which keeps the library's flag
 * supervision running) and sends PropertiesChanged for what changed since the last signal. */
#include <string.h>
#include <time.h>

#include "log.h"
#include "pantiltd.h"

static const char *const axis_paths[PANTILTD_AXES] = {PANTILTD_HEAD_PATH "/pan",
                                                      PANTILTD_HEAD_PATH "/tilt"};

const char *pantiltd_state_name(enum pantiltd_state s) {
    switch (s) {
        case PANTILTD_STARTING:
            return "starting";
        case PANTILTD_HOMING:
            return "homing";
        case PANTILTD_READY:
            return "ready";
        case PANTILTD_UNHOMED:
            return "unhomed";
        case PANTILTD_STOPPING:
            return "stopping";
    }
    return "unknown";
}

/* The monotonic clock itself: the poll figures must not follow a simulated clock. */
static gint64 monotonic_us(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (gint64)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

static void read_axis(struct pantiltd *d, unsigned a) {
    mcpt_dev *dev = d->devs[a];
    struct axis_view *v = &d->view[a];
    int32_t pos = 0, status = 0, motion = 0, modes = 0;
    mcpt_get_pos(dev, &pos);
    mcpt_get_stat(dev, &status, &motion);
    mcpt_get_power_modes(dev, &modes);
    v->position = pos;
    v->degrees = dev->rotation_steps != 0 ? (double)pos * 360.0 / (double)dev->rotation_steps : 0.0;
    v->moving = motion == MCPT_MOTION_MOVING;
    v->error = status == MCPT_STATUS_ERROR;
    v->speed_factor = (double)dev->speed_comp / 4096.0;
    v->power_modes = modes;
}

/* ErrorReason: the latest finding of the supervision while the axis is in error. */
static void explain(struct pantiltd *d, unsigned a) {
    struct axis_view *v = &d->view[a];
    v->homed = d->homed[a];
    v->state = d->state;
    if (!v->error) {
        v->reason[0] = '\0';
        return;
    }
    if (pantiltd_log_finding(a, v->reason, sizeof v->reason) != 0) return;
    g_strlcpy(v->reason,
              d->homing_failed[a] ? "homing failed: the reference flag was not found in time"
                                  : "the supervision reported an error",
              sizeof v->reason);
}

void pantiltd_poll_now(struct pantiltd *d) {
    if (pantiltd_homing_running(d)) return;
    gint64 now = monotonic_us();
    struct poll_figures *f = &d->figures;
    gint64 period = 1000000 / (gint64)d->opt.rate_hz;
    if (f->polls > 0 && !f->paused) {
        gint64 late = now - f->last_us - period;
        if (late > f->late_max_us) f->late_max_us = late;
        if (late > period) f->late_polls++;
    }
    f->paused = FALSE;
    f->last_us = now;
    f->polls++;
    for (unsigned a = 0; a < PANTILTD_AXES; ++a)
        read_axis(d, a);
    d->utc_us = g_get_real_time();
    pantiltd_publish(d);
}

static const char *power_name(int32_t modes) {
    return (modes & MCPT_POWER_MAX) ? "max" : "default";
}

/* Adds to b what differs between v and p (everything when all); returns how many. */
static unsigned add_changes(GVariantBuilder *b, const struct axis_view *v,
                            const struct axis_view *p, gboolean all) {
    unsigned n = 0;
#define CHANGED(field, name, variant)                    \
    if (all || v->field != p->field) {                   \
        g_variant_builder_add(b, "{sv}", name, variant); \
        n++;                                             \
    }
    CHANGED(position, "Position", g_variant_new_int32(v->position))
    CHANGED(degrees, "PositionDegrees", g_variant_new_double(v->degrees))
    CHANGED(moving, "Moving", g_variant_new_boolean(v->moving))
    CHANGED(error, "Error", g_variant_new_boolean(v->error))
    CHANGED(homed, "Homed", g_variant_new_boolean(v->homed))
    CHANGED(speed_factor, "SpeedFactor", g_variant_new_double(v->speed_factor))
    CHANGED(power_modes, "PowerMode", g_variant_new_string(power_name(v->power_modes)))
    CHANGED(state, "State", g_variant_new_string(pantiltd_state_name(v->state)))
#undef CHANGED
    if (all || strcmp(v->reason, p->reason) != 0) {
        g_variant_builder_add(b, "{sv}", "ErrorReason", g_variant_new_string(v->reason));
        n++;
    }
    return n;
}

/* One PropertiesChanged signal with the changes in b and the time of the poll. */
static void send_changes(struct pantiltd *d, const char *path, const char *iface,
                         GVariantBuilder *b, unsigned changes) {
    if (changes == 0) {
        g_variant_builder_clear(b);
        return;
    }
    g_variant_builder_add(b, "{sv}", "UtcTime", g_variant_new_int64(d->utc_us));
    GVariant *args = g_variant_new("(sa{sv}as)", iface, b, NULL);
    if (d->bus != NULL)
        g_dbus_connection_emit_signal(d->bus, NULL, path, "org.freedesktop.DBus.Properties",
                                      "PropertiesChanged", args, NULL);
    else
        g_variant_unref(g_variant_ref_sink(args));
}

/* Sends what changed since the last signal; State, Homed and ErrorReason come from the
 * service itself, the rest from the last poll. */
void pantiltd_publish(struct pantiltd *d) {
    gboolean all = !d->published_once;
    for (unsigned a = 0; a < PANTILTD_AXES; ++a) {
        explain(d, a);
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
        unsigned n = add_changes(&b, &d->view[a], &d->published[a], all);
        send_changes(d, axis_paths[a], PANTILTD_AXIS_IFACE, &b, n);
        d->published[a] = d->view[a];
    }
    if (all || d->state != d->published_state) {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&b, "{sv}", "State",
                              g_variant_new_string(pantiltd_state_name(d->state)));
        send_changes(d, PANTILTD_HEAD_PATH, PANTILTD_HEAD_IFACE, &b, 1);
        d->published_state = d->state;
    }
    d->published_once = TRUE;
}

static gboolean poll_tick(gpointer data) {
    pantiltd_poll_now(data);
    return G_SOURCE_CONTINUE;
}

void pantiltd_poll_start(struct pantiltd *d) {
    guint period_ms = 1000u / d->opt.rate_hz;
    /* Above the bus's dispatch: a storm of reads never holds a poll back. */
    d->poll_source = g_timeout_add_full(G_PRIORITY_HIGH, period_ms, poll_tick, d, NULL);
}
