/* Carries out parsed commands on the pan and tilt axes and reports the results as text or JSON.
   session_open finds both axes, session_setup applies the key file, session_run executes one
   command, and session_finish stops what may still be moving and settles the exit code. The
   session struct links these steps: pending marks a commanded motion whose end has not been seen,
   running an axis that may turn on without an end of its own, and j the JSON object being written,
   NULL for text output. Head access goes mostly through the ops table, and session_poll adds the
   trace to its polls. */
#define _POSIX_C_SOURCE 200809L
#include "session.h"

#include <inttypes.h>
#include <stdarg.h>
#include <signal.h>
#include <stdio.h>
#include <syslog.h>
#include <time.h>

#include "diagnose.h"
#include "findings.h"
#include "head.h"
#include "plot.h"
#include "json_out.h"
#include "register_fields.h"
#include "register_names.h"
#include "safe_stop.h"
#include "shell.h"
#include "trace.h"

/* The controller reports standstill some 80 ms after the last step, and a move it has just
 * been given may not have made its first step when the first poll comes: a wait gives a
 * commanded move this long to show motion before it takes a standstill as the end. */
#define START_GRACE_US 500000
/* Bounds how late a standstill is noticed, in session_wait as well as in stop_axes. */
#define WAIT_POLL_US 10000
/* watch derives its sample count from 1000000 / WATCH_PERIOD_US in integer arithmetic, here 10
   samples a second, so a new period should divide a second evenly. */
#define WATCH_PERIOD_US 100000
/* How long the way out waits for a stopped axis to reach standstill. */
#define STOP_WAIT_US 5000000
/* TMC5130 registers the link check reads. IOIN carries the chip version in bits 24..31. */
#define REG_IOIN 0x04
/* Also nonzero at rest, because the standstill flag is part of it; that is why session_check_link
   reads it next to IOIN. */
#define REG_DRV_STATUS 0x6F

/* Gives the name used in text lines, JSON keys and error messages. A value other than
   MCPT_AXIS_TILT yields "pan", so callers must pass a real axis, not AXIS_BOTH. */
const char *axis_word(int axis) {
    return axis == MCPT_AXIS_TILT ? "tilt" : "pan";
}

/* Monotonic microseconds: deadlines and durations are differences of this clock, so setting the
   system time does not disturb them. The value is no time of day. */
static int64_t now_us(void) {
    return g_get_monotonic_time();
}

/* Sleeps once and does not resume after a signal, so it may return early; the loops that call it
   test their condition and the signal flag again. 1500000 us becomes 1 s and 500000000 ns. Zero or
   a negative time returns at once. */
static void sleep_us(int64_t us) {
    if (us <= 0) return;
    struct timespec t = {(time_t)(us / 1000000), (long)(us % 1000000) * 1000};
    nanosleep(&t, NULL);
}

/* The way the session reaches the head; a session set up by hand drives the device. */
static const struct head_ops *ops_of(const struct session *s) {
    return s->ops != NULL ? s->ops : &head_direct;
}

/* which is a single axis or AXIS_BOTH; axis is the one being asked about. */
static int axis_selected(int which, int axis) {
    return which == AXIS_BOTH || which == axis;
}

/* Opens the library and requires both axes. s->ops is set only after both were found, and
   session_finish uses that to recognise a session that never opened. With check_link set, the
   result is that of session_check_link, otherwise EXIT_OK. */
int session_open(struct session *s, int check_link) {
    if (mcpt_init(&s->devs) < 0) {
        fprintf(stderr, "pantilt: cannot open the head: /dev/pantilt is missing or refused\n");
        return EXIT_NO_DEVICE;
    }
    /* The device list ends with NULL, and each entry is filed under its own axis number, so the
       order of the list does not matter. Numbers above tilt are skipped because s->axis is indexed
       by them. */
    for (mcpt_dev **d = s->devs; *d != NULL; d++)
        if ((*d)->axis <= MCPT_AXIS_TILT) s->axis[(*d)->axis] = *d;
    if (s->axis[MCPT_AXIS_PAN] == NULL || s->axis[MCPT_AXIS_TILT] == NULL) {
        fprintf(stderr, "pantilt: the library reported no pan or no tilt axis\n");
        return EXIT_NO_DEVICE;
    }
    s->ops = &head_direct;
    return check_link ? session_check_link(s) : EXIT_OK;
}

/* A controller that answers never reads 0 in both IOIN (the chip version stands in its top
 * byte) and DRV_STATUS (standstill, or a current while moving); a link whose every request
 * fails reads 0 everywhere. */
int session_check_link(struct session *s) {
    /* The loop goes on after a silent axis, so that a head with two dead controllers gets a
       message for each. */
    int rc = EXIT_OK;
    for (int a = MCPT_AXIS_PAN; a <= MCPT_AXIS_TILT; a++) {
        /* Both start at 0 and the return values are not looked at: a read that stores nothing
           counts the same as one that delivers 0. One nonzero register is enough for the axis to
           pass. */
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

/* Declared ahead of its definition because session_setup already uses it. The attribute lets the
   compiler check the values from the third parameter on against the format in the second. */
static void trace_command(int axis, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* Applies the key file to both axes, going on to tilt even when pan fails, so that one run shows
   the configuration errors of both. path serves only the message. Returns EXIT_CONFIG if either
   axis failed. */
int session_setup(struct session *s, GKeyFile *keyfile, const char *path) {
    int rc = EXIT_OK;
    for (int a = MCPT_AXIS_PAN; a <= MCPT_AXIS_TILT; a++) {
        /* The findings context names the axis just for the duration of mcpt_setup and goes back to
           -1 straight after it, on failure too. */
        findings_set_context(a);
        int failed = mcpt_setup(s->axis[a], keyfile) != 0;
        findings_set_context(-1);
        /* --trace: how the axis folds and mirrors, so that a plot can fold its latches. */
        if (!failed)
            trace_command(a, "setup rotation_steps=%" PRIu32 " max_pos=%" PRId32
                             " ends_joined=%d flip_coord=%d",
                          s->axis[a]->rotation_steps, s->axis[a]->max_pos,
                          s->axis[a]->ends_joined != 0, s->axis[a]->flip_coord != 0);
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

/* --trace: the latch the poll just consumed shows as a new XLATCH value. */
static const uint32_t *new_latch(struct session *s, int axis, uint32_t *value) {
    mcpt_read_reg(s->axis[axis], 0x36, value);
    /* Recognises a latch by a changed value, so the first read of an axis only sets the reference,
       and a second latch at exactly the same position is not reported. */
    int seen = s->latch_known[axis] && *value != s->last_latch[axis];
    s->last_latch[axis] = *value;
    s->latch_known[axis] = 1;
    /* The returned pointer is the caller's own storage, so it lives as long as that variable does.
       NULL stands for no new latch. */
    return seen ? value : NULL;
}

static const char *status_word(int32_t status);
static const char *motion_word(int32_t motion);

/* --trace: what the library found during a poll. */
static void trace_findings(int axis, unsigned long before) {
    /* findings_total keeps counting, while findings_count gives the number of lines that can be
       fetched now. With 9 before and 12 after, 3 were added; if 5 lines are held, the loop starts
       at index 2 and takes the last three. If as many or more were added than are held, it starts
       at 0. */
    unsigned long added = findings_total(axis) - before;
    unsigned count = findings_count(axis);
    unsigned first = added < count ? count - (unsigned)added : 0;
    for (unsigned i = first; i < count; i++) {
        /* Syslog priorities grow as severity falls: LOG_WARNING is 4, so notices (5), info and
           debug lines are left out. */
        if (findings_priority(axis, i) > LOG_WARNING) continue;
        /* The extra 16 bytes hold the "finding: " prefix, which takes 9 characters. */
        char text[FINDING_TEXT + 16];
        snprintf(text, sizeof text, "finding: %s", findings_text(axis, i));
        trace_event(axis, text);
    }
}

/* Polls one axis through the ops table and returns that call's code. The findings total is taken
   before the poll, so that trace_findings can tell the lines this poll caused from older ones. The
   latch register is read only while tracing, which spares an ordinary poll the additional access. */
int session_poll(struct session *s, int axis, int32_t *pos, int32_t *status, int32_t *motion) {
    unsigned long before = findings_total(axis);
    int rc = ops_of(s)->poll(s, axis, pos, status, motion);
    if (trace_active()) {
        uint32_t latch;
        trace_poll(axis, pos, status_word(*status), motion_word(*motion),
                   new_latch(s, axis, &latch));
        trace_findings(axis, before);
    }
    return rc;
}

/* Formats a command into one trace event and does nothing without an active trace. Text beyond 127
   characters is cut off by vsnprintf. */
static void trace_command(int axis, const char *fmt, ...) {
    if (!trace_active()) return;
    char text[128];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    trace_event(axis, text);
}

/* Values other than the two known ones become "unknown", so a new status code still prints. */
static const char *status_word(int32_t status) {
    return status == MCPT_STATUS_OK ? "ok" : status == MCPT_STATUS_ERROR ? "error" : "unknown";
}

static const char *motion_word(int32_t motion) {
    return motion == MCPT_MOTION_STANDSTILL ? "standstill"
           : motion == MCPT_MOTION_MOVING   ? "moving"
                                            : "unknown";
}

/* Converts steps to degrees with the axis's steps per rotation: at 200000 steps, position 50000
   gives 90.0, and negative positions give negative angles. A rotation of 0 steps yields 0.0
   instead of a division by zero. The cast drops const only because the ops functions take a plain
   session pointer. */
static double degrees_of(const struct session *s, int axis, int32_t pos) {
    uint32_t r = ops_of(s)->rotation_steps((struct session *)s, axis);
    return r != 0 ? (double)pos * 360.0 / (double)r : 0.0;
}

/* Writes the position into the caller's buffer, in degrees with three decimals if s->deg is set,
   otherwise in steps. It returns buf so that it can stand directly among the arguments of printf. */
const char *session_pos_text(const struct session *s, int axis, int32_t pos, char *buf,
                             unsigned size) {
    if (s->deg)
        snprintf(buf, size, "%.3fdeg", degrees_of(s, axis, pos));
    else
        snprintf(buf, size, "%" PRId32, pos);
    return buf;
}

/* JSON members of an axis: an object named after it, closed by axis_close. */
static void axis_open(struct session *s, int axis) {
    /* Without an open JSON object this does nothing, as does axis_close, so callers can bracket
       their output without asking for the mode. Each call needs its axis_close on every way out. */
    if (s->j != NULL) json_out_object(s->j, axis_word(axis));
}

static void axis_close(struct session *s) {
    if (s->j != NULL) json_out_close(s->j);
}

/* Steps are given in any case and degrees are added to them, unlike the text output, which shows
   one or the other. Callers check s->j first. */
static void json_pos(struct session *s, int axis, int32_t pos) {
    json_out_int(s->j, "pos", pos);
    if (s->deg) json_out_double(s->j, "deg", degrees_of(s, axis, pos));
}

static void json_state(struct session *s, int axis, int32_t pos, int32_t status, int32_t motion) {
    json_pos(s, axis, pos);
    json_out_string(s->j, "status", status_word(status));
    json_out_string(s->j, "motion", motion_word(motion));
}

/* Text output only. The prefix goes directly in front of the axis name, so it must bring its own
   trailing space, as the "t=0.100 " stamp of watch does. */
void session_print_state(const struct session *s, const char *prefix, int axis, int32_t pos,
                         int32_t status, int32_t motion) {
    char p[32];
    printf("%s%s pos=%s status=%s motion=%s\n", prefix, axis_word(axis),
           session_pos_text(s, axis, pos, p, sizeof p), status_word(status), motion_word(motion));
}

/* The speed factor is a fixed-point number with 4096 standing for 1.0. */
static double speed_ratio(uint32_t speed_comp) {
    /* 6144 gives 1.5 and 2048 gives 0.5. */
    return (double)speed_comp / 4096.0;
}

/* A line that says why, with a tag: text, or an item of the open JSON array. */
static void print_why(struct session *s, int axis, const char *tag, const char *text) {
    if (s->j != NULL)
        json_out_item(s->j, text);
    else
        printf("%s %s: %s\n", axis_word(axis), tag, text);
}

/* Lines at LOG_WARNING or above that the library logged for the axis. */
static unsigned print_problems(struct session *s, int axis, const char *tag) {
    /* Holds pointers only, at most FINDING_LINES of them. The count is returned so that a caller
       can give an explanation of its own when there were no lines. */
    const char *texts[FINDING_LINES];
    unsigned n = ops_of(s)->reasons(s, axis, texts, FINDING_LINES);
    for (unsigned i = 0; i < n; i++)
        print_why(s, axis, tag, texts[i]);
    return n;
}

/* Homes both axes in one call and reports the outcome per axis. Returns EXIT_OK, EXIT_HOMING if
   homing failed, or another code from the ops call unchanged. */
int session_home(struct session *s) {
    /* Emptied before the run, so that findings from earlier commands are not given as reasons for
       this one. */
    for (int a = 0; a < 2; a++)
        findings_clear(a);
    int64_t start = now_us();
    int failed[2] = {0, 0};
    uint32_t speed_comp[2] = {0, 0};
    int rc = ops_of(s)->home(s, failed, speed_comp);
    /* Only success and a homing failure come with results per axis. With another code the function
       leaves before printing, and pending, running and homed keep their values. */
    if (rc != EXIT_OK && rc != EXIT_HOMING) return rc;
    double took = (double)(now_us() - start) / 1e6;
    const char *pan = failed[MCPT_AXIS_PAN] ? "failed" : "ok";
    const char *tilt = failed[MCPT_AXIS_TILT] ? "failed" : "ok";
    if (s->j != NULL)
        json_out_double(s->j, "time_s", took);
    else
        printf("home pan=%s tilt=%s time=%.3f s\n", pan, tilt, took);
    for (int a = 0; a < 2; a++) {
        /* A finished homing run ends whatever motion was noted before, so session_finish has no
           reason to stop the axis on account of an earlier move. */
        s->pending[a] = s->running[a] = 0;
        s->homed[a] = !failed[a];
        trace_command(a, "home %s speed_comp=%" PRIu32, failed[a] ? "failed" : "ok", speed_comp[a]);
        const char *outcome = failed[a] ? "failed" : "ok";
        /* Problems logged for an axis that homed all the same are shown as notes, not as reasons
           for a failure. */
        const char *tag = failed[a] ? "why" : "note";
        if (s->j != NULL) {
            axis_open(s, a);
            json_out_string(s->j, "outcome", outcome);
            json_out_int(s->j, "speed_comp", speed_comp[a]);
            json_out_double(s->j, "ratio", speed_ratio(speed_comp[a]));
            json_out_array(s->j, tag);
        } else {
            printf("%s home=%s speed_comp=%" PRIu32 " ratio=%.3f\n", axis_word(a), outcome,
                   speed_comp[a], speed_ratio(speed_comp[a]));
        }
        unsigned told = print_problems(s, a, tag);
        if (failed[a] && told == 0) {
            /* The library logs no reason of its own for a failed phase. */
            print_why(s, a, tag,
                      "a homing phase ended without the standstill it waits for, or the flag "
                      "was still at the sensor after backing off (the library logs no detail; "
                      "'diagnose' tells the faults apart)");
        }
        if (s->j != NULL) {
            /* Closes the "why" or "note" array first and the axis object after it, the reverse of
               the order they were opened in. */
            json_out_close(s->j);
            axis_close(s);
        }
    }
    if (rc != EXIT_OK) {
        fprintf(stderr, "pantilt: home: homing failed (pan %s, tilt %s)\n", pan, tilt);
        return EXIT_HOMING;
    }
    return EXIT_OK;
}

/* Returns EXIT_OK when the axis is homed, otherwise prints the refusal and returns EXIT_NOT_HOMED.
   session_move_by and session_move_to do not make this check themselves; run_command does it
   before calling them. */
static int refuse_unhomed(struct session *s, const char *word, int axis) {
    if (ops_of(s)->homed(s, axis)) return EXIT_OK;
    fprintf(stderr, "pantilt: %s: %s is not homed %s: the move is refused (run 'home' first)\n",
            word, axis_word(axis), ops_of(s)->session_words);
    return EXIT_NOT_HOMED;
}

/* Announces and traces the move, then hands it to the head without waiting for its end;
   session_wait does that. The announcement comes first, so it appears for a rejected move too. */
int session_move_by(struct session *s, int axis, int32_t distance, uint32_t speed) {
    if (s->j != NULL) {
        axis_open(s, axis);
        json_out_int(s->j, "by", distance);
        json_out_int(s->j, "speed", speed);
        axis_close(s);
    } else {
        printf("%s move by=%" PRId32 " speed=%" PRIu32 "\n", axis_word(axis), distance, speed);
    }
    trace_command(axis, "move by=%" PRId32 " speed=%" PRIu32, distance, speed);
    int rc = ops_of(s)->move_dist(s, axis, distance, speed);
    /* Set whatever rc says: after a failure session_finish then stops this axis as well, in case
       the move began nevertheless. */
    s->pending[axis] = 1;
    return rc;
}

int session_move_to(struct session *s, int axis, uint32_t position, char direction,
                    uint32_t speed) {
    if (s->j != NULL) {
        /* The JSON writer takes a string, so the direction character gets a terminator. */
        char dir[2] = {direction, '\0'};
        axis_open(s, axis);
        json_out_int(s->j, "to", position);
        json_out_string(s->j, "dir", dir);
        json_out_int(s->j, "speed", speed);
        axis_close(s);
    } else {
        printf("%s move to=%" PRIu32 " dir=%c speed=%" PRIu32 "\n", axis_word(axis), position,
               direction, speed);
    }
    trace_command(axis, "move to=%" PRIu32 " dir=%c speed=%" PRIu32, position, direction, speed);
    int rc = ops_of(s)->move_dest(s, axis, position, speed, direction);
    s->pending[axis] = 1;
    return rc;
}

/* Waits until the selected axes stand still, polling every WAIT_POLL_US. Returns EXIT_OK,
   EXIT_FAILED on a timeout, the code of a failed poll, or EXIT_SIGNAL_BASE without the signal
   number, which session_run and session_finish add. Only motion counts here: an axis with an error
   status is done once it stands still. */
int session_wait(struct session *s, int which, uint32_t timeout_s) {
    int64_t start = now_us();
    /* Widened before multiplying, since 32 bits would overflow from 4295 seconds on. */
    int64_t deadline = start + (int64_t)timeout_s * 1000000;
    int done[2], seen_moving[2] = {0, 0};
    /* An axis that was not selected counts as done from the start, so it is neither polled nor
       reported. */
    for (int a = 0; a < 2; a++)
        done[a] = !axis_selected(which, a);

    for (;;) {
        if (safe_stop_signal()) return EXIT_SIGNAL_BASE;
        int64_t t = now_us();
        for (int a = 0; a < 2; a++) {
            if (done[a]) continue;
            int32_t pos, status, motion;
            int rc = session_poll(s, a, &pos, &status, &motion);
            if (rc != EXIT_OK) return rc;
            /* Standstill is believed at once if no move is pending, or if motion was seen during
               this wait. Otherwise the move may not have started: a standstill 10 ms into the wait
               is passed over, and one that still holds at 500 ms is accepted, which also ends the
               wait for a move too short to be caught by a poll. */
            if (motion != MCPT_MOTION_STANDSTILL) {
                seen_moving[a] = 1;
            } else if (!s->pending[a] || seen_moving[a] || t - start >= START_GRACE_US) {
                done[a] = 1;
                s->pending[a] = s->running[a] = 0;
                double after = (double)(t - start) / 1e6;
                /* The empty branch is deliberate: a quiet wait updates the flags but prints
                   neither text nor JSON. */
                if (s->quiet) {
                } else if (s->j != NULL) {
                    axis_open(s, a);
                    json_out_double(s->j, "standstill_after_s", after);
                    json_pos(s, a, pos);
                    axis_close(s);
                } else {
                    char p[32];
                    printf("%s standstill after %.3f s pos=%s\n", axis_word(a), after,
                           session_pos_text(s, a, pos, p, sizeof p));
                }
            }
        }
        if (done[0] && done[1]) return EXIT_OK;
        /* Checked after the polls, so a timeout of 0 still looks at each selected axis once and
           succeeds if they are already at rest. */
        if (t >= deadline) {
            for (int a = 0; a < 2; a++)
                if (!done[a] && s->j != NULL && !s->quiet) {
                    axis_open(s, a);
                    json_out_bool(s->j, "timed_out", 1);
                    axis_close(s);
                }
            /* The message goes to stderr in JSON mode and in a quiet wait too; quiet holds back
               only the normal output. */
            for (int a = 0; a < 2; a++)
                if (!done[a])
                    fprintf(stderr, "pantilt: wait: %s not at rest within %" PRIu32 " s\n",
                            axis_word(a), timeout_s);
            return EXIT_FAILED;
        }
        sleep_us(WAIT_POLL_US);
    }
}

/* The flag is reset on every outcome, so later waits report again. */
int session_wait_quiet(struct session *s, int which, uint32_t timeout_s) {
    s->quiet = 1;
    int rc = session_wait(s, which, timeout_s);
    s->quiet = 0;
    return rc;
}

/* Samples both axes at a fixed rate, including one sample at time 0: 2 seconds give 20 periods and
   21 samples. Ends early on a signal or a failed poll. */
static int watch(struct session *s, uint32_t seconds) {
    int64_t start = now_us();
    uint32_t samples = seconds * (1000000 / WATCH_PERIOD_US);
    /* Each sample time is counted from start, not from the previous sample, so the duration of
       polls and printing does not add up to a drift. A sample that is already late is taken
       without a sleep. */
    for (uint32_t k = 0; k <= samples; k++) {
        /* A signal cuts the sleep short; the next sample time is not waited for. */
        for (int64_t left; (left = start + (int64_t)k * WATCH_PERIOD_US - now_us()) > 0;) {
            /* Tested on each pass because a signal makes sleep_us return early; the test after the
               loop covers samples that needed no sleep. */
            if (safe_stop_signal()) return EXIT_SIGNAL_BASE;
            sleep_us(left);
        }
        if (safe_stop_signal()) return EXIT_SIGNAL_BASE;
        char stamp[32];
        double t = (double)(now_us() - start) / 1e6;
        snprintf(stamp, sizeof stamp, "t=%.3f ", t);
        /* JSON Lines: one object per sample. */
        if (s->json) {
            s->j = json_out_begin("watch");
            json_out_double(s->j, "t", t);
        }
        for (int a = 0; a < 2; a++) {
            int32_t pos, status, motion;
            int rc = session_poll(s, a, &pos, &status, &motion);
            if (rc != EXIT_OK) {
                /* The object is completed even when a poll fails, so the output line stays valid
                   JSON. Clearing s->j keeps session_run from adding its "exit" member to a
                   finished object. */
                if (s->j != NULL) json_out_finish(s->j);
                s->j = NULL;
                return rc;
            }
            if (s->j != NULL) {
                axis_open(s, a);
                json_state(s, a, pos, status, motion);
                axis_close(s);
            } else {
                session_print_state(s, stamp, a, pos, status, motion);
            }
        }
        if (s->j != NULL) {
            json_out_finish(s->j);
            s->j = NULL;
        }
    }
    return EXIT_OK;
}

/* For an axis in error, the findings behind it; for one not homed, that it is not. */
static void explain_status(struct session *s, int axis, int32_t status) {
    int homed = ops_of(s)->homed(s, axis);
    if (s->j != NULL) {
        json_out_bool(s->j, "homed", homed);
        /* Opened even if no reason follows, so a healthy, homed axis shows an empty list. */
        json_out_array(s->j, "why");
    }
    const char *scope = ops_of(s)->session_words;
    char text[160];
    /* The findings are fetched only for an axis in error; the fallback text appears when that
       fetch printed nothing. */
    if (status == MCPT_STATUS_ERROR && print_problems(s, axis, "why") == 0) {
        snprintf(text, sizeof text,
                 homed ? "the library logged no finding %s" : "no finding logged %s", scope);
        print_why(s, axis, "why", text);
    }
    /* Independent of the test above, so an axis in error that is not homed gets both explanations. */
    if (!homed) {
        snprintf(text, sizeof text,
                 status == MCPT_STATUS_ERROR
                     ? "not homed %s: a latch armed at setup is judged without a learned reference"
                     : "not homed %s",
                 scope);
        print_why(s, axis, "why", text);
    }
    if (s->j != NULL) json_out_close(s->j);
}

/* The modes are bits and may be set together; max takes precedence over default. */
static const char *power_word(int32_t modes) {
    if (modes & MCPT_POWER_MAX) return "max";
    if (modes & MCPT_POWER_DEFAULT) return "default";
    return "none";
}

/* Shows the modes as the head reports them, both as a word and as the raw number. If the modes
   cannot be read nothing is printed and the error is returned, while a missing current only
   shortens the output. */
static int print_power(struct session *s, int axis) {
    int32_t modes = 0;
    int rc = ops_of(s)->power_modes(s, axis, &modes);
    if (rc != EXIT_OK) return rc;
    uint32_t current = 0;
    /* The service does not publish the current register: the line goes without it. */
    int has_current = ops_of(s)->current(s, axis, &current) == 0;
    if (s->j != NULL) {
        axis_open(s, axis);
        json_out_string(s->j, "power", power_word(modes));
        json_out_int(s->j, "modes", modes);
        if (has_current) json_out_int(s->j, "current", current);
        axis_close(s);
        return EXIT_OK;
    }
    printf("%s power=%s modes=%" PRId32, axis_word(axis), power_word(modes), modes);
    if (has_current) printf(" current=0x%" PRIX32, current);
    putchar('\n');
    return EXIT_OK;
}

/* A register the map does not name is keyed by its code, such as "0x7F", and gets an empty
   "fields" object. Field values come from the same word as "value", without another read. */
static void json_register(struct session *s, uint8_t reg, uint32_t value) {
    const struct register_name *r = register_by_number(reg);
    char code[8];
    snprintf(code, sizeof code, "0x%02X", reg);
    json_out_object(s->j, r != NULL ? r->name : code);
    json_out_int(s->j, "number", reg);
    json_out_int(s->j, "value", value);
    json_out_int(s->j, "decimal", register_decimal(r, value));
    json_out_object(s->j, "fields");
    unsigned count;
    const struct register_field *f = register_fields(&count);
    for (unsigned i = 0; r != NULL && i < count; i++)
        if (f[i].reg == reg) json_out_int(s->j, f[i].name, register_field_get(&f[i], value));
    json_out_close(s->j);
    json_out_close(s->j);
}

/* arrow tells the direction in the text line: "=" for a value read, "<-" for one written. JSON
   output does not carry it. */
static void print_register(struct session *s, int axis, uint8_t reg, uint32_t value,
                           const char *arrow) {
    const struct register_name *r = register_by_number(reg);
    if (s->j != NULL) {
        json_register(s, reg, value);
        return;
    }
    printf("%s 0x%02X %s%s%s 0x%08" PRIX32 " (%" PRId64 ")", axis_word(axis), reg,
           r != NULL ? r->name : "", r != NULL ? " " : "", arrow, value,
           register_decimal(r, value));
    if (r != NULL) register_fields_print(stdout, reg, value);
    putchar('\n');
}

/* Prints a single field as REGISTER.FIELD. The field's register must have an entry in the name
   map, because its name is part of the output. */
static void print_field(struct session *s, int axis, const struct register_field *f,
                        uint32_t word) {
    const struct register_name *r = register_by_number(f->reg);
    if (s->j != NULL) {
        char name[64];
        snprintf(name, sizeof name, "%s.%s", r->name, f->name);
        json_out_int(s->j, name, register_field_get(f, word));
        return;
    }
    printf("%s 0x%02X %s.%s = %" PRId64 "\n", axis_word(axis), f->reg, r->name, f->name,
           register_field_get(f, word));
}

/* Reads and prints the registers marked as dumped, in map order. The first failed read ends the
   dump; what was printed before it stays. */
static int dump_registers(struct session *s, int axis) {
    unsigned count;
    const struct register_name *map = register_map(&count);
    for (unsigned i = 0; i < count; i++) {
        if (!map[i].dumped) continue;
        uint32_t value = 0;
        int rc = ops_of(s)->read_reg(s, axis, map[i].number, &value);
        if (rc != EXIT_OK) return rc;
        print_register(s, axis, map[i].number, value, "=");
    }
    return EXIT_OK;
}

/* The first switch takes the commands that handle the axes themselves or need none. The others go
   through the loop below, once per selected axis, pan before tilt, and the first failure ends the
   command before the next axis gets its turn. */
static int run_command(struct session *s, const struct command *c) {
    switch (c->kind) {
        case CMD_HOME:
            return session_home(s);
        case CMD_WAIT:
            return session_wait(s, c->axis, c->seconds);
        case CMD_WATCH:
            return watch(s, c->seconds);
        case CMD_DEMO:
            return demo_run(s);
        case CMD_SHELL:
            return shell_run(s, s->inv, s->keyfile);
        case CMD_DIAGNOSE:
            /* With a service in use its own diagnosis runs, since diagnose_run belongs to the case
               where the session has none. */
            return s->service != NULL ? head_service_diagnose(s) : diagnose_run(s, c);
        case CMD_PLOT:
            return plot_run(c->plot_trace, c->plot_out,
                            s->inv != NULL ? s->inv->keyfile_path : NULL);
        default:
            break;
    }
    for (int a = 0; a < 2; a++) {
        if (!axis_selected(c->axis, a)) continue;
        int32_t pos, status, motion;
        uint32_t value = 0;
        int rc = EXIT_OK;
        /* Checked per axis right before its command: with both axes selected, pan may already be
           moving when tilt is refused. The refusal is a failure, so session_finish then stops pan
           through its pending flag. */
        if (c->kind == CMD_MOVE_BY || c->kind == CMD_MOVE_TO || c->kind == CMD_RUN)
            rc = refuse_unhomed(s, c->word, a);
        if (rc != EXIT_OK) return rc;
        /* The move and power printers name the axis themselves (the demo shares them). */
        int own_object = c->kind == CMD_MOVE_BY || c->kind == CMD_MOVE_TO ||
                         c->kind == CMD_POWER_SET || c->kind == CMD_POWER_SHOW;
        if (!own_object) axis_open(s, a);
        switch (c->kind) {
            case CMD_MOVE_BY:
                rc = session_move_by(s, a, c->distance, c->speed);
                break;
            case CMD_MOVE_TO:
                rc = session_move_to(s, a, c->position, c->direction, c->speed);
                break;
            case CMD_RUN:
                if (s->j != NULL)
                    json_out_int(s->j, "speed", c->velocity);
                else
                    printf("%s run speed=%" PRId32 "\n", axis_word(a), c->velocity);
                trace_command(a, "run speed=%" PRId32, c->velocity);
                rc = ops_of(s)->move_cont(s, a, c->velocity);
                /* running stays set until a wait sees standstill, a homing run completes or
                   stop_axes clears it, so the axis cannot be left turning unnoticed when the
                   commands end. */
                s->pending[a] = s->running[a] = 1;
                break;
            case CMD_STOP:
                if (s->j != NULL)
                    json_out_bool(s->j, "stop", 1);
                else
                    printf("%s stop\n", axis_word(a));
                /* A running axis shows motion until it has ramped down; one at rest stays so. */
                trace_command(a, "stop");
                /* pending and running are left alone, since the axis is still ramping down.
                   Without a wait after it, session_finish stops a running axis once more and waits
                   for its standstill. */
                rc = ops_of(s)->move_stop(s, a);
                break;
            case CMD_POS:
                rc = ops_of(s)->get_pos(s, a, &pos);
                /* Breaks out instead of returning, here and in the cases below, so that axis_close
                   still runs before the code is passed on. */
                if (rc != EXIT_OK) break;
                if (trace_active()) trace_poll(a, &pos, NULL, NULL, new_latch(s, a, &value));
                if (s->j != NULL) {
                    json_pos(s, a, pos);
                } else {
                    char p[32];
                    printf("%s pos=%s\n", axis_word(a), session_pos_text(s, a, pos, p, sizeof p));
                }
                break;
            case CMD_STAT:
                rc = ops_of(s)->get_stat(s, a, &status, &motion);
                if (rc != EXIT_OK) break;
                trace_poll(a, NULL, status_word(status), motion_word(motion), NULL);
                if (s->j != NULL) {
                    json_out_string(s->j, "status", status_word(status));
                    json_out_string(s->j, "motion", motion_word(motion));
                } else {
                    printf("%s status=%s motion=%s\n", axis_word(a), status_word(status),
                           motion_word(motion));
                }
                explain_status(s, a, status);
                break;
            case CMD_POWER_SET:
                rc = ops_of(s)->set_power(s, a, c->power_mode);
                /* Reads the modes back from the head, so the line shows what is in effect and not
                   what was asked for. */
                if (rc == EXIT_OK) rc = print_power(s, a);
                break;
            case CMD_POWER_SHOW:
                rc = print_power(s, a);
                break;
            case CMD_READ:
                rc = ops_of(s)->read_reg(s, a, c->reg, &value);
                if (rc != EXIT_OK) break;
                if (c->field != NULL)
                    print_field(s, a, c->field, value);
                else
                    print_register(s, a, c->reg, value, "=");
                break;
            case CMD_WRITE:
                if (c->field != NULL) {
                    /* Read-modify-write: the other fields keep what the controller holds. */
                    uint32_t word = 0;
                    rc = ops_of(s)->read_reg(s, a, c->reg, &word);
                    if (rc != EXIT_OK) break;
                    /* For a field of 5 bits from bit 8, the word 0x00061F0A with value 3 becomes
                       0x0006030A. */
                    value = register_field_put(c->field, word, c->value);
                    rc = ops_of(s)->write_reg(s, a, c->reg, value);
                    if (rc != EXIT_OK) break;
                    /* Shows the whole word as sent to the register; nothing is read back. */
                    print_register(s, a, c->reg, value, "<-");
                    if (register_may_move(c->reg)) s->pending[a] = s->running[a] = 1;
                    break;
                }
                /* Without a field name the given value replaces the whole register. */
                rc = ops_of(s)->write_reg(s, a, c->reg, c->value);
                if (rc != EXIT_OK) break;
                /* A ramp register written by hand may set the motor moving. */
                if (register_may_move(c->reg)) s->pending[a] = s->running[a] = 1;
                print_register(s, a, c->reg, c->value, "<-");
                break;
            case CMD_REGS:
                rc = dump_registers(s, a);
                break;
            default:
                break;
        }
        if (!own_object) axis_close(s);
        if (rc != EXIT_OK) return rc;
    }
    return EXIT_OK;
}

/* Runs one command and, in JSON mode, wraps its output in one object that ends with the exit code.
   s->j is NULL again on return, ready for the next command. */
int session_run(struct session *s, const struct command *c) {
    /* A watch prints an object per sample; the demo prints text only. */
    if (s->json && c->kind != CMD_WATCH && c->kind != CMD_DEMO && c->kind != CMD_SHELL)
        s->j = json_out_begin(c->word);
    int rc = run_command(s, c);
    if (s->j != NULL) {
        /* The wait and watch loops return the bare EXIT_SIGNAL_BASE; the number is added here, so
           after SIGINT (2) the member reads base + 2, the same code session_finish produces. */
        json_out_int(s->j, "exit",
                     rc == EXIT_SIGNAL_BASE ? EXIT_SIGNAL_BASE + safe_stop_signal() : rc);
        json_out_finish(s->j);
        s->j = NULL;
    }
    return rc;
}

/* Covers the four signals that safe_stop_install catches. */
static const char *signal_name(int sig) {
    switch (sig) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        case SIGPIPE:
            return "SIGPIPE";
        default:
            return "a signal";
    }
}

/* Stops the chosen axes and waits for their standstill, saying what it did. */
static void stop_axes(struct session *s, const int chosen[2], const char *why) {
    /* The stops go out to all chosen axes before any waiting, so the second axis does not keep
       moving while the first ramps down. The flags are cleared at once, whatever the wait below
       brings. */
    for (int a = 0; a < 2; a++) {
        if (!chosen[a]) continue;
        fprintf(stderr, "pantilt: %s: stopping %s\n", why, axis_word(a));
        trace_command(a, "stop (%s)", why);
        ops_of(s)->move_stop(s, a);
        s->pending[a] = s->running[a] = 0;
    }
    int64_t start = now_us();
    /* A copy, since entries are cleared one by one as axes finish. With no axis chosen the loop is
       skipped and nothing is printed. */
    int waiting[2] = {chosen[0], chosen[1]};
    while (waiting[0] || waiting[1]) {
        int64_t t = now_us();
        for (int a = 0; a < 2; a++) {
            if (!waiting[a]) continue;
            int32_t pos, status, motion;
            if (session_poll(s, a, &pos, &status, &motion) != EXIT_OK) {
                waiting[a] = 0; /* the head cannot be read: said on stderr */
            } else if (motion == MCPT_MOTION_STANDSTILL) {
                /* Standstill is tested before the second signal and the time limit, so an axis
                   that has come to rest is reported as such even in a hurried exit. */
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

/* The last step of a session: decides which axes to stop and returns the final exit code. rc is
   the result of the commands; it is kept unless a signal arrived, which replaces it with
   EXIT_SIGNAL_BASE plus the signal number. */
int session_finish(struct session *s, int rc) {
    /* No ops table and a missing axis mean that the session never opened, so there is nothing to
       stop. */
    if (s->ops == NULL && (s->axis[MCPT_AXIS_PAN] == NULL || s->axis[MCPT_AXIS_TILT] == NULL))
        return rc;
    int sig = safe_stop_signal();
    int chosen[2];
    const char *why;
    if (sig != 0) {
        /* Every axis: a move may also have been set going by hand or by another program. */
        chosen[0] = chosen[1] = 1;
        why = signal_name(sig);
        rc = EXIT_SIGNAL_BASE + sig;
    } else if (rc != EXIT_OK) {
        /* After a failure a move of limited distance is stopped as well, since nothing will wait
           for it any more. */
        chosen[0] = s->pending[0] || s->running[0];
        chosen[1] = s->pending[1] || s->running[1];
        why = "ending after a failure";
    } else {
        /* After success only axes without an end of their own are stopped; a move that was started
           and not waited for is left to reach its target. */
        chosen[0] = s->running[0];
        chosen[1] = s->running[1];
        why = "still running at the end of the commands";
    }
    stop_axes(s, chosen, why);
    return rc;
}
