/* pos, stat, watch, power: what the head reports. */
#include <inttypes.h>
#include <stdio.h>

#include "commands/commands.h"
#include "commands/each_axis.h"
#include "output/json_out.h"
#include "output/trace.h"
#include "pantilt/safe_exit.h"

/* 0.1 s, which makes 10 samples a second. command_watch divides 1000000 by it in integers, so a
   period that does not divide a second evenly would change the length of the watch. */
#define WATCH_PERIOD_US 100000

/* Reads through session_ops, so the same code serves each way of reaching the head. On failure it
   returns before anything is traced or printed for the axis. */
static int pos_step(struct session *s, const struct command *c, int a) {
    (void)c;
    int32_t pos;
    uint32_t latch;
    int rc = session_ops(s)->get_pos(&s->head, a, &pos);
    if (rc != EXIT_OK) return rc;
    /* The test comes first so that the latch is looked up only while a trace is being written.
       Status and motion were not read here and are passed as NULL. */
    if (trace_active()) trace_poll(a, &pos, NULL, NULL, session_new_latch(s, a, &latch));
    if (s->j != NULL) {
        session_json_pos(s, a, pos);
    } else {
        char p[32];
        printf("%s pos=%s\n", pt_axis_word(a), session_pos_text(s, a, pos, p, sizeof p));
    }
    return EXIT_OK;
}

int command_pos(struct session *s, const struct command *c) {
    return each_axis(s, c, pos_step, 0);
}

/* For an axis in error, the findings behind it; for one not homed, that it is not. */
static void explain_status(struct session *s, int axis, int32_t status) {
    /* Asked for outside the JSON branch, since the choice of words below depends on it in both
       forms of output. */
    int homed = session_ops(s)->homed(&s->head, axis);
    if (s->j != NULL) {
        json_out_bool(s->j, "homed", homed);
        json_out_array(s->j, "why");
    }
    const char *scope = session_ops(s)->session_words;
    char text[160];
    /* The order of the two tests matters: the findings are printed by the second one, and only for
       an axis in error. A result of 0 means that none were printed, and then one line says so,
       leaving no error without an explanation. */
    if (status == MCPT_STATUS_ERROR && session_print_problems(s, axis, "why") == 0) {
        snprintf(text, sizeof text,
                 homed ? "the library logged no finding %s" : "no finding logged %s", scope);
        session_print_why(s, axis, "why", text);
    }
    /* Independent of the status, so an axis that is in error and not homed gets this line after
       its findings. An axis that is homed and not in error gets no line at all, and in JSON an
       empty "why" array. */
    if (!homed) {
        snprintf(text, sizeof text,
                 status == MCPT_STATUS_ERROR
                     ? "not homed %s: a latch armed at setup is judged without a learned reference"
                     : "not homed %s",
                 scope);
        session_print_why(s, axis, "why", text);
    }
    if (s->j != NULL) json_out_close(s->j);
}

/* The status comes first and the reasons after it. In JSON both land in the axis object that
   each_axis has opened around this step. */
static int stat_step(struct session *s, const struct command *c, int a) {
    (void)c;
    int32_t status, motion;
    int rc = session_ops(s)->get_stat(&s->head, a, &status, &motion);
    if (rc != EXIT_OK) return rc;
    trace_poll(a, NULL, status_word(status), motion_word(motion), NULL);
    if (s->j != NULL) {
        json_out_string(s->j, "status", status_word(status));
        json_out_string(s->j, "motion", motion_word(motion));
    } else {
        printf("%s status=%s motion=%s\n", pt_axis_word(a), status_word(status),
               motion_word(motion));
    }
    explain_status(s, a, status);
    return EXIT_OK;
}

int command_stat(struct session *s, const struct command *c) {
    return each_axis(s, c, stat_step, 0);
}

/* Each sample time is counted from start and not from the sample before, so the time spent polling
   and printing does not add up. A sample that is already late is taken at once. */
int command_watch(struct session *s, const struct command *c) {
    int64_t start = g_get_monotonic_time();
    uint32_t samples = c->seconds * (1000000 / WATCH_PERIOD_US);
    /* Both ends are included: 2 seconds give samples = 20 and 21 samples, from k = 0 at the start
       to k = 20 at 2.0 s. With 0 seconds one sample is taken. */
    for (uint32_t k = 0; k <= samples; k++) {
        /* A signal cuts the pause short; the next sample time is not waited for. */
        for (int64_t left;
             (left = start + (int64_t)k * WATCH_PERIOD_US - g_get_monotonic_time()) > 0;) {
            if (pt_exit_signal()) return EXIT_SIGNAL_BASE;
            /* The time left is worked out again after the pause, so one that ends early is simply
               followed by another. */
            session_pause(s, left);
        }
        /* Catches a signal that came during the last pause, or when the sample was late and the
           loop above did not run at all. */
        if (pt_exit_signal()) return EXIT_SIGNAL_BASE;
        char stamp[32];
        double t = (double)(g_get_monotonic_time() - start) / 1e6;
        snprintf(stamp, sizeof stamp, "t=%.3f ", t);
        /* JSON Lines: one object per sample. */
        if (s->json) {
            /* s->j is set only for the length of a sample. The code below chooses between JSON and
               text by it, not by s->json. */
            s->j = json_out_begin("watch");
            json_out_double(s->j, "t", t);
        }
        for (int a = 0; a < 2; a++) {
            int32_t pos, status, motion;
            int rc = session_poll(s, a, &pos, &status, &motion);
            if (rc != EXIT_OK) {
                /* The object begun for this sample is finished even though an axis is lacking, and
                   s->j is cleared so that nothing is written to it afterwards. */
                if (s->j != NULL) json_out_finish(s->j);
                s->j = NULL;
                return rc;
            }
            if (s->j != NULL) {
                session_axis_open(s, a);
                session_json_state(s, a, pos, status, motion);
                session_axis_close(s);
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

/* The maximum is tested first, so modes with both bits set reads as "max". With neither bit set it
   is "none", whatever other bits there are. */
static const char *power_word(int32_t modes) {
    if (modes & MCPT_POWER_MAX) return "max";
    if (modes & MCPT_POWER_DEFAULT) return "default";
    return "none";
}

/* A failure to read the modes ends the command, while a failure to read the current only leaves
   that value out. The axis object is opened here because power does not go through each_axis. */
static int print_power(struct session *s, int axis) {
    int32_t modes = 0;
    int rc = session_ops(s)->power_modes(&s->head, axis, &modes);
    if (rc != EXIT_OK) return rc;
    uint32_t current = 0;
    /* The service does not publish the current register: the line goes without it. */
    int has_current = session_ops(s)->current(&s->head, axis, &current) == 0;
    if (s->j != NULL) {
        session_axis_open(s, axis);
        json_out_string(s->j, "power", power_word(modes));
        json_out_int(s->j, "modes", modes);
        if (has_current) json_out_int(s->j, "current", current);
        session_axis_close(s);
        return EXIT_OK;
    }
    printf("%s power=%s modes=%" PRId32, pt_axis_word(axis), power_word(modes), modes);
    if (has_current) printf(" current=0x%" PRIX32, current);
    putchar('\n');
    return EXIT_OK;
}

/* After a change the modes are read again, so the output shows what the head reports and not what
   was asked for. If the change fails, nothing is printed. */
int command_power(struct session *s, const struct command *c) {
    if (c->kind == CMD_POWER_SET) {
        int rc = session_ops(s)->set_power(&s->head, c->axis, c->power_mode);
        if (rc != EXIT_OK) return rc;
    }
    return print_power(s, c->axis);
}
