// Both axes configured as on the default head, against the register-file driver; homing
// state cleared.
#pragma once

#include "axis/state.h"
#include "device_fixture.h"
#include "pass_trace.h"
#include "pantilt_driver/seam.h"

namespace homing_test {

// Raw speeds of the default head's key file scaled by the factor 5324 left by mcpt_init.
constexpr uint32_t fast_at_init = 129980;  // 100000 × 5324 / 4096
constexpr uint32_t slow_at_init = 16897;   // 13000 × 5324 / 4096
constexpr uint32_t stst = 1u << 31;

class homing : public test_support::device_test {
  protected:
    void SetUp() override {
        device_test::SetUp();
        mcpt::mcpt_state = {};
        pantilt_driver::set_request_cost(0);
        for (mcpt_dev *d : {pan, tilt}) {
            d->rotation_steps = 230400;
            d->reset_speed = 100000;
            d->reset_speed_homing = 13000;
        }
        pan->flag_length = 19200;
        pan->ends_joined = 1;
    }

    // A fresh device and state for the next case of a table.
    void restart() {
        TearDown();
        SetUp();
    }

    // Runs homing over devs and keeps the clock at its start for passes().
    int home(mcpt_dev **list) {
        t0 = pantilt_driver::now_us();
        return mcpt_home_position(list);
    }
    int home() { return home(devs); }

    std::vector<pass> run_passes() const { return passes(t0); }
    std::vector<pass> run_passes(uint32_t channel) const { return passes(t0, channel); }

    int64_t t0 = 0;
};

}  // namespace homing_test
