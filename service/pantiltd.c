/* pantiltd: opens the head, homes it, polls it and serves it on D-Bus until SIGTERM.
 * Exit status: 0 after SIGTERM/SIGINT, 1 bad command line or bus failure, 2 no device,
 * 4 key file or setup failed. Every exit after the head was opened leaves both axes stopped. */
#include <glib-unix.h>
#include <stdio.h>
#include <stdlib.h>

#include "log.h"
#include "pantiltd.h"

enum { EXIT_USAGE = 1, EXIT_BUS = 1, EXIT_NO_DEVICE = 2, EXIT_SETUP = 4 };

static int open_head(struct pantiltd *d) {
    GKeyFile *kf = g_key_file_new();
    GError *error = NULL;
    if (!g_key_file_load_from_file(kf, d->opt.config, G_KEY_FILE_NONE, &error)) {
        pantiltd_log(LOG_ERR, "cannot read the key file %s: %s", d->opt.config, error->message);
        g_error_free(error);
        g_key_file_free(kf);
        return EXIT_SETUP;
    }
    if (mcpt_init(&d->devs) < 0) {
        pantiltd_log(LOG_ERR, "cannot open the head (/dev/pantilt)");
        d->devs = NULL;
        g_key_file_free(kf);
        return EXIT_NO_DEVICE;
    }
    int rc = 0;
    for (unsigned a = 0; a < PANTILTD_AXES; ++a)
        if (mcpt_setup(d->devs[a], kf) != 0) rc = EXIT_SETUP;
    g_key_file_free(kf);
    if (rc != 0) pantiltd_log(LOG_ERR, "the key file %s does not set up both axes", d->opt.config);
    return rc;
}

static void quit(struct pantiltd *d, int code) {
    d->exit_code = code;
    if (pantiltd_homing_running(d)) {
        /* Homing cannot be interrupted: its end stops the axes and quits. */
        d->stop_requested = TRUE;
        d->state = PANTILTD_STOPPING;
        pantiltd_publish(d);
        return;
    }
    d->state = PANTILTD_STOPPING;
    pantiltd_publish(d);
    pantiltd_stop_axes(d, TRUE);
    g_main_loop_quit(d->loop);
}

static gboolean on_signal(gpointer data) {
    struct pantiltd *d = data;
    pantiltd_log(LOG_INFO, "stopping both axes and leaving");
    quit(d, 0);
    return G_SOURCE_CONTINUE;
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
        pantiltd_homing_start(d, NULL);
    }
}

static void name_lost(GDBusConnection *bus, const gchar *name, gpointer data) {
    struct pantiltd *d = data;
    if (bus == NULL)
        pantiltd_log(LOG_ERR, "lost the connection to the bus");
    else
        pantiltd_log(LOG_ERR, "cannot own %s on the bus (is another pantiltd running?)", name);
    quit(d, EXIT_BUS);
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

static int serve(struct pantiltd *d) {
    GError *error = NULL;
    d->bus = connect_bus(&d->opt, &error);
    if (d->bus == NULL || !pantiltd_bus_register(d, &error)) {
        pantiltd_log(LOG_ERR, "cannot serve on the bus: %s", error->message);
        g_error_free(error);
        return EXIT_BUS;
    }
    g_dbus_connection_set_exit_on_close(d->bus, FALSE);
    d->loop = g_main_loop_new(NULL, FALSE);
    guint term = g_unix_signal_add(SIGTERM, on_signal, d);
    guint intr = g_unix_signal_add(SIGINT, on_signal, d);
    d->owner_id =
        g_bus_own_name_on_connection(d->bus, PANTILTD_BUS_NAME, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                     name_acquired, name_lost, d, NULL);
    pantiltd_poll_start(d);
    g_main_loop_run(d->loop);

    g_source_remove(d->poll_source);
    g_source_remove(term);
    g_source_remove(intr);
    g_bus_unown_name(d->owner_id);
    pantiltd_bus_unregister(d);
    g_dbus_connection_flush_sync(d->bus, NULL, NULL);
    g_main_loop_unref(d->loop);
    return d->exit_code;
}

int main(int argc, char **argv) {
    struct pantiltd *d = g_new0(struct pantiltd, 1);
    int rc = EXIT_USAGE;
    if (pantiltd_options_parse(&d->opt, &argc, &argv)) {
        rc = open_head(d);
        if (rc == 0) rc = serve(d);
        /* Whatever went wrong after the head was opened, it is left standing. */
        if (d->devs != NULL) pantiltd_stop_axes(d, TRUE);
    }
    if (d->bus != NULL) g_object_unref(d->bus);
    pantiltd_options_clear(&d->opt);
    g_free(d);
    return rc;
}
