#define _GNU_SOURCE
#include "pantilt/exit_signals.h"

#include <glib-unix.h>
#include <signal.h>
#include <string.h>
#include <sys/signalfd.h>
#include <unistd.h>

/* SIGPIPE as well: a reader that goes away (watch piped into head) must not leave a motor
 * running; SIGQUIT ends a program as SIGTERM does, after the stop. */
static const int ending[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

static volatile sig_atomic_t first_signal;
static volatile sig_atomic_t received;

const int *pt_exit_signals(unsigned *count) {
    *count = (unsigned)(sizeof ending / sizeof ending[0]);
    return ending;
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

static void record(int sig) {
    if (first_signal == 0) first_signal = sig;
    /* Every further write to a closed pipe raises SIGPIPE again: only a signal sent again
     * asks to skip the wait. */
    if (sig != SIGPIPE && received < 2) received = received + 1;
}

void pt_exit_signals_install(void) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = record;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    for (unsigned i = 0; i < sizeof ending / sizeof ending[0]; i++)
        sigaction(ending[i], &sa, NULL);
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

static sigset_t set_of(const int *signals, unsigned count) {
    if (signals == NULL) signals = pt_exit_signals(&count);
    sigset_t set;
    sigemptyset(&set);
    for (unsigned i = 0; i < count; ++i)
        sigaddset(&set, signals[i]);
    return set;
}

void pt_signals_block(const int *signals, unsigned count) {
    sigset_t set = set_of(signals, count);
    pthread_sigmask(SIG_BLOCK, &set, NULL);
}

struct watch {
    int fd;
    void (*on_signal)(int signo, gpointer data);
    gpointer data;
};

static gboolean readable(gint fd, GIOCondition condition, gpointer data) {
    (void)condition;
    struct watch *w = data;
    struct signalfd_siginfo info;
    while (read(fd, &info, sizeof info) == (ssize_t)sizeof info)
        w->on_signal((int)info.ssi_signo, w->data);
    return G_SOURCE_CONTINUE;
}

static void release(gpointer data) {
    struct watch *w = data;
    close(w->fd);
    g_free(w);
}

guint pt_signals_watch(const int *signals, unsigned count,
                       void (*on_signal)(int signo, gpointer data), gpointer data) {
    sigset_t set = set_of(signals, count);
    int fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) return 0;
    struct watch *w = g_new0(struct watch, 1);
    w->fd = fd;
    w->on_signal = on_signal;
    w->data = data;
    GSource *source = g_unix_fd_source_new(fd, G_IO_IN);
    g_source_set_callback(source, G_SOURCE_FUNC(readable), w, release);
    guint id = g_source_attach(source, NULL);
    g_source_unref(source);
    return id;
}
