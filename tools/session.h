/* The head as one invocation drives it: the library's records and what the tool has commanded. */
#ifndef PANTILT_SESSION_H
#define PANTILT_SESSION_H

#include <stdint.h>

#include <mcpt.h>

#include "command.h"

#ifdef __cplusplus
extern "C" {
#endif

struct head_ops;
struct head_service;

struct session {
    const struct head_ops *ops;   /* how the head is reached; NULL: the device, as devs */
    struct head_service *service; /* --service: the connection to the service */
    mcpt_dev **devs;              /* as mcpt_init handed them out */
    mcpt_dev *axis[2];            /* by axis index */
    int pending[2];               /* a move was commanded whose standstill no wait has seen yet */
    int running[2];               /* set running at a speed: the motor does not stop by itself */
    int homed[2];                 /* homed successfully in this session */
    int json;                     /* print one JSON object per command */
    int deg;                      /* print positions in degrees */
    struct json_out *j;           /* the object of the command being run, or NULL for text */
    const struct invocation *inv; /* the command line, for the shell's lines */
    GKeyFile *keyfile;            /* loaded from -c, or NULL */
    int quiet;                    /* waits print nothing (diagnose) */
    uint32_t last_latch[2];       /* --trace: XLATCH at the previous poll */
    int latch_known[2];
};

/* Opens the head; EXIT_NO_DEVICE when the device is missing, or with check_link when a
 * controller does not answer. */
int session_open(struct session *s, int check_link);
/* Configures both axes from the key file; EXIT_CONFIG when either fails. */
int session_setup(struct session *s, GKeyFile *keyfile, const char *path);

/* Checks that each controller answers: EXIT_NO_DEVICE, with a message, for a dead link. */
int session_check_link(struct session *s);

/* Runs one command; returns an exit code, EXIT_OK to go on with the next command. A command
 * cut short by a signal returns EXIT_SIGNAL_BASE. */
int session_run(struct session *s, const struct command *c);

/* The way out: after a signal every axis is stopped and the result is 128 + the signal; after
 * a failure every axis the tool set moving is stopped; at a normal end an axis still running
 * at a speed is stopped. Each stop waits a few seconds for standstill (not after a second
 * signal) and says what it did on stderr. Returns the exit code. */
int session_finish(struct session *s, int rc);

/* Building blocks shared with the demo. */
int session_home(struct session *s);
/* EXIT_OK, or the service's refusal as an exit code. */
int session_move_by(struct session *s, int axis, int32_t distance, uint32_t speed);
int session_move_to(struct session *s, int axis, uint32_t position, char direction, uint32_t speed);
int session_wait(struct session *s, int which, uint32_t timeout_s);
/* The same without printing the standstill lines. */
int session_wait_quiet(struct session *s, int which, uint32_t timeout_s);
/* Polls position, then status and motion, as a host must: the position poll consumes a
 * latched flag edge before the status poll judges whether the finished move missed it. */
int session_poll(struct session *s, int axis, int32_t *pos, int32_t *status, int32_t *motion);
void session_print_state(const struct session *s, const char *prefix, int axis, int32_t pos,
                         int32_t status, int32_t motion);
/* A position as --deg asks: microsteps, or degrees with the suffix "deg". */
const char *session_pos_text(const struct session *s, int axis, int32_t pos, char *buf,
                             unsigned size);

/* "pan" or "tilt". */
const char *axis_word(int axis);

/* The demo: home, patrol over both flags, check every position and the final status. */
int demo_run(struct session *s);

#ifdef __cplusplus
}
#endif

#endif
