#define _GNU_SOURCE
#include "pantilt/safe_exit.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

/* SIGPIPE as well: a reader that goes away (watch piped into head) must not leave a motor
 * running; SIGQUIT ends a program as SIGTERM does, after the stop. */
static const int ending[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

static volatile sig_atomic_t first_signal;
static volatile sig_atomic_t received;
static int wake_pipe[2] = {-1, -1};

static void on_signal(int sig) {
    if (first_signal == 0) first_signal = sig;
    /* Every further write to a closed pipe raises SIGPIPE again: only a signal sent again
     * asks to skip the wait. */
    if (sig != SIGPIPE && received < 2) received = received + 1;
    if (wake_pipe[1] >= 0) {
        unsigned char b = (unsigned char)sig;
        ssize_t n = write(wake_pipe[1], &b, 1);
        (void)n; /* a full pipe already wakes its reader */
    }
}

const int *pt_exit_signals(unsigned *count) {
    *count = (unsigned)(sizeof ending / sizeof ending[0]);
    return ending;
}

void pt_exit_signals_install(void) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    for (unsigned i = 0; i < sizeof ending / sizeof ending[0]; i++)
        sigaction(ending[i], &sa, NULL);
}

int pt_exit_signals_pipe(void) {
    if (wake_pipe[0] >= 0) return wake_pipe[0];
    int p[2];
    if (pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) return -1;
    wake_pipe[0] = p[0];
    wake_pipe[1] = p[1];
    return wake_pipe[0];
}

int pt_exit_signal(void) {
    return first_signal;
}

int pt_exit_hurried(void) {
    return received >= 2;
}

void pt_exit_signal_reset(void) {
    first_signal = 0;
    received = 0;
}

const char *pt_signal_name(int sig) {
    switch (sig) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        case SIGQUIT:
            return "SIGQUIT";
        case SIGPIPE:
            return "SIGPIPE";
        default:
            return "a signal";
    }
}
