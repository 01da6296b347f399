#define _POSIX_C_SOURCE 200809L
#include "session/session.h"

#include <inttypes.h>
#include <stdarg.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>

#include "output/json_out.h"
#include "output/trace.h"
#include "pantilt/frame.h"
#include "pantilt/registers.h"
#include "pantilt/safe_exit.h"

/* The controller reports standstill some 80 ms after the last step, and a move it has just
 * been given may not have made its first step when the first poll comes: a wait gives a
 * commanded move this long to show motion before it takes a standstill as the end. The
 * service reads the axis before it answers a move, so through it no grace is needed. */
#define START_GRACE_US 500000
#define WAIT_POLL_US 10000

static int64_t now_us(void) {
    return g_get_monotonic_time();
}

/* A session set up by hand drives the device. */
const struct head_ops *session_ops(const struct session *s) {
    return s->head.ops != NULL ? s->head.ops : &head_direct;
}

static int axis_selected(int which, int axis) {
    return which == AXIS_BOTH || which == axis;
}

void session_init(struct session *s) {
    memset(s, 0, sizeof *s);
    s->head.lock_fd = -1;
}

int session_setup(struct session *s, GKeyFile *keyfile, const char *path) {
    int rc = EXIT_OK;
    for (int a = MCPT_AXIS_PAN; a <= MCPT_AXIS_TILT; a++) {
        pt_findings_set_context(a);
        int failed = mcpt_setup(s->head.axis[a], keyfile) != 0;
        pt_findings_set_context(-1);
        /* --trace: how the axis folds and mirrors, so that a plot can fold its latches. */
        if (!failed)
            session_trace_command(a, "setup rotation_steps=%" PRIu32 " max_pos=%" PRId32
                                     " ends_joined=%d flip_coord=%d",
                                  s->head.axis[a]->rotation_steps, s->head.axis[a]->max_pos,
                                  s->head.axis[a]->ends_joined != 0,
                                  s->head.axis[a]->flip_coord != 0);
        if (failed) {
            fprintf(stderr,
                    "pantilt: %s: configuration of the %s axis failed (see the library's messages "
                    "above)\n",
                    path, pt_axis_word(a));
            rc = EXIT_CONFIG;
        }
    }
    return rc;
}

const uint32_t *session_new_latch(struct session *s, int axis, uint32_t *value) {
    *value = 0;
    if (s->head.axis[axis] == NULL) return NULL;
    mcpt_read_reg(s->head.axis[axis], PT_REG_XLATCH, value);
    int seen = s->latch_known[axis] && *value != s->last_latch[axis];
    s->last_latch[axis] = *value;
    s->latch_known[axis] = 1;
    return seen ? value : NULL;
}

/* --trace: what the library found during a poll. */
static void trace_findings(int axis, unsigned long before) {
    unsigned long added = pt_findings_total(axis) - before;
    unsigned count = pt_findings_count(axis);
    unsigned first = added < count ? count - (unsigned)added : 0;
    for (unsigned i = first; i < count; i++) {
        char line[PT_FINDING_TEXT];
        if (pt_findings_get(axis, i, line, sizeof line) > LOG_WARNING) continue;
        char text[PT_FINDING_TEXT + 16];
        snprintf(text, sizeof text, "finding: %s", line);
        trace_event(axis, text);
    }
}

int session_poll(struct session *s, int axis, int32_t *pos, int32_t *status, int32_t *motion) {
    unsigned long before = pt_findings_total(axis);
    int rc = session_ops(s)->poll(&s->head, axis, pos, status, motion);
    if (trace_active()) {
        uint32_t latch;
        trace_poll(axis, pos, status_word(*status), motion_word(*motion),
                   session_new_latch(s, axis, &latch));
        trace_findings(axis, before);
    }
    return rc;
}

void session_pause(struct session *s, int64_t us) {
    session_ops(s)->pause(&s->head, us);
}

void session_trace_command(int axis, const char *fmt, ...) {
    if (!trace_active()) return;
    char text[128];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    trace_event(axis, text);
}

const char *status_word(int32_t status) {
    return status == MCPT_STATUS_OK ? "ok" : status == MCPT_STATUS_ERROR ? "error" : "unknown";
}

const char *motion_word(int32_t motion) {
    return motion == MCPT_MOTION_STANDSTILL ? "standstill"
           : motion == MCPT_MOTION_MOVING   ? "moving"
                                            : "unknown";
}

/* The frame's degrees: through the service its published frame, directly the key file's. */
static double degrees_of(const struct session *s, int axis, int32_t pos) {
    return pt_frame_degrees(&s->frame[axis], pos);
}

const char *session_pos_text(const struct session *s, int axis, int32_t pos, char *buf,
                             unsigned size) {
    if (s->deg)
        snprintf(buf, size, "%.3fdeg", degrees_of(s, axis, pos));
    else
        snprintf(buf, size, "%" PRId32, pos);
    return buf;
}

void session_axis_open(struct session *s, int axis) {
    if (s->j != NULL) json_out_object(s->j, pt_axis_word(axis));
}

void session_axis_close(struct session *s) {
    if (s->j != NULL) json_out_close(s->j);
}

void session_json_pos(struct session *s, int axis, int32_t pos) {
    json_out_int(s->j, "pos", pos);
    if (s->deg) json_out_double(s->j, "deg", degrees_of(s, axis, pos));
}

void session_json_state(struct session *s, int axis, int32_t pos, int32_t status, int32_t motion) {
    session_json_pos(s, axis, pos);
    json_out_string(s->j, "status", status_word(status));
    json_out_string(s->j, "motion", motion_word(motion));
}

void session_print_state(const struct session *s, const char *prefix, int axis, int32_t pos,
                         int32_t status, int32_t motion) {
    char p[32];
    printf("%s%s pos=%s status=%s motion=%s\n", prefix, pt_axis_word(axis),
           session_pos_text(s, axis, pos, p, sizeof p), status_word(status), motion_word(motion));
}

void session_print_why(struct session *s, int axis, const char *tag, const char *text) {
    if (s->j != NULL)
        json_out_item(s->j, text);
    else
        printf("%s %s: %s\n", pt_axis_word(axis), tag, text);
}

unsigned session_print_problems(struct session *s, int axis, const char *tag) {
    char texts[PT_FINDING_LINES][PT_FINDING_TEXT];
    unsigned n = session_ops(s)->reasons(&s->head, axis, texts, PT_FINDING_LINES);
    for (unsigned i = 0; i < n; i++)
        session_print_why(s, axis, tag, texts[i]);
    return n;
}

int session_home(struct session *s) {
    pt_findings_clear(PT_AXIS_BOTH);
    int64_t start = now_us();
    int failed[2] = {0, 0};
    uint32_t speed_comp[2] = {0, 0};
    int rc = session_ops(s)->home(&s->head, failed, speed_comp);
    if (rc != EXIT_OK && rc != EXIT_HOMING) return rc;
    double took = (double)(now_us() - start) / 1e6;
    const char *pan = failed[MCPT_AXIS_PAN] ? "failed" : "ok";
    const char *tilt = failed[MCPT_AXIS_TILT] ? "failed" : "ok";
    if (s->j != NULL)
        json_out_double(s->j, "time_s", took);
    else
        printf("home pan=%s tilt=%s time=%.3f s\n", pan, tilt, took);
    for (int a = 0; a < 2; a++) {
        s->pending[a] = s->running[a] = 0;
        session_trace_command(a, "home %s speed_comp=%" PRIu32, failed[a] ? "failed" : "ok",
                              speed_comp[a]);
        const char *outcome = failed[a] ? "failed" : "ok";
        const char *tag = failed[a] ? "why" : "note";
        if (s->j != NULL) {
            session_axis_open(s, a);
            json_out_string(s->j, "outcome", outcome);
            json_out_int(s->j, "speed_comp", speed_comp[a]);
            json_out_double(s->j, "ratio", pt_speed_ratio(speed_comp[a]));
            json_out_array(s->j, tag);
        } else {
            printf("%s home=%s speed_comp=%" PRIu32 " ratio=%.3f\n", pt_axis_word(a), outcome,
                   speed_comp[a], pt_speed_ratio(speed_comp[a]));
        }
        unsigned told = session_print_problems(s, a, tag);
        if (failed[a] && told == 0) {
            /* The library logs no reason of its own for a failed phase. */
            session_print_why(s, a, tag,
                              "a homing phase ended without the standstill it waits for, or the "
                              "flag was still at the sensor after backing off (the library logs "
                              "no detail; 'diagnose' tells the faults apart)");
        }
        if (s->j != NULL) {
            json_out_close(s->j);
            session_axis_close(s);
        }
    }
    if (rc != EXIT_OK) {
        fprintf(stderr, "pantilt: home: homing failed (pan %s, tilt %s)\n", pan, tilt);
        return EXIT_HOMING;
    }
    return EXIT_OK;
}

/* The move policy's verdict on a move now, as an exit code with its message. */
static int judged(struct session *s, const char *word, int axis, const struct pt_move *m) {
    char msg[256];
    enum pt_verdict v = session_ops(s)->judge(&s->head, axis, m, msg, sizeof msg);
    if (v == PT_VERDICT_OK) return EXIT_OK;
    fprintf(stderr, "pantilt: %s: %s\n", word, msg);
    return v == PT_VERDICT_NOT_HOMED ? EXIT_NOT_HOMED : EXIT_USAGE;
}

int session_move_by(struct session *s, int axis, int32_t distance, uint32_t speed, int recovery) {
    struct pt_move m = {PT_MOVE_BY, 0, 's', distance, speed, 0, recovery};
    int rc = judged(s, "move", axis, &m);
    if (rc != EXIT_OK) return rc;
    session_trace_command(axis, "move by=%" PRId32 " speed=%" PRIu32, distance, speed);
    s->pending[axis] = 1;
    /* The line tells a move the head took (the service may still refuse it). */
    rc = session_ops(s)->move_dist(&s->head, axis, distance, speed, recovery);
    if (rc != EXIT_OK) return rc;
    if (s->j != NULL) {
        session_axis_open(s, axis);
        json_out_int(s->j, "by", distance);
        json_out_int(s->j, "speed", speed);
        if (recovery) json_out_bool(s->j, "recover", 1);
        session_axis_close(s);
    } else {
        printf("%s move by=%" PRId32 " speed=%" PRIu32 "%s\n", pt_axis_word(axis), distance, speed,
               recovery ? " recover" : "");
    }
    return EXIT_OK;
}

int session_move_to(struct session *s, int axis, uint32_t position, char direction,
                    uint32_t speed) {
    struct pt_move m = {PT_MOVE_TO, (int64_t)position, direction, 0, speed, 0, 0};
    int rc = judged(s, "move", axis, &m);
    if (rc != EXIT_OK) return rc;
    session_trace_command(axis, "move to=%" PRIu32 " dir=%c speed=%" PRIu32, position, direction,
                          speed);
    s->pending[axis] = 1;
    rc = session_ops(s)->move_dest(&s->head, axis, position, speed, direction);
    if (rc != EXIT_OK) return rc;
    if (s->j != NULL) {
        char dir[2] = {direction, '\0'};
        session_axis_open(s, axis);
        json_out_int(s->j, "to", position);
        json_out_string(s->j, "dir", dir);
        json_out_int(s->j, "speed", speed);
        session_axis_close(s);
    } else {
        printf("%s move to=%" PRIu32 " dir=%c speed=%" PRIu32 "\n", pt_axis_word(axis), position,
               direction, speed);
    }
    return EXIT_OK;
}

int session_run_at(struct session *s, int axis, int32_t velocity) {
    struct pt_move m = {PT_MOVE_RUN, 0, 's', 0, 0, velocity, 0};
    int rc = judged(s, "run", axis, &m);
    if (rc != EXIT_OK) return rc;
    session_trace_command(axis, "run speed=%" PRId32, velocity);
    s->pending[axis] = s->running[axis] = 1;
    rc = session_ops(s)->move_cont(&s->head, axis, velocity);
    if (rc != EXIT_OK) return rc;
    if (s->j != NULL)
        json_out_int(s->j, "speed", velocity);
    else
        printf("%s run speed=%" PRId32 "\n", pt_axis_word(axis), velocity);
    return EXIT_OK;
}

int session_stop(struct session *s, int axis) {
    if (s->j != NULL)
        json_out_bool(s->j, "stop", 1);
    else
        printf("%s stop\n", pt_axis_word(axis));
    /* A running axis shows motion until it has ramped down; one at rest stays so. */
    session_trace_command(axis, "stop");
    return session_ops(s)->move_stop(&s->head, axis);
}

int session_wait(struct session *s, int which, uint32_t timeout_s) {
    int64_t start = now_us();
    int64_t deadline = start + (int64_t)timeout_s * 1000000;
    int64_t grace = session_ops(s)->start_grace ? START_GRACE_US : 0;
    int done[2], seen_moving[2] = {0, 0};
    for (int a = 0; a < 2; a++)
        done[a] = !axis_selected(which, a);

    for (;;) {
        if (pt_exit_signal()) return EXIT_SIGNAL_BASE;
        int64_t t = now_us();
        for (int a = 0; a < 2; a++) {
            if (done[a]) continue;
            int32_t pos, status, motion;
            int rc = session_poll(s, a, &pos, &status, &motion);
            if (rc != EXIT_OK) return rc;
            if (motion != MCPT_MOTION_STANDSTILL) {
                seen_moving[a] = 1;
            } else if (!s->pending[a] || seen_moving[a] || t - start >= grace) {
                done[a] = 1;
                s->pending[a] = s->running[a] = 0;
                double after = (double)(t - start) / 1e6;
                if (s->quiet) {
                } else if (s->j != NULL) {
                    session_axis_open(s, a);
                    json_out_double(s->j, "standstill_after_s", after);
                    session_json_pos(s, a, pos);
                    session_axis_close(s);
                } else {
                    char p[32];
                    printf("%s standstill after %.3f s pos=%s\n", pt_axis_word(a), after,
                           session_pos_text(s, a, pos, p, sizeof p));
                }
            }
        }
        if (done[0] && done[1]) return EXIT_OK;
        if (t >= deadline) {
            for (int a = 0; a < 2; a++)
                if (!done[a] && s->j != NULL && !s->quiet) {
                    session_axis_open(s, a);
                    json_out_bool(s->j, "timed_out", 1);
                    session_axis_close(s);
                }
            for (int a = 0; a < 2; a++)
                if (!done[a])
                    fprintf(stderr, "pantilt: wait: %s not at rest within %" PRIu32 " s\n",
                            pt_axis_word(a), timeout_s);
            return EXIT_FAILED;
        }
        session_pause(s, WAIT_POLL_US);
    }
}

int session_wait_quiet(struct session *s, int which, uint32_t timeout_s) {
    s->quiet = 1;
    int rc = session_wait(s, which, timeout_s);
    s->quiet = 0;
    return rc;
}

int session_run(struct session *s, const struct command *c) {
    /* A watch prints an object per sample; the demo and the shell print text only. */
    if (s->json && !(c->def->flags & (CMD_OWN_JSON | CMD_TEXT_ONLY)))
        s->j = json_out_begin(c->word);
    int rc = c->def->run(s, c);
    if (s->j != NULL) {
        json_out_int(s->j, "exit",
                     rc == EXIT_SIGNAL_BASE ? EXIT_SIGNAL_BASE + pt_exit_signal() : rc);
        json_out_finish(s->j);
        s->j = NULL;
    }
    return rc;
}

static int stop_op(void *ctx, int axis) {
    struct session *s = ctx;
    return session_ops(s)->move_stop(&s->head, axis) == EXIT_OK ? 0 : -1;
}

static int standstill_op(void *ctx, int axis, int32_t *pos) {
    struct session *s = ctx;
    int32_t status, motion;
    if (session_poll(s, axis, pos, &status, &motion) != EXIT_OK) return -1;
    return motion == MCPT_MOTION_STANDSTILL;
}

/* Stops the chosen axes and waits for their standstill, saying what it did. */
static void stop_axes(struct session *s, const int chosen[2], const char *why) {
    static const struct pt_stop_ops ops = {stop_op, standstill_op};
    for (int a = 0; a < 2; a++) {
        if (!chosen[a]) continue;
        fprintf(stderr, "pantilt: %s: stopping %s\n", why, pt_axis_word(a));
        session_trace_command(a, "stop (%s)", why);
        s->pending[a] = s->running[a] = 0;
    }
    struct pt_stop_result r[2];
    pt_stop_and_wait(&ops, s, chosen, PT_STOP_WAIT_US, r);
    for (int a = 0; a < 2; a++) {
        const char *name = pt_axis_word(a);
        switch (r[a].outcome) {
            case PT_STOP_STANDSTILL:
                fprintf(stderr, "pantilt: %s at standstill after %.3f s pos=%" PRId32 "\n", name,
                        r[a].after_s, r[a].pos);
                break;
            case PT_STOP_TIMED_OUT:
            case PT_STOP_HURRIED:
                fprintf(stderr, "pantilt: %s still moving %.3f s after the stop (%s)\n", name,
                        r[a].after_s,
                        r[a].outcome == PT_STOP_HURRIED ? "second signal: not waiting"
                                                        : "gave up waiting");
                break;
            case PT_STOP_UNREADABLE: /* the head cannot be read: said on stderr */
            case PT_STOP_NOT_ASKED:
                break;
        }
    }
}

static int has_head(const struct session *s) {
    return s->head.ops != NULL ||
           (s->head.axis[MCPT_AXIS_PAN] != NULL && s->head.axis[MCPT_AXIS_TILT] != NULL);
}

int session_finish(struct session *s, int rc) {
    if (!has_head(s)) return rc;
    int sig = pt_exit_signal();
    int chosen[2];
    const char *why;
    if (sig != 0) {
        /* Every axis: a move may also have been set going by hand or by another program. */
        chosen[0] = chosen[1] = 1;
        why = pt_signal_name(sig);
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

void session_interrupt_line(struct session *s) {
    /* Both axes: the line may have set either going by hand (a register write). */
    int chosen[2] = {1, 1};
    stop_axes(s, chosen, "SIGINT: the line is cut short");
    pt_exit_signal_reset();
}
