// The ramp generator against the datasheet's units and the closed-form ramp.
#include <string>

#include "sim_fixture.h"

using namespace sim_test;

namespace {

// A pan axis without flag, so that nothing but the ramp acts on the motion.
pantilt_sim::head_config bare_head(uint32_t fclk) {
    pantilt_sim::head_config c = pantilt_sim::default_head();
    c.axes[pan].flags.clear();
    c.axes[pan].fclk_hz = fclk;
    return c;
}

class ramp_generator : public sim {};

TEST_F(ramp_generator, velocity_mode_runs_at_vmax_times_fclk_over_2_24) {
    struct {
        uint32_t fclk, vmax, rampmode;
    } cases[] = {
        {12900000, 129980, 1},  // homing travel speed: 99939.5 usteps/s
        {12900000, 13000, 2},   // the speed measurement: 9995.6 usteps/s
        {16000000, 100000, 1}, {8000000, 50000, 2}, {12000000, 8388096, 1},  // the highest VMAX
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("fclk " + std::to_string(c.fclk) + " vmax " + std::to_string(c.vmax));
        make(bare_head(c.fclk));
        wr(pan, reg::AMAX, 65535);
        wr(pan, reg::VMAX, c.vmax);
        wr(pan, reg::RAMPMODE, c.rampmode);
        ASSERT_TRUE(run_until(
            [&] { return (rd(pan, reg::RAMP_STAT) & reg::ramp_stat::velocity_reached) != 0; }, 100,
            2000000));
        const uint32_t vactual = h->peek(pan, reg::VACTUAL);
        EXPECT_EQ(vactual, (c.rampmode == 1 ? c.vmax : 0u - c.vmax) & 0xFFFFFF);
        const int32_t x0 = count(pan);
        h->run_for(1000000);
        const double moved = std::fabs(static_cast<double>(count(pan) - x0));
        // One second of counting starts and ends inside an update.
        const double slack = usteps_per_s(c.vmax, c.fclk) * update_us(c.fclk) * 1e-6 + 1;
        EXPECT_NEAR(moved, usteps_per_s(c.vmax, c.fclk), slack);
    }
}

TEST_F(ramp_generator, velocity_mode_accelerates_and_stops_with_amax) {
    // 12.8 MHz puts the updates on a 40 us grid.
    const uint32_t fclk = 12800000, vmax = 129980, amax = 6432;
    make(bare_head(fclk));
    wr(pan, reg::AMAX, amax);
    wr(pan, reg::DMAX, 60000);  // unused by velocity mode
    wr(pan, reg::VMAX, vmax);
    wr(pan, reg::RAMPMODE, 1);
    const double v = usteps_per_s(vmax, fclk), a = usteps_per_s2(amax, fclk);
    int64_t t = 0;
    for (; (rd(pan, reg::RAMP_STAT) & reg::ramp_stat::velocity_reached) == 0; t += 40)
        h->run_for(40);
    EXPECT_NEAR(static_cast<double>(t) * 1e-6, v / a, update_us(fclk) * 1e-6);

    const int32_t x0 = count(pan);
    wr(pan, reg::VMAX, 0);
    ASSERT_TRUE(run_until([&] { return h->peek(pan, reg::VACTUAL) == 0; }, 40, 1000000));
    EXPECT_NEAR(count(pan) - x0, v * v / (2 * a), v * update_us(fclk) * 1e-6 + 2);
    EXPECT_NE(rd(pan, reg::RAMP_STAT) & reg::ramp_stat::vzero, 0u);
}

TEST_F(ramp_generator, positioning_move_matches_the_closed_form_ramp) {
    const uint32_t fclk = 12800000;
    struct {
        const char *what;
        ramp r;
        int32_t distance;
    } cases[] = {
        {"homing table: V1 above VMAX, A1 and D1 only", homing_ramp, 200000},
        {"all six points", {0, 16598, 50000, 6432, 129980, 18553, 9895, 10}, 200000},
        {"all six points, negative", {0, 16598, 50000, 6432, 129980, 18553, 9895, 10}, -200000},
        {"V1 0: AMAX and DMAX only", {0, 16598, 0, 6432, 129980, 18553, 9895, 10}, 200000},
        {"slow ramp", {0, 1000, 20000, 2000, 60000, 3000, 1500, 10}, 100000},
        {"VSTART and VSTOP", {500, 1000, 20000, 2000, 60000, 3000, 1500, 600}, 100000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        make(bare_head(fclk));
        load_ramp(pan, c.r);
        pantilt_sim::trace_options t;
        t.period_us = 0;
        t.keep_rows = true;
        h->start_trace(t);
        const int64_t start = h->now_us();
        const int64_t mech0 = h->mechanical_unwrapped(pan);
        wr(pan, reg::XTARGET, static_cast<uint32_t>(c.distance));
        const ramp_times expect = closed_form(c.r, std::fabs(c.distance), fclk);

        // Distance covered while accelerating: up to where VMAX is first reached.
        ASSERT_TRUE(run_until(
            [&] {
                return h->peek(pan, reg::VACTUAL) ==
                       (c.distance > 0 ? c.r.vmax : (0u - c.r.vmax) & 0xFFFFFF);
            },
            40, 5000000));
        const double vm = usteps_per_s(c.r.vmax, fclk);
        EXPECT_NEAR(std::fabs(count(pan)), expect.accel_distance, vm * update_us(fclk) * 1e-6 + 1);

        ASSERT_TRUE(run_until([&] { return h->peek(pan, reg::VACTUAL) == 0; }, 1000, 10000000));
        int64_t reached = -1;
        for (const auto &row : h->rows())
            if (std::string(row.event) == "reached") reached = row.time_us;
        ASSERT_GE(reached, 0);
        EXPECT_NEAR(static_cast<double>(reached - start), expect.duration * 1e6, update_us(fclk));
        EXPECT_EQ(count(pan), c.distance);
        EXPECT_EQ(h->mechanical_unwrapped(pan) - mech0, c.distance);
        EXPECT_NE(rd(pan, reg::RAMP_STAT) & reg::ramp_stat::event_pos_reached, 0u);
    }
}

TEST_F(ramp_generator, short_move_without_cruise_meets_the_triangular_closed_form) {
    // V1 0: AMAX up and DMAX down; the peak velocity is where the two ramps meet.
    const uint32_t fclk = 12800000;
    const ramp r = {0, 0, 0, 6432, 129980, 18553, 9895, 10};
    const double distance = 3000;
    make(bare_head(fclk));
    load_ramp(pan, r);
    pantilt_sim::trace_options t;
    t.period_us = 0;
    t.keep_rows = true;
    h->start_trace(t);
    const int64_t start = h->now_us();
    wr(pan, reg::XTARGET, 3000);
    ASSERT_TRUE(run_until([&] { return count(pan) == 3000 && h->peek(pan, reg::VACTUAL) == 0; }, 40,
                          1000000));
    const double a = usteps_per_s2(r.amax, fclk), d = usteps_per_s2(r.dmax, fclk);
    const double peak = std::sqrt(2 * distance * a * d / (a + d));
    int64_t reached = -1;
    for (const auto &row : h->rows())
        if (std::string(row.event) == "reached") reached = row.time_us;
    EXPECT_NEAR(static_cast<double>(reached - start), (peak / a + peak / d) * 1e6, update_us(fclk));
}

TEST_F(ramp_generator, stst_rises_2_20_clocks_after_the_last_step) {
    for (uint32_t fclk : {8000000u, 12900000u, 16000000u}) {
        SCOPED_TRACE("fclk " + std::to_string(fclk));
        make(bare_head(fclk));
        load_ramp(pan, homing_ramp);
        pantilt_sim::trace_options t;
        t.period_us = 0;
        t.keep_rows = true;
        h->start_trace(t);
        EXPECT_TRUE(stst(pan)) << "standing since power-on";
        wr(pan, reg::XTARGET, 5000);
        h->run_for(5000);
        EXPECT_FALSE(stst(pan));
        ASSERT_TRUE(run_until([&] { return h->peek(pan, reg::VACTUAL) == 0; }, 100, 1000000));
        int64_t last_step = -1;
        for (const auto &row : h->rows())
            if (std::string(row.event) == "reached") last_step = row.time_us;
        ASSERT_GE(last_step, 0);
        // 131.1 ms at 8 MHz, 81.3 ms at 12.9 MHz, 65.5 ms at 16 MHz.
        const int64_t delay = static_cast<int64_t>(1048576.0 * 1e6 / fclk);
        h->run_for(last_step + delay - 2 - h->now_us());
        EXPECT_FALSE(stst(pan));
        EXPECT_EQ(count(pan), 5000);
        h->run_for(4);
        EXPECT_TRUE(stst(pan));
    }
}

TEST_F(ramp_generator, nothing_moves_while_amax_is_zero) {
    make(bare_head(12900000));
    wr(pan, reg::VMAX, 100000);
    wr(pan, reg::XTARGET, 50000);
    h->run_for(1000000);
    wr(pan, reg::RAMPMODE, 2);
    h->run_for(1000000);
    EXPECT_EQ(count(pan), 0);
    EXPECT_EQ(h->steps_issued(pan), 0u);
    EXPECT_TRUE(stst(pan));
}

TEST_F(ramp_generator, vmax_zero_stops_a_positioning_move_with_amax_short_of_the_target) {
    const uint32_t fclk = 12800000;
    const ramp r = {0, 0, 0, 6432, 129980, 60000, 60000, 10};
    make(bare_head(fclk));
    load_ramp(pan, r);
    wr(pan, reg::XTARGET, 1000000);
    h->run_for(1000000);
    const int32_t x0 = count(pan);
    wr(pan, reg::VMAX, 0);
    ASSERT_TRUE(run_until([&] { return h->peek(pan, reg::VACTUAL) == 0; }, 40, 1000000));
    const double v = usteps_per_s(r.vmax, fclk), a = usteps_per_s2(r.amax, fclk);
    EXPECT_NEAR(count(pan) - x0, v * v / (2 * a), v * update_us(fclk) * 1e-6 + 2)
        << "braking with DMAX would take " << v * v / (2 * usteps_per_s2(r.dmax, fclk));
    h->run_for(500000);
    EXPECT_LT(count(pan), 1000000);
    wr(pan, reg::VMAX, r.vmax);
    ASSERT_TRUE(run_until([&] { return count(pan) == 1000000; }, 1000, 20000000));
}

TEST_F(ramp_generator, tzerowait_holds_the_next_move_at_standstill) {
    const uint32_t fclk = 12800000;
    make(bare_head(fclk));
    load_ramp(pan, homing_ramp);
    wr(pan, reg::TZEROWAIT, 1000);  // 1000 x 512 clocks = 40 ms
    wr(pan, reg::XTARGET, 2000);
    ASSERT_TRUE(run_until([&] { return count(pan) == 2000; }, 40, 1000000));
    EXPECT_NE(rd(pan, reg::RAMP_STAT) & reg::ramp_stat::t_zerowait_active, 0u);
    wr(pan, reg::XTARGET, 0);
    h->run_for(39900);
    EXPECT_EQ(h->peek(pan, reg::VACTUAL), 0u);
    EXPECT_NE(rd(pan, reg::RAMP_STAT) & reg::ramp_stat::t_zerowait_active, 0u);
    h->run_for(200);
    EXPECT_NE(h->peek(pan, reg::VACTUAL), 0u);
    EXPECT_EQ(rd(pan, reg::RAMP_STAT) & reg::ramp_stat::t_zerowait_active, 0u);
    ASSERT_TRUE(run_until([&] { return count(pan) == 0; }, 1000, 1000000));
}

TEST_F(ramp_generator, a_target_behind_the_motion_is_reached_by_a_second_move) {
    make(bare_head(12900000));
    load_ramp(pan, homing_ramp);
    wr(pan, reg::XTARGET, 100000);
    h->run_for(300000);
    const int32_t passed = count(pan);
    wr(pan, reg::XTARGET, static_cast<uint32_t>(passed - 1000));
    ASSERT_TRUE(run_until([&] { return count(pan) == passed - 1000 && stst(pan); }, 1000, 3000000));
    EXPECT_GT(h->steps_issued(pan), static_cast<uint64_t>(passed) + 2000) << "it overran";
    const uint32_t stat = rd(pan, reg::RAMP_STAT);
    EXPECT_NE(stat & reg::ramp_stat::second_move, 0u);
    EXPECT_NE(stat & reg::ramp_stat::position_reached, 0u);
    EXPECT_EQ(rd(pan, reg::RAMP_STAT) & reg::ramp_stat::second_move, 0u) << "cleared by the read";
}

TEST_F(ramp_generator, writing_xactual_moves_the_count_not_the_mechanics) {
    make(bare_head(12900000));
    load_ramp(pan, homing_ramp);
    const int64_t mech = h->mechanical_unwrapped(pan);
    wr(pan, reg::VMAX, 0);
    wr(pan, reg::XACTUAL, 0xFFFFFC18);  // -1000
    h->run_for(100000);
    EXPECT_EQ(count(pan), -1000);
    EXPECT_EQ(h->mechanical_unwrapped(pan), mech);
    // The ramp heads for XTARGET (0) now that the two differ.
    wr(pan, reg::VMAX, homing_ramp.vmax);
    ASSERT_TRUE(run_until([&] { return count(pan) == 0 && stst(pan); }, 1000, 2000000));
    EXPECT_EQ(h->mechanical_unwrapped(pan), mech + 1000);
}

}  // namespace

namespace {

TEST_F(ramp_generator, a_new_controller_clock_rescales_velocity_from_then_on) {
    make(bare_head(12900000));
    wr(pan, reg::AMAX, 65535);
    wr(pan, reg::VMAX, 100000);
    wr(pan, reg::RAMPMODE, reg::rampmode::velocity_pos);
    h->run_for(100000);
    // 16 MHz lies outside the library's speed-calibration range (above 15.55 MHz).
    h->set_fclk(pan, 16000000);
    const int32_t x0 = count(pan);
    h->run_for(1000000);
    EXPECT_NEAR(count(pan) - x0, usteps_per_s(100000, 16000000),
                usteps_per_s(100000, 16000000) * update_us(16000000) * 1e-6 + 1);
}

TEST_F(ramp_generator, hold_mode_keeps_the_velocity_whatever_vmax_says) {
    make(bare_head(12900000));
    wr(pan, reg::AMAX, 6432);
    wr(pan, reg::VMAX, 50000);
    wr(pan, reg::RAMPMODE, reg::rampmode::velocity_neg);
    h->run_for(500000);
    ASSERT_EQ(h->peek(pan, reg::VACTUAL), (0u - 50000u) & 0xFFFFFF);
    wr(pan, reg::RAMPMODE, reg::rampmode::hold);
    wr(pan, reg::VMAX, 0);
    h->run_for(500000);
    EXPECT_EQ(h->peek(pan, reg::VACTUAL), (0u - 50000u) & 0xFFFFFF);
    wr(pan, reg::RAMPMODE, reg::rampmode::velocity_neg);
    h->run_for(500000);
    EXPECT_EQ(h->peek(pan, reg::VACTUAL), 0u) << "velocity mode ramps down to VMAX 0";
}

}  // namespace
