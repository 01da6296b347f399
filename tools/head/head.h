/* The two ways of reaching the head: the library on the device (which this process then owns,
 * under the head lock), or the service that owns it. The session runs every command through
 * this table, so each command is written once. */
#ifndef PANTILT_HEAD_H
#define PANTILT_HEAD_H

#include <stddef.h>
#include <stdint.h>

#include <glib.h>
#include <mcpt.h>

#include "exit_status.h"
#include "pantilt/diagnosis.h"
#include "pantilt/log_tap.h"
#include "pantilt/policy.h"

#ifdef __cplusplus
extern "C" {
#endif

struct head_service;
struct head_ops;

struct head {
    const struct head_ops *ops;
    mcpt_dev **devs;              /* direct: as mcpt_init handed them out */
    mcpt_dev *axis[2];            /* direct: by axis index */
    int lock_fd;                  /* direct: the head lock, or -1 */
    int homed[2];                 /* direct: homed successfully by this process */
    struct head_service *service; /* --service: the connection to the service */
    struct pt_plan plan[2];       /* direct: the plan of the move last judged */
    int planned[2];               /* direct: plan[] holds a move judged and not yet given */
};

/* Calls that can fail return an exit code (EXIT_OK when done) and have said why on stderr. */
struct head_ops {
    /* Whose homing counts, for the messages: "in this session" or pantiltd's. */
    const char *session_words;
    /* Position, then status and motion; EXIT_OK, or a code when the head cannot be read. */
    int (*poll)(struct head *h, int axis, int32_t *pos, int32_t *status, int32_t *motion);
    int (*get_pos)(struct head *h, int axis, int32_t *pos);
    int (*get_stat)(struct head *h, int axis, int32_t *status, int32_t *motion);
    /* The move policy's verdict on a move now (homing and, for a limited axis, the position),
     * with its message; PT_VERDICT_OK where the owner of the head judges it itself. The move
     * calls below give the move so judged (directly: as the policy planned it). */
    enum pt_verdict (*judge)(struct head *h, int axis, const struct pt_move *m, char *msg,
                             size_t size);
    /* recovery: asked for as a recovery move (the service takes it as RecoveryMove). */
    int (*move_dist)(struct head *h, int axis, int32_t distance, uint32_t speed, int recovery);
    int (*move_dest)(struct head *h, int axis, uint32_t position, uint32_t speed, char dir);
    int (*move_cont)(struct head *h, int axis, int32_t velocity);
    int (*move_stop)(struct head *h, int axis);
    /* Homes both axes. EXIT_OK, or EXIT_HOMING when homing ran and an axis failed (failed[]
     * and speed_comp[] are filled either way), or another code when it did not run. */
    int (*home)(struct head *h, int failed[2], uint32_t speed_comp[2]);
    /* The warning and error lines behind the axis's state, at most max. */
    unsigned (*reasons)(struct head *h, int axis, char texts[][PT_FINDING_TEXT], unsigned max);
    int (*read_reg)(struct head *h, int axis, uint8_t reg, uint32_t *value);
    int (*write_reg)(struct head *h, int axis, uint8_t reg, uint32_t value);
    int (*power_modes)(struct head *h, int axis, int32_t *modes);
    int (*set_power)(struct head *h, int axis, int32_t mode);
    /* The motor current register; nonzero when this way cannot tell it. */
    int (*current)(struct head *h, int axis, uint32_t *current);
    int (*homed)(struct head *h, int axis);
    /* Waits up to us for the head to move on (the direct mode sleeps; through the service,
     * until a change of its properties arrives). */
    void (*pause)(struct head *h, int64_t us);
    /* Whether a commanded move may still show standstill at the first reads (the controller
     * starts its ramp after the request); the service reads the axis before it replies. */
    int start_grace;
};

extern const struct head_ops head_direct;
extern const struct head_ops head_service;

/* Takes the head lock, then opens the library on the device: EXIT_IN_USE when another
 * program holds the head, EXIT_NO_DEVICE when it is missing, or with check_link when a
 * controller does not answer. Nothing is written to the head before the lock is held. */
int head_direct_open(struct head *h, int check_link);
void head_direct_close(struct head *h);
/* Checks that each controller answers: EXIT_NO_DEVICE, with a message, for a dead link. */
int head_direct_check_link(struct head *h);

/* Whether this tool was built with GIO, which --service needs. */
int head_service_available(void);
/* --service: connects to the service on the system bus, or at address when not NULL.
 * EXIT_NO_DEVICE when it cannot be reached. */
int head_service_open(struct head *h, const char *address);
/* The frame of an axis as the service publishes it, for degrees and for judging moves before
 * they are sent. */
void head_service_frame(struct head *h, int axis, struct pt_frame *f);
void head_service_close(struct head *h);

/* A failed call to the service as the tool's exit code, its message printed on stderr after
 * "pantilt: WHAT: "; takes the error. NotHomed and the argument errors give the
 * codes of the direct mode; Busy and AccessDenied a command that did not succeed; anything
 * else (the service gone, stopping, or not answering) no device. */
int head_service_error_code(GError *error, const char *what);

/* What the service reports of its poll loop along with its diagnosis. */
struct head_service_figures {
    char state[32];
    uint32_t poll_rate;
    uint64_t polls, late_polls;
    int64_t late_max_us;
};
/* diagnose through the service: its diagnosis of both axes and its figures. */
int head_service_diagnose(struct head *h, struct pt_diagnosis *d, struct head_service_figures *f);

#ifdef __cplusplus
}
#endif

#endif
