// The mechanics beside the count: lost steps, stalls, end stops, sensor faults, edge jitter.
#include <set>
#include <string>

#include "sim_fixture.h"

using namespace sim_test;
using pantilt_sim::sensor_fault;
using pantilt_sim::slip_fault;
using pantilt_sim::trigger_kind;
namespace sw = mcpt::reg::sw_mode;
namespace rs = mcpt::reg::ramp_stat;

namespace {

class mechanics : public sim {
  protected:
    // Loads the homing ramp and makes a positioning move by `distance` on `axis`.
    void move(unsigned axis, int32_t distance) {
        load_ramp(axis, homing_ramp);
        wr(axis, reg::XTARGET, static_cast<uint32_t>(count(axis) + distance));
        h->run_for(50000);
        ASSERT_TRUE(run_until([&] { return stst(axis); }, 1000, 20000000));
    }
};

TEST_F(mechanics, lost_steps_show_as_count_minus_mechanics) {
    struct {
        const char *what;
        slip_fault slip;
        int32_t distance;
        int64_t lag;  // count - mechanics after the move
    } cases[] = {
        {"at once, moving up", {200, trigger_kind::now, 0}, 40000, 200},
        {"at once, moving down", {500, trigger_kind::now, 0}, -40000, -500},
        {"by the clock, mid-move", {300, trigger_kind::at_time, 200000}, 60000, 300},
        {"at a mechanical position", {150, trigger_kind::at_position, 130000}, 60000, 150},
        {"at a position never reached", {150, trigger_kind::at_position, 200000}, 60000, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        make_default(100000);
        slip_fault s = c.slip;
        if (s.when == trigger_kind::at_time) s.at += h->now_us();
        h->inject_slip(pan, s);
        const int64_t mech0 = h->mechanical_unwrapped(pan);
        move(pan, c.distance);
        EXPECT_EQ(count(pan), c.distance);
        EXPECT_EQ(c.distance - (h->mechanical_unwrapped(pan) - mech0), c.lag);
        EXPECT_EQ(h->steps_lost(pan), static_cast<uint64_t>(c.lag < 0 ? -c.lag : c.lag));
    }
}

TEST_F(mechanics, a_slip_moves_the_latched_flag_edge_by_the_lost_steps) {
    make_default(-20000);
    wr(pan, reg::XACTUAL, static_cast<uint32_t>(-20000));
    wr(pan, reg::XTARGET, static_cast<uint32_t>(-20000));
    wr(pan, reg::SW_MODE, sw::latch_on_reach);
    rd(pan, reg::RAMP_STAT);
    h->inject_slip(pan, {200, trigger_kind::now, 0});
    load_ramp(pan, homing_ramp);
    wr(pan, reg::XTARGET, 0);
    EXPECT_EQ(collect_latches(pan, 1000000, 500), std::vector<int32_t>{-9600 + 200});
}

TEST_F(mechanics, a_stalled_motor_keeps_the_mechanics_while_the_count_runs) {
    make_default(0, 80000);
    h->set_stalled(tilt, true);
    wr(tilt, reg::SW_MODE, sw::latch_both_edges);
    rd(tilt, reg::RAMP_STAT);
    move(tilt, -40000);
    EXPECT_EQ(count(tilt), -40000);
    EXPECT_EQ(h->mechanical_position(tilt), 80000);
    EXPECT_TRUE(h->stalled(tilt));
    EXPECT_EQ(h->steps_lost(tilt), 40000u);
    EXPECT_EQ(rd(tilt, reg::RAMP_STAT) & rs::latched, 0u) << "the flag never moved";
    h->set_stalled(tilt, false);
    move(tilt, -1000);
    EXPECT_EQ(h->mechanical_position(tilt), 79000);
    EXPECT_FALSE(h->stalled(tilt));
}

TEST_F(mechanics, tilt_end_stops_hold_the_mechanics) {
    struct {
        int64_t start;
        int32_t distance;
        int64_t end;
        uint64_t lost;
    } cases[] = {
        {100000, 30000, 115264, 14736},
        {10000, -30000, -64, 19936},
        {10000, 30000, 40000, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("from " + std::to_string(c.start) + " by " + std::to_string(c.distance));
        make_default(0, c.start);
        move(tilt, c.distance);
        EXPECT_EQ(count(tilt), c.distance);
        EXPECT_EQ(h->mechanical_position(tilt), c.end);
        EXPECT_EQ(h->steps_lost(tilt), c.lost);
        EXPECT_EQ(h->stalled(tilt), c.lost != 0);
    }
}

TEST_F(mechanics, pan_is_endless_and_folds_its_mechanical_position) {
    make_default(200000);
    move(pan, 60000);
    EXPECT_EQ(h->mechanical_position(pan), 260000 - 230400);
    EXPECT_EQ(h->mechanical_unwrapped(pan), 260000);
    EXPECT_FALSE(h->sensor_covered(pan)) << "29600 is off the flag";
    move(pan, -25000);
    EXPECT_TRUE(h->sensor_covered(pan)) << "4600 is on the flag";
}

TEST_F(mechanics, sensor_faults_fix_the_pin_and_lose_the_latches) {
    struct {
        sensor_fault fault;
        bool covered;
    } cases[] = {
        {sensor_fault::none, false},
        {sensor_fault::stuck_covered, true},
        {sensor_fault::stuck_free, false},
        {sensor_fault::flag_missing, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.fault));
        make_default(-20000);
        h->set_sensor_fault(pan, c.fault);
        wr(pan, reg::SW_MODE, sw::latch_both_edges);
        rd(pan, reg::RAMP_STAT);
        EXPECT_EQ(h->sensor_covered(pan), c.covered);
        EXPECT_EQ((rd(pan, reg::RAMP_STAT) & rs::status_stop_l) != 0, c.covered);
        load_ramp(pan, homing_ramp);
        wr(pan, reg::XTARGET, 40000);
        const auto latches = collect_latches(pan, 1500000, 500);
        EXPECT_EQ(latches.size(), c.fault == sensor_fault::none ? 2u : 0u);
    }
}

TEST_F(mechanics, edge_jitter_stays_within_its_band_and_repeats_for_a_seed) {
    auto passes = [this](uint64_t seed) {
        pantilt_sim::head_config c = pantilt_sim::default_head(-20000);
        c.axes[pan].edge_jitter = 5;
        c.axes[pan].jitter_seed = seed;
        make(c);
        wr(pan, reg::XACTUAL, static_cast<uint32_t>(-20000));
        wr(pan, reg::XTARGET, static_cast<uint32_t>(-20000));
        wr(pan, reg::SW_MODE, sw::latch_on_reach);
        load_ramp(pan, homing_ramp);
        std::vector<int32_t> seen;
        for (int i = 0; i < 12; ++i) {
            rd(pan, reg::RAMP_STAT);
            wr(pan, reg::XTARGET, 0);
            h->run_for(1500000);
            EXPECT_NE(rd(pan, reg::RAMP_STAT) & rs::status_latch_l, 0u);
            seen.push_back(static_cast<int32_t>(rd(pan, reg::XLATCH)));
            wr(pan, reg::XTARGET, static_cast<uint32_t>(-20000));
            h->run_for(1500000);
        }
        return seen;
    };
    const auto first = passes(7);
    EXPECT_EQ(passes(7), first);
    EXPECT_NE(passes(8), first);
    std::set<int32_t> distinct(first.begin(), first.end());
    EXPECT_GT(distinct.size(), 1u);
    for (int32_t x : first) {
        EXPECT_GE(x, -9605);
        EXPECT_LE(x, -9595);
    }
}

TEST_F(mechanics, a_hand_on_the_head_moves_the_mechanics_and_may_change_the_sensor) {
    make_default(20000);
    wr(pan, reg::SW_MODE, sw::latch_on_reach);
    rd(pan, reg::RAMP_STAT);
    h->shift_mechanics(pan, -15000);
    EXPECT_EQ(h->mechanical_position(pan), 5000);
    EXPECT_EQ(count(pan), 0);
    EXPECT_TRUE(h->sensor_covered(pan));
    EXPECT_NE(rd(pan, reg::RAMP_STAT) & rs::status_latch_l, 0u) << "the sensor saw the flag arrive";
}

}  // namespace
