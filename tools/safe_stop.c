#define _POSIX_C_SOURCE 200809L
#include "safe_stop.h"

#include <signal.h>
#include <string.h>

static volatile sig_atomic_t first_signal;
static volatile sig_atomic_t received;

static void on_signal(int sig) {
    if (first_signal == 0) first_signal = sig;
    /* Every further write to a closed pipe raises SIGPIPE again: only a signal sent again
     * asks to skip the wait. */
    if (sig != SIGPIPE && received < 2) received = received + 1;
}

void safe_stop_install(void) {
    /* SIGPIPE as well: a reader that goes away (watch piped into head) must not leave a
     * motor running. */
    static const int ending[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    for (unsigned i = 0; i < sizeof ending / sizeof ending[0]; i++)
        sigaction(ending[i], &sa, NULL);
}

int safe_stop_signal(void) {
    return first_signal;
}

int safe_stop_hurried(void) {
    return received >= 2;
}

void safe_stop_reset(void) {
    first_signal = 0;
    received = 0;
}
