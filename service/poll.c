/* Polls both axes and publishes them; the generated skeletons send PropertiesChanged for
 * exactly the properties whose value changed. */
#include "poll.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include "findings.h"
#include "log.h"
#include "pantilt/frame.h"
#include "pantilt/link.h"
#include "pantilt/log_tap.h"
#include "pantilt/policy.h"
#include "pantilt/registers.h"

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
        case PANTILTD_FAILED:
            return "failed";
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

/* The ramp generator updates its velocity every 512 clocks (32 us at 16 MHz): this long after
 * a command, a ramp that runs shows a velocity. */
#define RAMP_SHOWS_US 2000

/* A positioning ramp that has nothing left to do: the count (XACTUAL, read by this poll)
 * stands at the target. */
static gboolean at_target(mcpt_dev *dev, uint32_t actual) {
    uint32_t target = 0;
    mcpt_read_reg(dev, PT_REG_XTARGET, &target);
    return actual == target;
}

/* The axis moves while its ramp has a velocity or its motor was stepped within the last 2^20
 * clocks (the standstill flag). Right after a command neither may show yet: until the ramp
 * has had time to start, the command itself says the axis moves. A positioning ramp whose
 * count stands at its target has nothing left to do, however recently its motor stepped: a
 * move of no distance shows VSTART for an instant, and a slow host may see that step. */
static gboolean in_motion(struct pantiltd *d, unsigned a, gboolean still, uint32_t actual) {
    mcpt_dev *dev = d->devs[a];
    if (d->commanded[a] == PANTILTD_CMD_POSITION && at_target(dev, actual)) {
        d->commanded[a] = PANTILTD_CMD_NONE;
        return FALSE;
    }
    /* At rest with nothing commanded, no ramp runs: its velocity is read only while a move
     * starts or ends. */
    gboolean shows = !still;
    if (still && (d->commanded[a] != PANTILTD_CMD_NONE || d->view[a].moving)) {
        uint32_t velocity = 0;
        mcpt_read_reg(dev, PT_REG_VACTUAL, &velocity);
        shows = velocity != 0;
    }
    if (d->commanded[a] != PANTILTD_CMD_NONE &&
        (shows || monotonic_us() - d->commanded_us[a] >= RAMP_SHOWS_US))
        d->commanded[a] = PANTILTD_CMD_NONE;
    return shows || d->commanded[a] != PANTILTD_CMD_NONE;
}

/* ErrorReason: the link first, then the latest finding of the supervision while the axis
 * is in error. */
static void explain(const struct pantiltd *d, unsigned a, struct axis_view *v) {
    if (v->link_dead) {
        g_strlcpy(v->reason, PANTILTD_NO_ANSWER, sizeof v->reason);
        return;
    }
    if (!v->error) {
        v->reason[0] = '\0';
        return;
    }
    if (pt_findings_last_problem((int)a, v->reason, sizeof v->reason) != 0) return;
    g_strlcpy(v->reason,
              d->homing_failed[a] ? "homing failed: the reference flag was not found in time"
                                  : "the supervision reported an error",
              sizeof v->reason);
}

/* The driver's faults as DRV_STATUS shows them: a finding when they appear (named), when
 * they change and when they have all cleared. A dead link reads no faults, and says so
 * itself. */
static void driver_faults_seen(struct pantiltd *d, unsigned a, uint32_t faults) {
    struct axis_view *v = &d->view[a];
    if (faults == v->driver_faults) return;
    char names[64], text[96];
    pt_driver_fault_names(faults, names, sizeof names);
    if (faults != 0)
        snprintf(text, sizeof text, "driver fault: %s", names);
    else
        g_strlcpy(text, "driver fault cleared", sizeof text);
    pantiltd_log(faults != 0 ? LOG_ERR : LOG_NOTICE, "the %s %s", pantiltd_axis_words[a], text);
    pantiltd_finding(d, a, "driver-fault", text);
    v->driver_faults = faults;
}

/* One read of DRV_STATUS tells both whether the controller answers (the core's judgement of
 * a dead link) and the driver's faults; the other registers of the link check are read only
 * when it reads 0. */
gboolean pantiltd_link_check(struct pantiltd *d, unsigned a) {
    struct axis_view *v = &d->view[a];
    uint32_t drv_status = 0;
    gboolean dead = pt_link_dead(d->devs[a], &drv_status) != 0;
    if (dead != v->link_dead) {
        pantiltd_log(dead ? LOG_ERR : LOG_NOTICE, "the %s controller %s",
                     pantiltd_axis_words[a], dead ? PANTILTD_NO_ANSWER : "answers again");
        pantiltd_finding(d, a, "link", dead ? PANTILTD_NO_ANSWER : "controller answers again");
    }
    v->link_dead = dead;
    if (!dead) driver_faults_seen(d, a, pt_driver_faults(drv_status));
    return !dead;
}

static void read_axis(struct pantiltd *d, unsigned a) {
    mcpt_dev *dev = d->devs[a];
    struct axis_view *v = &d->view[a];
    int32_t pos = 0, status = 0, motion = 0, modes = 0;
    pantiltd_link_check(d, a);
    /* The library's read keeps its supervision going; the position is the frame's, of the
     * controller's own count (a limited axis is not folded into a revolution). */
    mcpt_get_pos(dev, &pos);
    mcpt_get_stat(dev, &status, &motion);
    mcpt_get_power_modes(dev, &modes);
    const int32_t count = pt_move_read_position(dev);
    int64_t host = pt_frame_host_of_count(&d->frame[a], count);
    v->position = host < INT32_MIN ? INT32_MIN : host > INT32_MAX ? INT32_MAX : (int32_t)host;
    v->degrees = pt_frame_degrees(&d->frame[a], host);
    v->moving = in_motion(d, a, motion == MCPT_MOTION_STANDSTILL, (uint32_t)count);
    v->error = status == MCPT_STATUS_ERROR || v->link_dead;
    v->speed_factor = pt_speed_ratio(dev->speed_comp);
    v->power_modes = modes;
    pantiltd_findings_collect(d, a);
    explain(d, a, v);
}

/* UtcTime travels with the change signals and never alone: it is set only where the same
 * publish changed another property of the object, so a head at rest sends nothing at all,
 * and every PropertiesChanged that goes out carries the time of the read behind it. A
 * property is set only when its value differs from the object's (the skeleton compares the
 * same way before it signals), which tells the change and spares the unchanged sets: a head
 * at rest costs its reads and little else. */
#define PUT(changed, type, object, prop, value)                                            \
    do {                                                                                 \
        if (pan_tilt_##type##_get_##prop(object) != (value)) {                          \
            pan_tilt_##type##_set_##prop(object, value);                                 \
            (changed) = TRUE;                                                            \
        }                                                                                \
    } while (0)
#define PUT_BOOL(changed, type, object, prop, value)                                       \
    do {                                                                                 \
        const gboolean put_value_ = (value) != 0;                                        \
        if ((pan_tilt_##type##_get_##prop(object) != 0) != put_value_) {                 \
            pan_tilt_##type##_set_##prop(object, put_value_);                            \
            (changed) = TRUE;                                                            \
        }                                                                                \
    } while (0)
#define PUT_STRING(changed, type, object, prop, value)                                     \
    do {                                                                                 \
        if (g_strcmp0(pan_tilt_##type##_get_##prop(object), (value)) != 0) {             \
            pan_tilt_##type##_set_##prop(object, value);                                 \
            (changed) = TRUE;                                                            \
        }                                                                                \
    } while (0)

static void publish_axis(struct pantiltd *d, unsigned a) {
    PanTiltAxis *o = d->axis_object[a];
    const struct axis_view *v = &d->view[a];
    const mcpt_dev *dev = d->devs[a];
    const struct pt_frame *f = &d->frame[a];
    gboolean changed = FALSE;
    g_object_freeze_notify(G_OBJECT(o));
    PUT(changed, axis, o, position, v->position);
    PUT(changed, axis, o, position_degrees, v->degrees);
    PUT(changed, axis, o, rotation_steps, dev->rotation_steps);
    PUT_BOOL(changed, axis, o, ends_joined, dev->ends_joined);
    PUT(changed, axis, o, max_pos, dev->max_pos);
    PUT_BOOL(changed, axis, o, flip_coord, dev->flip_coord);
    PUT(changed, axis, o, zero_position, f->zero_position);
    PUT(changed, axis, o, min_degrees, f->min_degrees);
    PUT(changed, axis, o, max_degrees, f->max_degrees);
    PUT_BOOL(changed, axis, o, moving, v->moving);
    PUT_BOOL(changed, axis, o, error, v->error);
    PUT_STRING(changed, axis, o, error_reason, v->reason);
    PUT_BOOL(changed, axis, o, homed, d->homed[a]);
    PUT(changed, axis, o, speed_factor, v->speed_factor);
    PUT_STRING(changed, axis, o, power_mode, (v->power_modes & MCPT_POWER_MAX) ? "max" : "default");
    PUT_STRING(changed, axis, o, state, pantiltd_state_name(d->state));
    if (changed) pan_tilt_axis_set_utc_time(o, d->utc_us);
    g_object_thaw_notify(G_OBJECT(o));
    g_dbus_interface_skeleton_flush(G_DBUS_INTERFACE_SKELETON(o));
}

/* The time of this publish; never the previous one's, so that a change published within the
 * same microsecond still carries a new UtcTime (an unchanged value is left out of the
 * signal). */
static void stamp(struct pantiltd *d) {
    gint64 now = g_get_real_time();
    d->utc_us = now != d->utc_us ? now : now + 1;
}

void pantiltd_publish(struct pantiltd *d) {
    if (d->head_object == NULL) return;
    stamp(d);
    for (unsigned a = 0; a < PANTILTD_AXES; ++a)
        publish_axis(d, a);
    PanTiltHead *h = d->head_object;
    gboolean changed = FALSE;
    PUT_STRING(changed, head, h, state, pantiltd_state_name(d->state));
    PUT(changed, head, h, poll_rate, d->opt.rate_hz);
    if (changed) pan_tilt_head_set_utc_time(h, d->utc_us);
    /* The poll's own time is no change, and is never signalled. */
    pan_tilt_head_set_poll_time(h, d->utc_us);
    g_dbus_interface_skeleton_flush(G_DBUS_INTERFACE_SKELETON(h));
}

void pantiltd_poll_now(struct pantiltd *d) {
    if (d->homing_thread != NULL) return;
    gint64 now = monotonic_us();
    struct poll_figures *f = &d->figures;
    if (f->polls > 0 && !f->paused) {
        gint64 late = now - f->last_us - f->period_us;
        if (late > f->late_max_us) f->late_max_us = late;
        if (late > f->period_us) f->late_polls++;
    }
    f->paused = FALSE;
    f->last_us = now;
    f->polls++;
    for (unsigned a = 0; a < PANTILTD_AXES; ++a)
        read_axis(d, a);
    pantiltd_publish(d);
}

static gint64 full_period_us(const struct pantiltd *d) {
    return 1000000 / (gint64)d->opt.rate_hz;
}

/* Nothing happens: both axes stand, nothing is commanded or owned, homing does not run, and
 * no command came within the last second. Only this service moves the motors, so a head at
 * rest stays at rest until a command comes; what a slower poll finds later is a lost link or
 * a driver fault. */
static gboolean at_rest(const struct pantiltd *d) {
    if (d->homing_thread != NULL || d->state == PANTILTD_HOMING) return FALSE;
    for (unsigned a = 0; a < PANTILTD_AXES; ++a)
        if (d->view[a].moving || d->commanded[a] != PANTILTD_CMD_NONE || d->cont_owner[a] != NULL)
            return FALSE;
    return monotonic_us() - d->changed_us >= PANTILTD_REST_AFTER_US;
}

void pantiltd_poll_wake(struct pantiltd *d) {
    d->changed_us = monotonic_us();
    struct poll_figures *f = &d->figures;
    const gint64 full = full_period_us(d);
    if (f->period_us <= full) return;
    /* At rest: the next poll comes a full period from now, or sooner if it was due sooner;
     * the gap since the last poll at rest is no delay. */
    f->period_us = full;
    f->paused = TRUE;
    GSource *source = g_main_context_find_source_by_id(NULL, d->poll_source);
    if (source == NULL) return;
    const gint64 soon = g_source_get_time(source) + full;
    const gint64 ready = g_source_get_ready_time(source);
    if (ready < 0 || ready > soon) g_source_set_ready_time(source, soon);
}

void pantiltd_poll_after_command(struct pantiltd *d, unsigned axis, enum pantiltd_command what) {
    d->commanded[axis] = what;
    d->commanded_us[axis] = monotonic_us();
    pantiltd_poll_axis(d, axis);
}

void pantiltd_poll_axis(struct pantiltd *d, unsigned axis) {
    read_axis(d, axis);
    pantiltd_publish(d);
}

/* The poll's source is ready at a time it sets itself, on GLib's clock. */
static gboolean poll_source_dispatch(GSource *source, GSourceFunc callback, gpointer data) {
    (void)source;
    return callback(data);
}

static GSourceFuncs poll_source_funcs = {.dispatch = poll_source_dispatch};

/* The next poll a period after this one began; one that took its whole period (a slow host)
 * waits a period from its end instead. The poll runs above the bus's dispatch, so a poll due
 * again as soon as it ends would starve the bus: no method call, not even a Stop, would be
 * answered while the head's reads are that slow. The period is the rest rate's while nothing
 * happens, else the full rate's. */
static gboolean poll_tick(gpointer data) {
    struct pantiltd *d = data;
    GSource *source = g_main_context_find_source_by_id(NULL, d->poll_source);
    /* The main loop's own clock, which a simulated head's clock never stands in for. */
    const gint64 due = g_source_get_time(source);
    const gint64 began = monotonic_us();
    pantiltd_poll_now(d);
    const gint64 spent = monotonic_us() - began;
    const gint64 period = at_rest(d) ? 1000000 / (gint64)d->opt.rest_rate_hz : full_period_us(d);
    d->figures.period_us = period;
    g_source_set_ready_time(source, due + (spent < period ? period : spent + period));
    return G_SOURCE_CONTINUE;
}

void pantiltd_poll_start(struct pantiltd *d) {
    GSource *source = g_source_new(&poll_source_funcs, sizeof(GSource));
    /* Above the bus's dispatch: a storm of reads never holds a poll back. */
    g_source_set_priority(source, G_PRIORITY_HIGH);
    g_source_set_callback(source, poll_tick, d, NULL);
    d->poll_source = g_source_attach(source, NULL);
    /* The start is a change: the first second polls at the full rate. */
    d->changed_us = monotonic_us();
    d->figures.period_us = full_period_us(d);
    g_source_set_ready_time(source, g_source_get_time(source) + d->figures.period_us);
    g_source_unref(source);
}
