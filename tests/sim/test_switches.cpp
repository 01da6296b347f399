// Reference switch, latch and automatic stop on the pan flag, which covers the sensor on
// [-9600, 9600): moving up the sensor changes at -9600 (flag arrives) and 9600 (flag leaves),
// moving down at 9599 (arrives) and -9601 (leaves). The count is set to the mechanical frame.
#include <string>

#include "sim_fixture.h"

using namespace sim_test;
namespace sw = mcpt::reg::sw_mode;
namespace rs = mcpt::reg::ramp_stat;

namespace {

class switches : public sim {
  protected:
    // Pan at mechanical `start`, the count equal to it, the homing ramp loaded.
    void start_at(int64_t start) {
        make_default(start);
        load_ramp(pan, homing_ramp);
        wr(pan, reg::VMAX, 0);
        wr(pan, reg::XACTUAL, static_cast<uint32_t>(start));
        wr(pan, reg::XTARGET, static_cast<uint32_t>(start));
        wr(pan, reg::VMAX, homing_ramp.vmax);
    }
    // Writes SW_MODE and clears what the write may have latched, as the library's arming does.
    void arm(uint32_t mode) {
        wr(pan, reg::SW_MODE, mode);
        rd(pan, reg::RAMP_STAT);
    }
};

TEST_F(switches, each_library_mode_latches_the_exact_edge_microstep) {
    struct {
        uint32_t mode;
        int64_t from, to;
        std::vector<int32_t> latches;
        uint32_t flag;  // status_latch_l or status_latch_r
        bool stops_on_flag;
    } cases[] = {
        {sw::latch_both_edges, -20000, 20000, {-9600, 9600}, rs::status_latch_l, false},
        {sw::latch_both_edges, 20000, -20000, {9599, -9601}, rs::status_latch_l, false},
        {sw::seek_onto_flag, -20000, 20000, {-9600}, rs::status_latch_l, false},
        {sw::seek_onto_flag, 20000, -20000, {9599}, rs::status_latch_l, true},
        {sw::seek_off_flag, 0, 20000, {9600}, rs::status_latch_r, true},
        {sw::seek_off_flag, 20000, -20000, {-9601}, rs::status_latch_r, false},
        {sw::latch_on_reach, -20000, 20000, {-9600}, rs::status_latch_l, false},
        {sw::latch_on_reach, 20000, -20000, {9599}, rs::status_latch_l, false},
        {sw::latch_on_leave, -20000, 20000, {9600}, rs::status_latch_l, false},
        {sw::latch_on_leave, 20000, -20000, {-9601}, rs::status_latch_l, false},
        {sw::arm_negative, -20000, 20000, {-9600}, rs::status_latch_r, false},
        {sw::arm_negative, 20000, -20000, {9599}, rs::status_latch_r, false},
        {sw::disarmed, -20000, 20000, {}, 0, false},
        {sw::disarmed, 20000, -20000, {}, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("SW_MODE 0x" + std::to_string(c.mode) + " from " + std::to_string(c.from) +
                     " to " + std::to_string(c.to));
        start_at(c.from);
        arm(c.mode);
        wr(pan, reg::XTARGET, static_cast<uint32_t>(c.to));
        uint32_t flags = 0;
        EXPECT_EQ(collect_latches(pan, 1500000, 200, &flags), c.latches);
        EXPECT_EQ(flags, c.flag);
        if (c.stops_on_flag) {
            EXPECT_TRUE(h->sensor_covered(pan) == (c.to < c.from)) << "stopped at the edge";
            EXPECT_NE(count(pan), static_cast<int32_t>(c.to));
            EXPECT_NE(rd(pan, reg::RAMP_STAT) & (rs::event_stop_l | rs::event_stop_r), 0u);
        } else {
            EXPECT_EQ(count(pan), static_cast<int32_t>(c.to));
        }
        EXPECT_EQ(static_cast<int64_t>(count(pan)), h->mechanical_unwrapped(pan));
    }
}

TEST_F(switches, status_bits_follow_the_polarity_adjusted_input_and_swap) {
    // The flag covers the sensor (pin low) at 0 and not at 20000. The open right input reads high.
    struct {
        int64_t at;
        uint32_t mode;
        uint32_t status;  // status_stop_l | status_stop_r
    } cases[] = {
        {0, 0, rs::status_stop_r},
        {20000, 0, rs::status_stop_l | rs::status_stop_r},
        {0, sw::pol_stop_l, rs::status_stop_l | rs::status_stop_r},
        {20000, sw::pol_stop_l, rs::status_stop_r},
        {0, sw::seek_off_flag, rs::status_stop_l},  // left function on the open right pin
        {20000, sw::seek_off_flag, rs::status_stop_l | rs::status_stop_r},
        {0, sw::arm_negative, rs::status_stop_l | rs::status_stop_r},
        {20000, sw::arm_negative, rs::status_stop_l},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("at " + std::to_string(c.at) + " SW_MODE " + std::to_string(c.mode));
        make_default(c.at);
        wr(pan, reg::SW_MODE, c.mode);
        EXPECT_EQ(rd(pan, reg::RAMP_STAT) & (rs::status_stop_l | rs::status_stop_r), c.status);
    }
}

TEST_F(switches, soft_stop_brakes_with_the_deceleration_ramp_hard_stop_at_the_edge) {
    // Velocity mode toward the flag edge at 9599 from above, at the homing travel speed.
    const double f = 12900000;
    const double v = usteps_per_s(homing_ramp.vmax, f);
    const double v1 = usteps_per_s(homing_ramp.v1, f);
    // VMAX lies below V1: the soft stop brakes with D1 alone, down to VSTOP.
    ASSERT_LT(v, v1);
    const double d1 = usteps_per_s2(homing_ramp.d1, f);
    const double vstop = usteps_per_s(homing_ramp.vstop, f);
    const double soft = (v * v - vstop * vstop) / (2 * d1);
    struct {
        uint32_t mode;
        double beyond_edge, tolerance;
    } cases[] = {
        {sw::seek_onto_flag, soft, v * update_us(f) * 1e-6 + 2},
        {sw::seek_onto_flag & ~sw::en_softstop, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("SW_MODE " + std::to_string(c.mode));
        start_at(60000);
        arm(c.mode);
        wr(pan, reg::RAMPMODE, reg::rampmode::velocity_neg);
        h->run_for(100000);
        ASSERT_TRUE(run_until([&] { return stst(pan); }, 1000, 3000000) && count(pan) < 9600);
        EXPECT_EQ(static_cast<int32_t>(h->peek(pan, reg::XLATCH)), 9599);
        EXPECT_NEAR(9599 - count(pan), c.beyond_edge, c.tolerance);
        const uint32_t stat = rd(pan, reg::RAMP_STAT);
        EXPECT_EQ(stat & (rs::status_stop_l | rs::event_stop_l | rs::vzero),
                  rs::status_stop_l | rs::event_stop_l | rs::vzero);
        // Held while the switch is active and the mode still points at it.
        const int32_t held = count(pan);
        h->run_for(500000);
        EXPECT_EQ(count(pan), held);
        // A move away ends the stop event.
        wr(pan, reg::RAMPMODE, reg::rampmode::velocity_pos);
        h->run_for(100000);
        EXPECT_EQ(rd(pan, reg::RAMP_STAT) & rs::event_stop_l, 0u);
        EXPECT_GT(count(pan), held);
    }
}

TEST_F(switches, motor_restarts_when_the_switch_is_released_while_the_move_points_at_it) {
    start_at(60000);
    arm(sw::seek_onto_flag);
    wr(pan, reg::RAMPMODE, reg::rampmode::velocity_neg);
    h->run_for(100000);
    ASSERT_TRUE(run_until([&] { return stst(pan); }, 1000, 3000000));
    const int32_t held = count(pan);
    ASSERT_LT(held, 9600);
    h->set_sensor_fault(pan, pantilt_sim::sensor_fault::stuck_free);
    h->run_for(200000);
    EXPECT_LT(count(pan), held - 1000);
    EXPECT_EQ(rd(pan, reg::RAMP_STAT) & rs::status_stop_l, 0u);
}

TEST_F(switches, a_move_toward_an_active_stop_switch_does_not_start) {
    // On the flag with the left pin as right switch, active high: free means active.
    start_at(20000);
    arm(sw::seek_off_flag);
    wr(pan, reg::RAMPMODE, reg::rampmode::velocity_pos);
    h->run_for(500000);
    EXPECT_EQ(count(pan), 20000);
    EXPECT_EQ(h->steps_issued(pan), 0u);
    EXPECT_NE(rd(pan, reg::RAMP_STAT) & rs::event_stop_r, 0u);
    // Disabling the stop clears the event and lets it go.
    wr(pan, reg::SW_MODE, sw::swap_lr);
    EXPECT_EQ(rd(pan, reg::RAMP_STAT) & rs::event_stop_r, 0u);
    h->run_for(100000);
    EXPECT_GT(count(pan), 20000);
}

TEST_F(switches, latch_flags_and_position_event_clear_on_read_only) {
    start_at(-20000);
    arm(sw::latch_on_reach);
    wr(pan, reg::XTARGET, 0);
    h->run_for(100000);
    ASSERT_TRUE(run_until([&] { return stst(pan); }, 1000, 3000000));
    const uint32_t latched = rs::status_latch_l | rs::event_pos_reached;
    EXPECT_EQ(h->peek(pan, reg::RAMP_STAT) & latched, latched) << "peek leaves them";
    EXPECT_EQ(h->peek(pan, reg::RAMP_STAT) & latched, latched);
    const uint32_t first = rd(pan, reg::RAMP_STAT);
    EXPECT_EQ(first & latched, latched);
    EXPECT_NE(first & rs::position_reached, 0u);
    const uint32_t second = rd(pan, reg::RAMP_STAT);
    EXPECT_EQ(second & latched, 0u);
    EXPECT_EQ(second & (rs::position_reached | rs::vzero | rs::status_stop_l),
              first & (rs::position_reached | rs::vzero | rs::status_stop_l))
        << "status bits stay";
    EXPECT_EQ(static_cast<int32_t>(rd(pan, reg::XLATCH)), -9600) << "XLATCH stays";
}

TEST_F(switches, a_mode_write_that_flips_the_adjusted_level_latches) {
    // Free of the flag, SW_MODE 0 sees the high pin as active; pol_stop_l makes it inactive.
    make_default(20000);
    wr(pan, reg::XACTUAL, 1234);
    wr(pan, reg::SW_MODE, sw::latch_both_edges);
    EXPECT_EQ(rd(pan, reg::RAMP_STAT) & rs::latched, rs::status_latch_l);
    EXPECT_EQ(rd(pan, reg::XLATCH), 1234u);
    // The same write without a level change latches nothing.
    wr(pan, reg::SW_MODE, sw::latch_both_edges);
    EXPECT_EQ(rd(pan, reg::RAMP_STAT) & rs::latched, 0u);

    pantilt_sim::head_config c = pantilt_sim::default_head(20000);
    c.axes[pan].latch_on_mode_write = false;
    make(c);
    wr(pan, reg::SW_MODE, sw::latch_both_edges);
    EXPECT_EQ(rd(pan, reg::RAMP_STAT) & rs::latched, 0u);
}

}  // namespace
