/* pantilt: host command-line tool for the pan/tilt head. */
#include <stdio.h>
#include <syslog.h>

#include "command.h"
#include "findings.h"
#include "head.h"
#include "safe_stop.h"
#include "plot.h"
#include "session.h"
#include "trace.h"

static GKeyFile *load_keyfile(const char *path) {
    GKeyFile *kf = g_key_file_new();
    GError *error = NULL;
    if (!g_key_file_load_from_file(kf, path, G_KEY_FILE_NONE, &error)) {
        fprintf(stderr, "pantilt: cannot load key file %s: %s\n", path, error->message);
        g_clear_error(&error);
        g_key_file_free(kf);
        return NULL;
    }
    return kf;
}

/* --service: the same commands through pantiltd, which owns the head. */
static int run_service(struct invocation *inv, struct session *s) {
    int rc = head_service_open(s, inv->bus_address, inv);
    for (unsigned i = 0; rc == EXIT_OK && i < inv->count && !safe_stop_signal(); i++)
        rc = session_run(s, &inv->commands[i]);
    rc = session_finish(s, rc);
    head_service_close(s);
    return rc;
}

static int run(struct invocation *inv) {
    /* A plot needs neither the head nor the key file. */
    if (inv->count == 1 && inv->commands[0].kind == CMD_PLOT)
        return plot_run(inv->commands[0].plot_trace, inv->commands[0].plot_out,
                        inv->keyfile_path);
    GKeyFile *kf = NULL;
    if (inv->keyfile_path != NULL) {
        kf = load_keyfile(inv->keyfile_path);
        if (kf == NULL) return EXIT_CONFIG;
        int rc = invocation_check_keyfile(inv, kf);
        if (rc != EXIT_OK) {
            if (rc == EXIT_USAGE) usage_hint();
            g_key_file_free(kf);
            return rc;
        }
    }

    struct session s = {0};
    s.inv = inv;
    s.keyfile = kf;
    s.json = inv->json;
    s.deg = inv->deg;
    if (inv->service) return run_service(inv, &s);
    /* Two owners of the head would overlap library calls on the controllers. */
    if (head_service_present()) {
        fprintf(stderr,
                "pantilt: pantiltd holds the head (%s has an owner on the system bus): "
                "use --service, or stop the service first\n",
                "org.halvern.PanTilt1");
        if (kf != NULL) g_key_file_free(kf);
        return EXIT_NO_DEVICE;
    }
    /* diagnose reports a controller that does not answer as one of its findings. */
    int diagnosing = 0;
    for (unsigned i = 0; i < inv->count; i++)
        diagnosing |= inv->commands[i].kind == CMD_DIAGNOSE;
    int rc = session_open(&s, !diagnosing);
    if (rc == EXIT_OK && inv->trace_path != NULL && trace_open(inv->trace_path) != 0)
        rc = EXIT_USAGE;
    if (rc == EXIT_OK && kf != NULL) rc = session_setup(&s, kf, inv->keyfile_path);
    for (unsigned i = 0; rc == EXIT_OK && i < inv->count && !safe_stop_signal(); i++)
        rc = session_run(&s, &inv->commands[i]);
    rc = session_finish(&s, rc);
    if (trace_close() != 0 && rc == EXIT_OK) rc = EXIT_FAILED;

    if (kf != NULL) g_key_file_free(kf);
    return rc;
}

int main(int argc, char **argv) {
    /* Lines appear as they happen, also through a pipe. */
    setvbuf(stdout, NULL, _IOLBF, 0);

    struct invocation inv;
    int rc = invocation_parse(argc, argv, &inv);
    if (rc == EXIT_OK && inv.help) {
        usage_print_command(stdout, inv.help_command);
    } else if (rc == EXIT_OK && inv.version) {
        version_print(stdout);
    } else if (rc != EXIT_OK) {
        usage_hint();
    } else {
        findings_set_verbosity(inv.verbosity);
        openlog("pantilt", 0, LOG_USER);
        safe_stop_install();
        rc = run(&inv);
    }
    invocation_free(&inv);
    return rc;
}
