/* The core's exit signals, through a signalfd on the main loop: blocked in every thread, they
 * interrupt no library call midway (no request of the homing worker returns EINTR), and GLib's
 * own signal sources cover neither SIGQUIT nor SIGPIPE. */
#include "signals.h"

#include <glib-unix.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "pantilt/safe_exit.h"

struct watch {
    int fd;
    void (*on_signal)(int signo, gpointer data);
    gpointer data;
};

static sigset_t ending_set(void) {
    sigset_t set;
    sigemptyset(&set);
    unsigned n = 0;
    const int *ending = pt_exit_signals(&n);
    for (unsigned i = 0; i < n; ++i)
        sigaddset(&set, ending[i]);
    return set;
}

void pantiltd_signals_block(void) {
    sigset_t set = ending_set();
    pthread_sigmask(SIG_BLOCK, &set, NULL);
}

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

guint pantiltd_signals_watch(void (*on_signal)(int signo, gpointer data), gpointer data) {
    sigset_t set = ending_set();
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

int pantiltd_signals_exit_code(int signo) {
    return signo == SIGTERM || signo == SIGINT ? 0 : 128 + signo;
}
