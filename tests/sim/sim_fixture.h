// A simulated head driven through its controller registers, and the datasheet's formulas
// that the tests hold it to.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "controller/registers.h"
#include "pantilt_sim/head.h"

namespace sim_test {

namespace reg = mcpt::reg;
using pantilt_sim::pan;
using pantilt_sim::tilt;

// v [usteps/s] = VMAX * fCLK / 2^24
inline double usteps_per_s(double vmax, double fclk) {
    return vmax * fclk / 16777216.0;
}
// a [usteps/s^2] = A * fCLK^2 / 2^41
inline double usteps_per_s2(double a, double fclk) {
    return a * fclk * fclk / 2199023255552.0;
}
// One ramp update: 512 clock cycles.
inline double update_us(double fclk) {
    return 512e6 / fclk;
}

// Ramp registers of a positioning move.
struct ramp {
    uint32_t vstart, a1, v1, amax, vmax, dmax, d1, vstop;
};

// The six-point ramp in closed form: duration [s] and distance covered while accelerating
// [usteps] of a move over `distance` usteps that reaches VMAX.
struct ramp_times {
    double duration;
    double accel_distance;
};
ramp_times closed_form(const ramp &r, double distance, double fclk);

// Homing's ramp values of the default head (unscaled table values).
constexpr ramp homing_ramp = {0, 16598, 162689, 6432, 129980, 18553, 9895, 10};

// The driver stage as the library's setup leaves it: TOFF 2 and MRES 2 (64 microsteps), the
// default currents. A head made here has no enable lines (its enable inputs are tied on)
// unless the test keeps them.
constexpr uint32_t setup_chopconf = 0x02000002;
constexpr uint32_t setup_current[2] = {0x11F12, 0x11512};
void power_driver(pantilt_sim::head &h);
pantilt_sim::head_config enable_tied_on(pantilt_sim::head_config c);

class sim : public ::testing::Test {
  protected:
    void make(const pantilt_sim::head_config &c) {
        h = std::make_unique<pantilt_sim::head>(enable_tied_on(c));
        power_driver(*h);
    }
    void make_default(int64_t pan_start = 0, int64_t tilt_start = 80000) {
        make(pantilt_sim::default_head(pan_start, tilt_start));
    }

    void wr(unsigned axis, uint8_t r, uint32_t v) { h->write_register(axis, r, v); }
    uint32_t rd(unsigned axis, uint8_t r) { return h->read_register(axis, r); }
    int32_t count(unsigned axis) { return static_cast<int32_t>(h->peek(axis, reg::XACTUAL)); }
    bool stst(unsigned axis) {
        return (h->peek(axis, reg::DRV_STATUS) & reg::drv_status::stst) != 0;
    }
    void load_ramp(unsigned axis, const ramp &r);

    // Runs in steps of step_us until done() holds or limit_us have passed; returns whether
    // done() held.
    bool run_until(const std::function<bool()> &done, int64_t step_us, int64_t limit_us);
    // Runs in steps of step_us for us, reading RAMP_STAT at each step as a poller would, and
    // collects XLATCH each time a latch flag was set.
    std::vector<int32_t> collect_latches(unsigned axis, int64_t us, int64_t step_us,
                                         uint32_t *flags_seen = nullptr);

    std::unique_ptr<pantilt_sim::head> h;
};

}  // namespace sim_test
