// Fixture for tests of the library against the register-file driver: a fresh device, empty
// request log and syslog capture, reset GPIO lines, and both records from mcpt_init.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

#include "log_capture.h"
#include "mcpt.h"
#include "pantilt_driver/register_file.h"
#include "pantilt_driver/seam.h"

namespace test_support {

// One register access as the controller saw it: for a write the value sent, for a read the
// value answered.
struct reg_io {
    bool read;
    uint32_t channel;
    uint8_t reg;
    uint32_t value;
    bool operator==(const reg_io &o) const {
        return read == o.read && channel == o.channel && reg == o.reg && value == o.value;
    }
};
void PrintTo(const reg_io &a, std::ostream *os);

inline reg_io wr(uint32_t channel, uint8_t reg, uint32_t value) {
    return {false, channel, reg, value};
}
inline reg_io rd(uint32_t channel, uint8_t reg, uint32_t value = 0) {
    return {true, channel, reg, value};
}

// Register accesses recorded since the last clear (speed-ratio requests left out).
std::vector<reg_io> traffic();
// Speed-ratio requests since the last clear, as {channel, ratio}.
std::vector<std::pair<uint32_t, uint32_t>> ratio_requests();

class device_test : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // Forgets requests and log lines so far.
    void clear_history();

    pantilt_driver::register_file regs;
    mcpt_dev **devs = nullptr;
    mcpt_dev *pan = nullptr;
    mcpt_dev *tilt = nullptr;
};

}  // namespace test_support
