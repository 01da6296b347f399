#define _POSIX_C_SOURCE 200809L
#include "session.h"

#include <inttypes.h>
#include <stdio.h>
#include <time.h>

#include "register_names.h"

/* The controller reports standstill some 80 ms after the last step, and a move it has just
 * been given may not have made its first step when the first poll comes: a wait gives a
 * commanded move this long to show motion before it takes a standstill as the end. */
#define START_GRACE_US 500000
#define WAIT_POLL_US 10000
#define WATCH_PERIOD_US 100000

const char *axis_word(int axis) {
    return axis == MCPT_AXIS_TILT ? "tilt" : "pan";
}

static int64_t now_us(void) {
    return g_get_monotonic_time();
}

static void sleep_us(int64_t us) {
    if (us <= 0) return;
    struct timespec t = {(time_t)(us / 1000000), (long)(us % 1000000) * 1000};
    nanosleep(&t, NULL);
}

static int axis_selected(int which, int axis) {
    return which == AXIS_BOTH || which == axis;
}

int session_open(struct session *s) {
    if (mcpt_init(&s->devs) < 0) {
        fprintf(stderr, "pantilt: cannot open the head: /dev/pantilt is missing or refused\n");
        return EXIT_NO_DEVICE;
    }
    for (mcpt_dev **d = s->devs; *d != NULL; d++)
        if ((*d)->axis <= MCPT_AXIS_TILT) s->axis[(*d)->axis] = *d;
    if (s->axis[MCPT_AXIS_PAN] == NULL || s->axis[MCPT_AXIS_TILT] == NULL) {
        fprintf(stderr, "pantilt: the library reported no pan or no tilt axis\n");
        return EXIT_NO_DEVICE;
    }
    return EXIT_OK;
}

int session_setup(struct session *s, GKeyFile *keyfile, const char *path) {
    int rc = EXIT_OK;
    for (int a = MCPT_AXIS_PAN; a <= MCPT_AXIS_TILT; a++) {
        if (mcpt_setup(s->axis[a], keyfile) != 0) {
            fprintf(stderr, "pantilt: %s: configuration of the %s axis failed (-v shows why)\n",
                    path, axis_word(a));
            rc = EXIT_CONFIG;
        }
    }
    return rc;
}

void session_poll(struct session *s, int axis, int32_t *pos, int32_t *status, int32_t *motion) {
    mcpt_get_pos(s->axis[axis], pos);
    mcpt_get_stat(s->axis[axis], status, motion);
}

static const char *status_word(int32_t status) {
    return status == MCPT_STATUS_OK ? "ok" : status == MCPT_STATUS_ERROR ? "error" : "unknown";
}

static const char *motion_word(int32_t motion) {
    return motion == MCPT_MOTION_STANDSTILL ? "standstill"
           : motion == MCPT_MOTION_MOVING   ? "moving"
                                            : "unknown";
}

void session_print_state(const char *prefix, int axis, int32_t pos, int32_t status,
                         int32_t motion) {
    printf("%s%s pos=%" PRId32 " status=%s motion=%s\n", prefix, axis_word(axis), pos,
           status_word(status), motion_word(motion));
}

int session_home(struct session *s) {
    int rc = mcpt_home_position(s->devs);
    const char *pan = s->axis[MCPT_AXIS_PAN]->error ? "failed" : "ok";
    const char *tilt = s->axis[MCPT_AXIS_TILT]->error ? "failed" : "ok";
    printf("home pan=%s tilt=%s\n", pan, tilt);
    s->pending[MCPT_AXIS_PAN] = s->pending[MCPT_AXIS_TILT] = 0;
    if (rc != 0) {
        fprintf(stderr, "pantilt: home: homing failed (pan %s, tilt %s)\n", pan, tilt);
        return EXIT_HOMING;
    }
    return EXIT_OK;
}

void session_move_by(struct session *s, int axis, int32_t distance, uint32_t speed) {
    printf("%s move by=%" PRId32 " speed=%" PRIu32 "\n", axis_word(axis), distance, speed);
    mcpt_move_dist(s->axis[axis], distance, speed);
    s->pending[axis] = 1;
}

void session_move_to(struct session *s, int axis, uint32_t position, char direction,
                     uint32_t speed) {
    printf("%s move to=%" PRIu32 " dir=%c speed=%" PRIu32 "\n", axis_word(axis), position,
           direction, speed);
    /* Any character but p and n asks the library for the shorter way. */
    mcpt_move_dest(s->axis[axis], position, speed, direction);
    s->pending[axis] = 1;
}

int session_wait(struct session *s, int which, uint32_t timeout_s) {
    int64_t start = now_us();
    int64_t deadline = start + (int64_t)timeout_s * 1000000;
    int done[2], seen_moving[2] = {0, 0};
    for (int a = 0; a < 2; a++)
        done[a] = !axis_selected(which, a);

    for (;;) {
        int64_t t = now_us();
        for (int a = 0; a < 2; a++) {
            if (done[a]) continue;
            int32_t pos, status, motion;
            session_poll(s, a, &pos, &status, &motion);
            if (motion != MCPT_MOTION_STANDSTILL) {
                seen_moving[a] = 1;
            } else if (!s->pending[a] || seen_moving[a] || t - start >= START_GRACE_US) {
                done[a] = 1;
                s->pending[a] = 0;
                printf("%s standstill after %.3f s pos=%" PRId32 "\n", axis_word(a),
                       (double)(t - start) / 1e6, pos);
            }
        }
        if (done[0] && done[1]) return EXIT_OK;
        if (t >= deadline) {
            for (int a = 0; a < 2; a++)
                if (!done[a])
                    fprintf(stderr, "pantilt: wait: %s not at rest within %" PRIu32 " s\n",
                            axis_word(a), timeout_s);
            return EXIT_FAILED;
        }
        sleep_us(WAIT_POLL_US);
    }
}

static void watch(struct session *s, uint32_t seconds) {
    int64_t start = now_us();
    uint32_t samples = seconds * (1000000 / WATCH_PERIOD_US);
    for (uint32_t k = 0; k <= samples; k++) {
        sleep_us(start + (int64_t)k * WATCH_PERIOD_US - now_us());
        char stamp[32];
        snprintf(stamp, sizeof stamp, "t=%.3f ", (double)(now_us() - start) / 1e6);
        for (int a = 0; a < 2; a++) {
            int32_t pos, status, motion;
            session_poll(s, a, &pos, &status, &motion);
            session_print_state(stamp, a, pos, status, motion);
        }
    }
}

static const char *power_word(int32_t modes) {
    if (modes & MCPT_POWER_MAX) return "max";
    if (modes & MCPT_POWER_DEFAULT) return "default";
    return "none";
}

static void print_power(const struct session *s, int axis) {
    int32_t modes = 0;
    mcpt_get_power_modes(s->axis[axis], &modes);
    printf("%s power=%s modes=%" PRId32 " current=0x%" PRIX32 "\n", axis_word(axis),
           power_word(modes), modes, s->axis[axis]->current);
}

static void print_register(int axis, uint8_t reg, uint32_t value, const char *arrow) {
    const struct register_name *r = register_by_number(reg);
    printf("%s 0x%02X %s%s%s 0x%08" PRIX32 " (%" PRId64 ")\n", axis_word(axis), reg,
           r != NULL ? r->name : "", r != NULL ? " " : "", arrow, value,
           register_decimal(r, value));
}

static void dump_registers(const struct session *s, int axis) {
    unsigned count;
    const struct register_name *map = register_map(&count);
    for (unsigned i = 0; i < count; i++) {
        if (!map[i].dumped) continue;
        uint32_t value = 0;
        mcpt_read_reg(s->axis[axis], map[i].number, &value);
        print_register(axis, map[i].number, value, "=");
    }
}

int session_run(struct session *s, const struct command *c) {
    switch (c->kind) {
        case CMD_HOME:
            return session_home(s);
        case CMD_WAIT:
            return session_wait(s, c->axis, c->seconds);
        case CMD_WATCH:
            watch(s, c->seconds);
            return EXIT_OK;
        case CMD_DEMO:
            return demo_run(s);
        default:
            break;
    }
    for (int a = 0; a < 2; a++) {
        if (!axis_selected(c->axis, a)) continue;
        int32_t pos, status, motion;
        uint32_t value = 0;
        switch (c->kind) {
            case CMD_MOVE_BY:
                session_move_by(s, a, c->distance, c->speed);
                break;
            case CMD_MOVE_TO:
                session_move_to(s, a, c->position, c->direction, c->speed);
                break;
            case CMD_RUN:
                printf("%s run speed=%" PRId32 "\n", axis_word(a), c->velocity);
                mcpt_move_cont(s->axis[a], c->velocity);
                s->pending[a] = 1;
                break;
            case CMD_STOP:
                printf("%s stop\n", axis_word(a));
                /* A running axis shows motion until it has ramped down; one at rest stays so. */
                mcpt_move_stop(s->axis[a]);
                break;
            case CMD_POS:
                mcpt_get_pos(s->axis[a], &pos);
                printf("%s pos=%" PRId32 "\n", axis_word(a), pos);
                break;
            case CMD_STAT:
                mcpt_get_stat(s->axis[a], &status, &motion);
                printf("%s status=%s motion=%s\n", axis_word(a), status_word(status),
                       motion_word(motion));
                break;
            case CMD_POWER_SET:
                if (mcpt_set_power_modes(s->axis[a], c->power_mode) != 0) {
                    fprintf(stderr, "pantilt: power: the library refused mode %" PRId32 "\n",
                            c->power_mode);
                    return EXIT_FAILED;
                }
                print_power(s, a);
                break;
            case CMD_POWER_SHOW:
                print_power(s, a);
                break;
            case CMD_READ:
                mcpt_read_reg(s->axis[a], c->reg, &value);
                print_register(a, c->reg, value, "=");
                break;
            case CMD_WRITE:
                mcpt_write_reg(s->axis[a], c->reg, c->value);
                print_register(a, c->reg, c->value, "<-");
                break;
            case CMD_REGS:
                dump_registers(s, a);
                break;
            default:
                break;
        }
    }
    return EXIT_OK;
}
