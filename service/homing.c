/* Homing blocks its caller for up to about 13 s, so it runs on a worker thread. While it runs
 * the main thread makes no library call: the poll loop pauses, reads answer from the last
 * poll with the state "homing", and every command is refused as busy. The worker hands its
 * result back to the main loop, which joins it before it touches the library again. */
#include "log.h"
#include "pantiltd.h"

struct homing_result {
    struct pantiltd *d;
    int rc;
    int32_t error[PANTILTD_AXES];
};

gboolean pantiltd_homing_running(const struct pantiltd *d) {
    return d->homing_thread != NULL;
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
    d->state = ok ? PANTILTD_READY : PANTILTD_UNHOMED;
    pantiltd_log(ok ? LOG_INFO : LOG_ERR, "homing %s: pan %s, tilt %s", ok ? "done" : "failed",
                 d->homed[0] ? "homed" : "failed", d->homed[1] ? "homed" : "failed");
    if (d->home_call != NULL) {
        if (ok)
            g_dbus_method_invocation_return_value(d->home_call, NULL);
        else
            g_dbus_method_invocation_return_dbus_error(
                d->home_call, PANTILTD_ERROR_PREFIX "HomingFailed",
                d->homed[0] ? "homing failed on the tilt axis"
                            : (d->homed[1] ? "homing failed on the pan axis"
                                           : "homing failed on both axes"));
        d->home_call = NULL;
    }
    g_free(r);
    if (d->stop_requested) {
        pantiltd_stop_axes(d, TRUE);
        g_main_loop_quit(d->loop);
        return G_SOURCE_REMOVE;
    }
    pantiltd_poll_now(d);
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
    if (pantiltd_homing_running(d)) return FALSE;
    /* Homing drives both axes itself: no continuous move outlives it. */
    for (unsigned a = 0; a < PANTILTD_AXES; ++a)
        pantiltd_bus_forget_owner(d, a);
    pantiltd_log_clear_findings();
    for (unsigned a = 0; a < PANTILTD_AXES; ++a) {
        d->homed[a] = FALSE;
        d->homing_failed[a] = FALSE;
    }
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
