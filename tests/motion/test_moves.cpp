// Register traffic and tracking state of the four move commands.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "axis_fixture.h"

using namespace test_support;
namespace reg = mcpt::reg;

namespace {

// VMAX for a speed at the default speed factor 5324/4096.
constexpr uint32_t vmax_at_default(uint32_t speed) {
    // The product is cut to 32 bits before the shift, as the commands do it, and the shift rounds
    // down: 1000 * 5324 = 5324000, and 5324000 / 4096 = 1299.8 gives 1299.
    return static_cast<uint32_t>((uint64_t{speed} * 5324 % (uint64_t{1} << 32)) >> 12);
}
static_assert(vmax_at_default(1000) == 1299);

// Arming at standstill: status read, switch mode, latch flags cleared.
std::vector<reg_io> armed(uint32_t ch, uint32_t sw_mode) {
    return {rd(ch, reg::DRV_STATUS, stst), wr(ch, reg::SW_MODE, sw_mode), rd(ch, reg::RAMP_STAT)};
}

// Joins two traffic lists in order, so an expectation can be built from the arming sequence and
// the writes around it. The left list is taken by value and extended, which leaves the caller's
// list unchanged.
std::vector<reg_io> operator+(std::vector<reg_io> a, const std::vector<reg_io> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class moves : public axis_test {};

// Pins the order of a relative move: arm the latch, set RAMPMODE and VMAX, read the position, then
// write the target last. Mirroring negates the distance and not the position, so +300 from 5000
// ends at 4700.
TEST_F(moves, move_dist_traffic) {
    struct {
        const char *what;
        int32_t flip;
        int32_t start;
        int32_t distance;
        uint32_t speed;
        // 0x44 arms for a move up and 0x98 for a move down, after mirroring has been applied.
        uint32_t sw_mode;
        uint32_t target;
        int32_t dir;
        // Set only when the move surely passes the whole flag window, here 9100..10100 and again
        // 230400 higher, and the speed is at least 16. From 50000 a target of 5000 passes it,
        // while 9500 ends inside it. From 200000 a target of 250000 passes the upper window, which
        // ends at 240500.
        int32_t expect_trigger;
    } cases[] = {
        {"distance 0 arms for +1", 0, 5000, 0, 1000, 0x44, 5000, 1, 0},
        {"mirrored +300 runs down", 1, 5000, 300, 1000, 0x98, 4700, -1, 0},
        {"mirrored -300 runs up", 1, 5000, -300, 1000, 0x44, 5300, 1, 0},
        {"down across the flag at 15", 0, 50000, -45000, 15, 0x98, 5000, -1, 0},
        {"down across the flag at 16", 0, 50000, -45000, 16, 0x98, 5000, -1, 1},
        {"down onto the flag", 0, 50000, -40500, 1000, 0x98, 9500, -1, 0},
        {"up across the flag one revolution on", 0, 200000, 50000, 1000, 0x44, 250000, 1, 1},
        {"the count wraps", 0, INT32_MAX, 10, 1000, 0x44, 0x80000009u, 1, 0},
        {"mirrored INT32_MIN stays negative", 1, 0, INT32_MIN, 1000, 0x98, 0x80000000u, -1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The recorder adds up across cases, so it is emptied to leave only this command's traffic
        // to compare.
        clear_history();
        pan->flip_coord = c.flip;
        set_position(pan_ch, c.start);
        EXPECT_EQ(mcpt_move_dist(pan, c.distance, c.speed), 0);
        const uint32_t x = static_cast<uint32_t>(c.start);
        EXPECT_EQ(traffic(), (armed(pan_ch, c.sw_mode) +
                              std::vector<reg_io>{wr(pan_ch, reg::RAMPMODE, 0),
                                                  wr(pan_ch, reg::VMAX, vmax_at_default(c.speed)),
                                                  rd(pan_ch, reg::XACTUAL, x),
                                                  wr(pan_ch, reg::XTARGET, c.target)}));
        EXPECT_EQ(pan->dir, c.dir);
        EXPECT_EQ(state().expect_trigger[0], c.expect_trigger);
        EXPECT_EQ(state().move_commanded[0], 1);
        // A command only marks the move as commanded; it does not mark it as running.
        EXPECT_EQ(state().move_running[0], 0);
    }
}

// VMAX is speed * speed_comp / 4096, rounded down, so 4096 leaves the speed unchanged. For example
// 100000 * 4420 = 442000000, which gives 107910.
TEST_F(moves, speed_factor_scales_vmax) {
    struct {
        uint32_t speed;
        uint32_t speed_comp;
        uint32_t vmax;
    } cases[] = {
        {1000, 5324, 1299},
        {100000, 4096, 100000},
        {100000, 4420, 107910},
        {0x80000000u, 2, 0},            // the product wraps at 32 bits
        {0xFFFFFFFFu, 5324, 0xFFFFEu},  // (2^32 - 5324) >> 12
    };
    for (const auto &c : cases) {
        clear_history();
        tilt->speed_comp = c.speed_comp;
        mcpt_move_dist(tilt, 1, c.speed);
        // Three arming requests and RAMPMODE come before VMAX, which puts it at index 4. The size
        // is asserted first so that the index is valid.
        ASSERT_EQ(traffic().size(), 7u);
        EXPECT_EQ(traffic()[4], wr(tilt_ch, reg::VMAX, c.vmax)) << c.speed << " * " << c.speed_comp;
    }
}

// The destination is first placed in the current turn, 50 becoming 2050, and then moved by one
// revolution if the direction demands it. For 'p' 2050 lies below the start, so the target is
// 3050; for 'n' 2150 lies above it, so the target is 1150. Otherwise a way longer than 500 is
// swapped for the other way round.
TEST_F(moves, move_dest_chooses_the_revolution) {
    // Revolution 1000, start 2100: two turns and 100 within the third.
    pan->rotation_steps = 1000;
    // A mirrored destination is subtracted from this value: 900 - 200 = 700. Mirroring also swaps
    // the meaning of 'p' and 'n'.
    pan->max_pos = 900;
    struct {
        const char *what;
        int32_t flip;
        uint32_t destination;
        // Cut to its low 8 bits, then 'p' and 'n' force a direction; any other value takes the
        // shortest way.
        int direction;
        uint32_t target;
        // Follows from target and start alone: up only if the target is greater. A move to the
        // start therefore arms for -1, unlike move_dist with distance 0, which arms for +1.
        uint32_t sw_mode;
    } cases[] = {
        {"p never lowers", 0, 50, 'p', 3050, 0x44},
        {"p keeps a destination ahead", 0, 150, 'p', 2150, 0x44},
        {"n never raises", 0, 150, 'n', 1150, 0x98},
        {"n to the start", 0, 100, 'n', 2100, 0x98},
        {"p to the start arms for -1", 0, 100, 'p', 2100, 0x98},
        {"shorter way back", 0, 700, 's', 1700, 0x98},
        {"half a revolution goes direct", 0, 600, 0, 2600, 0x44},
        {"just over half goes back", 0, 601, 0, 1601, 0x98},
        {"shorter way forward", 0, 999, 0, 1999, 0x98},
        {"shorter way over the top", 0, 50, -1, 2050, 0x98},
        {"only the low 8 bits of the character", 0, 50, 0x100 | 'p', 3050, 0x44},
        {"0x16E is n", 0, 150, 0x100 | 'n', 1150, 0x98},
        {"mirrored: 200 is 700, p goes back", 1, 200, 'p', 1700, 0x98},
        {"mirrored: n goes forward", 1, 200, 'n', 2700, 0x44},
        {"mirrored: shorter way", 1, 200, 'x', 1700, 0x98},
        {"mirrored: 900 is 0, p never raises", 1, 900, 'p', 2000, 0x98},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        clear_history();
        pan->flip_coord = c.flip;
        set_position(pan_ch, 2100);
        EXPECT_EQ(mcpt_move_dest(pan, c.destination, 1000, c.direction), 0);
        // The position is read twice before arming: the first read places the target, the second
        // serves the prediction. VMAX is written before RAMPMODE here, the reverse of move_dist.
        EXPECT_EQ(
            traffic(),
            (std::vector<reg_io>{rd(pan_ch, reg::XACTUAL, 2100), rd(pan_ch, reg::XACTUAL, 2100)} +
             armed(pan_ch, c.sw_mode) +
             std::vector<reg_io>{wr(pan_ch, reg::VMAX, 1299), wr(pan_ch, reg::RAMPMODE, 0),
                                 wr(pan_ch, reg::XTARGET, c.target)}));
        EXPECT_EQ(state().move_commanded[0], 1);
    }
}

// Shortest way from a start in the upper half of the revolution (R 1000, start 2700: two
// turns and 700): destinations below the start stay in the current turn unless they lie more
// than half a revolution back.
TEST_F(moves, move_dest_shortest_way_from_the_upper_half) {
    // With the start at 700 within its turn, destination 200 is exactly 500 back and stays direct.
    // Destination 199 is 501 back, so one revolution is added and the target becomes 3199.
    pan->rotation_steps = 1000;
    struct {
        uint32_t destination;
        uint32_t target;
        uint32_t sw_mode;
    } cases[] = {
        {600, 2600, 0x98},  // 100 back, in this turn
        {700, 2700, 0x98},  // the start itself
        {200, 2200, 0x98},  // exactly half back: the direct way
        {199, 3199, 0x44},  // just over half back: forward into the next turn
        {0, 3000, 0x44},    //
        {900, 2900, 0x44},  // ahead, in this turn
        {999, 2999, 0x44},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.destination);
        clear_history();
        set_position(pan_ch, 2700);
        EXPECT_EQ(mcpt_move_dest(pan, c.destination, 1000, 'x'), 0);
        EXPECT_EQ(
            traffic(),
            (std::vector<reg_io>{rd(pan_ch, reg::XACTUAL, 2700), rd(pan_ch, reg::XACTUAL, 2700)} +
             armed(pan_ch, c.sw_mode) +
             std::vector<reg_io>{wr(pan_ch, reg::VMAX, 1299), wr(pan_ch, reg::RAMPMODE, 0),
                                 wr(pan_ch, reg::XTARGET, c.target)}));
    }
}

TEST_F(moves, move_dest_to_the_start_predicts_nothing) {
    set_position(pan_ch, 50000);
    // An equal destination satisfies 'n' without a further turn, so the target stays at 50000 and
    // no flag is passed.
    mcpt_move_dest(pan, 50000, 1000, 'n');
    EXPECT_EQ(pan->dir, -1);
    EXPECT_EQ(state().expect_trigger[0], 0);
    EXPECT_EQ(regs.at(pan_ch, reg::XTARGET), 50000u);
}

TEST_F(moves, move_dest_predicts_from_the_second_position_read) {
    // The position changes between the two reads: the prediction starts from the second.
    regs.queue_reads(pan_ch, reg::XACTUAL, {50000, 9800});
    // The target comes from the first read, 50000, but the prediction starts at 9800. That lies
    // inside the window 9100..10100, so no crossing can be promised.
    mcpt_move_dest(pan, 5000, 1000, 'n');
    EXPECT_EQ(regs.at(pan_ch, reg::XTARGET), 5000u);
    EXPECT_EQ(state().expect_trigger[0], 0) << "from 9800 on the flag nothing is certain";

    clear_history();
    // With the reads swapped, the prediction runs from 50000 to 5000 and passes the whole window.
    regs.queue_reads(pan_ch, reg::XACTUAL, {9800, 50000});
    mcpt_move_dest(pan, 5000, 1000, 'n');
    EXPECT_EQ(state().expect_trigger[0], 1);

    clear_history();
    set_position(pan_ch, 50000);
    mcpt_move_dest(pan, 5000, 15, 'n');
    // The previous command left a 1 here, so this also shows that a new command clears it.
    EXPECT_EQ(state().expect_trigger[0], 0) << "speed 15 never predicts";
}

TEST_F(moves, move_dest_from_a_negative_count_and_without_revolution) {
    // Folds to turn -3 and position 500, because turns are rounded down for negative counts.
    // Destination 700 then lies 200 ahead in that same turn.
    set_position(tilt_ch, -230400 * 3 + 500);
    mcpt_move_dest(tilt, 700, 1000, 'p');
    EXPECT_EQ(regs.at(tilt_ch, reg::XTARGET), static_cast<uint32_t>(-230400 * 3 + 700));
    EXPECT_EQ(tilt->dir, 1);

    // Without a revolution (none configured, or one beyond the signed count) the destination
    // is taken as the target.
    set_position(tilt_ch, 5000);
    struct {
        uint32_t rotation_steps;
        int direction;
        // Target 300 lies below the start 5000, so even 'p' arms downward: without a revolution
        // there is no turn to add and the direction has no effect.
        uint32_t sw_mode;
    } cases[] = {{0, 'p', 0x98},           {0, 'n', 0x98},           {0, 'x', 0x98},
                 {0x80000000u, 'p', 0x98}, {0xFFFFFFFFu, 'n', 0x98}, {0xFFFFFFFFu, 'x', 0x98}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.rotation_steps << " " << char(c.direction));
        clear_history();
        tilt->rotation_steps = c.rotation_steps;
        mcpt_move_dest(tilt, 300, 1000, c.direction);
        EXPECT_EQ(
            traffic(),
            (std::vector<reg_io>{rd(tilt_ch, reg::XACTUAL, 5000), rd(tilt_ch, reg::XACTUAL, 5000)} +
             armed(tilt_ch, c.sw_mode) +
             std::vector<reg_io>{wr(tilt_ch, reg::VMAX, 1299), wr(tilt_ch, reg::RAMPMODE, 0),
                                 wr(tilt_ch, reg::XTARGET, 300)}));
        EXPECT_EQ(state().expect_trigger[1], 0);
    }
}

// A continuous move writes VMAX and RAMPMODE before it arms the latch. The sign, after mirroring,
// selects RAMPMODE 1 for up and 2 for down; VMAX gets the magnitude, 500 giving 649. For INT32_MIN
// the magnitude is 2^31, whose product with the even factor 5324 wraps to 0, yet the direction
// stays negative.
TEST_F(moves, move_cont_traffic) {
    struct {
        const char *what;
        int32_t flip;
        int32_t speed;
        uint32_t vmax;
        uint32_t rampmode;
        uint32_t sw_mode;
        int32_t dir;
    } cases[] = {
        {"positive", 0, 500, 649, 1, 0x44, 1},
        {"negative", 0, -500, 649, 2, 0x98, -1},
        {"mirrored positive", 1, 500, 649, 2, 0x98, -1},
        {"mirrored negative", 1, -1000, 1299, 1, 0x44, 1},
        {"INT32_MIN", 0, INT32_MIN, 0, 2, 0x98, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        clear_history();
        tilt->flip_coord = c.flip;
        EXPECT_EQ(mcpt_move_cont(tilt, c.speed), 0);
        EXPECT_EQ(traffic(), (std::vector<reg_io>{wr(tilt_ch, reg::VMAX, c.vmax),
                                                  wr(tilt_ch, reg::RAMPMODE, c.rampmode)} +
                              armed(tilt_ch, c.sw_mode)));
        EXPECT_EQ(tilt->dir, c.dir);
        // There is no target to predict a crossing from, so neither a trigger nor a commanded move
        // is recorded.
        EXPECT_EQ(state().expect_trigger[1], 0);
        EXPECT_EQ(state().move_commanded[1], 0);
    }
}

TEST_F(moves, every_command_starts_the_move_tracking_afresh) {
    struct {
        const char *what;
        void (*command)(mcpt_dev *);
        int32_t commanded;
        // Register requests per command: move_dist needs 3 for arming and 4 more, move_dest 2
        // position reads, 3 for arming and 3 writes, move_cont 2 writes and 3 for arming.
        size_t requests;
    } cases[] = {
        {"move_dist", [](mcpt_dev *d) { mcpt_move_dist(d, 0, 1000); }, 1, 7},
        {"move_dest", [](mcpt_dev *d) { mcpt_move_dest(d, 0, 1000, 'p'); }, 1, 8},
        {"move_cont", [](mcpt_dev *d) { mcpt_move_cont(d, 100); }, 0, 5},
        {"move_cont 0", [](mcpt_dev *d) { mcpt_move_cont(d, 0); }, 0, 0},
        {"move_stop", [](mcpt_dev *d) { mcpt_move_stop(d); }, 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        clear_history();
        // Both axes start with every entry at 1, so a missed reset on pan and a stray reset on
        // tilt would both show.
        for (unsigned a = 0; a < 2; ++a) {
            state().expect_trigger[a] = 1;
            state().move_commanded[a] = 1;
            state().move_running[a] = 1;
        }
        c.command(pan);
        EXPECT_EQ(state().expect_trigger[0], 0);
        EXPECT_EQ(state().move_commanded[0], c.commanded);
        EXPECT_EQ(state().move_running[0], 0);
        EXPECT_EQ(traffic().size(), c.requests);
        // The other axis keeps its tracking.
        EXPECT_EQ(state().expect_trigger[1], 1);
        EXPECT_EQ(state().move_commanded[1], 1);
        EXPECT_EQ(state().move_running[1], 1);
    }
}

// A continuous move at speed 0 is not a stop: it writes nothing, so the registers keep their
// values. Stopping sets VMAX to 0 and leaves RAMPMODE, the target and the latch setting alone.
TEST_F(moves, move_stop_and_move_cont_0_touch_only_vmax_or_nothing) {
    mcpt_move_cont(pan, 0);
    EXPECT_TRUE(traffic().empty());
    mcpt_move_stop(pan);
    EXPECT_EQ(traffic(), (std::vector<reg_io>{wr(pan_ch, reg::VMAX, 0)}));
}

TEST_F(moves, a_move_started_while_moving_predicts_nothing) {
    // First move from standstill, down across the flag: armed and predicted.
    set_position(pan_ch, 50000);
    mcpt_move_dist(pan, -45000, 1000);
    ASSERT_EQ(state().expect_trigger[0], 1);
    ASSERT_EQ(pan->dir, -1);

    // A new move in the same direction while the motor runs: the latch stays as armed.
    set_still(pan_ch, false);
    set_position(pan_ch, 40000);
    clear_history();
    // The path from 40000 to 5000 passes the flag window too, but the running motor leaves
    // latch_armed at 0 and so blocks the prediction. The 1 from the first move is cleared as well.
    mcpt_move_dist(pan, -35000, 1000);
    EXPECT_EQ(traffic(),
              (std::vector<reg_io>{rd(pan_ch, reg::DRV_STATUS, 0), wr(pan_ch, reg::RAMPMODE, 0),
                                   wr(pan_ch, reg::VMAX, 1299), rd(pan_ch, reg::XACTUAL, 40000),
                                   wr(pan_ch, reg::XTARGET, 5000)}));
    EXPECT_EQ(state().expect_trigger[0], 0);
    EXPECT_EQ(state().latch_armed[0], 0);

    // Reversing while moving disarms the latch; dir keeps the armed direction.
    clear_history();
    // The move goes up while dir still holds -1 from the first one, so SW_MODE 4 replaces the
    // armed setting. Since dir changes only when arming at standstill, it still reads -1
    // afterwards.
    mcpt_move_dest(pan, 150000, 1000, 'p');
    EXPECT_EQ(traffic(), (std::vector<reg_io>{
                             rd(pan_ch, reg::XACTUAL, 40000), rd(pan_ch, reg::XACTUAL, 40000),
                             rd(pan_ch, reg::DRV_STATUS, 0), wr(pan_ch, reg::SW_MODE, 4),
                             rd(pan_ch, reg::RAMP_STAT), wr(pan_ch, reg::VMAX, 1299),
                             wr(pan_ch, reg::RAMPMODE, 0), wr(pan_ch, reg::XTARGET, 150000)}));
    EXPECT_EQ(pan->dir, -1);
    EXPECT_EQ(state().expect_trigger[0], 0);
}

}  // namespace
