/* The controller's target before a positioning move.
 *
 * The library starts a positioning move with RAMPMODE 0 and VMAX (mcpt_move_dest: VMAX, then
 * RAMPMODE 0) and writes the new XTARGET only after them. Until that last write the ramp
 * generator heads for the target it still holds, in the mode it is still in: after a stop, the
 * unreached target of the stopped move, or on in the stopped velocity move's direction. The
 * time between the writes is that of two or three device requests, long enough for steps
 * where the host is slow or busy; an axis at rest then starts toward an old target, and a move
 * of no distance moves. A program calls pt_target_park just before the library's positioning
 * move, so that the move starts from a controller that holds no old target. */
#ifndef PANTILT_CORE_TARGET_H
#define PANTILT_CORE_TARGET_H

#include <mcpt.h>

#ifdef __cplusplus
extern "C" {
#endif

/**
 * @brief Makes the controller hold its count as its target before a positioning move.
 *
 * In a velocity mode: XTARGET = XACTUAL, then RAMPMODE 0 (the velocity ramp ignores XTARGET,
 * the positioning ramp then holds the axis where it is until the move's own writes). In
 * positioning mode with the axis at rest (VACTUAL 0) and XTARGET not at XACTUAL: XTARGET =
 * XACTUAL. A positioning move under way is left to the library, which retargets it.
 * @return 1 when registers were written, 0 when the controller held no old target.
 */
int pt_target_park(mcpt_dev *dev);

#ifdef __cplusplus
}
#endif

#endif
