/* The shell: one session, commands read line by line from standard input. */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#ifdef PANTILT_HAVE_LIBEDIT
#include <editline/readline.h>
#endif

#include "commands/commands.h"
#include "commands/help.h"
#include "pantilt/safe_exit.h"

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
    if (n < 0) {
        free(line);
        return NULL;
    }
    if (n > 0 && line[n - 1] == '\n') line[n - 1] = '\0';
    return line;
}

/* Runs one line; returns its exit code (EXIT_OK also for a blank line or a comment). */
static int run_line(struct session *s, const char *text, int *quit) {
    const char *p = text;
    while (*p == ' ' || *p == '\t')
        p++;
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

    struct invocation line;
    int rc = invocation_parse_line(argc, argv, s->inv, &line);
    if (rc == EXIT_OK && line.help) {
        help_print_command(stdout, line.help_command);
    } else if (rc == EXIT_OK) {
        rc = invocation_check(&line, s->frame, 1);
        for (unsigned i = 0; rc == EXIT_OK && i < line.count && !pt_exit_signal(); i++)
            rc = session_run(s, &line.commands[i]);
    }
    invocation_free(&line);
    g_strfreev(argv);
    return rc;
}

/* Ctrl-C ends the line, not the session. */
static int interrupted_line(void) {
    return pt_exit_signal() == SIGINT;
}

int command_shell(struct session *s, const struct command *c) {
    (void)c;
    int terminal = isatty(STDIN_FILENO);
    int last_failure = EXIT_OK;
    int quit = 0;
    while (!quit) {
        errno = 0;
        char *text = read_line(terminal);
        if (text == NULL && interrupted_line()) {
            /* Ctrl-C at the prompt: a fresh prompt. */
            pt_exit_signal_reset();
            if (terminal) putchar('\n');
            clearerr(stdin);
            continue;
        }
        if (text == NULL || pt_exit_signal()) {
            free(text);
            break;
        }
        int rc = run_line(s, text, &quit);
        free(text);
        if (interrupted_line()) {
            /* Whatever the line set moving stops; homing and the session stay. */
            session_interrupt_line(s);
            last_failure = EXIT_SIGNAL_BASE + SIGINT;
            continue;
        }
        if (rc == EXIT_SIGNAL_BASE || pt_exit_signal()) return EXIT_SIGNAL_BASE;
        if (rc != EXIT_OK) {
            /* The line failed: what it set moving is stopped, and the session goes on. */
            last_failure = session_finish(s, rc);
        }
    }
    if (pt_exit_signal()) return EXIT_SIGNAL_BASE;
    if (terminal && !quit) putchar('\n');
    return last_failure;
}
