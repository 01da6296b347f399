/* The exit signals of every program of the head (the tool, the service, the gateway), in one
 * place, delivered one of two ways:
 *
 * - A program without a main loop (the tool) installs recording handlers: they only note the
 *   signal, without SA_RESTART so that a sleep or a read in progress returns early; the
 *   program's loops look at the note, so no library call is cut off midway, and its way out
 *   stops the axes.
 * - A program with a GLib main loop (the service, the gateway) blocks the signals in every
 *   thread before it starts one (pt_signals_block, first in main) and receives them on its
 *   main loop through a signalfd (pt_signals_watch): no request of a worker thread returns
 *   EINTR, and unlike GLib's own signal sources it covers SIGQUIT and SIGPIPE too. */
#ifndef PANTILT_CORE_EXIT_SIGNALS_H
#define PANTILT_CORE_EXIT_SIGNALS_H

#include <glib.h>

#ifdef __cplusplus
extern "C" {
#endif

/** @brief The signals that end a program safely: SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE. */
const int *pt_exit_signals(unsigned *count);
/** @brief "SIGINT", "SIGTERM", ... or "a signal". */
const char *pt_signal_name(int sig);

/** @brief Installs the recording handlers for every exit signal, without SA_RESTART. */
void pt_exit_signals_install(void);
/** @brief The first exit signal received since the last reset, or 0. */
int pt_exit_signal(void);
/** @brief A second signal (not SIGPIPE) arrived: the way out does not wait for standstill. */
int pt_exit_hurried(void);
/** @brief Forgets the signals received (the shell after Ctrl-C, tests). */
void pt_exit_signal_reset(void);

/** @brief Blocks the signals (NULL: the exit signals) in the calling thread and every thread
 * it starts afterwards. */
void pt_signals_block(const int *signals, unsigned count);
/** @brief Delivers each of the signals (NULL: the exit signals), blocked before, to on_signal
 * on the default main context; returns the source's id (0 when no signalfd could be made). */
guint pt_signals_watch(const int *signals, unsigned count,
                       void (*on_signal)(int signo, gpointer data), gpointer data);

#ifdef __cplusplus
}
#endif

#endif
