/* The head as one invocation drives it: the way it is reached, and what the tool has commanded.
 * The session offers the primitives (poll, move, wait, home, the way out, and the printing
 * of states); the commands are built from them. */
#ifndef PANTILT_SESSION_H
#define PANTILT_SESSION_H

#include <stdint.h>

#include <glib.h>

#include "grammar/command.h"
#include "head/head.h"

#ifdef __cplusplus
extern "C" {
#endif

struct json_out;

struct session {
    struct head head;             /* how the head is reached */
    int pending[2];               /* a move was commanded whose standstill no wait has seen yet */
    int running[2];               /* set running at a speed: the motor does not stop by itself */
    int json;                     /* print one JSON object per command */
    int deg;                      /* print positions in degrees */
    struct json_out *j;           /* the object of the command being run, or NULL for text */
    const struct invocation *inv; /* the command line, for the shell's lines */
    GKeyFile *keyfile;            /* the loaded key file, or NULL */
    struct pt_frame frame[2]; /* from the key file or the service: checks and degrees */
    int quiet;                           /* waits print nothing (diagnose) */
    uint32_t last_latch[2];              /* --trace: XLATCH at the previous poll */
    int latch_known[2];
};

/* The way the session reaches the head (the device when none was chosen). */
const struct head_ops *session_ops(const struct session *s);

/* Sets up a session that reaches nothing yet. */
void session_init(struct session *s);
/* Configures both axes from the key file; EXIT_CONFIG when either fails. */
int session_setup(struct session *s, GKeyFile *keyfile, const char *path);

/* Runs one command: its handler, inside its JSON object with --json; an exit code, EXIT_OK to
 * go on with the next command. A command cut short by a signal returns EXIT_SIGNAL_BASE. */
int session_run(struct session *s, const struct command *c);

/* The way out: after a signal every axis is stopped and the result is 128 + the signal; after
 * a failure every axis the tool set moving is stopped; at a normal end an axis still running
 * at a speed is stopped. Each stop waits a few seconds for standstill (not after a second
 * signal) and says what it did on stderr. Returns the exit code. */
int session_finish(struct session *s, int rc);
/* The end of a shell line cut short by SIGINT: stops what the tool set moving, waits for
 * standstill and forgets the signal; homing and the session stay. */
void session_interrupt_line(struct session *s);

int session_home(struct session *s);
/* Each move is judged by the move policy first: EXIT_USAGE or EXIT_NOT_HOMED with its message,
 * and nothing sent. */
int session_move_by(struct session *s, int axis, int32_t distance, uint32_t speed, int recovery);
int session_move_to(struct session *s, int axis, uint32_t position, char direction, uint32_t speed);
int session_run_at(struct session *s, int axis, int32_t velocity);
int session_stop(struct session *s, int axis);
int session_wait(struct session *s, int which, uint32_t timeout_s);
/* The same without printing the standstill lines. */
int session_wait_quiet(struct session *s, int which, uint32_t timeout_s);
/* Polls position, then status and motion, as a host must: the position poll consumes a
 * latched flag edge before the status poll judges whether the finished move missed it. */
int session_poll(struct session *s, int axis, int32_t *pos, int32_t *status, int32_t *motion);
/* Sleeps (or, through the service, follows its changes) for up to us. */
void session_pause(struct session *s, int64_t us);

/* Printing, as text or into the open JSON object. */
void session_print_state(const struct session *s, const char *prefix, int axis, int32_t pos,
                         int32_t status, int32_t motion);
/* A position as --deg asks: microsteps, or degrees with the suffix "deg". */
const char *session_pos_text(const struct session *s, int axis, int32_t pos, char *buf,
                             unsigned size);
void session_json_pos(struct session *s, int axis, int32_t pos);
void session_json_state(struct session *s, int axis, int32_t pos, int32_t status, int32_t motion);
/* JSON members of an axis: an object named after it, closed by session_axis_close. */
void session_axis_open(struct session *s, int axis);
void session_axis_close(struct session *s);
/* A line that says why, with a tag: text, or an item of the open JSON array. */
void session_print_why(struct session *s, int axis, const char *tag, const char *text);
/* Lines at LOG_WARNING or above behind the axis's state, printed with the tag; how many. */
unsigned session_print_problems(struct session *s, int axis, const char *tag);
/* --trace: a command given to the axis. */
void session_trace_command(int axis, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* --trace: the latch the poll just consumed, as a new XLATCH value, or NULL. */
const uint32_t *session_new_latch(struct session *s, int axis, uint32_t *value);

const char *status_word(int32_t status);
const char *motion_word(int32_t motion);

#ifdef __cplusplus
}
#endif

#endif
