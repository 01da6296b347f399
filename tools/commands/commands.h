/* The handlers of the command table: each runs one command on the session. */
#ifndef PANTILT_COMMANDS_H
#define PANTILT_COMMANDS_H

#include "session/session.h"

#ifdef __cplusplus
extern "C" {
#endif

/* motion.c */
int command_home(struct session *s, const struct command *c);
int command_move(struct session *s, const struct command *c);
int command_run(struct session *s, const struct command *c);
int command_stop(struct session *s, const struct command *c);
int command_wait(struct session *s, const struct command *c);
/* readout.c */
int command_pos(struct session *s, const struct command *c);
int command_stat(struct session *s, const struct command *c);
int command_watch(struct session *s, const struct command *c);
int command_power(struct session *s, const struct command *c);
/* registers.c */
int command_read(struct session *s, const struct command *c);
int command_write(struct session *s, const struct command *c);
int command_regs(struct session *s, const struct command *c);
/* diagnose.c */
int command_diagnose(struct session *s, const struct command *c);
/* demo.c */
int command_demo(struct session *s, const struct command *c);
/* shell.c: reads and runs lines until "quit", the end of input or a signal that ends the
 * program. A failed line stops what it set moving, and Ctrl-C stops what the current line set
 * moving; the session and its homing go on. Returns the exit code of the last failed line
 * (EXIT_OK if none), EXIT_SIGNAL_BASE after an ending signal. */
int command_shell(struct session *s, const struct command *c);
/* table.c */
int command_plot(struct session *s, const struct command *c);
int command_help(struct session *s, const struct command *c);

#ifdef __cplusplus
}
#endif

#endif
