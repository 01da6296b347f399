/* Reads command lines from standard input and runs each on the one session the caller passes in. A
   line is split into words by shell quoting rules, parsed against the outer invocation, checked,
   then run command by command. The first command that fails ends its line; session_finish then
   winds that line up and the loop reads the next. A signal ends the loop instead. */
#define _POSIX_C_SOURCE 200809L
#include "shell.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#ifdef PANTILT_HAVE_LIBEDIT
#include <editline/readline.h>
#endif

#include "head.h"
#include "safe_stop.h"

#define PROMPT "pantilt> "

/* One line of input without its line feed, or NULL at the end (or after a signal). The
 * caller frees it. */
static char *read_line(int terminal) {
#ifdef PANTILT_HAVE_LIBEDIT
    if (terminal) {
        char *line = readline(PROMPT);
        if (line != NULL && line[0] != '\0') add_history(line);
        return line;
    }
#else
    if (terminal) {
        fputs(PROMPT, stdout);
        fflush(stdout);
    }
#endif
    char *line = NULL;
    size_t size = 0;
    ssize_t n = getline(&line, &size, stdin);
    /* getline may have allocated the buffer even when it fails, so it is freed here too. */
    if (n < 0) {
        free(line);
        return NULL;
    }
    if (n > 0 && line[n - 1] == '\n') line[n - 1] = '\0';
    return line;
}

/* Runs one line; returns its exit code (EXIT_OK also for a blank line or a comment). */
static int run_line(struct session *s, const struct invocation *inv, GKeyFile *keyfile,
                    const char *text, int *quit) {
    const char *p = text;
    while (*p == ' ' || *p == '\t')
        p++;
    /* g_shell_parse_argv reports an empty string as an error, so blank lines must leave before it. */
    if (*p == '\0' || *p == '#') return EXIT_OK;

    gint argc = 0;
    gchar **argv = NULL;
    GError *error = NULL;
    if (!g_shell_parse_argv(p, &argc, &argv, &error)) {
        fprintf(stderr, "pantilt: %s\n", error->message);
        g_clear_error(&error);
        return EXIT_USAGE;
    }
    if (argc == 1 && (strcmp(argv[0], "quit") == 0 || strcmp(argv[0], "exit") == 0)) {
        *quit = 1;
        g_strfreev(argv);
        return EXIT_OK;
    }

    /* Freed below whether or not parsing succeeded, so invocation_parse_line must leave it fit for
       invocation_free on failure too. */
    struct invocation line;
    int rc = invocation_parse_line(argc, argv, inv, &line);
    if (rc == EXIT_OK && line.help) {
        usage_print_command(stdout, line.help_command);
    } else if (rc == EXIT_OK) {
        /* The check covers the whole line before its first command runs: if it fails, none of them
           does. */
        if (keyfile != NULL)
            rc = invocation_check_keyfile(&line, keyfile);
        else if (s->ops != NULL && s->ops->check != NULL)
            rc = s->ops->check(s, &line);
        for (unsigned i = 0; rc == EXIT_OK && i < line.count && !safe_stop_signal(); i++)
            rc = session_run(s, &line.commands[i]);
    }
    invocation_free(&line);
    g_strfreev(argv);
    return rc;
}

int shell_run(struct session *s, const struct invocation *inv, GKeyFile *keyfile) {
    int terminal = isatty(STDIN_FILENO);
    int last_failure = EXIT_OK;
    int quit = 0;
    while (!quit && !safe_stop_signal()) {
        char *text = read_line(terminal);
        if (text == NULL) break;
        int rc = run_line(s, inv, keyfile, text, &quit);
        free(text);
        /* A signal between two commands ends the line with rc still EXIT_OK, so the signal is
           asked for as well. */
        if (rc == EXIT_SIGNAL_BASE || safe_stop_signal()) return EXIT_SIGNAL_BASE;
        if (rc != EXIT_OK) {
            /* The line failed: what it set moving is stopped, and the session goes on. */
            last_failure = session_finish(s, rc);
        }
    }
    if (terminal && !quit && !safe_stop_signal()) putchar('\n');
    return last_failure;
}
