/* The worker hands its result back to the main loop, which joins it before it touches the
 * library again. */
#include "homing.h"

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

static void answer(struct pantiltd *d, gboolean ok) {
    if (d->home_call == NULL) return;
    if (ok)
        pan_tilt_head_complete_goto_home(d->head_object, d->home_call);
    else
        g_dbus_method_invocation_return_dbus_error(
            d->home_call, PANTILTD_ERROR_PREFIX "HomingFailed",
            d->homed[0] ? "homing failed on the tilt axis"
                        : (d->homed[1] ? "homing failed on the pan axis"
                                       : "homing failed on both axes"));
    d->home_call = NULL;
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
        answer(d, ok);
        pantiltd_stop_axes(d, TRUE);
        g_main_loop_quit(d->loop);
        return G_SOURCE_REMOVE;
    }
    d->state = ok ? PANTILTD_READY : PANTILTD_UNHOMED;
    /* Published before the answer: the caller's next read shows the homed head. */
    pantiltd_poll_now(d);
    answer(d, ok);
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

gboolean pantiltd_homing_start(struct pantiltd *d, GDBusMethodInvocation *call) {
    if (d->homing_thread != NULL) return FALSE;
    /* Homing drives both axes itself: no continuous move outlives it. */
    for (unsigned a = 0; a < PANTILTD_AXES; ++a) {
        pantiltd_owner_forget(d, a);
        d->commanded[a] = PANTILTD_CMD_NONE;
        d->homed[a] = FALSE;
        d->homing_failed[a] = FALSE;
    }
    pt_findings_clear(PT_AXIS_BOTH);
    d->state = PANTILTD_HOMING;
    d->figures.paused = TRUE;
    d->home_call = call;
    struct homing_result *r = g_new0(struct homing_result, 1);
    r->d = d;
    pantiltd_publish(d);
    pantiltd_log(LOG_INFO, "homing both axes");
    d->homing_thread = g_thread_new("homing", homing_run, r);
    return TRUE;
}
