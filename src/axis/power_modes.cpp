#include "controller/registers.h"
#include "controller/transport.h"
#include "export.h"
#include "mcpt.h"

extern "C" {

MCPT_EXPORT int mcpt_set_power_modes(mcpt_dev *dev, int32_t modes) {
    uint32_t word = 0;
    if ((modes & MCPT_POWER_MAX) != 0)
        word = dev->max_current;
    else if ((modes & MCPT_POWER_DEFAULT) != 0)
        word = dev->default_current;
    else
        return MCPT_ERR_FAILED;
    dev->current = word;
    // Written even when the word is already active.
    mcpt::reg_write(dev->fd, static_cast<int32_t>(dev->axis), mcpt::reg::IHOLD_IRUN, word);
    // Bits other than the two known ones are kept and reported back.
    dev->power_modes = modes;
    return 0;
}

MCPT_EXPORT int mcpt_get_power_modes(mcpt_dev *dev, int32_t *modes) {
    *modes = dev->power_modes;
    return 0;
}

}  // extern "C"
