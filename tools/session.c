#define _POSIX_C_SOURCE 200809L
#include "session.h"

#include <inttypes.h>
#include <signal.h>
#include <stdio.h>
#include <syslog.h>
#include <time.h>

#include "findings.h"
#include "register_fields.h"
#include "register_names.h"
#include "safe_stop.h"

/* The controller reports standstill some 80 ms after the last step, and a move it has just
 * been given may not have made its first step when the first poll comes: a wait gives a
 * commanded move this long to show motion before it takes a standstill as the end. */
#define START_GRACE_US 500000
#define WAIT_POLL_US 10000
#define WATCH_PERIOD_US 100000
/* How long the way out waits for a stopped axis to reach standstill. */
#define STOP_WAIT_US 5000000
/* TMC5130 registers the link check reads. IOIN carries the chip version in bits 24..31. */
#define REG_IOIN 0x04
#define REG_DRV_STATUS 0x6F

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
    return session_check_link(s);
}

/* A controller that answers never reads 0 in both IOIN (the chip version stands in its top
 * byte) and DRV_STATUS (standstill, or a current while moving); a link whose every request
 * fails reads 0 everywhere. */
int session_check_link(struct session *s) {
    int rc = EXIT_OK;
    for (int a = MCPT_AXIS_PAN; a <= MCPT_AXIS_TILT; a++) {
        uint32_t ioin = 0, drv_status = 0;
        mcpt_read_reg(s->axis[a], REG_IOIN, &ioin);
        mcpt_read_reg(s->axis[a], REG_DRV_STATUS, &drv_status);
        if (ioin == 0 && drv_status == 0) {
            fprintf(stderr,
                    "pantilt: the %s controller does not answer: IOIN and DRV_STATUS read 0 "
                    "(failing device requests or a dead link)\n",
                    axis_word(a));
            rc = EXIT_NO_DEVICE;
        }
    }
    return rc;
}

int session_setup(struct session *s, GKeyFile *keyfile, const char *path) {
    int rc = EXIT_OK;
    for (int a = MCPT_AXIS_PAN; a <= MCPT_AXIS_TILT; a++) {
        findings_set_context(a);
        int failed = mcpt_setup(s->axis[a], keyfile) != 0;
        findings_set_context(-1);
        if (failed) {
            fprintf(stderr,
                    "pantilt: %s: configuration of the %s axis failed (see the library's messages "
                    "above)\n",
                    path, axis_word(a));
            rc = EXIT_CONFIG;
        }
    }
    return rc;
}

void session_poll(struct session *s, int axis, int32_t *pos, int32_t *status, int32_t *motion) {
    findings_set_context(axis);
    mcpt_get_pos(s->axis[axis], pos);
    mcpt_get_stat(s->axis[axis], status, motion);
    findings_set_context(-1);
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

/* The speed factor is a fixed-point number with 4096 standing for 1.0. */
static double speed_ratio(uint32_t speed_comp) {
    return (double)speed_comp / 4096.0;
}

/* Lines at LOG_WARNING or above that the library logged for the axis, with a tag. */
static unsigned print_problems(int axis, const char *tag) {
    unsigned n = 0;
    for (unsigned i = 0; i < findings_count(axis); i++) {
        if (findings_priority(axis, i) > LOG_WARNING) continue;
        printf("%s %s: %s\n", axis_word(axis), tag, findings_text(axis, i));
        n++;
    }
    return n;
}

int session_home(struct session *s) {
    for (int a = 0; a < 2; a++)
        findings_clear(a);
    int64_t start = now_us();
    int rc = mcpt_home_position(s->devs);
    double took = (double)(now_us() - start) / 1e6;
    const char *pan = s->axis[MCPT_AXIS_PAN]->error ? "failed" : "ok";
    const char *tilt = s->axis[MCPT_AXIS_TILT]->error ? "failed" : "ok";
    printf("home pan=%s tilt=%s time=%.3f s\n", pan, tilt, took);
    for (int a = 0; a < 2; a++) {
        const mcpt_dev *d = s->axis[a];
        s->pending[a] = s->running[a] = 0;
        s->homed[a] = !d->error;
        printf("%s home=%s speed_comp=%" PRIu32 " ratio=%.3f\n", axis_word(a),
               d->error ? "failed" : "ok", d->speed_comp, speed_ratio(d->speed_comp));
        unsigned told = print_problems(a, d->error ? "why" : "note");
        if (d->error && told == 0) {
            /* The library logs no reason of its own for a failed phase. */
            printf(
                "%s why: a homing phase ended without the standstill it waits for, or the flag "
                "was still at the sensor after backing off (the library logs no detail; "
                "'diagnose' tells the faults apart)\n",
                axis_word(a));
        }
    }
    if (rc != 0) {
        fprintf(stderr, "pantilt: home: homing failed (pan %s, tilt %s)\n", pan, tilt);
        return EXIT_HOMING;
    }
    return EXIT_OK;
}

static int refuse_unhomed(const struct session *s, const char *word, int axis) {
    if (s->homed[axis]) return EXIT_OK;
    fprintf(stderr,
            "pantilt: %s: %s is not homed in this session: the move is refused (run 'home' "
            "first)\n",
            word, axis_word(axis));
    return EXIT_NOT_HOMED;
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
        if (safe_stop_signal()) return EXIT_SIGNAL_BASE;
        int64_t t = now_us();
        for (int a = 0; a < 2; a++) {
            if (done[a]) continue;
            int32_t pos, status, motion;
            session_poll(s, a, &pos, &status, &motion);
            if (motion != MCPT_MOTION_STANDSTILL) {
                seen_moving[a] = 1;
            } else if (!s->pending[a] || seen_moving[a] || t - start >= START_GRACE_US) {
                done[a] = 1;
                s->pending[a] = s->running[a] = 0;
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

static int watch(struct session *s, uint32_t seconds) {
    int64_t start = now_us();
    uint32_t samples = seconds * (1000000 / WATCH_PERIOD_US);
    for (uint32_t k = 0; k <= samples; k++) {
        /* A signal cuts the sleep short; the next sample time is not waited for. */
        for (int64_t left; (left = start + (int64_t)k * WATCH_PERIOD_US - now_us()) > 0;) {
            if (safe_stop_signal()) return EXIT_SIGNAL_BASE;
            sleep_us(left);
        }
        if (safe_stop_signal()) return EXIT_SIGNAL_BASE;
        char stamp[32];
        snprintf(stamp, sizeof stamp, "t=%.3f ", (double)(now_us() - start) / 1e6);
        for (int a = 0; a < 2; a++) {
            int32_t pos, status, motion;
            session_poll(s, a, &pos, &status, &motion);
            session_print_state(stamp, a, pos, status, motion);
        }
    }
    return EXIT_OK;
}

/* For an axis in error, the findings behind it; for one not homed, that it is not. */
static void explain_status(const struct session *s, int axis, int32_t status) {
    if (status == MCPT_STATUS_ERROR && print_problems(axis, "why") == 0) {
        printf("%s why: %s\n", axis_word(axis),
               s->homed[axis] ? "the library logged no finding in this session"
                              : "no finding logged in this session");
    }
    if (!s->homed[axis]) {
        printf("%s why: not homed in this session%s\n", axis_word(axis),
               status == MCPT_STATUS_ERROR
                   ? ": a latch armed at setup is judged without a learned reference"
                   : "");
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
    printf("%s 0x%02X %s%s%s 0x%08" PRIX32 " (%" PRId64 ")", axis_word(axis), reg,
           r != NULL ? r->name : "", r != NULL ? " " : "", arrow, value,
           register_decimal(r, value));
    if (r != NULL) register_fields_print(stdout, reg, value);
    putchar('\n');
}

static void print_field(int axis, const struct register_field *f, uint32_t word) {
    const struct register_name *r = register_by_number(f->reg);
    printf("%s 0x%02X %s.%s = %" PRId64 "\n", axis_word(axis), f->reg, r->name, f->name,
           register_field_get(f, word));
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
            return watch(s, c->seconds);
        case CMD_DEMO:
            return demo_run(s);
        default:
            break;
    }
    for (int a = 0; a < 2; a++) {
        if (!axis_selected(c->axis, a)) continue;
        int32_t pos, status, motion;
        uint32_t value = 0;
        int rc = EXIT_OK;
        if (c->kind == CMD_MOVE_BY || c->kind == CMD_MOVE_TO || c->kind == CMD_RUN)
            rc = refuse_unhomed(s, c->word, a);
        if (rc != EXIT_OK) return rc;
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
                s->pending[a] = s->running[a] = 1;
                break;
            case CMD_STOP:
                printf("%s stop\n", axis_word(a));
                /* A running axis shows motion until it has ramped down; one at rest stays so. */
                mcpt_move_stop(s->axis[a]);
                break;
            case CMD_POS:
                findings_set_context(a);
                mcpt_get_pos(s->axis[a], &pos);
                findings_set_context(-1);
                printf("%s pos=%" PRId32 "\n", axis_word(a), pos);
                break;
            case CMD_STAT:
                findings_set_context(a);
                mcpt_get_stat(s->axis[a], &status, &motion);
                findings_set_context(-1);
                printf("%s status=%s motion=%s\n", axis_word(a), status_word(status),
                       motion_word(motion));
                explain_status(s, a, status);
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
                if (c->field != NULL)
                    print_field(a, c->field, value);
                else
                    print_register(a, c->reg, value, "=");
                break;
            case CMD_WRITE:
                if (c->field != NULL) {
                    /* Read-modify-write: the other fields keep what the controller holds. */
                    uint32_t word = 0;
                    mcpt_read_reg(s->axis[a], c->reg, &word);
                    value = register_field_put(c->field, word, c->value);
                    mcpt_write_reg(s->axis[a], c->reg, value);
                    print_register(a, c->reg, value, "<-");
                    if (register_may_move(c->reg)) s->pending[a] = s->running[a] = 1;
                    break;
                }
                mcpt_write_reg(s->axis[a], c->reg, c->value);
                /* A ramp register written by hand may set the motor moving. */
                if (register_may_move(c->reg)) s->pending[a] = s->running[a] = 1;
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

static const char *signal_name(int sig) {
    switch (sig) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "a signal";
    }
}

/* Stops the chosen axes and waits for their standstill, saying what it did. */
static void stop_axes(struct session *s, const int chosen[2], const char *why) {
    for (int a = 0; a < 2; a++) {
        if (!chosen[a]) continue;
        fprintf(stderr, "pantilt: %s: stopping %s\n", why, axis_word(a));
        mcpt_move_stop(s->axis[a]);
        s->pending[a] = s->running[a] = 0;
    }
    int64_t start = now_us();
    int waiting[2] = {chosen[0], chosen[1]};
    while (waiting[0] || waiting[1]) {
        int64_t t = now_us();
        for (int a = 0; a < 2; a++) {
            if (!waiting[a]) continue;
            int32_t pos, status, motion;
            session_poll(s, a, &pos, &status, &motion);
            if (motion == MCPT_MOTION_STANDSTILL) {
                waiting[a] = 0;
                fprintf(stderr, "pantilt: %s at standstill after %.3f s pos=%" PRId32 "\n",
                        axis_word(a), (double)(t - start) / 1e6, pos);
            } else if (safe_stop_hurried() || t - start >= STOP_WAIT_US) {
                waiting[a] = 0;
                fprintf(stderr, "pantilt: %s still moving %.3f s after the stop (%s)\n",
                        axis_word(a), (double)(t - start) / 1e6,
                        safe_stop_hurried() ? "second signal: not waiting" : "gave up waiting");
            }
        }
        if (waiting[0] || waiting[1]) sleep_us(WAIT_POLL_US);
    }
}

int session_finish(struct session *s, int rc) {
    if (s->axis[MCPT_AXIS_PAN] == NULL || s->axis[MCPT_AXIS_TILT] == NULL) return rc;
    int sig = safe_stop_signal();
    int chosen[2];
    const char *why;
    if (sig != 0) {
        /* Every axis: a move may also have been set going by hand or by another program. */
        chosen[0] = chosen[1] = 1;
        why = signal_name(sig);
        rc = EXIT_SIGNAL_BASE + sig;
    } else if (rc != EXIT_OK) {
        chosen[0] = s->pending[0] || s->running[0];
        chosen[1] = s->pending[1] || s->running[1];
        why = "ending after a failure";
    } else {
        chosen[0] = s->running[0];
        chosen[1] = s->running[1];
        why = "still running at the end of the commands";
    }
    stop_axes(s, chosen, why);
    return rc;
}
