/* pantilt-onvifd --add-user NAME --level LEVEL: the password comes from the terminal with
 * echo off, or from the first line of standard input; never from the command line, where
 * every user of the machine could read it. */
#include "internal.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#define LINE_MAX_BYTES (ONVIF_USER_PASSWORD_MAX + 2)

/* One line of @p fd without its line end, read a byte at a time so that nothing after it is
 * consumed and no copy of the secret stays in a stdio buffer; NULL at end of input without a
 * character or for a line longer than a password may be. */
static char *read_line(int fd)
{
    char buffer[LINE_MAX_BYTES + 1];
    size_t len = 0;
    gboolean complete = FALSE;
    while (len < sizeof buffer - 1) {
        char c;
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (c == '\n') {
            complete = TRUE;
            break;
        }
        buffer[len++] = c;
    }
    char *line = NULL;
    if ((complete || len > 0) && len < sizeof buffer - 1) {
        while (len > 0 && buffer[len - 1] == '\r')
            len--;
        line = g_strndup(buffer, len);
    }
    memset(buffer, 0, sizeof buffer);
    return line;
}

static char *prompt_without_echo(const char *prompt)
{
    struct termios saved, quiet;
    if (tcgetattr(STDIN_FILENO, &saved) != 0)
        return NULL;
    quiet = saved;
    quiet.c_lflag &= ~(tcflag_t)(ECHO | ECHONL);
    quiet.c_lflag |= ICANON;
    /* Echo off (dropping what was typed ahead) before the prompt shows, so that nothing typed
     * once the prompt is there is discarded. */
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0)
        return NULL;
    fputs(prompt, stderr);
    fflush(stderr);
    char *line = read_line(STDIN_FILENO);
    (void)tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    fputc('\n', stderr);
    return line;
}

static void wipe_free(char *secret)
{
    if (secret != NULL) {
        memset(secret, 0, strlen(secret));
        g_free(secret);
    }
}

int onvif_users_add_command(const char *path, const char *owner, const char *name,
                            const char *level_name)
{
    OnvifLevel level;
    if (level_name == NULL || !onvif_level_parse(level_name, &level)) {
        fprintf(stderr, "pantilt-onvifd: --level is Administrator, Operator or User\n");
        return 2;
    }
    GError *error = NULL;
    if (name == NULL || !onvif_user_name_valid(name, &error)) {
        fprintf(stderr, "pantilt-onvifd: --add-user: %s\n",
                error != NULL ? error->message : "a user name is needed");
        g_clear_error(&error);
        return 2;
    }
    char *password = NULL;
    if (isatty(STDIN_FILENO)) {
        char *prompt = g_strdup_printf("Password for %s: ", name);
        password = prompt_without_echo(prompt);
        g_free(prompt);
        char *again = password != NULL ? prompt_without_echo("Again: ") : NULL;
        if (again == NULL || strcmp(again, password) != 0) {
            fprintf(stderr, "pantilt-onvifd: the passwords differ; no user changed\n");
            wipe_free(password);
            wipe_free(again);
            return 1;
        }
        wipe_free(again);
    } else {
        password = read_line(STDIN_FILENO);
    }
    if (password == NULL) {
        fprintf(stderr, "pantilt-onvifd: no password on standard input (one line of at most "
                        "%d bytes); no user changed\n", ONVIF_USER_PASSWORD_MAX);
        return 1;
    }
    gboolean ok = onvif_users_add_owned(path, owner, name, level, password, &error);
    wipe_free(password);
    if (!ok) {
        fprintf(stderr, "pantilt-onvifd: %s; no user changed\n", error->message);
        g_error_free(error);
        return 1;
    }
    printf("pantilt-onvifd: user %s (%s) saved in %s\n", name, onvif_level_name(level), path);
    return 0;
}
