#include <fcntl.h>
#include <syslog.h>

#include <cerrno>
#include <cstring>

#include "axis/speed_scale.h"
#include "axis/state.h"
#include "controller/device_contract.h"
#include "export.h"

extern "C" MCPT_EXPORT int mcpt_init(mcpt_dev ***devs) {
    mcpt_dev *pan_dev = mcpt_devs[0];
    mcpt_dev *tilt_dev = mcpt_devs[1];
    memset(pan_dev, 0, sizeof *pan_dev);
    memset(tilt_dev, 0, sizeof *tilt_dev);

    // The record holds the result before it is judged: -1 after a failed open.
    pan_dev->fd = open(mcpt::device::path, O_RDWR);
    if (pan_dev->fd < 0) {
        syslog(LOG_ERR, "%s open failed, %s!", mcpt::device::path, strerror(errno));
        return -1;
    }
    tilt_dev->fd = pan_dev->fd;

    pan_dev->axis = mcpt::pan;
    pan_dev->name = "Pan";
    tilt_dev->axis = mcpt::tilt;
    tilt_dev->name = "Tilt";
    // Nominal speed factor until homing measures it.
    pan_dev->speed_comp = mcpt::speed_comp_default;
    tilt_dev->speed_comp = mcpt::speed_comp_default;

    *devs = mcpt_devs;
    return 2;
}
