#include <inttypes.h>
#include <stdio.h>

#include "commands/commands.h"
#include "pantilt/frame.h"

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

/* The frame of a configured axis: its geometry is all the demo needs. */
static struct pt_frame frame_of(const struct session *s, int axis) {
    struct pt_frame f;
    pt_frame_defaults(axis, &f);
    pt_frame_set_geometry(s->head.axis[axis], &f);
    return f;
}

static int check_axis(struct session *s, int axis, int64_t expected) {
    int32_t pos, status, motion;
    session_poll(s, axis, &pos, &status, &motion);
    struct pt_frame f = frame_of(s, axis);
    int64_t want = pt_frame_clamp(&f, expected);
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
        struct pt_frame f = frame_of(s, a);
        expected[a] = pt_frame_host_of_count(&f, home_position[a]);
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
