/* The head reached through the library on the device: the tool is the library's one caller. */
#include <inttypes.h>
#include <stdio.h>
#include <syslog.h>

#include "command.h"
#include "findings.h"
#include "head.h"
#include "session.h"

static int direct_poll(struct session *s, int axis, int32_t *pos, int32_t *status,
                       int32_t *motion) {
    /* The axis is the findings context for both reads, and -1 takes it away again, so that what
       comes later is not put down to this axis. A new library call added here belongs between the
       two. */
    findings_set_context(axis);
    mcpt_get_pos(s->axis[axis], pos);
    mcpt_get_stat(s->axis[axis], status, motion);
    findings_set_context(-1);
    return EXIT_OK;
}

static int direct_get_pos(struct session *s, int axis, int32_t *pos) {
    findings_set_context(axis);
    mcpt_get_pos(s->axis[axis], pos);
    findings_set_context(-1);
    return EXIT_OK;
}

static int direct_get_stat(struct session *s, int axis, int32_t *status, int32_t *motion) {
    findings_set_context(axis);
    mcpt_get_stat(s->axis[axis], status, motion);
    findings_set_context(-1);
    return EXIT_OK;
}

/* The moves hand their arguments straight to the library and report EXIT_OK whatever it does, so
   the return value says nothing about whether the axis moves. */
static int direct_move_dist(struct session *s, int axis, int32_t distance, uint32_t speed) {
    mcpt_move_dist(s->axis[axis], distance, speed);
    return EXIT_OK;
}

static int direct_move_dest(struct session *s, int axis, uint32_t position, uint32_t speed,
                            char dir) {
    /* Any character but p and n asks the library for the shorter way. */
    mcpt_move_dest(s->axis[axis], position, speed, dir);
    return EXIT_OK;
}

static int direct_move_cont(struct session *s, int axis, int32_t velocity) {
    mcpt_move_cont(s->axis[axis], velocity);
    return EXIT_OK;
}

static int direct_move_stop(struct session *s, int axis) {
    mcpt_move_stop(s->axis[axis]);
    return EXIT_OK;
}

static int direct_home(struct session *s, int failed[2], uint32_t speed_comp[2]) {
    /* rc covers the run as a whole, while failed[] is taken from each axis's own error field. Both
       arrays are filled even when homing fails, so the caller can still report axis by axis. */
    int rc = mcpt_home_position(s->devs);
    for (int a = 0; a < 2; a++) {
        failed[a] = s->axis[a]->error != 0;
        speed_comp[a] = s->axis[a]->speed_comp;
    }
    return rc != 0 ? EXIT_HOMING : EXIT_OK;
}

static unsigned direct_reasons(struct session *s, int axis, const char **texts, unsigned max) {
    (void)s;
    unsigned n = 0;
    /* A lower syslog number is more severe, so this keeps warnings and worse. With max 2 and
       priorities 6, 4, 3, 4, the first is skipped, the next two are stored and the loop stops. The
       pointers are those of findings_text, not copies. */
    for (unsigned i = 0; i < findings_count(axis) && n < max; i++)
        if (findings_priority(axis, i) <= LOG_WARNING) texts[n++] = findings_text(axis, i);
    return n;
}

static int direct_read_reg(struct session *s, int axis, uint8_t reg, uint32_t *value) {
    mcpt_read_reg(s->axis[axis], reg, value);
    return EXIT_OK;
}

static int direct_write_reg(struct session *s, int axis, uint8_t reg, uint32_t value) {
    mcpt_write_reg(s->axis[axis], reg, value);
    return EXIT_OK;
}

static int direct_power_modes(struct session *s, int axis, int32_t *modes) {
    mcpt_get_power_modes(s->axis[axis], modes);
    return EXIT_OK;
}

static int direct_set_power(struct session *s, int axis, int32_t mode) {
    /* The one setting here whose library result is looked at: a nonzero return becomes a message
       and EXIT_FAILED. */
    if (mcpt_set_power_modes(s->axis[axis], mode) != 0) {
        fprintf(stderr, "pantilt: power: the library refused mode %" PRId32 "\n", mode);
        return EXIT_FAILED;
    }
    return EXIT_OK;
}

/* Returns 0 because the figure is known here; the service's counterpart returns 1 to say that it
   has none. */
static int direct_current(struct session *s, int axis, uint32_t *current) {
    *current = s->axis[axis]->current;
    return 0;
}

/* Answered from the session's own record, without asking the library. */
static int direct_homed(struct session *s, int axis) {
    return s->homed[axis];
}

static uint32_t direct_rotation_steps(struct session *s, int axis) {
    return s->axis[axis]->rotation_steps;
}

/* This table and head_service fill the same slots, so callers need not know which way the head is
   reached. The exception is check, which is NULL here and has to be tested before it is called. */
const struct head_ops head_direct = {
    .session_words = "in this session",
    .poll = direct_poll,
    .get_pos = direct_get_pos,
    .get_stat = direct_get_stat,
    .move_dist = direct_move_dist,
    .move_dest = direct_move_dest,
    .move_cont = direct_move_cont,
    .move_stop = direct_move_stop,
    .home = direct_home,
    .reasons = direct_reasons,
    .read_reg = direct_read_reg,
    .write_reg = direct_write_reg,
    .power_modes = direct_power_modes,
    .set_power = direct_set_power,
    .current = direct_current,
    .homed = direct_homed,
    .rotation_steps = direct_rotation_steps,
    .check = NULL,
};
