/* pantiltd: locks the head, sets it up, homes it, polls it and serves it on D-Bus until a
 * signal ends it. Exit status: 0 after SIGTERM/SIGINT, 128+N after SIGHUP, SIGQUIT or
 * SIGPIPE, 1 bad command line or bus failure, 2 no device, 3 the head is held by another
 * program, 4 key file or setup failed. Every exit after the head was opened leaves both axes
 * stopped. `pantiltd --stop-head` ramps down a head that a dead instance left behind. */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bus.h"
#include "head.h"
#include "homing.h"
#include "log.h"
#include "options.h"
#include "pantilt/safe_exit.h"
#include "poll.h"
#include "stop.h"

const char *const pantiltd_axis_words[PANTILTD_AXES] = {"pan", "tilt"};

static void quit(struct pantiltd *d, int code) {
    d->exit_code = code;
    d->state = PANTILTD_STOPPING;
    if (d->homing_thread != NULL) {
        /* Homing cannot be interrupted: its end stops the axes and quits. */
        d->stop_requested = TRUE;
        pantiltd_publish(d);
        return;
    }
    pantiltd_publish(d);
    pantiltd_stop_axes(d, TRUE);
    g_main_loop_quit(d->loop);
}

static void on_signal(int signo, gpointer data) {
    struct pantiltd *d = data;
    if (d->state == PANTILTD_STOPPING) return;
    pantiltd_log(LOG_INFO, "%s: stopping both axes and leaving", pt_signal_name(signo));
    /* 0 for SIGTERM and SIGINT (the ordinary stop), else 128 + signo. */
    quit(d, signo == SIGTERM || signo == SIGINT ? 0 : 128 + signo);
}

static void name_acquired(GDBusConnection *bus, const gchar *name, gpointer data) {
    (void)bus;
    struct pantiltd *d = data;
    pantiltd_log(LOG_INFO, "serving %s at %u Hz", name, d->opt.rate_hz);
    if (d->opt.no_home) {
        /* Unhomed, the supervision has no reference yet: its findings say so. */
        d->state = PANTILTD_UNHOMED;
        pantiltd_poll_now(d);
    } else {
        /* No poll before homing: latches of the unreferenced head would only be noise. */
        pantiltd_homing_start(d);
    }
}

static void name_lost(GDBusConnection *bus, const gchar *name, gpointer data) {
    struct pantiltd *d = data;
    if (d->state == PANTILTD_STOPPING) return;
    if (bus == NULL)
        pantiltd_log(LOG_ERR, "lost the connection to the bus");
    else
        pantiltd_log(LOG_ERR, "cannot own %s on the bus (is another pantiltd running?)", name);
    quit(d, PANTILTD_EXIT_BUS);
}

static GDBusConnection *connect_bus(const struct pantiltd_options *opt, GError **error) {
    if (opt->bus == PANTILTD_BUS_ADDRESS)
        return g_dbus_connection_new_for_address_sync(
            opt->address,
            G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION,
            NULL, NULL, error);
    return g_bus_get_sync(opt->bus == PANTILTD_BUS_SESSION ? G_BUS_TYPE_SESSION : G_BUS_TYPE_SYSTEM,
                          NULL, error);
}

/* The head is locked and set up before the service takes its name: a second instance is
 * refused by the lock before it writes a register, and never takes the name from the one
 * that holds the head. */
static int serve(struct pantiltd *d) {
    GError *error = NULL;
    pantiltd_bus_create(d);
    d->bus = connect_bus(&d->opt, &error);
    if (d->bus == NULL || !pantiltd_bus_export(d, &error)) {
        pantiltd_log(LOG_ERR, "cannot serve on the bus: %s", error->message);
        g_error_free(error);
        pantiltd_bus_destroy(d);
        return PANTILTD_EXIT_BUS;
    }
    g_dbus_connection_set_exit_on_close(d->bus, FALSE);
    d->loop = g_main_loop_new(NULL, FALSE);
    guint signals = pt_signals_watch(NULL, 0, on_signal, d);
    d->owner_id =
        g_bus_own_name_on_connection(d->bus, PANTILTD_BUS_NAME, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                     name_acquired, name_lost, d, NULL);
    pantiltd_poll_start(d);
    g_main_loop_run(d->loop);

    g_source_remove(d->poll_source);
    if (signals != 0) g_source_remove(signals);
    g_bus_unown_name(d->owner_id);
    pantiltd_bus_destroy(d);
    g_dbus_connection_flush_sync(d->bus, NULL, NULL);
    g_main_loop_unref(d->loop);
    return d->exit_code;
}

static int run(struct pantiltd *d) {
    GKeyFile *kf = g_key_file_new();
    GError *error = NULL;
    int rc = 0;
    if (!g_key_file_load_from_file(kf, d->opt.config, G_KEY_FILE_NONE, &error)) {
        pantiltd_log(LOG_ERR, "cannot read the key file %s: %s", d->opt.config, error->message);
        g_error_free(error);
        rc = PANTILTD_EXIT_SETUP;
    }
    if (rc == 0) rc = pantiltd_head_lock(d);
    if (rc == 0) rc = pantiltd_head_open(d, kf);
    g_key_file_free(kf);
    if (rc == 0) rc = serve(d);
    /* Whatever went wrong after the head was opened, it is left standing. */
    if (d->devs != NULL) pantiltd_stop_axes(d, TRUE);
    return rc;
}

/* After a crash of the service: the head is as the dead instance left it, configured and
 * perhaps moving. Lock it, ramp both axes down, configure nothing (the next start sets the
 * head up and homes it anyway). */
static int stop_head(struct pantiltd *d) {
    int rc = pantiltd_head_lock(d);
    if (rc == 0) rc = pantiltd_head_open(d, NULL);
    if (rc != 0) return rc;
    pantiltd_stop_axes(d, TRUE);
    pantiltd_log(LOG_INFO, "both axes stopped");
    return 0;
}

int main(int argc, char **argv) {
    /* Before any thread starts: the ending signals reach only the main loop. */
    pt_signals_block(NULL, 0);
    pantiltd_log_tap_library();
    struct pantiltd *d = g_new0(struct pantiltd, 1);
    d->lock_fd = -1;
    for (unsigned a = 0; a < PANTILTD_AXES; ++a)
        pt_frame_defaults((int)a, &d->frame[a]);
    int rc = PANTILTD_EXIT_USAGE;
    if (pantiltd_options_parse(&d->opt, &argc, &argv)) {
        if (d->opt.version) {
            rc = printf("pantiltd %s\n", PANTILTD_VERSION) < 0 || fflush(stdout) != 0 ? 1 : 0;
        } else if (d->opt.stop_head) {
            rc = stop_head(d);
        } else {
            rc = run(d);
        }
    }
    pantiltd_head_release(d);
    if (d->bus != NULL) g_object_unref(d->bus);
    pantiltd_options_clear(&d->opt);
    g_free(d);
    return rc;
}
