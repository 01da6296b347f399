/* pantilt-onvifd: the head as an ONVIF PTZ device. A client of pantiltd over D-Bus; it never
 * opens the device and needs no privilege. */
#include <locale.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <glib-unix.h>
#include <libxml/parser.h>

#include "auth/auth.h"
#include "config.h"
#ifdef ONVIF_HAVE_WEB
#include "web.h"
#endif
#include "head.h"
#include "pantilt/exit_signals.h"
#include "operations.h"
#include "server.h"
#include "state.h"
#include "discovery/discovery.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

/* The IPv4 addresses of the interfaces that are up, loopback last, read with SIOCGIFCONF on an
 * inet socket (the unit allows no netlink socket, which getifaddrs would need). */
static void interface_addresses(GPtrArray *out, guint port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    struct ifreq reqs[64];
    struct ifconf conf = {.ifc_len = sizeof reqs, .ifc_req = reqs};
    if (ioctl(fd, SIOCGIFCONF, &conf) == 0) {
        int n = conf.ifc_len / (int)sizeof reqs[0];
        for (int loopback = 0; loopback < 2 && out->len == 0; loopback++) {
            for (int i = 0; i < n; i++) {
                struct ifreq flags = reqs[i];
                if (reqs[i].ifr_addr.sa_family != AF_INET || ioctl(fd, SIOCGIFFLAGS, &flags) != 0 ||
                    !(flags.ifr_flags & IFF_UP) || ((flags.ifr_flags & IFF_LOOPBACK) != 0) != (loopback == 1))
                    continue;
                GSocketAddress *sa = g_socket_address_new_from_native(&reqs[i].ifr_addr, sizeof(struct sockaddr_in));
                char *ip = g_inet_address_to_string(g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(sa)));
                g_ptr_array_add(out, g_strdup_printf("http://%s:%u/onvif/device_service", ip, port));
                g_free(ip);
                g_object_unref(sa);
            }
        }
    }
    close(fd);
}

/* The device service URLs to announce: the IPv4 listen addresses, or for a wildcard the
 * addresses of the interfaces. */
static char **discovery_xaddrs(const OnvifConfig *config, guint port) {
    GPtrArray *out = g_ptr_array_new();
    gboolean wildcard = FALSE;
    for (char **a = config->listen; *a != NULL; a++) {
        if (strcmp(*a, "0.0.0.0") == 0 || strcmp(*a, "::") == 0)
            wildcard = TRUE;
        else if (strchr(*a, ':') == NULL)
            g_ptr_array_add(out, g_strdup_printf("http://%s:%u/onvif/device_service", *a, port));
    }
    if (wildcard)
        interface_addresses(out, port);
    if (out->len == 0)
        g_ptr_array_add(out, g_strdup_printf("http://127.0.0.1:%u/onvif/device_service", port));
    g_ptr_array_add(out, NULL);
    return (char **)g_ptr_array_free(out, FALSE);
}

static OnvifDiscovery *start_discovery(const OnvifConfig *config, guint port) {
    char *machine = NULL;
    if (!g_file_get_contents("/etc/machine-id", &machine, NULL, NULL))
        machine = g_strdup(g_get_host_name());
    char *seed = g_strdup_printf("%s:%u", g_strstrip(machine), port);
    char *endpoint = onvif_discovery_endpoint_for(seed);
    char **xaddrs = discovery_xaddrs(config, port);
    char *location = onvif_location_scope(config);
    const char *extra[] = {location, NULL};
    OnvifDiscoveryConfig dc = {
        .endpoint = endpoint,
        .xaddrs = (const char *const *)xaddrs,
        .name = config->name,
        .hardware = config->hardware_id,
        .extra_scopes = location != NULL ? extra : NULL,
    };
    GError *error = NULL;
    OnvifDiscovery *d = onvif_discovery_start(&dc, &error);
    if (d == NULL) {
        g_warning("WS-Discovery is off: %s", error->message);
        g_error_free(error);
    }
    g_free(location);
    g_strfreev(xaddrs);
    g_free(endpoint);
    g_free(seed);
    g_free(machine);
    return d;
}

/* SIGTERM and SIGINT end the gateway, SIGHUP reads its users file again: through the core's
 * signal watch, blocked before the first thread starts. */
static const int gateway_signals[] = {SIGTERM, SIGINT, SIGHUP};

static GDBusConnection *connect_bus(const char *address, GError **error) {
    if (address == NULL)
        return g_bus_get_sync(G_BUS_TYPE_SYSTEM, NULL, error);
    GDBusConnection *c = g_dbus_connection_new_for_address_sync(
        address,
        G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION,
        NULL, NULL, error);
    /* Without its bus the gateway is useless: leave, and let systemd start it again. */
    if (c != NULL)
        g_dbus_connection_set_exit_on_close(c, TRUE);
    return c;
}

static OnvifAuth *open_users(const char *path, gboolean *ok) {
    *ok = TRUE;
    if (!g_file_test(path, G_FILE_TEST_EXISTS)) {
        g_warning("no users file %s: only the open operations are served; add users with "
                  "pantilt-onvifd --add-user NAME --level LEVEL", path);
        return NULL;
    }
    GError *error = NULL;
    OnvifAuth *auth = onvif_auth_new(path, &error);
    if (auth == NULL) {
        fprintf(stderr, "pantilt-onvifd: %s\n", error->message);
        g_error_free(error);
        *ok = FALSE;
    }
    return auth;
}

/* SIGHUP: the users file again. A file that is refused leaves the users as they were; a
 * file that is gone leaves none, as at a start without it. */
typedef struct {
    const char *path;
    OnvifAuth **auth;
    OnvifServer *server;
} UsersReload;

static gboolean reload_users(gpointer user_data);

typedef struct {
    GMainLoop *loop;
    UsersReload *reload;
} SignalTargets;

static void on_signal(int signo, gpointer data) {
    SignalTargets *t = data;
    if (signo == SIGHUP)
        reload_users(t->reload);
    else
        g_main_loop_quit(t->loop);
}

static gboolean reload_users(gpointer user_data) {
    UsersReload *r = user_data;
    GError *error = NULL;
    if (!g_file_test(r->path, G_FILE_TEST_EXISTS)) {
        if (*r->auth != NULL)
            onvif_auth_reload(*r->auth, NULL, NULL);
        g_warning("reload: no users file %s: only the open operations are served", r->path);
        return G_SOURCE_CONTINUE;
    }
    if (*r->auth == NULL) {
        *r->auth = onvif_auth_new(r->path, &error);
        onvif_server_set_auth(r->server, *r->auth);
    } else {
        onvif_auth_reload(*r->auth, r->path, &error);
    }
    if (error != NULL) {
        g_warning("reload: %s; keeping the %u users from before", error->message,
                  *r->auth != NULL ? onvif_auth_user_count(*r->auth) : 0);
        g_error_free(error);
    } else {
        g_message("reload: %u users from %s", onvif_auth_user_count(*r->auth), r->path);
    }
    return G_SOURCE_CONTINUE;
}

int main(int argc, char **argv) {
    setlocale(LC_ALL, "");
    char *config_path = NULL, *bus_address = NULL, *add_user = NULL, *level = NULL;
    gboolean version = FALSE;
    GOptionEntry entries[] = {
        {"config", 'c', 0, G_OPTION_ARG_FILENAME, &config_path,
         "Key file of the gateway (default " ONVIF_DEFAULT_CONFIG ")", "KEYFILE"},
        {"bus-address", 0, 0, G_OPTION_ARG_STRING, &bus_address,
         "Reach pantiltd on the message bus at ADDR instead of the system bus", "ADDR"},
        {"add-user", 0, 0, G_OPTION_ARG_STRING, &add_user,
         "Create or update user NAME in the users file (password from the terminal or stdin)", "NAME"},
        {"level", 0, 0, G_OPTION_ARG_STRING, &level,
         "The new user's level: Administrator, Operator or User", "LEVEL"},
        {"version", 0, 0, G_OPTION_ARG_NONE, &version, "Print the version and leave", NULL},
        {NULL, 0, 0, G_OPTION_ARG_NONE, NULL, NULL, NULL},
    };
    GOptionContext *ctx = g_option_context_new("- the pan/tilt head as an ONVIF PTZ device");
    g_option_context_add_main_entries(ctx, entries, NULL);
    GError *error = NULL;
    gboolean parsed = g_option_context_parse(ctx, &argc, &argv, &error);
    g_option_context_free(ctx);
    if (!parsed) {
        fprintf(stderr, "pantilt-onvifd: %s\n", error->message);
        g_error_free(error);
        return 1;
    }
    if (argc > 1) {
        fprintf(stderr, "pantilt-onvifd: unexpected argument '%s'\n", argv[1]);
        return 1;
    }
    if (version) {
        printf("pantilt-onvifd %s\n", ONVIF_VERSION);
        return 0;
    }
    OnvifConfig *config = onvif_config_load(config_path != NULL ? config_path : ONVIF_DEFAULT_CONFIG, &error);
    if (config == NULL) {
        fprintf(stderr, "pantilt-onvifd: %s\n", error->message);
        g_error_free(error);
        g_free(config_path);
        return 4;
    }
    if (add_user != NULL || level != NULL) {
        int rc = 1;
        if (add_user == NULL || level == NULL)
            fprintf(stderr, "pantilt-onvifd: --add-user NAME needs --level LEVEL\n");
        else
            rc = onvif_users_add_command(config->users_file, add_user, level);
        g_free(add_user);
        g_free(level);
        g_free(config_path);
        onvif_config_free(config);
        return rc;
    }
#ifdef ONVIF_HAVE_WEB
    char *web_config_path = g_strdup(config_path != NULL ? config_path : ONVIF_DEFAULT_CONFIG);
#endif
    g_free(config_path);
    xmlInitParser();
    pt_signals_block(gateway_signals, G_N_ELEMENTS(gateway_signals));

    int rc = 0;
    OnvifGateway gateway = {.config = config};
    gboolean users_ok = TRUE;
    OnvifAuth *auth = open_users(config->users_file, &users_ok);
    OnvifServer *server = NULL;
    GDBusConnection *bus = NULL;
    if (!users_ok) {
        rc = 4;
        goto out;
    }
    gateway.state = onvif_state_load(config->state_file, config->max_presets, &error);
    if (gateway.state == NULL) {
        fprintf(stderr, "pantilt-onvifd: presets: %s\n", error->message);
        g_clear_error(&error);
        rc = 4;
        goto out;
    }
    bus = connect_bus(bus_address, &error);
    if (bus == NULL || (gateway.head = onvif_head_new(bus, &error)) == NULL) {
        fprintf(stderr, "pantilt-onvifd: cannot reach the message bus: %s\n", error->message);
        g_clear_error(&error);
        rc = 1;
        goto out;
    }
    server = onvif_server_new(&gateway, auth, &error);
    if (server == NULL) {
        fprintf(stderr, "pantilt-onvifd: %s\n", error->message);
        g_clear_error(&error);
        rc = 1;
        goto out;
    }
    for (char **a = config->listen; *a != NULL; a++)
        g_message(strchr(*a, ':') != NULL ? "listening on http://[%s]:%u/onvif/device_service"
                                          : "listening on http://%s:%u/onvif/device_service",
                  *a, onvif_server_port(server));

#ifdef ONVIF_HAVE_WEB
    /* The web page, on a listener of its own ([Web] in the key file). */
    PantiltWeb *web = pantilt_web_start_for_gateway(web_config_path, gateway.state, bus, auth, &error);
    if (error != NULL) {
        fprintf(stderr, "pantilt-onvifd: %s\n", error->message);
        g_clear_error(&error);
        rc = 1;
        goto out;
    }
    if (web != NULL) g_message("the web page on port %u", pantilt_web_port(web));
#endif

    GMainLoop *loop = g_main_loop_new(NULL, FALSE);
    UsersReload reload = {.path = config->users_file, .auth = &auth, .server = server};
    SignalTargets targets = {.loop = loop, .reload = &reload};
    guint signals = pt_signals_watch(gateway_signals, G_N_ELEMENTS(gateway_signals), on_signal,
                                     &targets);
    OnvifDiscovery *discovery = config->discovery ? start_discovery(config, onvif_server_port(server)) : NULL;
    g_main_loop_run(loop);
    if (signals != 0) g_source_remove(signals);
    onvif_discovery_stop(discovery);
    g_main_loop_unref(loop);
#ifdef ONVIF_HAVE_WEB
    pantilt_web_stop(web);
#endif
    /* A continuous move of ours must not outlive us (pantiltd also stops pan when we leave
     * the bus; tilt only runs to its border). */
    if (gateway.continuous_timer != 0) {
        g_message("stopping the continuous move before leaving");
        onvif_head_stop_sync(gateway.head);
    }
    onvif_gateway_cancel_continuous(&gateway);
    g_message("leaving");
out:
#ifdef ONVIF_HAVE_WEB
    g_free(web_config_path);
#endif
    onvif_server_free(server);
    onvif_head_free(gateway.head);
    g_clear_object(&bus);
    onvif_state_free(gateway.state);
    if (auth != NULL)
        onvif_auth_free(auth);
    onvif_config_free(config);
    g_free(bus_address);
    xmlCleanupParser();
    return rc;
}
