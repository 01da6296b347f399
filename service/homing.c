/* The worker hands its result back to the main loop, which joins it before it touches the
 * library again. */
#include "homing.h"

#include <stdio.h>
#include <string.h>

#include "findings.h"
#include "log.h"
#include "owners.h"
#include "pantilt/head.h"
#include "pantilt/log_tap.h"
#include "poll.h"
#include "stop.h"

struct homing_result {
    struct pantiltd *d;
    int rc;
    int32_t error[PANTILTD_AXES];
};

/* The words of what failed: "tilt: homing failed", both axes joined by "; ". */
static void failure_words(const struct pantiltd *d, char *out, size_t size) {
    out[0] = '\0';
    for (unsigned a = 0; a < PANTILTD_AXES; ++a) {
        if (d->homed[a]) continue;
        size_t used = strlen(out);
        snprintf(out + used, size - used, "%s%s: homing failed", used > 0 ? "; " : "",
                 pantiltd_axis_words[a]);
    }
    if (out[0] == '\0') snprintf(out, size, "homing failed");
}

static void announce(struct pantiltd *d, gboolean ok) {
    char reason[PANTILTD_REASON_LEN] = "";
    if (!ok) {
        failure_words(d, reason, sizeof reason);
        for (unsigned a = 0; a < PANTILTD_AXES; ++a)
            if (!d->homed[a]) pantiltd_finding(d, a, "homing", "homing failed");
    }
    if (d->head_object != NULL) pan_tilt_head_emit_homing_finished(d->head_object, ok, reason);
}

static gboolean homing_finished(gpointer data) {
    struct homing_result *r = data;
    struct pantiltd *d = r->d;
    g_thread_join(d->homing_thread);
    d->homing_thread = NULL;
    for (unsigned a = 0; a < PANTILTD_AXES; ++a) {
        d->homed[a] = r->error[a] == 0;
        d->homing_failed[a] = r->error[a] != 0;
    }
    gboolean ok = r->rc == 0;
    g_free(r);
    pantiltd_log(ok ? LOG_INFO : LOG_ERR, "homing %s: pan %s, tilt %s", ok ? "done" : "failed",
                 d->homed[0] ? "homed" : "failed", d->homed[1] ? "homed" : "failed");
    if (d->stop_requested) {
        /* A signal came during homing: the service leaves now. */
        announce(d, ok);
        pantiltd_stop_axes(d, TRUE);
        g_main_loop_quit(d->loop);
        return G_SOURCE_REMOVE;
    }
    d->state = ok ? PANTILTD_READY : PANTILTD_FAILED;
    pantiltd_poll_wake(d);
    /* Published before the signal: a client that reads on the signal sees the homed head. */
    pantiltd_poll_now(d);
    announce(d, ok);
    return G_SOURCE_REMOVE;
}

static gpointer homing_run(gpointer data) {
    struct homing_result *r = data;
    r->rc = mcpt_home_position(r->d->devs);
    for (unsigned a = 0; a < PANTILTD_AXES; ++a)
        r->error[a] = r->d->devs[a]->error;
    g_idle_add(homing_finished, r);
    return NULL;
}

gboolean pantiltd_homing_start(struct pantiltd *d) {
    if (d->homing_thread != NULL) return FALSE;
    /* Homing drives both axes itself: no continuous move outlives it. */
    for (unsigned a = 0; a < PANTILTD_AXES; ++a) {
        pantiltd_owner_forget(d, a);
        d->commanded[a] = PANTILTD_CMD_NONE;
        d->homed[a] = FALSE;
        d->homing_failed[a] = FALSE;
    }
    pt_findings_clear(PT_AXIS_BOTH);
    for (unsigned a = 0; a < PANTILTD_AXES; ++a)
        d->findings_seen[a] = pt_findings_total((int)a);
    d->state = PANTILTD_HOMING;
    d->figures.paused = TRUE;
    struct homing_result *r = g_new0(struct homing_result, 1);
    r->d = d;
    pantiltd_publish(d);
    pantiltd_log(LOG_INFO, "homing both axes");
    d->homing_thread = g_thread_new("homing", homing_run, r);
    return TRUE;
}
