/* The head reached through the library on the device: the tool owns the head, under the head
 * lock, and is the library's one caller. */
#define _POSIX_C_SOURCE 200809L
#include <inttypes.h>
#include <stdio.h>
#include <syslog.h>
#include <time.h>

#include "head/head.h"
#include "pantilt/frame.h"
#include "pantilt/link.h"
#include "pantilt/lock.h"

int head_direct_open(struct head *h, int check_link) {
    char msg[256];
    h->lock_fd = pt_head_lock(msg, sizeof msg);
    if (h->lock_fd < 0) {
        fprintf(stderr, "pantilt: %s%s\n", msg,
                h->lock_fd == PT_LOCK_IN_USE ? "; stop it, or go through the service with --service"
                                             : "");
        return h->lock_fd == PT_LOCK_IN_USE ? EXIT_IN_USE : EXIT_NO_DEVICE;
    }
    if (mcpt_init(&h->devs) < 0) {
        fprintf(stderr, "pantilt: cannot open the head: /dev/pantilt is missing or refused\n");
        head_direct_close(h);
        return EXIT_NO_DEVICE;
    }
    for (mcpt_dev **d = h->devs; *d != NULL; d++)
        if ((*d)->axis <= MCPT_AXIS_TILT) h->axis[(*d)->axis] = *d;
    if (h->axis[MCPT_AXIS_PAN] == NULL || h->axis[MCPT_AXIS_TILT] == NULL) {
        fprintf(stderr, "pantilt: the library reported no pan or no tilt axis\n");
        return EXIT_NO_DEVICE;
    }
    h->ops = &head_direct;
    return check_link ? head_direct_check_link(h) : EXIT_OK;
}

void head_direct_close(struct head *h) {
    pt_head_unlock(h->lock_fd);
    h->lock_fd = -1;
}

int head_direct_check_link(struct head *h) {
    int rc = EXIT_OK;
    for (int a = MCPT_AXIS_PAN; a <= MCPT_AXIS_TILT; a++) {
        if (pt_link_check(h->axis[a], NULL) == PT_LINK_DEAD) {
            fprintf(stderr,
                    "pantilt: the %s controller does not answer: every register reads 0 "
                    "(failing device requests or a dead link)\n",
                    pt_axis_word(a));
            rc = EXIT_NO_DEVICE;
        }
    }
    return rc;
}

/* The library's read keeps its supervision going; the position shown is the frame's, of the
 * controller's own count, as pantiltd shows it. */
static int direct_get_pos(struct head *h, int axis, int32_t *pos) {
    mcpt_dev *dev = h->axis[axis];
    pt_findings_set_context(axis);
    mcpt_get_pos(dev, pos);
    pt_findings_set_context(-1);
    if (dev->ready == 0) return EXIT_OK;
    struct pt_frame f;
    pt_frame_defaults(axis, &f);
    pt_frame_set_geometry(dev, &f);
    int64_t host = pt_frame_host_of_count(&f, pt_move_read_position(dev));
    *pos = host < INT32_MIN ? INT32_MIN : host > INT32_MAX ? INT32_MAX : (int32_t)host;
    return EXIT_OK;
}

static int direct_get_stat(struct head *h, int axis, int32_t *status, int32_t *motion) {
    pt_findings_set_context(axis);
    mcpt_get_stat(h->axis[axis], status, motion);
    pt_findings_set_context(-1);
    return EXIT_OK;
}

static int direct_poll(struct head *h, int axis, int32_t *pos, int32_t *status, int32_t *motion) {
    direct_get_pos(h, axis, pos);
    return direct_get_stat(h, axis, status, motion);
}

/* Judged on the count read now; the plan is kept for the move that follows. */
static enum pt_verdict direct_judge(struct head *h, int axis, const struct pt_move *m, char *msg,
                                    size_t size) {
    struct pt_frame f;
    pt_frame_defaults(axis, &f);
    pt_frame_set_geometry(h->axis[axis], &f);
    struct pt_axis_state st = {h->homed[axis], 0, 0};
    /* Not homed, the verdict needs no position: nothing is read. */
    if (h->homed[axis] && pt_move_needs_position(&f, m)) {
        st.position_known = 1;
        st.controller_pos = pt_move_read_position(h->axis[axis]);
    }
    h->planned[axis] = 0;
    enum pt_verdict v = pt_move_plan(axis, &f, m, &st, &h->plan[axis], msg, size);
    h->planned[axis] = v == PT_VERDICT_OK;
    return v;
}

/* The move as the policy planned it: on a limited axis a run becomes a move to its border. */
static int give_planned(struct head *h, int axis) {
    if (!h->planned[axis]) {
        fprintf(stderr, "pantilt: a move reached the head without a verdict\n");
        return EXIT_FAILED;
    }
    h->planned[axis] = 0;
    pt_plan_give(h->axis[axis], &h->plan[axis]);
    return EXIT_OK;
}

static int direct_move_dist(struct head *h, int axis, int32_t distance, uint32_t speed,
                            int recovery) {
    (void)distance;
    (void)speed;
    (void)recovery;
    return give_planned(h, axis);
}

static int direct_move_dest(struct head *h, int axis, uint32_t position, uint32_t speed, char dir) {
    (void)position;
    (void)speed;
    (void)dir;
    return give_planned(h, axis);
}

static int direct_move_cont(struct head *h, int axis, int32_t velocity) {
    (void)velocity;
    return give_planned(h, axis);
}

static int direct_move_stop(struct head *h, int axis) {
    mcpt_move_stop(h->axis[axis]);
    return EXIT_OK;
}

static int direct_home(struct head *h, int failed[2], uint32_t speed_comp[2]) {
    int rc = mcpt_home_position(h->devs);
    for (int a = 0; a < 2; a++) {
        failed[a] = h->axis[a]->error != 0;
        speed_comp[a] = h->axis[a]->speed_comp;
        h->homed[a] = !failed[a];
    }
    return rc != 0 ? EXIT_HOMING : EXIT_OK;
}

static unsigned direct_reasons(struct head *h, int axis, char texts[][PT_FINDING_TEXT],
                               unsigned max) {
    (void)h;
    unsigned n = 0;
    for (unsigned i = 0; i < pt_findings_count(axis) && n < max; i++)
        if (pt_findings_get(axis, i, texts[n], PT_FINDING_TEXT) <= LOG_WARNING) n++;
    return n;
}

static int direct_read_reg(struct head *h, int axis, uint8_t reg, uint32_t *value) {
    mcpt_read_reg(h->axis[axis], reg, value);
    return EXIT_OK;
}

static int direct_write_reg(struct head *h, int axis, uint8_t reg, uint32_t value) {
    mcpt_write_reg(h->axis[axis], reg, value);
    return EXIT_OK;
}

static int direct_power_modes(struct head *h, int axis, int32_t *modes) {
    mcpt_get_power_modes(h->axis[axis], modes);
    return EXIT_OK;
}

static int direct_set_power(struct head *h, int axis, int32_t mode) {
    if (mcpt_set_power_modes(h->axis[axis], mode) != 0) {
        fprintf(stderr, "pantilt: power: the library refused mode %" PRId32 "\n", mode);
        return EXIT_FAILED;
    }
    return EXIT_OK;
}

static int direct_current(struct head *h, int axis, uint32_t *current) {
    *current = h->axis[axis]->current;
    return 0;
}

static int direct_homed(struct head *h, int axis) {
    return h->homed[axis];
}

static void direct_pause(struct head *h, int64_t us) {
    (void)h;
    if (us <= 0) return;
    struct timespec t = {(time_t)(us / 1000000), (long)(us % 1000000) * 1000};
    nanosleep(&t, NULL);
}

const struct head_ops head_direct = {
    .session_words = "in this session",
    .poll = direct_poll,
    .get_pos = direct_get_pos,
    .get_stat = direct_get_stat,
    .judge = direct_judge,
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
    .pause = direct_pause,
    .start_grace = 1,
};
