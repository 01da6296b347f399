// The speed factor from two samples of the measuring run.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <string>
#include <syslog.h>

#include "device_fixture.h"
#include "homing/calibrate_speed.h"

using namespace test_support;

namespace {

using calibrate_speed = device_test;

const log_line fallback_warning{LOG_WARNING,
                                "Could not calculate correct speed compensation value"};

// The line carries the factor as computed, even when it is out of range and the default is stored
// instead.
log_line info(const char *axis, long long speed, long long factor) {
    return {LOG_INFO, "RESET " + std::string(axis) + " Speed measFreq " + std::to_string(speed) +
                          ", speedCompValue: " + std::to_string(factor)};
}

// Samples 1 s apart unless said otherwise; the factor is reset_speed_homing × 4096 / speed.
TEST_F(calibrate_speed, factor_range_fallback_and_ratio) {
    // Accepted rows report speed × 4096 / reset_speed_homing, cut to a whole number: 10000 × 4096
    // / 13000 gives 3150. Rejected rows report 4096 × 4096 / 5324 = 3151, the ratio that belongs
    // to the default factor. The limits are tested from both sides: 10792 × 4096 / 10000 gives
    // 4420 and passes, 10791 gives 4419 and fails.
    struct {
        const char *name;
        uint32_t reset_speed_homing;
        int32_t x0, x1;
        int64_t dt;
        uint32_t speed, factor;  // as logged
        bool accepted;
        uint32_t ratio;
    } cases[] = {
        {"factor 4096 is below the range", 10000, 0, -10000, 1000000, 10000, 4096, false, 3151},
        {"factor 5324 is accepted", 13000, 0, -10000, 1000000, 10000, 5324, true, 3150},
        {"travel upward measures the same", 13000, -10000, 0, 1000000, 10000, 5324, true, 3150},
        {"lowest factor", 10792, 500, -9500, 1000000, 10000, 4420, true, 3795},
        {"just below the lowest", 10791, 500, -9500, 1000000, 10000, 4419, false, 3151},
        {"highest factor", 19805, 0, -10000, 1000000, 10000, 8112, true, 2068},
        {"just above the highest", 19808, 0, -10000, 1000000, 10000, 8113, false, 3151},
        {"500 ms apart", 13000, 100, -5100, 500000, 10400, 5120, true, 3276},
        {"travel across the wrap of the count", 13000, INT32_MIN + 4000, INT32_MAX - 5999, 1000000,
         10000, 5324, true, 3150},
        {"homing speed 0 gives factor 0", 0, 0, -10000, 1000000, 10000, 0, false, 3151},
        {"no travel", 13000, 700, 700, 1000000, 0, 0, false, 3151},
        {"no time between the samples", 13000, 0, -10000, 0, 0, 0, false, 3151},
        {"second sample before the first", 13000, 0, -10000, -1000000, 0, 0, false, 3151},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (mcpt_dev *dev : {pan, tilt}) {
            clear_history();
            regs.ratio = {};
            dev->reset_speed_homing = c.reset_speed_homing;
            // 7777 is not an expected result in any row, so a factor left unwritten would show up.
            dev->speed_comp = 7777;
            // A start time other than 0 shows that the difference of the two times counts, not
            // their absolute values.
            const int64_t t0 = 123456789;

            mcpt::calibrate_speed(dev, t0, t0 + c.dt, c.x0, c.x1);

            const uint32_t channel = dev == tilt ? 2 : 1;
            // A rejected factor is replaced by 5324, not kept at its earlier value.
            EXPECT_EQ(dev->speed_comp, c.accepted ? c.factor : 5324u);
            std::vector<log_line> expected{info(dev == tilt ? "TILT" : "PAN", c.speed, c.factor)};
            if (!c.accepted) expected.push_back(fallback_warning);
            EXPECT_EQ(log_lines(), expected);
            // Exactly one request per call, on the axis's own channel, also when the measurement
            // was rejected.
            EXPECT_EQ(ratio_requests(),
                      (std::vector<std::pair<uint32_t, uint32_t>>{{channel, c.ratio}}));
            EXPECT_TRUE(traffic().empty()) << "no register is touched";
        }
    }
}

// The information line comes first, then the factor and its warning, then the request: the
// request is the last effect, and the driver's refusal changes nothing.
TEST_F(calibrate_speed, request_comes_last_and_its_result_is_ignored) {
    // Filled by the driver at the moment of the request, since the final state alone could not
    // show the order of effects.
    std::vector<uint32_t> factor_at_request;
    std::vector<size_t> lines_at_request;
    // Stands in for the usual driver to look at the record and the log from inside the speed-ratio
    // call, then refuses the request.
    struct spy : pantilt_driver::register_file {
        mcpt_dev *dev = nullptr;
        std::vector<uint32_t> *factors = nullptr;
        std::vector<size_t> *lines = nullptr;
        int speed_ratio(uint32_t channel, uint32_t r) override {
            factors->push_back(dev->speed_comp);
            lines->push_back(log_capture_count());
            (void)channel;
            (void)r;
            return EIO;
        }
    } driver;
    driver.dev = pan;
    driver.factors = &factor_at_request;
    driver.lines = &lines_at_request;
    pantilt_driver::install(&driver);
    // At 10000 µsteps/s this gives factor 4096, below the range, so the warning is logged too and
    // the order of all the effects can be seen.
    pan->reset_speed_homing = 10000;

    mcpt::calibrate_speed(pan, 0, 1000000, 0, -10000);

    EXPECT_EQ(factor_at_request, std::vector<uint32_t>{5324});
    // Two lines are already there: the information line and the warning.
    EXPECT_EQ(lines_at_request, std::vector<size_t>{2});
    EXPECT_EQ(pan->speed_comp, 5324u);
    // The refused request is not repeated.
    ASSERT_EQ(pantilt_driver::requests().size(), 1u);
    EXPECT_EQ(pantilt_driver::requests()[0].number, 0xC0084C02u);
    // The driver's EIO is recorded as -1, so the refusal did reach the caller.
    EXPECT_EQ(pantilt_driver::requests()[0].result, -1);
}

}  // namespace
