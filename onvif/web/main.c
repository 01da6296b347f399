/* pantilt-web: the head's web page on its own, without the ONVIF services: the gateway's key
 * file (users, degree mapping, preset store, [Web]), for developing the page and for its
 * browser tests. pantilt-onvifd serves the same module beside its ONVIF services. */
#include <gio/gio.h>
#include <glib-unix.h>
#include <stdio.h>
#include <stdlib.h>

#include "web.h"

static gboolean quit(gpointer loop) {
    g_main_loop_quit(loop);
    return G_SOURCE_REMOVE;
}

static int fail(const char *what, GError *error) {
    fprintf(stderr, "pantilt-web: %s%s%s\n", what, error != NULL ? ": " : "",
            error != NULL ? error->message : "");
    if (error != NULL) g_error_free(error);
    return 1;
}

int main(int argc, char **argv) {
    char *config_path = NULL, *bus_address = NULL, *listen = NULL, *assets = NULL;
    char *port_file = NULL, *add_user = NULL, *level = NULL;
    gint port = -1;
    GOptionEntry entries[] = {
        {"config", 'c', 0, G_OPTION_ARG_FILENAME, &config_path,
         "The gateway's key file (default " ONVIF_DEFAULT_CONFIG ")", "FILE"},
        {"bus-address", 0, 0, G_OPTION_ARG_STRING, &bus_address, "pantiltd's bus (default: the system bus)", "ADDR"},
        {"listen", 0, 0, G_OPTION_ARG_STRING, &listen, "Listen address (default [Web] Listen)", "ADDR"},
        {"port", 0, 0, G_OPTION_ARG_INT, &port, "Port (default [Web] Port; 0: any free port)", "PORT"},
        {"port-file", 0, 0, G_OPTION_ARG_FILENAME, &port_file, "Write the port here once listening", "FILE"},
        {"assets", 0, 0, G_OPTION_ARG_FILENAME, &assets, "The page's files (default [Web] Assets)", "DIR"},
        {"add-user", 0, 0, G_OPTION_ARG_STRING, &add_user, "Add a user (password on standard input) and exit", "NAME"},
        {"level", 0, 0, G_OPTION_ARG_STRING, &level, "The added user's level: Administrator, Operator or User", "LEVEL"},
        {NULL, 0, 0, G_OPTION_ARG_NONE, NULL, NULL, NULL},
    };
    GOptionContext *ctx = g_option_context_new("- the pan/tilt head's web page");
    g_option_context_add_main_entries(ctx, entries, NULL);
    GError *error = NULL;
    gboolean parsed = g_option_context_parse(ctx, &argc, &argv, &error);
    g_option_context_free(ctx);
    if (!parsed) return fail("", error);
    if (port > 65535) return fail("--port: 0 .. 65535", NULL);
    const char *path = config_path != NULL ? config_path : ONVIF_DEFAULT_CONFIG;
    OnvifConfig *gateway = onvif_config_load(path, &error);
    if (gateway == NULL) return fail(path, error);
    if (add_user != NULL) {
        if (level == NULL) return fail("--add-user needs --level LEVEL", NULL);
        return onvif_users_add_command(gateway->users_file, gateway->users_owner, add_user, level);
    }

    PantiltWebConfig config;
    pantilt_web_config_init(&config);
    gboolean enabled;
    if (!pantilt_web_config_load(&config, path, &enabled, &error)) return fail(path, error);
    if (listen != NULL) config.address = listen;
    if (port >= 0) config.port = (guint)port;
    if (assets != NULL) config.assets_dir = assets;

    OnvifAuth *auth = onvif_auth_new(gateway->users_file, &error);
    if (auth == NULL) return fail("users", error);
    OnvifState *presets = onvif_state_load(gateway->state_file, gateway->max_presets, &error);
    if (presets == NULL) return fail("presets", error);
    config.presets = presets;
    config.gateway = gateway;
    GDBusConnection *bus =
        bus_address != NULL
            ? g_dbus_connection_new_for_address_sync(bus_address,
                                                     G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION,
                                                     NULL, NULL, &error)
            : g_bus_get_sync(G_BUS_TYPE_SYSTEM, NULL, &error);
    if (bus == NULL) return fail("bus", error);
    PanTiltHead *head = pan_tilt_head_proxy_new_sync(bus, G_DBUS_PROXY_FLAGS_NONE, "org.halvern.PanTilt1",
                                                     "/org/halvern/PanTilt1", NULL, &error);
    PanTiltAxis *pan = head == NULL ? NULL
                                    : pan_tilt_axis_proxy_new_sync(bus, G_DBUS_PROXY_FLAGS_NONE,
                                                                   "org.halvern.PanTilt1",
                                                                   "/org/halvern/PanTilt1/pan", NULL, &error);
    PanTiltAxis *tilt = pan == NULL ? NULL
                                    : pan_tilt_axis_proxy_new_sync(bus, G_DBUS_PROXY_FLAGS_NONE,
                                                                   "org.halvern.PanTilt1",
                                                                   "/org/halvern/PanTilt1/tilt", NULL, &error);
    if (tilt == NULL) return fail("pantiltd", error);
    PantiltWeb *web = pantilt_web_start(&config, head, pan, tilt, auth, &error);
    if (web == NULL) return fail("", error);
    if (port_file != NULL) {
        char *text = g_strdup_printf("%u\n", pantilt_web_port(web));
        gboolean written = g_file_set_contents(port_file, text, -1, &error);
        g_free(text);
        if (!written) return fail(port_file, error);
    }
    fprintf(stderr, "pantilt-web: the page on port %u\n", pantilt_web_port(web));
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
    onvif_state_free(presets);
    onvif_auth_free(auth);
    pantilt_web_config_clear(&config);
    onvif_config_free(gateway);
    g_free(config_path);
    g_free(bus_address);
    g_free(listen);
    g_free(assets);
    g_free(port_file);
    return 0;
}
