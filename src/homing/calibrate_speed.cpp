#include "homing/calibrate_speed.h"

#include <sys/ioctl.h>
#include <syslog.h>

#include "axis/speed_scale.h"
#include "controller/device_contract.h"
#include "motion/wrap.h"

namespace mcpt {

static_assert(speed_ratio_default == speed_comp_one * speed_comp_one / speed_comp_default);

namespace {

// Microsteps per second over the sampled travel; 0 when the samples span no time.
uint32_t measured_speed(int64_t t0, int64_t t1, int32_t x0, int32_t x1) {
    const uint32_t travel = magnitude(wrap_sub(x1, x0));
    const int64_t elapsed =
        static_cast<int64_t>(static_cast<uint64_t>(t1) - static_cast<uint64_t>(t0));
    if (elapsed <= 0) return 0;
    return static_cast<uint32_t>(static_cast<int64_t>(travel) * 1000000 / elapsed);
}

}  // namespace

void calibrate_speed(mcpt_dev *dev, int64_t t0, int64_t t1, int32_t x0, int32_t x1) {
    const uint32_t speed = measured_speed(t0, t1, x0, x1);
    // The factor that makes (v × factor) >> 12 the VMAX at which the axis travels v.
    const uint32_t factor = speed == 0 ? 0 : dev->reset_speed_homing * speed_comp_one / speed;
    syslog(LOG_INFO, "RESET %s Speed measFreq %d, speedCompValue: %d",
           dev->axis == 0 ? "PAN" : "TILT", as_position(speed), as_position(factor));

    uint32_t ratio = speed_ratio_default;
    if (factor >= speed_comp_lowest && factor <= speed_comp_highest) {
        dev->speed_comp = factor;
        // A factor in range implies reset_speed_homing is not 0.
        ratio = speed * speed_comp_one / dev->reset_speed_homing;
    } else {
        dev->speed_comp = speed_comp_default;
        syslog(LOG_WARNING, "Could not calculate correct speed compensation value");
    }

    device::speed_ratio_cmd cmd{device::channel_of(dev->axis), ratio};
    (void)ioctl(dev->fd, device::ioc_speed_ratio, &cmd);
}

}  // namespace mcpt
