// Position folding, latch arming and flag-crossing prediction.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "axis_fixture.h"
#include "motion/routines.h"
#include "motion/wrap.h"

using namespace test_support;
namespace reg = mcpt::reg;

namespace {

// The folding as the controller manual states it, one revolution at a time.
mcpt::revolution_position fold_one_turn_at_a_time(int32_t count, uint32_t r) {
    int32_t turns = 0;
    uint32_t pos = static_cast<uint32_t>(count);
    while (static_cast<int32_t>(pos) < 0) {
        pos += r;
        --turns;
    }
    if (pos >= r) {
        turns = static_cast<int32_t>(pos / r);
        pos %= r;
    }
    return {turns, pos};
}

TEST(fold_into_revolution, worked_values_and_extreme_counts) {
    struct {
        int32_t count;
        uint32_t r;
        int32_t turns;
        uint32_t pos;
    } cases[] = {
        {-1, 1000, -1, 999},
        {1000, 1000, 1, 0},
        {2005, 1000, 2, 5},
        {0, 1000, 0, 0},
        {-2500, 1000, -3, 500},
        {999, 1000, 0, 999},
        {INT32_MIN, 1, INT32_MIN, 0},
        {INT32_MAX, 1, INT32_MAX, 0},
        {INT32_MIN, 1000, -2147484, 352},
        {INT32_MAX, 1000, 2147483, 647},
        {INT32_MIN, 230400, -9321, 74752},
        {INT32_MAX, 230400, 9320, 155647},
        {INT32_MIN, 0x7FFFFFFF, -2, 0x7FFFFFFE},
        {-1, 0x7FFFFFFF, -1, 0x7FFFFFFE},
        // No usable revolution: the count is taken as it is.
        {-7, 0, 0, 0xFFFFFFF9},
        {INT32_MIN, 0, 0, 0x80000000},
        {-7, 0x80000000, 0, 0xFFFFFFF9},
        {12345, 0xFFFFFFFF, 0, 12345},
    };
    for (const auto &c : cases) {
        const auto got = mcpt::fold_into_revolution(c.count, c.r);
        EXPECT_EQ(got.turns, c.turns) << c.count << " in revolutions of " << c.r;
        EXPECT_EQ(got.pos, c.pos) << c.count << " in revolutions of " << c.r;
    }
}

TEST(fold_into_revolution, agrees_with_folding_one_turn_at_a_time) {
    const uint32_t revolutions[] = {1, 7, 1000, 230400, 0x7FFFFFFF};
    const int32_t counts[] = {-3000001,  -230401,   -230400,   -1000,        -999,   -1,
                              0,         1,         999,       1000,         230399, 230400,
                              123456789, INT32_MAX, INT32_MIN, INT32_MIN + 1};
    for (uint32_t r : revolutions) {
        for (int32_t count : counts) {
            // Keep the one-turn-at-a-time loop short.
            if (count < 0 && static_cast<int64_t>(-static_cast<int64_t>(count)) / r > 10000000)
                continue;
            const auto want = fold_one_turn_at_a_time(count, r);
            const auto got = mcpt::fold_into_revolution(count, r);
            EXPECT_EQ(got.turns, want.turns) << count << " in revolutions of " << r;
            EXPECT_EQ(got.pos, want.pos) << count << " in revolutions of " << r;
        }
    }
}

class routines : public axis_test {};

TEST_F(routines, read_turns_reads_the_chosen_position_code_once) {
    struct {
        uint32_t alt;
        uint8_t code;
    } cases[] = {
        {0, reg::XACTUAL}, {1, reg::XACTUAL_ALT}, {0x100, reg::XACTUAL}, {0x1FF, reg::XACTUAL_ALT}};
    for (const auto &c : cases) {
        clear_history();
        set_position(tilt_ch, -230401);
        int32_t turns = 7;
        uint32_t pos = 7;
        mcpt::read_turns(tilt, tilt->axis, &turns, &pos, c.alt);
        EXPECT_EQ(traffic(), (std::vector<reg_io>{rd(tilt_ch, c.code, 0xFFFC7BFF)}))
            << "alt " << c.alt;
        EXPECT_EQ(turns, -2);
        EXPECT_EQ(pos, 230399u);
    }
}

TEST_F(routines, read_turns_without_revolution_reports_the_raw_position) {
    pan->rotation_steps = 0;
    set_position(pan_ch, -5);
    int32_t turns = 7;
    uint32_t pos = 7;
    mcpt::read_turns(pan, pan->axis, &turns, &pos, 0);
    EXPECT_EQ(turns, 0);
    EXPECT_EQ(pos, 0xFFFFFFFBu);
}

TEST_F(routines, arm_latch_at_standstill_and_while_moving) {
    struct {
        const char *what;
        uint32_t drv_status;
        int32_t dir_before;
        int32_t direction;
        std::vector<reg_io> traffic;
        int32_t dir_after;
        int32_t armed;
    } cases[] = {
        {"standstill, negative",
         stst,
         0,
         -1,
         {rd(pan_ch, reg::DRV_STATUS, stst), wr(pan_ch, reg::SW_MODE, 0x98),
          rd(pan_ch, reg::RAMP_STAT, 0xC)},
         -1,
         1},
        {"standstill, positive",
         stst | 0x1234,
         -1,
         1,
         {rd(pan_ch, reg::DRV_STATUS, stst | 0x1234), wr(pan_ch, reg::SW_MODE, 0x44),
          rd(pan_ch, reg::RAMP_STAT, 0xC)},
         1,
         1},
        {"standstill, no direction", stst, 1, 0, {rd(pan_ch, reg::DRV_STATUS, stst)}, 1, 1},
        {"moving on in the armed direction", 0, 1, 1, {rd(pan_ch, reg::DRV_STATUS, 0)}, 1, 0},
        {"moving, reversed",
         0x7FFFFFFF,
         1,
         -1,
         {rd(pan_ch, reg::DRV_STATUS, 0x7FFFFFFF), wr(pan_ch, reg::SW_MODE, 4),
          rd(pan_ch, reg::RAMP_STAT, 0xC)},
         1,
         0},
        {"moving, never armed",
         0,
         0,
         1,
         {rd(pan_ch, reg::DRV_STATUS, 0), wr(pan_ch, reg::SW_MODE, 4),
          rd(pan_ch, reg::RAMP_STAT, 0xC)},
         0,
         0},
    };
    for (const auto &c : cases) {
        clear_history();
        regs.at(pan_ch, reg::DRV_STATUS) = c.drv_status;
        regs.at(pan_ch, reg::RAMP_STAT) = 0xC;
        pan->dir = c.dir_before;
        state().latch_armed[0] = 1 - c.armed;
        mcpt::arm_latch(pan, pan->axis, c.direction);
        EXPECT_EQ(traffic(), c.traffic) << c.what;
        EXPECT_EQ(pan->dir, c.dir_after) << c.what;
        EXPECT_EQ(state().latch_armed[0], c.armed) << c.what;
        EXPECT_EQ(state().latch_armed[1], 0) << c.what;
    }
}

TEST_F(routines, arm_latch_on_tilt_uses_its_channel_and_slot) {
    mcpt::arm_latch(tilt, tilt->axis, -1);
    EXPECT_EQ(traffic(), (std::vector<reg_io>{rd(tilt_ch, reg::DRV_STATUS, stst),
                                              wr(tilt_ch, reg::SW_MODE, 0x98),
                                              rd(tilt_ch, reg::RAMP_STAT, 0)}));
    EXPECT_EQ(tilt->dir, -1);
    EXPECT_EQ(pan->dir, 0);
    EXPECT_EQ(state().latch_armed[1], 1);
    EXPECT_EQ(state().latch_armed[0], 0);
}

TEST_F(routines, arm_latch_takes_a_failed_status_read_for_motion) {
    pan->dir = 1;
    regs.fail_errno = EIO;
    mcpt::arm_latch(pan, pan->axis, -1);
    EXPECT_EQ(traffic(),
              (std::vector<reg_io>{rd(pan_ch, reg::DRV_STATUS, 0), wr(pan_ch, reg::SW_MODE, 4),
                                   rd(pan_ch, reg::RAMP_STAT, 0)}));
    EXPECT_EQ(pan->dir, 1);
    EXPECT_EQ(state().latch_armed[0], 0);
}

class flag_prediction : public axis_test {
  protected:
    // Runs one prediction from a clean expect_trigger and reports whether it was set.
    bool predicts(const mcpt_dev *d, int32_t from, int32_t to) {
        const unsigned slot = mcpt::axis_slot(d->axis);
        state().expect_trigger[slot] = 0;
        state().latch_armed[slot] = 1;
        mcpt::predict_flag_crossing(d, from, to);
        return state().expect_trigger[slot] != 0;
    }
};

TEST_F(flag_prediction, pan_in_revolutions_of_100000) {
    // Frame of the start: 9600..109600; flag window 9100..10100 below a start and
    // 109100..110100 above it.
    pan->rotation_steps = 100000;
    struct {
        int32_t from;
        int32_t to;
        bool expected;
    } cases[] = {
        {50000, 5000, true},            // passes the window downward
        {50000, 9500, false},           // ends inside the window
        {50000, 9100, false},           // ends on its lower bound
        {50000, 9099, true},            // just past it
        {50000, 115000, true},          // passes the window one revolution up
        {50000, 110100, false},         // ends on its upper bound
        {50000, 110101, true},          // just past it
        {50000, 60000, false},          // stays clear of the flag
        {9800, -500000, false},         // starts inside the window
        {9800, 500000, false},          //
        {10100, 0, false},              // the window bound belongs to the window
        {10101, 9099, true},            // first start outside it
        {109099, 110101, true},         // last start below the window one revolution up
        {109100, 0, false},             // inside that window
        {109500, 0, false},             //
        {109600, 0, false},             // the top of the frame lies in it too
        {109601, 0, false},             // folds to 9601, inside the window
        {-20000, -95000, true},         // taken as 80000, ends at 5000
        {-20000, -75000, false},        // taken as 80000, ends at 25000
        {-20000, 15000, true},          // taken as 80000, ends at 115000
        {250000, 205000, true},         // taken as 50000, ends at 5000
        {250000, 259500, false},        // taken as 50000, ends at 59500
        {0, 100000, true},              // taken as 100000, ends at 200000
        {0, INT32_MAX, true},           // ends far above the window
        {INT32_MAX, 0, true},           // taken as 83647, ends far below it
        {INT32_MIN, INT32_MAX, false},  // taken as 16352, one step down (the count wraps)
        {INT32_MAX, INT32_MIN, false},  // taken as 83647, one step up
    };
    for (const auto &c : cases)
        EXPECT_EQ(predicts(pan, c.from, c.to), c.expected) << c.from << " -> " << c.to;
    EXPECT_EQ(state().expect_trigger[1], 0) << "the tilt entry is not touched";
}

TEST_F(flag_prediction, tilt_window_around_57600) {
    struct {
        int32_t from;
        int32_t to;
        bool expected;
    } cases[] = {
        {100000, 0, true},       // down past 57100
        {100000, 57100, false},  // ends on the window
        {0, 57000, false},       // taken as 230400, ends at 287400 below 287500
        {0, 58101, true},        // taken as 230400, ends past 288500
        {58000, 0, false},       // starts inside the window
        {58101, 57099, true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(predicts(tilt, c.from, c.to), c.expected) << c.from << " -> " << c.to;
}

// Starts at the ends of the count range, default revolution 230400: INT32_MIN folds to
// 74752 and INT32_MAX to 155647. Each pair of cases ends just inside and just outside the
// flag window (9100..10100 below the start, 239500..240500 above it).
TEST_F(flag_prediction, from_counts_at_the_ends_of_the_range) {
    struct {
        int32_t from;
        int32_t travel;
        bool expected;
    } cases[] = {
        {INT32_MIN, -65652, false},  // ends at 9100
        {INT32_MIN, -65653, true},   // ends at 9099
        {INT32_MIN, 165748, false},  // ends at 240500
        {INT32_MIN, 165749, true},
        {INT32_MIN + 1, -65653, false},
        {INT32_MAX, -146547, false},  // ends at 9100
        {INT32_MAX, -146548, true},
        {INT32_MAX, 84853, false},  // ends at 240500, the count wrapping to negative
        {INT32_MAX, 84854, true},
        {INT32_MAX - 1, 84854, false},
    };
    for (const auto &c : cases) {
        const int32_t to = mcpt::wrap_add(c.from, c.travel);
        EXPECT_EQ(predicts(pan, c.from, to), c.expected) << c.from << " + " << c.travel;
    }
}

TEST_F(flag_prediction, predicts_nothing_without_an_armed_latch_or_a_revolution) {
    state().latch_armed[0] = 0;
    mcpt::predict_flag_crossing(pan, 50000, 5000);
    EXPECT_EQ(state().expect_trigger[0], 0) << "latch not armed";

    pan->rotation_steps = 0;
    EXPECT_FALSE(predicts(pan, 50000, 5000)) << "no revolution";
    EXPECT_FALSE(predicts(pan, -50000, 50000)) << "no revolution";
    pan->rotation_steps = 0x80000000u;
    EXPECT_FALSE(predicts(pan, 50000, 5000)) << "revolution beyond the count";
    EXPECT_TRUE(traffic().empty());
}

TEST_F(flag_prediction, never_clears_an_expected_trigger) {
    state().latch_armed[0] = 1;
    state().expect_trigger[0] = 1;
    mcpt::predict_flag_crossing(pan, 50000, 60000);
    EXPECT_EQ(state().expect_trigger[0], 1);
}

}  // namespace
