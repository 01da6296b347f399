/* The head as one invocation drives it: the library's records and what the tool has commanded. */
#ifndef PANTILT_SESSION_H
#define PANTILT_SESSION_H

#include <stdint.h>

#include <mcpt.h>

#include "command.h"

#ifdef __cplusplus
extern "C" {
#endif

struct session {
    mcpt_dev **devs;   /* as mcpt_init handed them out */
    mcpt_dev *axis[2]; /* by axis index */
    int pending[2];    /* a move was commanded whose standstill no wait has seen yet */
};

/* Opens the head; EXIT_NO_DEVICE when the device is missing. */
int session_open(struct session *s);
/* Configures both axes from the key file; EXIT_CONFIG when either fails. */
int session_setup(struct session *s, GKeyFile *keyfile, const char *path);

/* Runs one command; returns an exit code, EXIT_OK to go on with the next command. */
int session_run(struct session *s, const struct command *c);

/* Building blocks shared with the demo. */
int session_home(struct session *s);
void session_move_by(struct session *s, int axis, int32_t distance, uint32_t speed);
void session_move_to(struct session *s, int axis, uint32_t position, char direction,
                     uint32_t speed);
int session_wait(struct session *s, int which, uint32_t timeout_s);
/* Polls position, then status and motion, as a host must: the position poll consumes a
 * latched flag edge before the status poll judges whether the finished move missed it. */
void session_poll(struct session *s, int axis, int32_t *pos, int32_t *status, int32_t *motion);
void session_print_state(const char *prefix, int axis, int32_t pos, int32_t status, int32_t motion);

/* "pan" or "tilt". */
const char *axis_word(int axis);

/* The demo: home, patrol over both flags, check every position and the final status. */
int demo_run(struct session *s);

#ifdef __cplusplus
}
#endif

#endif
