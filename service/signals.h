/* The signals that end the service: each stops both axes before it leaves. */
#ifndef PANTILTD_SIGNALS_H
#define PANTILTD_SIGNALS_H

#include <glib.h>

/* Blocks the ending signals in the calling thread and every thread it starts afterwards, so
 * that none of them can end the process before the axes are stopped. Call first in main. */
void pantiltd_signals_block(void);
/* Delivers each ending signal to on_signal on the main loop; returns the source's id. */
guint pantiltd_signals_watch(void (*on_signal)(int signo, gpointer data), gpointer data);
/* Exit status after a signal: 0 for SIGTERM and SIGINT (the ordinary stop), else 128 + signo. */
int pantiltd_signals_exit_code(int signo);

#endif
