// Motor current selected by mode bits: the IHOLD_IRUN word written and the bits kept.
#include <gtest/gtest.h>

#include "axis_fixture.h"

using namespace test_support;
using namespace axis_tests;

namespace {

// The two words differ, so the traffic shows which current was chosen.
constexpr uint32_t normal = 0x10A05;
constexpr uint32_t maximum = 0x11C1D;

// Results pair with modes call by call, while traffic lists writes from accepted calls only. The
// last two fields are the state after the final call.
struct modes_case {
    const char *name;
    uint32_t axis;
    std::vector<int32_t> modes;  // successive calls
    std::vector<int> results;
    std::vector<reg_io> traffic;
    uint32_t current;
    int32_t power_modes;
};

// Fills in the currents directly, without running setup; left at 0, both choices would write the
// same word.
class power_modes : public axis_test {
  protected:
    void SetUp() override {
        axis_test::SetUp();
        for (mcpt_dev *d : {pan, tilt}) {
            d->default_current = normal;
            d->max_current = maximum;
            d->current = normal;
        }
    }
};

// Bit 3 selects the maximum and bit 0 the default, with bit 3 taking precedence: 9 has both and
// writes the maximum, 3 has bit 0 and writes the default. -2 has bit 3 but not bit 0, so it gives
// the maximum and is stored whole.
TEST_F(power_modes, select_the_current_by_bits) {
    const modes_case cases[] = {
        {"both bits: maximum wins", 0, {9}, {0}, {wr(1, 0x10, maximum)}, maximum, 9},
        {"default after maximum",
         1,
         {8, 1},
         {0, 0},
         {wr(2, 0x10, maximum), wr(2, 0x10, normal)},
         normal,
         1},
        {"other bits are kept", 0, {3}, {0}, {wr(1, 0x10, normal)}, normal, 3},
        {"every bit but bit 0 set", 1, {-2}, {0}, {wr(2, 0x10, maximum)}, maximum, -2},
        {"same word is written again",
         0,
         {1, 1},
         {0, 0},
         {wr(1, 0x10, normal), wr(1, 0x10, normal)},
         normal,
         1},
        // Neither known bit: nothing written, nothing stored.
        {"no known bit", 0, {8, 0, 2, 4}, {0, -5, -5, -5}, {wr(1, 0x10, maximum)}, maximum, 8},
    };
    for (const modes_case &c : cases) {
        SCOPED_TRACE(c.name);
        mcpt_dev *d = devs[c.axis];
        // Cases share the two devices, so the record and the history are reset to keep one case
        // from showing in the next.
        d->current = normal;
        d->power_modes = 0;
        clear_history();
        std::vector<int> results;
        for (int32_t m : c.modes)
            results.push_back(mcpt_set_power_modes(d, m));
        EXPECT_EQ(results, c.results);
        EXPECT_EQ(traffic(), c.traffic);
        EXPECT_EQ(d->current, c.current);
        // Starting from 77, which no case expects, exposes a getter that returns 0 without storing
        // anything.
        int32_t reported = 77;
        EXPECT_EQ(mcpt_get_power_modes(d, &reported), 0);
        EXPECT_EQ(reported, c.power_modes);
        EXPECT_TRUE(log_lines().empty());
    }
}

// 6 sets bits 1 and 2 only, so it selects no current. The raw request list must be empty, which
// rules out any request to the driver.
TEST_F(power_modes, rejected_value_leaves_record_and_controller_as_they_were) {
    pan->power_modes = 0;
    EXPECT_EQ(mcpt_set_power_modes(pan, 6), MCPT_ERR_FAILED);
    EXPECT_EQ(pan->current, normal);
    EXPECT_EQ(pan->power_modes, 0);
    EXPECT_TRUE(pantilt_driver::requests().empty());
}

// Skips the preset currents of power_modes, so these tests see what init and setup themselves
// leave in the record.
class power_modes_lifecycle : public axis_test {};

// Before setup both currents are still 0: the word written is 0.
TEST_F(power_modes_lifecycle, before_setup_writes_zero) {
    EXPECT_EQ(mcpt_set_power_modes(tilt, MCPT_POWER_MAX), 0);
    EXPECT_EQ(traffic(), (std::vector<reg_io>{wr(2, 0x10, 0)}));
    EXPECT_EQ(tilt->power_modes, MCPT_POWER_MAX);
}

TEST_F(power_modes_lifecycle, setup_reports_no_modes_and_init_clears_them) {
    keyfile_ptr kf = keyfile_from(
        "[Pan]\nRotationSteps=230400\nMaxPos=230400\nRefPos=0\nEndsJoined=false\n"
        "[PanMotorBackend]\nResetSpeedHoming=13000\nResetSpeed=100000\nFlipCoord=false\n"
        "MaximumPositionDeviation=100\nDefaultCurrent=0x10A05\nMaxCurrent=0x11C1D\n");
    ASSERT_EQ(mcpt_setup(pan, kf.get()), 0);
    int32_t modes = 77;
    EXPECT_EQ(mcpt_get_power_modes(pan, &modes), 0);
    EXPECT_EQ(modes, 0);

    // The maximum expected next comes from MaxCurrent in the key file, so this also shows that
    // setup stored it.
    ASSERT_EQ(mcpt_set_power_modes(pan, MCPT_POWER_MAX), 0);
    EXPECT_EQ(pan->current, maximum);
    mcpt_dev **again = nullptr;
    ASSERT_EQ(mcpt_init(&again), 2);
    // Read through the old pointer: a repeated init must clear the existing record in place.
    EXPECT_EQ(pan->current, 0u);
    EXPECT_EQ(mcpt_get_power_modes(pan, &modes), 0);
    EXPECT_EQ(modes, 0);
}

}  // namespace
