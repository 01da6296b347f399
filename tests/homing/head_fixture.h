// The simulated default head, configured from its key file, in virtual time.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "axis/state.h"
#include "log_capture.h"
#include "mcpt.h"
#include "pantilt_driver/seam.h"
#include "pantilt_sim/head.h"

namespace homing_test {

class head_test : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // A fresh head and state for the next case of a table.
    void restart() {
        TearDown();
        SetUp();
    }

    // Powers the head on, opens the device and sets both axes up from the default key file.
    void power_on(const pantilt_sim::head_config &config);
    // Sets both axes up from the default key file, as power_on does.
    void setup_both();
    // Homes both axes and keeps the simulated start and end times.
    int home();
    // Mechanical position at which the axis's count reads `count`, the axis standing still;
    // on the endless pan folded into [-R/2, R/2).
    int64_t mechanical_at_count(unsigned axis, int32_t count) const;
    // Moves an axis to a destination and polls it every 10 ms until it has stood still for
    // 200 ms.
    void move_and_poll(mcpt_dev *dev, uint32_t destination, uint32_t speed, char direction);

    std::unique_ptr<pantilt_sim::head> sim;
    mcpt_dev **devs = nullptr;
    mcpt_dev *pan = nullptr;
    mcpt_dev *tilt = nullptr;
    int64_t t0 = 0;
    int64_t t1 = 0;
};

}  // namespace homing_test
