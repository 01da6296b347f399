/* pantilt-web: the head's web page on a listener of its own, without the rest of the gateway
 * (for developing the page, and for its browser tests). pantilt-onvifd serves the same module
 * next to its ONVIF services. */
#include <gio/gio.h>
#include <glib-unix.h>
#include <stdio.h>
#include <stdlib.h>

#include "web.h"

static gboolean quit(gpointer loop) {
    g_main_loop_quit(loop);
    return G_SOURCE_REMOVE;
}

int main(int argc, char **argv) {
    PantiltWebConfig config;
    pantilt_web_config_init(&config);
    char *bus_address = NULL, *listen = NULL, *users = NULL, *assets = NULL, *port_file = NULL;
    char *cert = NULL, *key = NULL;
    char *add_user = NULL, *level = NULL;
    gboolean session = FALSE;
    gint port = (gint)config.port, jog_ms = (gint)config.jog_timeout_ms;
    GOptionEntry entries[] = {
        {"bus-address", 0, 0, G_OPTION_ARG_STRING, &bus_address, "pantiltd's bus", "ADDR"},
        {"session", 0, 0, G_OPTION_ARG_NONE, &session, "pantiltd on the session bus", NULL},
        {"listen", 0, 0, G_OPTION_ARG_STRING, &listen, "Listen address (default all)", "ADDR"},
        {"port", 0, 0, G_OPTION_ARG_INT, &port, "Port (default 8080; 0: any)", "PORT"},
        {"port-file", 0, 0, G_OPTION_ARG_FILENAME, &port_file, "Write the port here", "FILE"},
        {"users", 0, 0, G_OPTION_ARG_FILENAME, &users, "The gateway's users file", "FILE"},
        {"assets", 0, 0, G_OPTION_ARG_FILENAME, &assets, "The page's files (default " PANTILT_WEB_ASSETS ")", "DIR"},
        {"tls-cert", 0, 0, G_OPTION_ARG_FILENAME, &cert, "HTTPS certificate (PEM)", "FILE"},
        {"tls-key", 0, 0, G_OPTION_ARG_FILENAME, &key, "HTTPS key (PEM)", "FILE"},
        {"jog-timeout", 0, 0, G_OPTION_ARG_INT, &jog_ms, "Dead-man of a held arrow (ms, default 500)", "MS"},
        {"add-user", 0, 0, G_OPTION_ARG_STRING, &add_user, "Add a user to --users (password on standard input) and exit", "NAME"},
        {"level", 0, 0, G_OPTION_ARG_STRING, &level, "The added user's level: Administrator, Operator or User", "LEVEL"},
        {NULL, 0, 0, G_OPTION_ARG_NONE, NULL, NULL, NULL},
    };
    GOptionContext *ctx = g_option_context_new("- the pan/tilt head's web page");
    g_option_context_add_main_entries(ctx, entries, NULL);
    GError *error = NULL;
    if (!g_option_context_parse(ctx, &argc, &argv, &error)) {
        fprintf(stderr, "pantilt-web: %s\n", error->message);
        return 1;
    }
    g_option_context_free(ctx);
    if (add_user != NULL) {
        if (users == NULL || level == NULL) {
            fprintf(stderr, "pantilt-web: --add-user needs --users FILE and --level LEVEL\n");
            return 1;
        }
        return onvif_users_add_command(users, add_user, level);
    }
    if (users == NULL || port < 0 || port > 65535 || jog_ms < 50 || jog_ms > 10000 ||
        (cert == NULL) != (key == NULL)) {
        fprintf(stderr, "pantilt-web: --users FILE is needed; --port 0..65535, --jog-timeout "
                        "50..10000, --tls-cert and --tls-key together\n");
        return 1;
    }
    OnvifAuth *auth = onvif_auth_new(users, &error);
    if (auth == NULL) {
        fprintf(stderr, "pantilt-web: %s\n", error->message);
        return 1;
    }
    GDBusConnection *bus =
        bus_address != NULL
            ? g_dbus_connection_new_for_address_sync(
                  bus_address,
                  G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION,
                  NULL, NULL, &error)
            : g_bus_get_sync(session ? G_BUS_TYPE_SESSION : G_BUS_TYPE_SYSTEM, NULL, &error);
    PanTiltHead *head = NULL;
    PanTiltAxis *pan = NULL, *tilt = NULL;
    if (bus != NULL) head = pan_tilt_head_proxy_new_sync(bus, G_DBUS_PROXY_FLAGS_NONE, "org.halvern.PanTilt1",
                                                   "/org/halvern/PanTilt1", NULL, &error);
    if (head != NULL) pan = pan_tilt_axis_proxy_new_sync(bus, G_DBUS_PROXY_FLAGS_NONE, "org.halvern.PanTilt1",
                                                  "/org/halvern/PanTilt1/pan", NULL, &error);
    if (pan != NULL) tilt = pan_tilt_axis_proxy_new_sync(bus, G_DBUS_PROXY_FLAGS_NONE, "org.halvern.PanTilt1",
                                                  "/org/halvern/PanTilt1/tilt", NULL, &error);
    if (tilt == NULL) {
        fprintf(stderr, "pantilt-web: pantiltd: %s\n", error->message);
        return 1;
    }
    config.address = listen;
    config.port = (guint)port;
    config.assets_dir = assets != NULL ? assets : PANTILT_WEB_ASSETS;
    config.tls_cert = cert;
    config.tls_key = key;
    config.jog_timeout_ms = (guint)jog_ms;
    PantiltWeb *web = pantilt_web_start(&config, head, pan, tilt, auth, &error);
    if (web == NULL) {
        fprintf(stderr, "pantilt-web: %s\n", error->message);
        return 1;
    }
    if (port_file != NULL) {
        char *text = g_strdup_printf("%u\n", pantilt_web_port(web));
        if (!g_file_set_contents(port_file, text, -1, &error)) {
            fprintf(stderr, "pantilt-web: %s\n", error->message);
            return 1;
        }
        g_free(text);
    }
    fprintf(stderr, "pantilt-web: listening on port %u\n", pantilt_web_port(web));
    GMainLoop *loop = g_main_loop_new(NULL, FALSE);
    g_unix_signal_add(SIGINT, quit, loop);
    g_unix_signal_add(SIGTERM, quit, loop);
    g_main_loop_run(loop);
    /* a held move of this page ends with it */
    pantilt_web_stop(web);
    g_main_loop_unref(loop);
    g_object_unref(tilt);
    g_object_unref(pan);
    g_object_unref(head);
    g_object_unref(bus);
    onvif_auth_free(auth);
    return 0;
}
