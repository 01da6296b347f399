// Status poll: outputs, move tracking, missed-trigger counting and the folding of an endless
// axis back into its first revolution.
#include <gtest/gtest.h>

#include <syslog.h>

#include <cstdint>
#include <string>
#include <vector>

#include "axis_fixture.h"

using namespace test_support;
namespace reg = mcpt::reg;

namespace {

// Motion and status as mcpt_get_stat hands them out: status is 1 without an error and 2 with one,
// motion is 1 at standstill and 2 while moving.
struct stat_outputs {
    int32_t status;
    int32_t motion;
};

// Drives mcpt_get_stat through whole moves and looks at the state it leaves behind. A test sets
// standstill and position in the simulated registers, gives a move and polls; the helpers below
// keep to that order, because the tracking depends on which polls saw the motor running.
class status_readout : public axis_test {
  protected:
    static uint32_t channel(const mcpt_dev *d) { return d->axis == 1 ? 2u : 1u; }

    // The standstill bit is set before the call, as the poll decides from what it reads there. The
    // outputs start at -1, which is not a valid answer, so an output left unwritten shows up in
    // the caller's comparison.
    stat_outputs poll(mcpt_dev *d, bool still) {
        set_still(channel(d), still);
        stat_outputs out{-1, -1};
        EXPECT_EQ(mcpt_get_stat(d, &out.status, &out.motion), 0);
        return out;
    }
    // A positioning move from 100000 down across the flag to 5000: armed and predicted.
    void command_flag_crossing(mcpt_dev *d) {
        // Position and standstill come before the move, because the distance counts from the
        // present position: 100000 - 95000 = 5000.
        set_still(channel(d), true);
        set_position(channel(d), 100000);
        mcpt_move_dist(d, -95000, 1000);
        // Without an armed prediction no miss could be counted, and the tests built on this would
        // check nothing. A failed ASSERT leaves just this helper; the calling test goes on.
        ASSERT_EQ(state().expect_trigger[mcpt::axis_slot(d->axis)], 1);
    }
    // A predicted move that is seen running and then stopping, without a latch.
    stat_outputs miss_the_flag(mcpt_dev *d) {
        // The order matters: the moving poll turns the commanded move into a running one, and the
        // still poll ends it and checks for the trigger. Without the moving poll the move would
        // stay commanded and no miss would be counted.
        command_flag_crossing(d);
        poll(d, false);
        return poll(d, true);
    }
    // The whole captured log is compared with this, so a second line or a different priority fails
    // the test too.
    std::vector<log_line> missing(const char *name) {
        return {{LOG_WARNING,
                 std::string("Missing ") + name + " sensor triggers, possible motor failure!"}};
    }
};

TEST_F(status_readout, outputs_from_error_and_standstill) {
    // Any nonzero error gives status 2, as 1 and 5 show. For motion bit 31 alone decides:
    // 0x7FFFFFFF has every other bit set and still reads as moving, 0xFFFFFFFF as standing.
    struct {
        int32_t error;
        uint32_t drv_status;
        stat_outputs expected;
    } cases[] = {
        {0, 0, {1, 2}},          {1, stst, {2, 1}},       {0, stst, {1, 1}},
        {1, 0x7FFFFFFF, {2, 2}}, {5, 0xFFFFFFFF, {2, 1}},
    };
    for (const auto &c : cases) {
        clear_history();
        tilt->error = c.error;
        // Written straight into the register and not through poll, so that the other bits of the
        // word can be chosen as well.
        regs.at(tilt_ch, reg::DRV_STATUS) = c.drv_status;
        stat_outputs out{-1, -1};
        mcpt_get_stat(tilt, &out.status, &out.motion);
        EXPECT_EQ(out.status, c.expected.status) << c.error << " " << c.drv_status;
        EXPECT_EQ(out.motion, c.expected.motion) << c.error << " " << c.drv_status;
        // One status read and nothing more: outside the endless case a poll costs a single access.
        EXPECT_EQ(traffic(), (std::vector<reg_io>{rd(tilt_ch, reg::DRV_STATUS, c.drv_status)}));
    }
}

TEST_F(status_readout, move_tracking) {
    // What the poll reads, then the values expected in the state after that poll. In the first
    // case missed goes 0, 0, 1, 1: the third poll counts the miss and the fourth, still at rest,
    // does not count it again.
    struct step {
        bool still;
        int32_t commanded, running, missed;
    };
    struct {
        const char *what;
        std::vector<step> polls;
    } cases[] = {
        {"seen running, then stopping: one check",
         {{false, 0, 1, 0}, {false, 0, 1, 0}, {true, 0, 0, 1}, {true, 0, 0, 1}}},
        {"too short to be seen: stays commanded, no check",
         {{true, 1, 0, 0}, {true, 1, 0, 0}, {true, 1, 0, 0}}},
        {"seen late", {{true, 1, 0, 0}, {false, 0, 1, 0}, {true, 0, 0, 1}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared so that misses and flags of the case before do not carry over into this one.
        state() = {};
        command_flag_crossing(pan);
        int n = 0;
        for (const step &s : c.polls) {
            poll(pan, s.still);
            ++n;
            EXPECT_EQ(state().move_commanded[0], s.commanded) << "poll " << n;
            EXPECT_EQ(state().move_running[0], s.running) << "poll " << n;
            EXPECT_EQ(state().missed_triggers[0], s.missed) << "poll " << n;
        }
        // The check uses up the expectation. A move that was not seen running has had no check, so
        // its expectation is still armed after the last poll.
        EXPECT_EQ(state().expect_trigger[0], c.polls.back().missed == 0 ? 1 : 0);
    }
}

TEST_F(status_readout, continuous_motion_is_never_checked) {
    mcpt_move_cont(pan, 5000);
    // Set by hand, so that the missing check must come from the kind of move and not from a
    // prediction that was not made.
    state().expect_trigger[0] = 1;  // even if a trigger were expected
    poll(pan, false);
    poll(pan, true);
    // The stop is followed by a moving and a still poll as well: slowing down must not pass for a
    // positioning move that ran and ended.
    mcpt_move_stop(pan);
    poll(pan, false);
    poll(pan, true);
    EXPECT_EQ(state().missed_triggers[0], 0);
    EXPECT_EQ(state().move_running[0], 0);
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(status_readout, fourth_consecutive_miss_fails_the_axis) {
    struct {
        mcpt_dev *dev;
        const char *name;
    } axes[] = {{pan, "Pan"}, {tilt, "Tilt"}};
    for (const auto &a : axes) {
        SCOPED_TRACE(a.name);
        // Drops the lines logged for the axis before, so that the empty log expected below speaks
        // for this axis alone.
        clear_history();
        const unsigned slot = mcpt::axis_slot(a.dev->axis);
        // Three misses in a row are tolerated: the count climbs 1, 2, 3 with no log line and no
        // error.
        for (int32_t miss = 1; miss <= 3; ++miss) {
            EXPECT_EQ(miss_the_flag(a.dev).status, 1);
            EXPECT_EQ(state().missed_triggers[slot], miss);
        }
        EXPECT_TRUE(log_lines().empty());
        EXPECT_EQ(a.dev->error, 0);

        // The poll that finds the fourth miss still reports the old status.
        EXPECT_EQ(miss_the_flag(a.dev).status, 1);
        // The fourth miss logs once, sets the error and puts the count back to 0, so the count is
        // not seen at 4 from outside.
        EXPECT_EQ(log_lines(), missing(a.name));
        EXPECT_EQ(a.dev->error, 1);
        EXPECT_EQ(state().missed_triggers[slot], 0);
        EXPECT_EQ(state().expect_trigger[slot], 0);
        // The error set by the poll before now reaches the status output.
        EXPECT_EQ(poll(a.dev, true).status, 2);

        // Counting starts afresh: four more misses repeat the message.
        clear_history();
        for (int i = 0; i < 3; ++i)
            miss_the_flag(a.dev);
        EXPECT_TRUE(log_lines().empty());
        miss_the_flag(a.dev);
        EXPECT_EQ(log_lines(), missing(a.name));
    }
}

TEST_F(status_readout, a_consumed_latch_resets_the_count) {
    // Two misses first, so that a reset to 0 can be told from a count that was 0 all along.
    miss_the_flag(pan);
    miss_the_flag(pan);
    ASSERT_EQ(state().missed_triggers[0], 2);

    // This move meets the flag and the position poll consumes the latch.
    command_flag_crossing(pan);
    poll(pan, false);
    // The latch is put in place while the move is running. RAMP_STAT then reports it to the
    // position poll, which is the call that consumes it.
    regs.at(pan_ch, reg::XLATCH) = 9600;
    regs.queue_reads(pan_ch, reg::RAMP_STAT, {0x8});
    int32_t pos = 0;
    mcpt_get_pos(pan, &pos);
    EXPECT_EQ(state().missed_triggers[0], 0);
    // The end of the move adds no miss, since the consumed latch has already met the expectation.
    poll(pan, true);
    EXPECT_EQ(state().missed_triggers[0], 0);

    // Five misses have now been made in this test, yet the log is empty: the two before the latch
    // no longer count, and the fourth after it is the one that logs.
    for (int i = 0; i < 3; ++i)
        miss_the_flag(pan);
    EXPECT_TRUE(log_lines().empty());
    miss_the_flag(pan);
    EXPECT_EQ(log_lines(), missing("Pan"));
}

TEST_F(status_readout, a_latch_read_after_the_move_ended_comes_too_late) {
    // The still poll inside this helper has already counted the miss, before the latch is offered
    // below.
    miss_the_flag(tilt);
    EXPECT_EQ(state().missed_triggers[1], 1);
    regs.at(tilt_ch, reg::XLATCH) = 57600;
    regs.queue_reads(tilt_ch, reg::RAMP_STAT, {0x4});
    int32_t pos = 0;
    mcpt_get_pos(tilt, &pos);
    EXPECT_EQ(state().missed_triggers[1], 1);
    // The late latch leaves the count at 1 but is still taken as the reference of the flag window
    // for direction -1.
    EXPECT_EQ(state().flag_window[1][mcpt::window_slot(-1)].ref, 57600)
        << "the latch itself is still checked";
}

// The fold brings the position into 0 to rotation_steps - 1 and rewrites XACTUAL and XTARGET
// alike. It needs joined ends, a ready axis, a nonzero revolution, standstill in a second status
// read and VACTUAL 0.
TEST_F(status_readout, endless_axis_is_folded_back_at_standstill) {
    struct {
        const char *what;
        int32_t ends_joined;
        int32_t ready;
        // With 0 there is no revolution to fold by: the position is read, but nothing is written.
        uint32_t rotation_steps;
        // Answers to the first and second status read. A single entry stands for cases in which
        // the poll stops after the first read.
        std::vector<uint32_t> drv_status;
        // Position before the poll. 230900 - 230400 = 500, and -200 + 230400 = 230200. INT32_MIN
        // lies 9320 whole revolutions and 155648 steps below 0, which gives 230400 - 155648 =
        // 74752.
        int32_t count;
        // Accesses expected after the first status read, in order. VMAX goes to 0 before the
        // position is rewritten, because XACTUAL and XTARGET differ until both are written.
        std::vector<reg_io> after_first_read;
    } cases[] = {
        {"one revolution up",
         1,
         1,
         230400,
         {stst, stst},
         230400 + 500,
         {rd(pan_ch, reg::DRV_STATUS, stst), rd(pan_ch, reg::XACTUAL, 230900),
          rd(pan_ch, reg::VACTUAL, 0), wr(pan_ch, reg::VMAX, 0), wr(pan_ch, reg::XACTUAL, 500), wr(pan_ch, reg::XTARGET, 500)}},
        {"below 0",
         1,
         1,
         230400,
         {stst, stst},
         -200,
         {rd(pan_ch, reg::DRV_STATUS, stst), rd(pan_ch, reg::XACTUAL, 0xFFFFFF38),
          rd(pan_ch, reg::VACTUAL, 0), wr(pan_ch, reg::VMAX, 0), wr(pan_ch, reg::XACTUAL, 230200),
          wr(pan_ch, reg::XTARGET, 230200)}},
        {"far below 0",
         1,
         1,
         230400,
         {stst, stst},
         INT32_MIN,
         {rd(pan_ch, reg::DRV_STATUS, stst), rd(pan_ch, reg::XACTUAL, 0x80000000),
          rd(pan_ch, reg::VACTUAL, 0), wr(pan_ch, reg::VMAX, 0), wr(pan_ch, reg::XACTUAL, 74752),
          wr(pan_ch, reg::XTARGET, 74752)}},
        {"within the first revolution",
         1,
         1,
         230400,
         {stst, stst},
         230399,
         {rd(pan_ch, reg::DRV_STATUS, stst), rd(pan_ch, reg::XACTUAL, 230399)}},
        {"stopped only by the second read",
         1,
         1,
         230400,
         {0, stst},
         230400,
         {rd(pan_ch, reg::DRV_STATUS, stst), rd(pan_ch, reg::XACTUAL, 230400),
          rd(pan_ch, reg::VACTUAL, 0), wr(pan_ch, reg::VMAX, 0), wr(pan_ch, reg::XACTUAL, 0), wr(pan_ch, reg::XTARGET, 0)}},
        {"moving", 1, 1, 230400, {0, 0}, 230900, {rd(pan_ch, reg::DRV_STATUS, 0)}},
        {"started by the second read",
         1,
         1,
         230400,
         {stst, 0},
         230900,
         {rd(pan_ch, reg::DRV_STATUS, 0)}},
        {"no revolution",
         1,
         1,
         0,
         {stst, stst},
         230900,
         {rd(pan_ch, reg::DRV_STATUS, stst), rd(pan_ch, reg::XACTUAL, 230900)}},
        {"limited axis", 0, 1, 230400, {stst}, 230900, {}},
        {"not ready", 1, 0, 230400, {stst}, 230900, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        clear_history();
        pan->ends_joined = c.ends_joined;
        pan->ready = c.ready;
        pan->rotation_steps = c.rotation_steps;
        set_position(pan_ch, c.count);
        regs.queue_reads(pan_ch, reg::DRV_STATUS, {c.drv_status[0]});
        if (c.drv_status.size() > 1) regs.queue_reads(pan_ch, reg::DRV_STATUS, {c.drv_status[1]});
        stat_outputs out{-1, -1};
        mcpt_get_stat(pan, &out.status, &out.motion);
        // Motion follows the first status read even where the second disagrees: the axis stopped
        // only by the second read is folded, yet reported as moving.
        EXPECT_EQ(out.motion, c.drv_status[0] == stst ? 1 : 2);
        std::vector<reg_io> expected = {rd(pan_ch, reg::DRV_STATUS, c.drv_status[0])};
        expected.insert(expected.end(), c.after_first_read.begin(), c.after_first_read.end());
        EXPECT_EQ(traffic(), expected);
    }
}

// Polls right after a move was given from a rest outside the first revolution, before the
// motor's first step clears stst: the fold must leave the move alone (it would write VMAX 0
// and a new target), and folds the rest once the move is seen running and ended.
TEST_F(status_readout, a_move_whose_first_step_is_still_to_come_is_not_folded_away) {
    pan->ends_joined = 1;
    set_still(pan_ch, true);
    set_position(pan_ch, 230400 + 500);
    // From 230900 on by 1000: both the rest and the target lie beyond the first revolution, so a
    // fold would be due if the move were not pending.
    mcpt_move_dist(pan, 1000, 1000);
    clear_history();
    regs.queue_reads(pan_ch, reg::DRV_STATUS, {stst});
    stat_outputs out{-1, -1};
    mcpt_get_stat(pan, &out.status, &out.motion);
    // The pending move ends the poll before the second status read.
    EXPECT_EQ(traffic(), (std::vector<reg_io>{rd(pan_ch, reg::DRV_STATUS, stst)}))
        << "a positioning move not yet seen running";
    // Still marked as commanded, so a later poll can find the move running.
    EXPECT_EQ(state().move_commanded[0], 1);

    // A ramp under way with no step yet (a continuous move just given) is left alone too.
    mcpt_move_cont(pan, 5000);
    clear_history();
    regs.queue_reads(pan_ch, reg::DRV_STATUS, {stst, stst});
    // Both status reads show standstill, and a continuous move is not held back as commanded, so
    // the nonzero velocity is what stops the fold: four reads and no write.
    regs.queue_reads(pan_ch, reg::VACTUAL, {84});
    mcpt_get_stat(pan, &out.status, &out.motion);
    EXPECT_EQ(traffic(), (std::vector<reg_io>{rd(pan_ch, reg::DRV_STATUS, stst),
                                              rd(pan_ch, reg::DRV_STATUS, stst),
                                              rd(pan_ch, reg::XACTUAL, 230900),
                                              rd(pan_ch, reg::VACTUAL, 84)}))
        << "a ramp under way";
}

TEST_F(status_readout, an_ended_move_is_folded_and_checked_in_one_poll) {
    pan->ends_joined = 1;
    command_flag_crossing(pan);
    poll(pan, false);
    // The move's end at 5000, put one revolution lower: 5000 - 230400 = -225400, which reads as
    // 0xFFFC8F88 and folds back to 5000.
    set_position(pan_ch, 5000 - 230400);
    clear_history();
    poll(pan, true);
    EXPECT_EQ(traffic(), (std::vector<reg_io>{
                             rd(pan_ch, reg::DRV_STATUS, stst), rd(pan_ch, reg::DRV_STATUS, stst),
                             rd(pan_ch, reg::XACTUAL, 0xFFFC8F88), rd(pan_ch, reg::VACTUAL, 0),
                             wr(pan_ch, reg::VMAX, 0),
                             wr(pan_ch, reg::XACTUAL, 5000), wr(pan_ch, reg::XTARGET, 5000)}));
    // Rewriting the position does not hide the miss: the same poll still makes the trigger check.
    EXPECT_EQ(state().missed_triggers[0], 1);
}

}  // namespace
