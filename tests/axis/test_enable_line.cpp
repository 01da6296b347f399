// Motor-enable lines on the simulated board: levels, claims and handles after each outcome.
#include <gtest/gtest.h>

#include <syslog.h>

#include <cerrno>

#include "axis/enable_line.h"
#include "axis_fixture.h"
#include "ugpio/ugpio_sim.h"

using namespace test_support;
using namespace axis_tests;

namespace {

class enable_line : public axis_test {};

// If the query fails, the test is marked failed and the zeroed line is returned.
ugpio_sim_line state_of(unsigned gpio) {
    ugpio_sim_line line{};
    EXPECT_EQ(ugpio_sim_line_state(gpio, &line), 0) << gpio;
    return line;
}

// Axis 1 must fill slot 1 alone; slot 0 staying null shows that the handle is filed under its
// axis.
TEST_F(enable_line, numbered_line_is_claimed_driven_high_and_held) {
    mcpt::enable_numbered_line(1, 23);
    const ugpio_sim_line line = state_of(23);
    EXPECT_EQ(line.requested, 1);
    EXPECT_EQ(line.open, 1);
    EXPECT_EQ(line.is_output, 1);
    EXPECT_EQ(line.value, 1);
    EXPECT_EQ(line.free_count, 0);
    EXPECT_EQ(gpio_calls(), numbered_line_calls(23));
    EXPECT_NE(mcpt::held_enable_line[1], nullptr);
    EXPECT_EQ(mcpt::held_enable_line[0], nullptr);
}

TEST_F(enable_line, numbered_line_that_cannot_be_claimed_is_only_logged) {
    struct {
        int32_t pin;
        int fault;                           // errno of a refused claim, 0 for none
    } cases[] = {{23, EBUSY}, {100000, 0}};  // refused, and a pin the board does not have
    for (const auto &c : cases) {
        ugpio_sim_reset();
        clear_history();
        // With fault 0 nothing is injected, so in the second case the refusal has to come from the
        // board lacking pin 100000.
        ugpio_sim_fail(UGPIO_SIM_REQUEST, c.fault);
        mcpt::enable_numbered_line(0, c.pin);
        // A lone request proves that nothing is opened or driven once the claim has failed.
        EXPECT_EQ(gpio_calls(),
                  (std::vector<std::string>{"request " + std::to_string(c.pin) + " 0"}));
        EXPECT_EQ(log_lines(), (std::vector<log_line>{{LOG_ERR, "failed to open pan at gpio = " +
                                                                    std::to_string(c.pin)}}));
        EXPECT_EQ(mcpt::held_enable_line[0], nullptr);
    }
    EXPECT_EQ(state_of(23).requested, 0);
}

// Whatever happens after the claim, the named line is released; only a full run drives it to 0.
TEST_F(enable_line, named_line_is_released_after_every_outcome) {
    const unsigned gpio = named_line("pan_motor_enable");
    // Frees follow successful claims: a refused claim leaves nothing to release, while a refused
    // open or set still owes one free. The value column is 1 wherever the run stops early, since
    // the line starts high.
    struct {
        const char *name;
        ugpio_sim_op op;
        int err;
        bool ok;
        int requests;  // successful claims
        int frees;
        int value;
    } cases[] = {
        {"driven low", UGPIO_SIM_OP_COUNT, 0, true, 1, 1, 0},
        {"claim refused", UGPIO_SIM_REQUEST_NAMED, ENODEV, false, 0, 0, 1},
        {"open refused", UGPIO_SIM_OPEN, EACCES, false, 1, 1, 1},
        {"set refused", UGPIO_SIM_SET_VALUE, EIO, false, 1, 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ugpio_sim_reset();
        // Left high by an earlier user, so that driving it low shows.
        ugpio_t *before = ugpio_request_one_named("pan_motor_enable", 0);
        ASSERT_NE(before, nullptr);
        ASSERT_EQ(ugpio_open(before), 0);
        ASSERT_EQ(ugpio_set_value(before, 1), 0);
        ugpio_close(before);
        ugpio_free(before);
        // The fault is armed only after the preparation above, which itself claims, opens and sets
        // the line and would otherwise run into it.
        ugpio_sim_fail(c.op, c.err);

        EXPECT_EQ(mcpt::enable_named_line("pan_motor_enable"), c.ok);

        const ugpio_sim_line line = state_of(gpio);
        EXPECT_EQ(line.requested, 0);
        EXPECT_EQ(line.open, 0);
        // The added 1 is the preparation's own claim, and likewise its free below. With the open
        // refused, both counts therefore end at 2; with the claim refused, both stay at 1.
        EXPECT_EQ(line.request_count, 1 + c.requests);
        EXPECT_EQ(line.free_count, 1 + c.frees);
        EXPECT_EQ(line.value, c.value);
    }
    // Named lines are released at once, so they must not appear among the held handles.
    EXPECT_EQ(mcpt::held_enable_line[0], nullptr);
}

// The name is unknown to the board, so the claim fails without an injected fault, and the log must
// carry the system's text for that error.
TEST_F(enable_line, unknown_named_line_fails_with_the_claim) {
    EXPECT_FALSE(mcpt::enable_named_line("focus_motor_enable"));
    EXPECT_EQ(log_lines(),
              (std::vector<log_line>{{LOG_ERR,
                                      "Error: ugpio_request_one_named (focus_motor_enable): No "
                                      "such file or directory"}}));
}

}  // namespace
