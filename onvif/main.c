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
#include "events/events.h"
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
    /* ifc_len goes in as the buffer's size in bytes and comes back as the bytes filled in, so n
       below is the number of entries: three addresses come back as 3 * sizeof(struct ifreq) and
       give n = 3. At most 64 entries fit. */
    struct ifconf conf = {.ifc_len = sizeof reqs, .ifc_req = reqs};
    if (ioctl(fd, SIOCGIFCONF, &conf) == 0) {
        int n = conf.ifc_len / (int)sizeof reqs[0];
        for (int loopback = 0; loopback < 2 && out->len == 0; loopback++) {
            for (int i = 0; i < n; i++) {
                /* SIOCGIFFLAGS writes the flags into the same union that holds ifr_addr. The query
                   therefore works on a copy; on reqs[i] itself it would overwrite the address that
                   is read a few lines below. */
                struct ifreq flags = reqs[i];
                if (reqs[i].ifr_addr.sa_family != AF_INET || ioctl(fd, SIOCGIFFLAGS, &flags) != 0 ||
                    !(flags.ifr_flags & IFF_UP) || ((flags.ifr_flags & IFF_LOOPBACK) != 0) != (loopback == 1))
                    continue;
                GSocketAddress *sa = g_socket_address_new_from_native(&reqs[i].ifr_addr, sizeof(struct sockaddr_in));
                /* The GInetAddress belongs to sa and is only borrowed here, so sa must stay alive
                   until the text is made, and just the text and sa are released. */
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
    /* The array has no free function, because its strings are handed on to the caller at the end. */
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
    /* Discovery needs at least one URL, so a list that is still empty, for instance with only IPv6
       listen addresses, falls back to loopback. */
    if (out->len == 0)
        g_ptr_array_add(out, g_strdup_printf("http://127.0.0.1:%u/onvif/device_service", port));
    g_ptr_array_add(out, NULL);
    /* FALSE keeps the element block and returns it. With the NULL added above it is an ordinary
       string vector, which the caller releases with g_strfreev. */
    return (char **)g_ptr_array_free(out, FALSE);
}

static OnvifDiscovery *start_discovery(const OnvifConfig *config, guint port, GError **error) {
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
    OnvifDiscovery *d = onvif_discovery_start(&dc, error);
    g_free(location);
    g_strfreev(xaddrs);
    g_free(endpoint);
    g_free(seed);
    g_free(machine);
    return d;
}

#ifdef ONVIF_HAVE_WEB
/* The web page's listener fails alone: a key the gateway cannot read, an address that is not
 * up yet, a port in use. The reason is logged and the start tried again, every 2 s at first,
 * then less often up to once a minute; ONVIF serves meanwhile. */
#define WEB_RETRY_FIRST_S 2
#define WEB_RETRY_MAX_S 60

typedef struct {
    const char *config_path;
    OnvifState *presets;
    GDBusConnection *bus;
    OnvifAuth **auth;
    OnvifGateway *gateway; /* its ContinuousMove timer lets go of the axes the page takes */
    PantiltWeb *web;
    guint delay_s;
    guint timer;
    char *last_reason;
} WebStarter;

static void web_commanding(int axis, gpointer user_data) {
    onvif_gateway_release_continuous(user_data, axis);
}

static gboolean web_try_start(gpointer user_data) {
    WebStarter *w = user_data;
    w->timer = 0;
    GError *error = NULL;
    w->web = pantilt_web_start_for_gateway(w->config_path, w->presets, w->bus, *w->auth,
                                           &error);
    if (error == NULL) {
        if (w->web != NULL) {
            pantilt_web_on_commanding(w->web, web_commanding, w->gateway);
            g_message("the web page on port %u", pantilt_web_port(w->web));
        }
        g_clear_pointer(&w->last_reason, g_free);
        return G_SOURCE_REMOVE;
    }
    if (g_strcmp0(w->last_reason, error->message) != 0)
        g_warning("%s; ONVIF serves on, the web page is tried again in %u s", error->message,
                  w->delay_s);
    else
        g_message("the web page still cannot start (%s); tried again in %u s", error->message,
                  w->delay_s);
    g_free(w->last_reason);
    w->last_reason = g_strdup(error->message);
    g_error_free(error);
    w->timer = g_timeout_add_seconds(w->delay_s, web_try_start, w);
    w->delay_s = MIN(w->delay_s * 2, WEB_RETRY_MAX_S);
    return G_SOURCE_REMOVE;
}

static void web_stop(WebStarter *w) {
    if (w->timer != 0) g_source_remove(w->timer);
    pantilt_web_stop(w->web);
    g_free(w->last_reason);
}
#endif

/* WS-Discovery follows the network: off while no interface takes the group (no route yet at
 * boot), it is tried again with a growing delay; on, it joins the interfaces that come up
 * and leaves those that go, looked at every few seconds. */
#define DISCOVERY_RETRY_FIRST_S 1
#define DISCOVERY_RETRY_MAX_S 30
#define DISCOVERY_FOLLOW_S 5

typedef struct {
    const OnvifConfig *config;
    guint port;
    OnvifDiscovery *discovery;
    guint delay_s;
    guint timer;
    gboolean warned;
} DiscoveryFollower;

static gboolean discovery_follow(gpointer user_data) {
    DiscoveryFollower *f = user_data;
    f->timer = 0;
    if (f->discovery != NULL) {
        onvif_discovery_refresh(f->discovery);
        f->timer = g_timeout_add_seconds(DISCOVERY_FOLLOW_S, discovery_follow, f);
        return G_SOURCE_REMOVE;
    }
    GError *error = NULL;
    f->discovery = start_discovery(f->config, f->port, &error);
    if (f->discovery != NULL) {
        if (f->warned) g_message("WS-Discovery is on");
        f->timer = g_timeout_add_seconds(DISCOVERY_FOLLOW_S, discovery_follow, f);
        return G_SOURCE_REMOVE;
    }
    if (!f->warned)
        g_message("WS-Discovery waits for the network (%s); tried again in %u s", error->message,
                  f->delay_s);
    f->warned = TRUE;
    g_error_free(error);
    f->timer = g_timeout_add_seconds(f->delay_s, discovery_follow, f);
    f->delay_s = MIN(f->delay_s * 2, DISCOVERY_RETRY_MAX_S);
    return G_SOURCE_REMOVE;
}

static void discovery_stop(DiscoveryFollower *f) {
    if (f->timer != 0) g_source_remove(f->timer);
    onvif_discovery_stop(f->discovery);
}

/* After --add-user on the installed gateway's own key file, as root on a machine that systemd
 * runs: the unit, skipped while there was no users file, is started; a running one reads the
 * users again. Either way the message says which; elsewhere it says how a running gateway
 * takes the new user. */
#define ONVIF_UNIT "pantilt-onvifd.service"

static gboolean systemctl(const char *const *args, char **out, char **why) {
    const char *argv[8] = {"systemctl"};
    guint n = 1;
    for (; args[n - 1] != NULL && n < G_N_ELEMENTS(argv) - 1; n++)
        argv[n] = args[n - 1];
    argv[n] = NULL;
    int status = 0;
    char *err = NULL;
    GError *error = NULL;
    gboolean ran = g_spawn_sync(NULL, (char **)argv, NULL, G_SPAWN_SEARCH_PATH, NULL, NULL, out,
                                &err, &status, &error);
    gboolean ok = ran && g_spawn_check_wait_status(status, NULL);
    if (!ok && why != NULL)
        *why = g_strdup(!ran ? error->message : g_strstrip(err));
    g_clear_error(&error);
    g_free(err);
    return ok;
}

static int hand_users_to_unit(gboolean unit_config) {
    char *state = NULL;
    const char *load[] = {"show", "--property=LoadState", "--value", ONVIF_UNIT, NULL};
    if (!unit_config || geteuid() != 0 || access("/run/systemd/system", F_OK) != 0 ||
        !systemctl(load, &state, NULL) || strcmp(g_strstrip(state), "loaded") != 0) {
        g_free(state);
        printf("pantilt-onvifd: a running gateway takes it on SIGHUP (systemctl reload %s)\n",
               ONVIF_UNIT);
        return 0;
    }
    g_free(state);
    const char *is_active[] = {"is-active", "--quiet", ONVIF_UNIT, NULL};
    gboolean running = systemctl(is_active, NULL, NULL);
    const char *action[] = {running ? "reload" : "start", ONVIF_UNIT, NULL};
    char *why = NULL;
    if (!systemctl(action, NULL, &why)) {
        fprintf(stderr, "pantilt-onvifd: the user is saved, but systemctl %s %s failed: %s\n",
                action[0], ONVIF_UNIT, why);
        g_free(why);
        return 1;
    }
    if (running)
        printf("pantilt-onvifd: the running gateway read the users again (systemctl reload %s)\n",
               ONVIF_UNIT);
    else
        printf("pantilt-onvifd: the gateway was not running: started it (systemctl start %s)\n",
               ONVIF_UNIT);
    return 0;
}


/* SIGTERM and SIGINT end the gateway, SIGHUP reads its users file again: through the core's
 * signal watch, blocked before the first thread starts. */
static const int gateway_signals[] = {SIGTERM, SIGINT, SIGHUP};

/* Connects to the given bus address, or to the system bus without one. The shared connection of
   g_bus_get_sync already ends the process when the bus closes; a private one does not until told
   to, hence the extra call below. The message bus flag makes GDBus register with the bus, without
   which no service could be called there. */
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

/* The users file; without one, an authentication without users (every credential refused),
 * which a reload can fill. */
static OnvifAuth *open_users(const char *path, gboolean *ok) {
    *ok = TRUE;
    const char *file = path;
    if (!g_file_test(path, G_FILE_TEST_EXISTS)) {
        g_warning("no users file %s: only the open operations are served; add users with "
                  "pantilt-onvifd --add-user NAME --level LEVEL", path);
        file = NULL;
    }
    GError *error = NULL;
    OnvifAuth *auth = onvif_auth_new(file, &error);
    if (auth == NULL) {
        fprintf(stderr, "pantilt-onvifd: %s\n", error->message);
        g_error_free(error);
        *ok = FALSE;
    }
    return auth;
}

/* The replay cache across restarts: its journal beside the presets in the state directory. */
static gboolean open_replay_file(OnvifAuth *auth, const char *state_file) {
    char *dir = g_path_get_dirname(state_file);
    char *path = g_build_filename(dir, "replay-journal", NULL);
    GError *error = NULL;
    gboolean ok = onvif_auth_set_replay_file(auth, path, &error);
    if (!ok) {
        fprintf(stderr, "pantilt-onvifd: %s\n", error->message);
        g_error_free(error);
    }
    g_free(path);
    g_free(dir);
    return ok;
}

/* SIGHUP: the users file again. A file that is refused leaves the users as they were; a
 * file that is gone leaves none, as at a start without it. */
typedef struct {
    const char *path;
    OnvifAuth *auth;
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
        onvif_auth_reload(r->auth, NULL, NULL);
        g_warning("reload: no users file %s: only the open operations are served", r->path);
    } else if (!onvif_auth_reload(r->auth, r->path, &error)) {
        g_warning("reload: %s; keeping the %u users from before", error->message,
                  onvif_auth_user_count(r->auth));
        g_error_free(error);
    } else {
        g_message("reload: %u users from %s", onvif_auth_user_count(r->auth), r->path);
    }
    return G_SOURCE_CONTINUE;
}

/* The option strings of a run that leaves before the gateway starts. */
static void options_free(char *config_path, char *bus_address, char *add_user, char *level) {
    g_free(config_path);
    g_free(bus_address);
    g_free(add_user);
    g_free(level);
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
        {"version", 'V', 0, G_OPTION_ARG_NONE, &version, "Print the version and leave", NULL},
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
        options_free(config_path, bus_address, add_user, level);
        return 1;
    }
    if (argc > 1) {
        fprintf(stderr, "pantilt-onvifd: unexpected argument '%s'\n", argv[1]);
        options_free(config_path, bus_address, add_user, level);
        return 1;
    }
    if (version) {
        printf("pantilt-onvifd %s\n", ONVIF_VERSION);
        options_free(config_path, bus_address, add_user, level);
        return 0;
    }
    OnvifConfig *config = onvif_config_load(config_path != NULL ? config_path : ONVIF_DEFAULT_CONFIG, &error);
    if (config == NULL) {
        fprintf(stderr, "pantilt-onvifd: %s\n", error->message);
        g_error_free(error);
        options_free(config_path, bus_address, add_user, level);
        return 4;
    }
    if (add_user != NULL || level != NULL) {
        int rc = 1;
        if (add_user == NULL || level == NULL)
            fprintf(stderr, "pantilt-onvifd: --add-user NAME needs --level LEVEL\n");
        else
            rc = onvif_users_add_command(config->users_file, config->users_owner, add_user, level);
        if (rc == 0)
            rc = hand_users_to_unit(config_path == NULL ||
                                    strcmp(config_path, ONVIF_DEFAULT_CONFIG) == 0);
        options_free(config_path, bus_address, add_user, level);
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
    if (!users_ok || !open_replay_file(auth, config->state_file)) {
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
    gateway.events = onvif_events_new(config, gateway.head, gateway.state);
    server = onvif_server_new(&gateway, auth, &error);
    if (server == NULL) {
        fprintf(stderr, "pantilt-onvifd: %s\n", error->message);
        g_clear_error(&error);
        rc = 1;
        goto out;
    }
    gateway.auth = &auth;
    gateway.http_port = onvif_server_port(server);
    for (char **a = config->listen; *a != NULL; a++)
        g_message(strchr(*a, ':') != NULL ? "listening on http://[%s]:%u/onvif/device_service"
                                          : "listening on http://%s:%u/onvif/device_service",
                  *a, onvif_server_port(server));

#ifdef ONVIF_HAVE_WEB
    /* The web page, on a listener of its own ([Web] in the key file). */
    WebStarter web = {.config_path = web_config_path, .presets = gateway.state,
                      .bus = bus, .auth = &auth, .gateway = &gateway,
                      .delay_s = WEB_RETRY_FIRST_S};
    (void)web_try_start(&web);
#endif

    GMainLoop *loop = g_main_loop_new(NULL, FALSE);
    UsersReload reload = {.path = config->users_file, .auth = auth};
    SignalTargets targets = {.loop = loop, .reload = &reload};
    guint signals = pt_signals_watch(gateway_signals, G_N_ELEMENTS(gateway_signals), on_signal,
                                     &targets);
    DiscoveryFollower discovery = {.config = config, .port = onvif_server_port(server),
                                   .delay_s = DISCOVERY_RETRY_FIRST_S};
    if (config->discovery) (void)discovery_follow(&discovery);
    g_main_loop_run(loop);
    if (signals != 0) g_source_remove(signals);
    discovery_stop(&discovery);
    g_main_loop_unref(loop);
#ifdef ONVIF_HAVE_WEB
    web_stop(&web);
#endif
    /* A continuous move of ours must not outlive us (pantiltd also stops pan when we leave
     * the bus; tilt only runs to its border). */
    if (gateway.continuous_timer != 0) {
        g_message("stopping the continuous move before leaving");
        onvif_head_stop_sync(gateway.head);
    }
    onvif_gateway_cancel_continuous(&gateway);
    if (!onvif_auth_close_replay_file(auth, &error)) {
        g_warning("replay file: %s; the next start refuses tokens created before it", error->message);
        g_clear_error(&error);
    }
    g_message("leaving");
out:
    /* Waiting pulls are answered while their connections are still served. */
    onvif_events_free(gateway.events);
    gateway.events = NULL;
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
