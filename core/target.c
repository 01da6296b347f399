/* An axis starts a positioning move from a controller that holds no old target. */
#include "pantilt/target.h"

#include "pantilt/registers.h"

#define RAMPMODE_POSITIONING 0u

int pt_target_park(mcpt_dev *dev) {
    uint32_t mode = 0, velocity = 0, count = 0, target = 0;
    mcpt_read_reg(dev, PT_REG_RAMPMODE, &mode);
    if (mode == RAMPMODE_POSITIONING) {
        /* Under way, the move heads for a target it was given: the library retargets it. */
        mcpt_read_reg(dev, PT_REG_VACTUAL, &velocity);
        if (velocity != 0) return 0;
        mcpt_read_reg(dev, PT_REG_XACTUAL, &count);
        mcpt_read_reg(dev, PT_REG_XTARGET, &target);
        if (target == count) return 0;
        mcpt_write_reg(dev, PT_REG_XTARGET, count);
        return 1;
    }
    /* A velocity mode ignores XTARGET: the target is set first, so that the positioning ramp
     * finds the count (or, on an axis still running, a point just behind it) there. */
    mcpt_read_reg(dev, PT_REG_XACTUAL, &count);
    mcpt_write_reg(dev, PT_REG_XTARGET, count);
    mcpt_write_reg(dev, PT_REG_RAMPMODE, RAMPMODE_POSITIONING);
    return 1;
}
