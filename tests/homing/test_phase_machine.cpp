// Time-outs and phase ends of the two machines, and the pan flag-centre target.
#include <gtest/gtest.h>

#include <climits>
#include <syslog.h>

#include "controller/registers.h"
#include "homing/phase_machine.h"
#include "homing_fixture.h"

using namespace homing_test;
namespace reg = mcpt::reg;

namespace {

using countdown = homing;

// A phase that times out fails, unless the standstill it waits for comes in that same pass;
// pan back_off alone fails when its countdown ends, even at standstill. Pass numbers count
// from the start pass 0; the axis that is not scripted never stands still and fails in seek.
TEST_F(countdown, time_outs_and_standstills_in_the_last_pass) {
    struct {
        const char *name;
        uint32_t channel;
        std::vector<int> standstills;
        uint32_t back_off_ramp_stat;
        size_t pass;
        homing_test::pass at;
        homing_test::pass after;
    } cases[] = {
        {"pan seek times out", 1, {}, 0, 350, moving(1), stopped_at_zero(1)},
        {"pan seek stands still in its last pass",
         1,
         {350},
         0,
         350,
         {rd(1, reg::DRV_STATUS, stst), rd(1, reg::XLATCH, 0), wr(1, reg::SW_MODE, 0x24),
          wr(1, reg::RAMPMODE, 0), wr(1, reg::VMAX, fast_at_init), wr(1, reg::XTARGET, 2560)},
         moving(1)},
        {"pan back_off stands still in its next-to-last pass",
         1,
         {1, 149},
         0,
         150,
         {rd(1, reg::DRV_STATUS, stst), rd(1, reg::RAMP_STAT, 0), wr(1, reg::VMAX, slow_at_init),
          wr(1, reg::SW_MODE, 0x24), wr(1, reg::RAMPMODE, 0), rd(1, reg::XACTUAL, 0),
          wr(1, reg::XTARGET, 0xFFFFF100)},  // 0 - 6 × 640
         moving(1)},
        {"pan back_off ends with its countdown, standstill or not",
         1,
         {1, 150},
         0,
         151,
         {},
         stopped_at_zero(1)},
        {"pan back_off finds the flag still at the sensor",
         1,
         {1, 1},
         1,
         2,
         {rd(1, reg::DRV_STATUS, stst), rd(1, reg::RAMP_STAT, 1)},
         stopped_at_zero(1)},
        {"tilt seek times out", 2, {}, 0, 200, moving(2), stopped_at_zero(2)},
        {"tilt back_off stands still in its last pass",
         2,
         {1, 90},
         0,
         91,
         {rd(2, reg::DRV_STATUS, stst), rd(2, reg::RAMP_STAT, 0), wr(2, reg::VMAX, slow_at_init),
          wr(2, reg::SW_MODE, 0x825), wr(2, reg::RAMPMODE, 2)},
         moving(2)},
        {"tilt back_off finds the flag still at the sensor",
         2,
         {1, 1},
         1,
         2,
         {rd(2, reg::DRV_STATUS, stst), rd(2, reg::RAMP_STAT, 1)},
         stopped_at_zero(2)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        standstill_in_pass(regs, c.channel, c.standstills);
        regs.queue_reads(c.channel, reg::RAMP_STAT, {0, c.back_off_ramp_stat});

        EXPECT_EQ(home(), -5);

        const auto trace = run_passes(c.channel);
        ASSERT_GT(trace.size(), c.pass + 1);
        EXPECT_EQ(trace[c.pass], c.at);
        EXPECT_EQ(trace[c.pass + 1], c.after);
        EXPECT_EQ(trace.back(), stopped_at_zero(c.channel)) << "every axis failed in the end";
        restart();
    }
}

// Every phase with a countdown, on both machines, sees its standstill one pass too late: the
// phase fails when its countdown runs out. Each earlier phase ends in its first pass, so phase
// k of the table begins in pass k; its last pass is k + countdown - 1.
TEST_F(countdown, every_phase_times_out_when_its_standstill_comes_one_pass_late) {
    struct {
        const char *name;
        uint32_t channel;
        int first_pass;
        int countdown;
        bool ends_without_handler;  // pan back_off: the time-out ends the pass at once
    } cases[] = {
        {"pan seek", 1, 1, 350, false},
        {"pan back_off", 1, 2, 150, true},
        {"pan approach", 1, 3, 60, false},
        {"pan leave", 1, 4, 200, false},
        {"pan measure", 1, 5, 300, false},
        {"pan centre", 1, 6, 200, false},
        {"tilt seek", 2, 1, 200, false},
        {"tilt back_off", 2, 2, 90, false},
        {"tilt approach", 2, 3, 85, false},
        {"tilt measure", 2, 4, 250, false},
        {"tilt return_to_edge", 2, 5, 200, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> standstills(static_cast<size_t>(c.first_pass - 1), 1);
        standstills.push_back(c.countdown + 1);
        standstill_in_pass(regs, c.channel, standstills);

        EXPECT_EQ(home(), -5);

        const auto trace = run_passes(c.channel);
        const auto last = static_cast<size_t>(c.first_pass + c.countdown - 1);
        ASSERT_GT(trace.size(), last + 1);
        EXPECT_EQ(trace[last], c.ends_without_handler ? pass{} : moving(c.channel))
            << "the last pass of the phase still waits";
        EXPECT_EQ(trace[last + 1], stopped_at_zero(c.channel)) << "the axis has failed";
        EXPECT_EQ(trace.back(), stopped_at_zero(c.channel));
        restart();
    }
}

// The measuring run stops in its 52nd pass: the first sample was taken, the second never is.
TEST_F(countdown, measuring_run_too_short_keeps_the_factor) {
    standstill_in_pass(regs, 1, {1, 1, 1, 1, 52, 1});
    regs.queue_reads(1, reg::XACTUAL, {0, 0, 7000});
    pan->speed_comp = 6000;

    EXPECT_EQ(home(), -5);  // tilt never stands still

    const auto ch1 = run_passes(1);
    // Measure runs from pass 5: samples would be due in passes 7 and 57.
    ASSERT_GT(ch1.size(), 58u);
    EXPECT_EQ(ch1[7], (pass{rd(1, reg::XACTUAL, 7000), rd(1, reg::DRV_STATUS, 0)}));
    EXPECT_EQ(ch1[56], (pass{rd(1, reg::DRV_STATUS, stst), wr(1, reg::VMAX, 146484),
                             wr(1, reg::XTARGET, 0xFFFFDA80)}))  // 100000 × 6000 / 4096; -9600
        << "the centre move still runs at the old factor";
    EXPECT_EQ(ch1[57], (pass{rd(1, reg::DRV_STATUS, stst)}));
    EXPECT_EQ(pan->speed_comp, 6000u);
    EXPECT_TRUE(test_support::ratio_requests().empty());
    EXPECT_EQ(test_support::log_lines(),
              (std::vector<test_support::log_line>{
                  {LOG_INFO, "Reset done, PAN: RESET_SUCCESS TILT: RESET_FAIL"}}));
}

TEST(flag_centre, lies_half_a_flag_below_the_midpoint_of_the_two_latches) {
    struct {
        int32_t reached, left;
        uint32_t flag_length;
        int32_t centre;
    } cases[] = {
        {9650, 9590, 19200, 20},  // left below reached
        {9590, 9650, 19200, 20},  // left above reached
        {100, 201, 0, 150},       // no flag length: the midpoint, rounded down
        {201, 100, 0, 150},       // the negative half span rounds down as well
        {-5, -4, 0, -5},
        {-4, -5, 0, -5},
        {9600, 9600, 19201, 0},  // odd flag length: its half rounded down
        {INT32_MAX - 10, INT32_MIN + 10, 2, INT32_MAX - 1},  // latches either side of the wrap
        {INT32_MIN + 10, INT32_MAX - 10, 0, INT32_MAX},      // the short way round, downward
    };
    for (const auto &c : cases) {
        EXPECT_EQ(mcpt::homing::flag_centre(c.reached, c.left, c.flag_length), c.centre)
            << c.reached << " / " << c.left << " / " << c.flag_length;
    }
}

}  // namespace
