/* pantilt: host command-line tool for the pan/tilt head. */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>

#include "grammar/command.h"
#include "head/head.h"
#include "commands/help.h"
#include "output/plot.h"
#include "output/trace.h"
#include "pantilt/log_tap.h"
#include "pantilt/safe_exit.h"
#include "session/session.h"

static const char *level_word(int priority) {
    if (priority <= LOG_ERR) return "error";
    if (priority == LOG_WARNING) return "warning";
    return "info";
}

/* The library's lines: on stderr as the verbosity asks, and on to the system log. */
static void library_line(int priority, const char *line, void *ctx) {
    int verbosity = *(const int *)ctx;
    int wanted = priority <= LOG_WARNING ? VERBOSITY_DEFAULT : VERBOSITY_VERBOSE;
    if (verbosity >= wanted)
        fprintf(stderr, "pantilt: library %s: %s\n", level_word(priority), line);
    pt_log_forward(priority, line);
}

static GKeyFile *load_keyfile(const struct invocation *inv) {
    GKeyFile *kf = g_key_file_new();
    GError *error = NULL;
    if (!g_key_file_load_from_file(kf, inv->keyfile_path, G_KEY_FILE_NONE, &error)) {
        fprintf(stderr, "pantilt: cannot load key file %s: %s%s\n", inv->keyfile_path,
                error->message, inv->keyfile_given ? "" : " (give one with -c)");
        g_clear_error(&error);
        g_key_file_free(kf);
        return NULL;
    }
    return kf;
}

static int run_commands(struct invocation *inv, struct session *s, int rc) {
    for (unsigned i = 0; rc == EXIT_OK && i < inv->count && !pt_exit_signal(); i++)
        rc = session_run(s, &inv->commands[i]);
    return session_finish(s, rc);
}

/* --service: the same commands through pantiltd, which owns the head. */
static int run_service(struct invocation *inv, struct session *s) {
    int rc = head_service_open(&s->head, inv->bus_address);
    if (rc != EXIT_OK) return rc;
    /* Degrees and the moves judged with the service's frame before anything is sent; the
     * service judges each move again when it is given. */
    for (int a = 0; a < 2; a++)
        head_service_frame(&s->head, a, &s->frame[a]);
    rc = invocation_check(inv, s->frame, 1);
    if (rc == EXIT_USAGE) help_hint();
    rc = run_commands(inv, s, rc);
    head_service_close(&s->head);
    return rc;
}

/* Whether the commands need the axes configured: then the key file is loaded (-c, or the
 * default one), checked against the commands and set up. */
static int needs_keyfile(const struct invocation *inv) {
    int need = inv->keyfile_given || inv->deg;
    for (unsigned i = 0; i < inv->count; i++)
        need |= (inv->commands[i].def->flags & CMD_NEEDS_KEYFILE) != 0;
    return need;
}

static int run_direct(struct invocation *inv, struct session *s) {
    GKeyFile *kf = NULL;
    if (needs_keyfile(inv)) {
        kf = load_keyfile(inv);
        if (kf == NULL) return EXIT_CONFIG;
        int rc = invocation_frame(kf, s->frame);
        if (rc == EXIT_OK) rc = invocation_check(inv, s->frame, 1);
        if (rc != EXIT_OK) {
            if (rc == EXIT_USAGE) help_hint();
            g_key_file_free(kf);
            return rc;
        }
    }
    s->keyfile = kf;
    /* diagnose reports a controller that does not answer as one of its findings. */
    int diagnosing = 0;
    for (unsigned i = 0; i < inv->count; i++)
        diagnosing |= strcmp(inv->commands[i].def->name, "diagnose") == 0;
    int rc = head_direct_open(&s->head, !diagnosing);
    if (rc == EXIT_OK && inv->trace_path != NULL && trace_open(inv->trace_path) != 0)
        rc = EXIT_USAGE;
    if (rc == EXIT_OK && kf != NULL) rc = session_setup(s, kf, inv->keyfile_path);
    rc = run_commands(inv, s, rc);
    if (trace_close() != 0 && rc == EXIT_OK) rc = EXIT_FAILED;
    head_direct_close(&s->head);
    if (kf != NULL) g_key_file_free(kf);
    return rc;
}

static int run(struct invocation *inv) {
    /* A plot needs neither the head nor the key file. */
    if (inv->count == 1 && (inv->commands[0].def->flags & CMD_ALONE))
        return plot_run(inv->commands[0].plot_trace, inv->commands[0].plot_out,
                        inv->keyfile_given ? inv->keyfile_path : NULL);
    struct session s;
    session_init(&s);
    s.inv = inv;
    s.json = inv->json;
    s.deg = inv->deg;
    return inv->service ? run_service(inv, &s) : run_direct(inv, &s);
}

/* Output that could not be written is a failure, whatever the commands did. */
static int flushed(int rc) {
    if (fflush(stdout) == 0 && !ferror(stdout)) return rc;
    fprintf(stderr, "pantilt: write error on standard output: %s\n", strerror(errno));
    return rc == EXIT_OK ? EXIT_FAILED : rc;
}

int main(int argc, char **argv) {
    /* Lines appear as they happen, also through a pipe. */
    setvbuf(stdout, NULL, _IOLBF, 0);

    struct invocation inv;
    int rc = invocation_parse(argc, argv, &inv);
    if (rc == EXIT_OK && inv.help) {
        help_print_command(stdout, inv.help_command);
    } else if (rc == EXIT_OK && inv.version) {
        version_print(stdout);
    } else if (rc != EXIT_OK) {
        help_hint();
    } else {
        pt_log_tap_install(library_line, &inv.verbosity);
        openlog("pantilt", 0, LOG_USER);
        pt_exit_signals_install();
        rc = run(&inv);
    }
    invocation_free(&inv);
    return flushed(rc);
}
