/* diagnose: the core's diagnosis, run on the device or served by pantiltd, as a table (or JSON)
 * with a verdict. */
#include <inttypes.h>
#include <stdio.h>

#include "commands/commands.h"
#include "output/json_out.h"
#include "pantilt/safe_exit.h"

/* The core moves the axes itself, so the session learns of those motions only through moved. They
   are entered in pending before the wait starts, so that a wait cut short still leaves the session
   knowing what may be in motion. An axis with moved 0 keeps the flag it had. */
static int host_wait(void *ctx, int which, const int moved[2], unsigned timeout_s) {
    struct session *s = ctx;
    for (int a = 0; a < 2; a++)
        if (moved[a]) s->pending[a] = 1;
    return session_wait_quiet(s, which, timeout_s);
}

static void host_poll(void *ctx, int axis, int32_t *pos, int32_t *status, int32_t *motion) {
    session_poll(ctx, axis, pos, status, motion);
}

/* Turns the signal number into yes or no for the core. It only looks at the signal and does not
   reset it, so the signal is still there for the callers of the command. */
static int host_interrupted(void *ctx) {
    (void)ctx;
    return pt_exit_signal() != 0;
}

/* Without JSON this prints one row per axis and check. With JSON it writes an object per axis
   holding one object per check. The mask in checks holds for both axes: if only checks 0 and 2 are
   set in it, c = 1 is passed over for pan and for tilt alike. */
static void print_results(struct session *s, const struct pt_diagnosis *d) {
    if (s->j != NULL) {
        for (int a = 0; a < 2; a++) {
            json_out_object(s->j, pt_axis_word(a));
            for (unsigned c = 0; c < PT_CHECK_COUNT; c++) {
                if (!(d->checks & PT_DIAG_BIT(c))) continue;
                json_out_object(s->j, pt_diag_check_name(c));
                json_out_string(s->j, "result", pt_diag_level_word(d->r[a][c].level));
                json_out_string(s->j, "detail", d->r[a][c].text);
                json_out_close(s->j);
            }
            json_out_close(s->j);
        }
        return;
    }
    printf("%-5s %-11s %-8s %s\n", "axis", "check", "result", "detail");
    for (int a = 0; a < 2; a++)
        for (unsigned c = 0; c < PT_CHECK_COUNT; c++)
            if (d->checks & PT_DIAG_BIT(c))
                printf("%-5s %-11s %-8s %s\n", pt_axis_word(a), pt_diag_check_name(c),
                       pt_diag_level_word(d->r[a][c].level), d->r[a][c].text);
}

static void print_figures(struct session *s, const struct head_service_figures *f) {
    if (s->j != NULL) {
        json_out_object(s->j, "service");
        json_out_string(s->j, "state", f->state);
        json_out_int(s->j, "poll_rate", f->poll_rate);
        json_out_int(s->j, "polls", (int64_t)f->polls);
        json_out_int(s->j, "poll_late_max_us", f->late_max_us);
        json_out_int(s->j, "polls_late_by_a_period", (int64_t)f->late_polls);
        json_out_close(s->j);
    } else {
        printf("service state=%s poll_rate=%" PRIu32 " polls=%" PRIu64 " late_max=%" PRId64
               " us late_by_a_period=%" PRIu64 "\n",
               f->state, f->poll_rate, f->polls, f->late_max_us, f->late_polls);
    }
}

/* JSON carries the number of faults even when it is 0, while the text names it only when there are
   some: 2 gives "verdict: bad (2 faults)", 0 gives "verdict: good". */
static void print_verdict(struct session *s, int faults) {
    if (s->j != NULL) {
        json_out_string(s->j, "verdict", faults ? "bad" : "good");
        json_out_int(s->j, "faults", faults);
        return;
    }
    printf("verdict: %s", faults ? "bad" : "good");
    if (faults) printf(" (%d faults)", faults);
    putchar('\n');
}

/* With a service the finished checks and the service's own figures come from one call, and passes
   and patrol of the command are not used. Otherwise the commissioning run is done here, with the
   four host functions as the core's way back into the session. */
int command_diagnose(struct session *s, const struct command *c) {
    struct pt_diagnosis d;
    if (s->head.service != NULL) {
        struct head_service_figures f;
        int rc = head_service_diagnose(&s->head, &d, &f);
        if (rc != EXIT_OK) return rc;
        int faults = pt_diag_finish(&d);
        print_results(s, &d);
        print_figures(s, &f);
        print_verdict(s, faults);
        return faults ? EXIT_DIAGNOSE_FAULT : EXIT_OK;
    }
    pt_diag_init(&d, PT_DIAG_COMMISSIONING);
    const struct pt_diag_host host = {s, host_wait, host_poll, host_interrupted};
    int homed[2] = {0, 0};
    int rc = pt_diag_commission(&d, s->head.devs, s->head.axis, &host, c->passes, c->patrol, homed);
    /* Done before rc is looked at, so that an interrupted run also replaces what the session knew.
       homed starts as 0 for both axes, so one that the run did not report as homed loses any
       earlier homing. */
    for (int a = 0; a < 2; a++) {
        s->head.homed[a] = homed[a];
        s->pending[a] = s->running[a] = 0;
    }
    if (rc != 0) return EXIT_SIGNAL_BASE;
    int faults = pt_diag_finish(&d);
    print_results(s, &d);
    print_verdict(s, faults);
    return faults ? EXIT_DIAGNOSE_FAULT : EXIT_OK;
}
