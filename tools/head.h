/* The two ways of reaching the head: the library on the device, or the service that owns it.
 * The session runs every command through this table, so each command is written once. */
#ifndef PANTILT_HEAD_H
#define PANTILT_HEAD_H

#include <stdint.h>

#include <glib.h>

#ifdef __cplusplus
extern "C" {
#endif

struct session;
struct invocation;

/* Calls that can fail return an exit code (EXIT_OK when done) and have said why on stderr. */
struct head_ops {
    /* Whose homing counts, for the messages: "in this session" or pantiltd's. */
    const char *session_words;
    /* Position, then status and motion; EXIT_OK, or a code when the head cannot be read. */
    int (*poll)(struct session *s, int axis, int32_t *pos, int32_t *status, int32_t *motion);
    int (*get_pos)(struct session *s, int axis, int32_t *pos);
    int (*get_stat)(struct session *s, int axis, int32_t *status, int32_t *motion);
    int (*move_dist)(struct session *s, int axis, int32_t distance, uint32_t speed);
    int (*move_dest)(struct session *s, int axis, uint32_t position, uint32_t speed, char dir);
    int (*move_cont)(struct session *s, int axis, int32_t velocity);
    int (*move_stop)(struct session *s, int axis);
    /* Homes both axes. EXIT_OK, or EXIT_HOMING when homing ran and an axis failed (failed[]
     * and speed_comp[] are filled either way), or another code when it did not run. */
    int (*home)(struct session *s, int failed[2], uint32_t speed_comp[2]);
    /* The warning and error lines behind the axis's state, at most max; valid until the next
     * call. */
    unsigned (*reasons)(struct session *s, int axis, const char **texts, unsigned max);
    int (*read_reg)(struct session *s, int axis, uint8_t reg, uint32_t *value);
    int (*write_reg)(struct session *s, int axis, uint8_t reg, uint32_t value);
    int (*power_modes)(struct session *s, int axis, int32_t *modes);
    int (*set_power)(struct session *s, int axis, int32_t mode);
    /* The motor current register; nonzero when this way cannot tell it. */
    int (*current)(struct session *s, int axis, uint32_t *current);
    int (*homed)(struct session *s, int axis);
    uint32_t (*rotation_steps)(struct session *s, int axis);
    /* Checks and converts the commands of a line against the head's geometry, or NULL when
     * the key file does it. */
    int (*check)(struct session *s, struct invocation *inv);
};

extern const struct head_ops head_direct;
extern const struct head_ops head_service;

/* Whether this tool was built with GIO, which --service needs. */
int head_service_available(void);
/* --service: connects to the service on the system bus, or at address when not NULL, and
 * checks the commands against its geometry. EXIT_NO_DEVICE when it cannot be reached. */
int head_service_open(struct session *s, const char *address, struct invocation *inv);
void head_service_close(struct session *s);
/* True when the service's bus name has an owner on the system bus; a missing bus counts as no
 * service. Waits at most about a second. */
int head_service_present(void);
/* A failed call to the service as the tool's exit code, its message printed on stderr after
 * "pantilt: WHAT: "; takes the error. NotHomed, HomingFailed and the argument errors give the
 * codes of the direct mode; Busy and AccessDenied a command that did not succeed; anything
 * else (the service gone, stopping, or not answering) no device. */
int head_service_error_code(GError *error, const char *what);
/* diagnose through the service: its diagnosis, printed. */
int head_service_diagnose(struct session *s);

#ifdef __cplusplus
}
#endif

#endif
