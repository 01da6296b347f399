/* The shell: one session, commands read line by line from standard input. */
#ifndef PANTILT_SHELL_H
#define PANTILT_SHELL_H

#include "command.h"
#include "session.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Reads and runs lines until "quit", the end of input or a signal. A failed line stops what
 * it set moving and the session goes on. Returns the exit code of the last failed line
 * (EXIT_OK if none), EXIT_SIGNAL_BASE after a signal. */
int shell_run(struct session *s, const struct invocation *inv, GKeyFile *keyfile);

#ifdef __cplusplus
}
#endif

#endif
