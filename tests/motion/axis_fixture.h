// Both axes configured as on the default head (230400 microsteps per revolution, deviation
// tolerance 100), standing still, with a clean supervision block.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "axis/state.h"
#include "controller/registers.h"
#include "device_fixture.h"

namespace test_support {

constexpr uint32_t pan_ch = 1;
constexpr uint32_t tilt_ch = 2;
constexpr uint32_t stst = mcpt::reg::drv_status::stst;

class axis_test : public device_test {
  protected:
    // The base SetUp must run first, because pan and tilt are used right after it. The supervision
    // block is global, so it is cleared here and again in TearDown to keep tracking from leaking
    // between tests.
    void SetUp() override {
        device_test::SetUp();
        mcpt::mcpt_state = {};
        for (mcpt_dev *d : {pan, tilt}) {
            d->rotation_steps = 230400;
            d->max_pos_deviation = 100;
            d->ready = 1;
        }
        pan->max_pos = 230400;
        tilt->max_pos = 115200;
        set_still(pan_ch, true);
        set_still(tilt_ch, true);
    }
    void TearDown() override {
        mcpt::mcpt_state = {};
        device_test::TearDown();
    }
    // Replaces the whole status word, so any other status bits are lost.
    void set_still(uint32_t channel, bool still) {
        regs.at(channel, mcpt::reg::DRV_STATUS) = still ? stst : 0u;
    }
    // Stores the count in two's complement, so -5 becomes 0xFFFFFFFB. The register is set directly
    // and nothing is added to the recorded traffic.
    void set_position(uint32_t channel, int32_t count) {
        regs.at(channel, mcpt::reg::XACTUAL) = static_cast<uint32_t>(count);
    }
    static mcpt::supervision_block &state() { return mcpt::mcpt_state; }
};

}  // namespace test_support
