/* Command line of pantiltd. */
#include "options.h"

#include <stdio.h>
#include <string.h>

#define DEFAULT_RATE_HZ 20
#define MAX_RATE_HZ 200
#define DEFAULT_REST_RATE_HZ 5

gboolean pantiltd_options_parse(struct pantiltd_options *opt, int *argc, char ***argv) {
    gint rate = DEFAULT_RATE_HZ;
    gint rest_rate = G_MININT; /* not given */
    gboolean session = FALSE, system_bus = FALSE;
    char *config = NULL, *address = NULL;
    GOptionEntry entries[] = {
        {"config", 'c', 0, G_OPTION_ARG_FILENAME, &config,
         "Key file of the head (default " PANTILTD_DEFAULT_CONFIG ")", "KEYFILE"},
        {"rate", 'r', 0, G_OPTION_ARG_INT, &rate, "Polls per second, 1..200 (default 20)", "HZ"},
        {"rest-rate", 0, 0, G_OPTION_ARG_INT, &rest_rate,
         "Polls per second while nothing moves and no command came for 1 s, 1..rate (default "
         "5, or the rate when lower); equal to --rate: always the full rate",
         "HZ"},
        {"no-home", 0, 0, G_OPTION_ARG_NONE, &opt->no_home, "Do not home at start", NULL},
        {"system", 0, 0, G_OPTION_ARG_NONE, &system_bus, "Serve on the system bus (default)", NULL},
        {"session", 0, 0, G_OPTION_ARG_NONE, &session, "Serve on the session bus", NULL},
        {"address", 0, 0, G_OPTION_ARG_STRING, &address, "Serve on the bus at ADDR", "ADDR"},
        {"stop-head", 0, 0, G_OPTION_ARG_NONE, &opt->stop_head,
         "Ramp both axes of a head left behind down and leave (after a crash)", NULL},
        {"version", 'V', 0, G_OPTION_ARG_NONE, &opt->version, "Print the version and leave", NULL},
        {NULL, 0, 0, G_OPTION_ARG_NONE, NULL, NULL, NULL},
    };
    GOptionContext *ctx = g_option_context_new("- serve the pan/tilt head on D-Bus");
    g_option_context_add_main_entries(ctx, entries, NULL);
    GError *error = NULL;
    gboolean ok = g_option_context_parse(ctx, argc, argv, &error);
    g_option_context_free(ctx);
    if (!ok) {
        fprintf(stderr, "pantiltd: %s\nTry 'pantiltd --help'\n", error->message);
        g_error_free(error);
        g_free(config);
        g_free(address);
        return FALSE;
    }
    opt->config = config != NULL ? config : g_strdup(PANTILTD_DEFAULT_CONFIG);
    opt->address = address;
    if (*argc > 1) {
        fprintf(stderr, "pantiltd: unexpected argument '%s'\nTry 'pantiltd --help'\n", (*argv)[1]);
        return FALSE;
    }
    if (rate < 1 || rate > MAX_RATE_HZ) {
        fprintf(stderr, "pantiltd: --rate %d out of range (1..%d)\n", rate, MAX_RATE_HZ);
        return FALSE;
    }
    opt->rate_hz = (guint)rate;
    if (rest_rate == G_MININT)
        rest_rate = DEFAULT_REST_RATE_HZ < rate ? DEFAULT_REST_RATE_HZ : rate;
    else if (rest_rate < 1 || rest_rate > rate) {
        fprintf(stderr, "pantiltd: --rest-rate %d out of range (1..%d, the --rate)\n", rest_rate,
                rate);
        return FALSE;
    }
    opt->rest_rate_hz = (guint)rest_rate;
    if ((session ? 1 : 0) + (system_bus ? 1 : 0) + (address != NULL ? 1 : 0) > 1) {
        fprintf(stderr, "pantiltd: choose one of --system, --session and --address\n");
        return FALSE;
    }
    opt->bus = address != NULL ? PANTILTD_BUS_ADDRESS
               : session       ? PANTILTD_BUS_SESSION
                               : PANTILTD_BUS_SYSTEM;
    return TRUE;
}

void pantiltd_options_clear(struct pantiltd_options *opt) {
    g_free(opt->config);
    g_free(opt->address);
    opt->config = NULL;
    opt->address = NULL;
}
