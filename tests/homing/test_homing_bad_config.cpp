// Homing axes whose configuration is unusable, and setup after homing, on the simulated head.
#include <gtest/gtest.h>

#include <syslog.h>

#include <string>
#include <vector>

#include "controller/registers.h"
#include "head_fixture.h"

using namespace homing_test;
using pantilt_sim::default_head;
namespace reg = mcpt::reg;

namespace {

std::vector<test_support::log_line> lines_at(int priority) {
    std::vector<test_support::log_line> out;
    for (const auto &line : test_support::log_lines())
        if (line.priority == priority) out.push_back(line);
    return out;
}

// At speed 0 the axis would stand still through every phase and report a reference it never
// found. It fails before it moves; the other axis homes as usual.
TEST_F(head_test, an_axis_without_homing_speed_fails_before_it_moves) {
    struct {
        unsigned axis;
        bool travel;  // ResetSpeed is 0, else ResetSpeedHoming
        const char *error_line;
        const char *result_line;
    } cases[] = {
        {pantilt_sim::pan, true,
         "RESET PAN failed: no homing speed (ResetSpeed 0, ResetSpeedHoming 13000)",
         "Reset done, PAN: RESET_FAIL TILT: RESET_SUCCESS"},
        {pantilt_sim::pan, false,
         "RESET PAN failed: no homing speed (ResetSpeed 100000, ResetSpeedHoming 0)",
         "Reset done, PAN: RESET_FAIL TILT: RESET_SUCCESS"},
        {pantilt_sim::tilt, true,
         "RESET TILT failed: no homing speed (ResetSpeed 0, ResetSpeedHoming 13000)",
         "Reset done, PAN: RESET_SUCCESS TILT: RESET_FAIL"},
        {pantilt_sim::tilt, false,
         "RESET TILT failed: no homing speed (ResetSpeed 100000, ResetSpeedHoming 0)",
         "Reset done, PAN: RESET_SUCCESS TILT: RESET_FAIL"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error_line);
        power_on(default_head(5000, 80000));
        mcpt_dev *failing = c.axis == pantilt_sim::pan ? pan : tilt;
        mcpt_dev *homing = c.axis == pantilt_sim::pan ? tilt : pan;
        const unsigned other = 1 - c.axis;
        (c.travel ? failing->reset_speed : failing->reset_speed_homing) = 0;

        EXPECT_EQ(home(), -5);

        EXPECT_EQ(failing->error, 1);
        EXPECT_EQ(failing->ready, 1);
        EXPECT_EQ(sim->steps_issued(c.axis), 0u) << "the failing axis never moved";
        EXPECT_EQ(sim->peek(c.axis, reg::XACTUAL), 0u);
        EXPECT_EQ(homing->error, 0);
        EXPECT_EQ(sim->peek(other, reg::XACTUAL), other == pantilt_sim::pan ? 0u : 57600u);
        EXPECT_GT(sim->steps_issued(other), 0u);
        EXPECT_EQ(lines_at(LOG_ERR),
                  (std::vector<test_support::log_line>{{LOG_ERR, c.error_line}}));
        ASSERT_FALSE(test_support::log_lines().empty());
        EXPECT_EQ(test_support::log_lines().back(),
                  (test_support::log_line{LOG_INFO, c.result_line}));
        restart();
    }
}

// Setup after homing reloads the controller: the counts start again at 0 where the axes
// stand, while the measured factors and the homing outcome stay.
TEST_F(head_test, setup_after_homing_keeps_the_factor_and_restarts_the_counts) {
    power_on(default_head());
    ASSERT_EQ(home(), 0);
    const uint32_t pan_factor = pan->speed_comp;
    const uint32_t tilt_factor = tilt->speed_comp;
    const int64_t pan_at = sim->mechanical_position(pantilt_sim::pan);
    const int64_t tilt_at = sim->mechanical_position(pantilt_sim::tilt);

    setup_both();

    EXPECT_EQ(pan->speed_comp, pan_factor);
    EXPECT_EQ(tilt->speed_comp, tilt_factor);
    EXPECT_EQ(pan->error, 0);
    EXPECT_EQ(tilt->error, 0);
    int32_t pos = -1;
    mcpt_get_pos(tilt, &pos);
    EXPECT_EQ(pos, 0) << "tilt no longer counts from its flag edge";
    sim->run_for(500000);
    EXPECT_EQ(sim->mechanical_position(pantilt_sim::pan), pan_at) << "nothing moved";
    EXPECT_EQ(sim->mechanical_position(pantilt_sim::tilt), tilt_at);
}

}  // namespace
