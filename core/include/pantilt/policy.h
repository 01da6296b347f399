/* The move policy: which moves an axis takes, judged in the axis frame (pantilt/frame.h) on
 * the position read when the move is given. Every front end (the tool, the service, and
 * through the service the network gateway) asks these functions, reports their verdict and
 * text unchanged, and gives the move that the plan names.
 *
 * The rules:
 * - Speeds: 1..PT_SPEED_MAX microsteps/s for positioning moves, a signed speed of magnitude
 *   1..PT_SPEED_MAX for a continuous run (0 is refused: it changes nothing).
 * - An endless axis (EndsJoined) takes host destinations 0..RotationSteps-1 (mirrored or
 *   not), any direction rule, and any distance except -2^31 (a mirrored axis negates it). The
 *   revolution of the target is the library's choice (mcpt_move_dest).
 * - A limited axis takes its travel only (pt_frame_host_range). A destination is reached the
 *   direct way: a direction rule that names the other way ("p" to a lower position, "n" to a
 *   higher one) would cross the wrap into the end stop and is refused; the shorter way is the
 *   direct one. A relative move must end within the travel. A continuous run becomes a
 *   positioning move at its speed to the border of the travel in its direction.
 * - Homed: every move (to, by, run) needs a homed axis. The one exception is a recovery move,
 *   asked for explicitly: a relative move on an axis that is not homed, for example to take a
 *   tilt off its end stop before homing. Its distance is limited to the length of the travel
 *   (MaxPos on a limited axis, one revolution on an endless one), since the position is not
 *   known yet. On a homed axis a recovery move is judged as any relative move.
 * - A stop is always taken. */
#ifndef PANTILT_CORE_POLICY_H
#define PANTILT_CORE_POLICY_H

#include <stddef.h>
#include <stdint.h>

#include <mcpt.h>

#include "pantilt/frame.h"
#include "pantilt/head.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Speed factor of the library: 4096 stands for 1.0. */
#define PT_SPEED_COMP_ONE 4096u
/** The factors the library's speed measurement accepts (about 15.55 down to 8.47 MHz). */
#define PT_SPEED_COMP_MIN 4420u
#define PT_SPEED_COMP_MAX 8112u
/** Largest speed, microsteps/s: the library scales a speed by the factor as a 32-bit product,
 * so no faster speed is safe at the largest factor. */
#define PT_SPEED_MAX (UINT32_MAX / PT_SPEED_COMP_MAX)
/** Speed of a move given without one. */
#define PT_SPEED_DEFAULT 50000u

/** @brief The speed factor as a ratio (1.0: nominal). */
double pt_speed_ratio(uint32_t speed_comp);
/** @brief The controller clock, Hz, that a speed factor stands for: a VMAX unit is fCLK/2^24
 * microsteps/s, and the factor is 4096 VMAX units per microstep/s. 0 for factor 0. */
double pt_clock_of_speed_comp(uint32_t speed_comp);

enum pt_move_kind {
    PT_MOVE_TO,  /**< to a position, with a direction rule */
    PT_MOVE_BY,  /**< by a distance */
    PT_MOVE_RUN, /**< at a signed speed until stopped */
    PT_MOVE_STOP /**< ramp down */
};

struct pt_move {
    enum pt_move_kind kind;
    int64_t position; /**< PT_MOVE_TO, host coordinates */
    char direction;   /**< PT_MOVE_TO: 'p', 'n', or 's' for the shorter way */
    int32_t distance; /**< PT_MOVE_BY, host coordinates */
    uint32_t speed;   /**< PT_MOVE_TO, PT_MOVE_BY */
    int32_t velocity; /**< PT_MOVE_RUN */
    int recovery;     /**< PT_MOVE_BY: asked for as a recovery move before homing */
};

/** What the front end knows of the axis when it judges the move. */
struct pt_axis_state {
    int homed;              /**< homed by this owner of the head */
    int position_known;     /**< controller_pos holds the controller's count now */
    int32_t controller_pos; /**< XACTUAL (pt_move_read_position) */
};

/** The library call that gives an accepted move. */
enum pt_plan_call {
    PT_CALL_DEST, /**< mcpt_move_dest(destination, speed, direction) */
    PT_CALL_DIST, /**< mcpt_move_dist(distance, speed) */
    PT_CALL_CONT, /**< mcpt_move_cont(velocity) */
    PT_CALL_STOP  /**< mcpt_move_stop */
};

struct pt_plan {
    enum pt_plan_call call;
    uint32_t destination; /**< PT_CALL_DEST, as the library takes it */
    char direction;       /**< PT_CALL_DEST */
    int32_t distance;     /**< PT_CALL_DIST */
    uint32_t speed;       /**< PT_CALL_DEST, PT_CALL_DIST */
    int32_t velocity;     /**< PT_CALL_CONT */
    int end_known;        /**< end holds where the move ends */
    int64_t end;          /**< host position where the move ends, when end_known */
    int run_bounded;      /**< a run on a limited axis, given as a move to the border */
};

enum pt_verdict {
    PT_VERDICT_OK = 0,
    PT_VERDICT_NOT_HOMED,      /**< the axis is not homed and the move is no recovery move */
    PT_VERDICT_SPEED,          /**< speed out of range, or 0 for a run */
    PT_VERDICT_NO_REVOLUTION,  /**< the axis has no RotationSteps */
    PT_VERDICT_DIRECTION,      /**< not a direction rule */
    PT_VERDICT_OUTSIDE_TRAVEL, /**< destination or end of the move outside what the axis takes */
    PT_VERDICT_CROSSES_WRAP,   /**< a limited axis would be driven across a wrap */
    PT_VERDICT_DISTANCE        /**< a distance the library cannot take, or a recovery too long */
};

/**
 * @brief Judges a move on an axis.
 * @param axis MCPT_AXIS_PAN or MCPT_AXIS_TILT, for the message.
 * @param st what is known; with st NULL the checks that need the homing or the position are
 *        left out, so a command line can be checked before the head is touched, and judged
 *        again before the move is given. A limited axis needs st->position_known for every
 *        move but a stop and a recovery move.
 * @param plan receives the library call that gives the move (may be NULL; filled only for
 *        PT_VERDICT_OK with st given).
 * @param msg receives the reason for a refusal, starting with the axis ("tilt position 200000
 *        outside the travel 0..115200 of the limited axis"); "" for PT_VERDICT_OK.
 */
enum pt_verdict pt_move_plan(int axis, const struct pt_frame *f, const struct pt_move *m,
                             const struct pt_axis_state *st, struct pt_plan *plan, char *msg,
                             size_t size);
/** @brief pt_move_plan without the plan. */
enum pt_verdict pt_move_judge(int axis, const struct pt_frame *f, const struct pt_move *m,
                              const struct pt_axis_state *st, char *msg, size_t size);
/** @brief Gives the planned move to the library. */
void pt_plan_give(mcpt_dev *dev, const struct pt_plan *plan);

/** @brief Whether a verdict needs the position for this axis and move. */
int pt_move_needs_position(const struct pt_frame *f, const struct pt_move *m);
/** @brief Reads the controller's count (XACTUAL) without touching the supervision. */
int32_t pt_move_read_position(mcpt_dev *dev);

/** @brief The last part of the D-Bus error name for a refusal: "NotHomed" for
 * PT_VERDICT_NOT_HOMED, "InvalidArgument" otherwise (NULL for PT_VERDICT_OK). */
const char *pt_verdict_error_name(enum pt_verdict v);

/**
 * @brief Reads a direction rule as front ends receive it: "p", "n", "s" or "" (the shorter
 * way). Returns PT_VERDICT_OK with the library's character in *dir, or PT_VERDICT_DIRECTION
 * with the reason in msg.
 */
enum pt_verdict pt_direction_parse(const char *text, char *dir, char *msg, size_t size);

#ifdef __cplusplus
}
#endif

#endif
