#include <inttypes.h>
#include <stdio.h>

#include "commands/commands.h"

/* Patrol speed in microsteps/s. */
#define DEMO_SPEED 40000u
#define DEMO_WAIT_S 30u

/* Where homing leaves the axes, in controller coordinates: pan at the centre of its flag,
 * tilt at its flag edge. */
static const int32_t home_position[2] = {0, 57600};

/* One leg of the patrol: a distance for pan (0: pan stays) and a destination for tilt. The legs
 * pass each flag edge in both directions, so that every pass is latched and checked. */
struct leg {
    const char *what;
    int32_t pan_by;
    int tilt_moves;
    uint32_t tilt_to;
};

static const struct leg patrol[] = {
    {"pan up over its flag edge, tilt up off its flag", 20000, 1, 80000},
    {"pan down over its flag edge, tilt down over its flag edge", -40000, 1, 45000},
    {"pan back to its flag centre, tilt up over its flag edge", 20000, 1, 70000},
    {"tilt back to its flag edge", 0, 1, 57600},
};

/* The host's name for a position: within the revolution that the library reports, which is
 * 0..R-1, or max_pos-R+1..max_pos on a mirrored axis. */
static int64_t host_place(const mcpt_dev *dev, int64_t position) {
    int64_t r = dev->rotation_steps;
    int64_t base = dev->flip_coord ? (int64_t)dev->max_pos - r + 1 : 0;
    return base + ((position - base) % r + r) % r;
}

static int check_axis(struct session *s, int axis, int64_t expected) {
    int32_t pos, status, motion;
    session_poll(s, axis, &pos, &status, &motion);
    int64_t want = host_place(s->head.axis[axis], expected);
    int ok = pos == want && status == MCPT_STATUS_OK && motion == MCPT_MOTION_STANDSTILL;
    printf("demo: %s pos=%" PRId32 " expected=%" PRId64 " status=%s %s\n", pt_axis_word(axis), pos,
           want, status == MCPT_STATUS_OK ? "ok" : "error", ok ? "ok" : "FAILED");
    return ok;
}

int command_demo(struct session *s, const struct command *c) {
    (void)c;
    for (int a = 0; a < 2; a++) {
        if (s->head.axis[a]->rotation_steps == 0) {
            fprintf(stderr, "pantilt: demo: the %s axis has no RotationSteps\n", pt_axis_word(a));
            return EXIT_FAILED;
        }
    }

    printf("demo: homing both axes\n");
    int rc = session_home(s);
    if (rc != EXIT_OK) return rc;

    unsigned failures = 0;
    int64_t expected[2];
    for (int a = 0; a < 2; a++) {
        const mcpt_dev *d = s->head.axis[a];
        expected[a] = d->flip_coord ? (int64_t)d->max_pos - home_position[a] : home_position[a];
        failures += !check_axis(s, a, expected[a]);
    }

    for (size_t i = 0; i < sizeof patrol / sizeof patrol[0]; i++) {
        const struct leg *l = &patrol[i];
        printf("demo: %s\n", l->what);
        if (l->pan_by != 0) {
            session_move_by(s, MCPT_AXIS_PAN, l->pan_by, DEMO_SPEED, 0);
            expected[MCPT_AXIS_PAN] += l->pan_by;
        }
        if (l->tilt_moves) {
            session_move_to(s, MCPT_AXIS_TILT, l->tilt_to, 's', DEMO_SPEED);
            expected[MCPT_AXIS_TILT] = l->tilt_to;
        }
        rc = session_wait(s, AXIS_BOTH, DEMO_WAIT_S);
        if (rc == EXIT_SIGNAL_BASE) return rc;
        if (rc != EXIT_OK) {
            printf("demo: FAILED: the axes did not come to rest\n");
            return EXIT_FAILED;
        }
        for (int a = 0; a < 2; a++)
            failures += !check_axis(s, a, expected[a]);
    }

    for (int a = 0; a < 2; a++) {
        int32_t pos, status, motion;
        session_poll(s, a, &pos, &status, &motion);
        session_print_state(s, "demo: final ", a, pos, status, motion);
        failures += status != MCPT_STATUS_OK;
    }
    if (failures != 0) {
        printf("demo: FAILED (%u checks)\n", failures);
        return EXIT_FAILED;
    }
    printf("demo: ok\n");
    return EXIT_OK;
}
