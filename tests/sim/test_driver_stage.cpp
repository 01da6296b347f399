// The driver stage: TOFF, the enable line through the GPIO stand-in, MRES, GCONF shaft, the run
// and hold currents with TPOWERDOWN and IHOLDDELAY, CS_ACTUAL, driver faults.
#include <string>

#include "sim_fixture.h"
#include "ugpio/ugpio.h"
#include "ugpio/ugpio_sim.h"

using namespace sim_test;

namespace {

constexpr uint32_t fclk = 12800000;  // one ramp update is 40 us, 2^18 clocks 20480 us
constexpr int64_t unit_us = 20480;   // 2^18 clock cycles
constexpr int64_t stst_us = 81920;   // 2^20 clock cycles

// A pan axis without flag at 12.8 MHz, its driver powered as the library's setup leaves it.
pantilt_sim::head_config bare(uint32_t run_min = 8) {
    pantilt_sim::head_config c = pantilt_sim::default_head();
    c.axes[pan].flags.clear();
    c.axes[pan].fclk_hz = fclk;
    c.axes[pan].run_current_min = run_min;
    c.axes[tilt].fclk_hz = fclk;
    return c;
}

class driver_stage : public sim {
  protected:
    // A positioning move of the pan count by `distance` at a moderate speed, to standstill.
    void move_pan(int32_t distance) {
        wr(pan, reg::AMAX, 6432);
        wr(pan, reg::DMAX, 6432);
        wr(pan, reg::VSTOP, 10);
        wr(pan, reg::VMAX, 60000);
        wr(pan, reg::XTARGET, static_cast<uint32_t>(count(pan) + distance));
        const int32_t target = count(pan) + distance;
        ASSERT_TRUE(run_until([&] { return count(pan) == target && stst(pan); }, 1000, 60000000));
    }
    int cs_actual(unsigned axis) {
        return static_cast<int>((h->peek(axis, reg::DRV_STATUS) >> 16) & 31u);
    }
};

TEST_F(driver_stage, toff_zero_keeps_the_rotor_while_the_count_runs) {
    make(bare());
    wr(pan, reg::CHOPCONF, 0x02000000);
    move_pan(5000);
    EXPECT_EQ(h->mechanical_unwrapped(pan), 0);
    EXPECT_EQ(h->steps_lost(pan), 5000u);
    EXPECT_EQ(cs_actual(pan), 0) << "no current flows with the driver stage off";
    wr(pan, reg::CHOPCONF, setup_chopconf);
    move_pan(5000);
    EXPECT_EQ(h->mechanical_unwrapped(pan), 5000);
}

struct mres_case {
    uint32_t mres;
    int64_t mechanical;  // for 6400 counts: 6400 x 64 / (256 >> MRES)
};

TEST_F(driver_stage, mres_sets_how_far_a_count_turns_the_rotor) {
    const mres_case cases[] = {{0, 1600},  {1, 3200},   {2, 6400},   {3, 12800}, {4, 25600},
                               {5, 51200}, {6, 102400}, {7, 204800}, {8, 409600}};
    for (const auto &c : cases) {
        make(bare());
        wr(pan, reg::CHOPCONF, c.mres << 24 | 2u);
        move_pan(6400);
        EXPECT_EQ(h->mechanical_unwrapped(pan), c.mechanical) << "MRES " << c.mres;
        move_pan(-6400);
        EXPECT_EQ(h->mechanical_unwrapped(pan), 0) << "MRES " << c.mres << " back";
    }
    // Counts finer than the mechanical microstep add up: 4 counts of 1/256 make one.
    make(bare());
    wr(pan, reg::CHOPCONF, 2u);
    move_pan(3);
    EXPECT_EQ(h->mechanical_unwrapped(pan), 0);
    move_pan(1);
    EXPECT_EQ(h->mechanical_unwrapped(pan), 1);
    move_pan(-1);
    EXPECT_EQ(h->mechanical_unwrapped(pan), 0);
}

TEST_F(driver_stage, gconf_shaft_turns_the_motor_the_other_way) {
    make(bare());
    wr(pan, reg::GCONF, 0x00004184u | 0x10u);
    move_pan(5000);
    EXPECT_EQ(count(pan), 5000);
    EXPECT_EQ(h->mechanical_unwrapped(pan), -5000);
}

TEST_F(driver_stage, a_run_current_below_the_load_threshold_loses_every_step) {
    for (uint32_t irun : {0u, 7u, 8u, 31u}) {
        make(bare(8));
        wr(pan, reg::IHOLD_IRUN, 0x10012u | irun << 8);
        move_pan(3000);
        EXPECT_EQ(h->mechanical_unwrapped(pan), irun >= 8 ? 3000 : 0) << "IRUN " << irun;
    }
}

struct power_down_case {
    int tpowerdown, iholddelay, irun, ihold;
};

// After the last step: IRUN until stst (2^20 clocks) plus TPOWERDOWN x 2^18 clocks, then one
// scale step toward IHOLD per IHOLDDELAY x 2^18 clocks (0: at once).
TEST_F(driver_stage, cs_actual_drops_from_run_to_hold_current_as_tpowerdown_and_iholddelay_say) {
    const power_down_case cases[] = {{2, 1, 31, 18}, {0, 0, 21, 4}, {10, 3, 20, 16}, {1, 2, 5, 9}};
    for (const auto &c : cases) {
        make(bare(0));
        wr(pan, reg::TPOWERDOWN, static_cast<uint32_t>(c.tpowerdown));
        wr(pan, reg::IHOLD_IRUN, static_cast<uint32_t>(c.iholddelay << 16 | c.irun << 8 | c.ihold));
        wr(pan, reg::AMAX, 6432);
        wr(pan, reg::DMAX, 6432);
        wr(pan, reg::VSTOP, 10);
        wr(pan, reg::VMAX, 60000);
        wr(pan, reg::XTARGET, 4000);
        int64_t t = 0;
        while (count(pan) != 4000) {
            h->run_for(10);
            t += 10;
            if (count(pan) > 0) {
                EXPECT_EQ(cs_actual(pan), c.irun) << "while moving";
            }
        }
        // The last step went out within the last 10 us.
        const int64_t start = t + stst_us + c.tpowerdown * unit_us;
        const std::string what = "TPOWERDOWN " + std::to_string(c.tpowerdown) + " IHOLDDELAY " +
                                 std::to_string(c.iholddelay);
        h->run_for(start - t - 20);
        EXPECT_EQ(cs_actual(pan), c.irun) << what << " before the power-down";
        const int steps = c.irun > c.ihold ? c.irun - c.ihold : c.ihold - c.irun;
        const int sign = c.irun > c.ihold ? -1 : 1;
        int64_t now = start - 20;
        if (c.iholddelay == 0) {
            h->run_for(40);
            EXPECT_EQ(cs_actual(pan), c.ihold) << what << " at once";
        }
        for (int k = 1; c.iholddelay != 0 && k <= steps; ++k) {
            const int64_t at = start + int64_t{k} * c.iholddelay * unit_us;
            h->run_for(at - 30 - now);
            EXPECT_EQ(cs_actual(pan), c.irun + sign * (k - 1)) << what << " step " << k;
            h->run_for(40);
            now = at + 10;
            EXPECT_EQ(cs_actual(pan), c.irun + sign * k) << what << " step " << k;
        }
        h->run_for(10 * unit_us * 16);
        EXPECT_EQ(cs_actual(pan), c.ihold) << what;
        // A new move takes IRUN at once.
        wr(pan, reg::XTARGET, 8000);
        h->run_for(5000);
        ASSERT_GT(count(pan), 4000);
        EXPECT_EQ(cs_actual(pan), c.irun) << what;
    }
}

// The tilt holds against gravity with at least 8/32 of the current; below it sags by one full
// step (64 microsteps) every 20 ms, down to its lower end stop.
TEST_F(driver_stage, tilt_sags_by_full_steps_once_its_hold_current_gives_way) {
    make(bare());
    ASSERT_EQ(h->config(tilt).hold_current_min, 8u);
    h->run_for(10000000);
    EXPECT_EQ(h->mechanical_position(tilt), 80000) << "IHOLD 18 holds";

    // IHOLD 4, TPOWERDOWN 0, IHOLDDELAY 0: the current falls below 8 at stst after the
    // write (the motor has stood since power-on), and the first full step goes 20 ms later.
    wr(tilt, reg::TPOWERDOWN, 0);
    const int64_t t0 = h->now_us();
    wr(tilt, reg::IHOLD_IRUN, 0x01504);
    h->run_for(20000 - 100);
    EXPECT_EQ(h->mechanical_position(tilt), 80000);
    h->run_for(200);
    EXPECT_EQ(h->mechanical_position(tilt), 80000 - 64);
    h->run_for(int64_t{20000} * 9);
    EXPECT_EQ(h->mechanical_position(tilt), 80000 - 640);
    EXPECT_EQ(h->now_us() - t0, 200100);
    // Enough current again: it holds where it sagged to.
    wr(tilt, reg::IHOLD_IRUN, 0x01512);
    h->run_for(1000000);
    EXPECT_EQ(h->mechanical_position(tilt), 80000 - 640);
    // The driver off: no torque at all, down to the end stop.
    wr(tilt, reg::CHOPCONF, 0);
    h->run_for(30000000);
    EXPECT_EQ(h->mechanical_position(tilt), -64);  // the lower end stop
    EXPECT_EQ(count(tilt), 0) << "the count knows nothing of it";
}

// The enable input follows the GPIO stand-in: a numbered line enables at 1, the board's named
// line at 0 (active low, pulled up while undriven); a broken line keeps its stuck level.
class enable_line : public sim {
  protected:
    void SetUp() override { ugpio_sim_reset(); }
    void TearDown() override { ugpio_sim_reset(); }
    void make_wired() {
        pantilt_sim::head_config c = bare();
        h = std::make_unique<pantilt_sim::head>(c);
        power_driver(*h);
    }
    int64_t moved_after_move() {
        const int64_t before = h->mechanical_unwrapped(pan);
        wr(pan, reg::AMAX, 6432);
        wr(pan, reg::DMAX, 6432);
        wr(pan, reg::VSTOP, 10);
        wr(pan, reg::VMAX, 60000);
        wr(pan, reg::XTARGET, static_cast<uint32_t>(count(pan) + 2000));
        h->run_for(1000000);
        return h->mechanical_unwrapped(pan) - before;
    }
};

TEST_F(enable_line, each_path_enables_at_the_level_the_library_drives) {
    EXPECT_EQ(ugpio_sim_enable_level(17), 1);
    EXPECT_EQ(
        ugpio_sim_enable_level(static_cast<unsigned>(ugpio_sim_named_line("pan_motor_enable"))), 0);
    const auto &lines = pantilt_sim::default_head().axes[pan].enable_lines;
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], 17u);
    EXPECT_EQ(static_cast<int>(lines[1]), ugpio_sim_named_line("pan_motor_enable"));
    EXPECT_EQ(static_cast<int>(pantilt_sim::default_head().axes[tilt].enable_lines.at(0)),
              ugpio_sim_named_line("tilt_motor_enable"));

    make_wired();
    EXPECT_EQ(moved_after_move(), 0) << "no line driven: the named line idles high";
    EXPECT_FALSE(h->driver_on(pan));
    EXPECT_NE(rd(pan, 0x04) & 0x10u, 0u) << "IOIN DRV_ENN high";

    // The numbered path, as the library drives it.
    ugpio_t *g = ugpio_request(17, 0);
    ASSERT_NE(g, nullptr);
    ugpio_full_open(g);
    ugpio_direction_output(g, 1);
    ugpio_set_value(g, 1);
    EXPECT_EQ(moved_after_move(), 2000);
    EXPECT_EQ(rd(pan, 0x04) & 0x10u, 0u);
    ugpio_set_value(g, 0);
    EXPECT_EQ(moved_after_move(), 0);

    // The named path: driven to 0, closed and freed, it stays at 0 and enables.
    ugpio_sim_reset();
    make_wired();
    ugpio_t *n = ugpio_request_one_named("pan_motor_enable", 0);
    ASSERT_NE(n, nullptr);
    ugpio_open(n);
    ugpio_set_value(n, 0);
    ugpio_close(n);
    ugpio_free(n);
    EXPECT_EQ(moved_after_move(), 2000);
}

TEST_F(enable_line, a_broken_line_keeps_the_motor_off_though_every_call_succeeds) {
    make_wired();
    ugpio_sim_break_line(17, 0);
    ugpio_t *g = ugpio_request(17, 0);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(ugpio_full_open(g), 0);
    EXPECT_EQ(ugpio_direction_output(g, 1), 0);
    EXPECT_EQ(ugpio_set_value(g, 1), 0);
    EXPECT_EQ(ugpio_sim_level(17), 0);
    EXPECT_EQ(moved_after_move(), 0);
    ugpio_sim_break_line(17, -1);
    EXPECT_EQ(moved_after_move(), 2000) << "mended, the driven level counts again";
}

TEST_F(driver_stage, driver_faults_report_in_drv_status_and_a_shutdown_stops_the_motor) {
    namespace f = pantilt_sim::driver_fault;
    struct {
        uint32_t fault, bits;
        bool stops;
    } cases[] = {{f::otpw, 1u << 26, false}, {f::ot, 1u << 25, true},   {f::s2ga, 1u << 27, true},
                 {f::s2gb, 1u << 28, true},  {f::ola, 1u << 29, false}, {f::olb, 1u << 30, false}};
    for (const auto &c : cases) {
        make(bare());
        h->set_driver_faults(pan, c.fault);
        wr(pan, reg::AMAX, 6432);
        wr(pan, reg::VMAX, 10000);  // slow: open load shows
        wr(pan, reg::XTARGET, 100000);
        h->run_for(500000);
        const uint32_t ds = h->peek(pan, reg::DRV_STATUS);
        EXPECT_EQ(ds & 0x7E000000u, c.bits) << "fault " << c.fault;
        EXPECT_EQ(h->mechanical_unwrapped(pan) == 0, c.stops) << "fault " << c.fault;
        EXPECT_GT(count(pan), 0) << "the ramp counts on";
        EXPECT_EQ((ds >> 16) & 31u, c.stops ? 0u : 31u);
    }
}

TEST_F(driver_stage, open_load_shows_only_in_slow_motion) {
    make(bare());
    h->set_driver_faults(pan, pantilt_sim::driver_fault::ola);
    const uint32_t ola = 1u << 29;
    EXPECT_EQ(h->peek(pan, reg::DRV_STATUS) & ola, 0u) << "not at standstill";
    wr(pan, reg::AMAX, 6432);
    wr(pan, reg::VMAX, 129980);
    wr(pan, reg::RAMPMODE, reg::rampmode::velocity_pos);
    h->run_for(20000);
    ASSERT_LT(h->peek(pan, reg::VACTUAL), 20000u);
    EXPECT_NE(h->peek(pan, reg::DRV_STATUS) & ola, 0u) << "accelerating through slow speeds";
    h->run_for(1000000);
    ASSERT_EQ(h->peek(pan, reg::VACTUAL), 129980u);
    EXPECT_EQ(h->peek(pan, reg::DRV_STATUS) & ola, 0u) << "not in fast motion";
}

TEST_F(driver_stage, a_fault_at_a_simulated_time_sets_in_then) {
    make(bare());
    h->set_driver_faults(pan, pantilt_sim::driver_fault::ot, 300000);
    wr(pan, reg::AMAX, 6432);
    wr(pan, reg::VMAX, 60000);
    wr(pan, reg::RAMPMODE, reg::rampmode::velocity_pos);
    h->run_for(299000);
    const int64_t before = h->mechanical_unwrapped(pan);
    EXPECT_GT(before, 0);
    EXPECT_TRUE(h->driver_on(pan));
    h->run_for(2000);
    EXPECT_FALSE(h->driver_on(pan));
    const int64_t at_fault = h->mechanical_unwrapped(pan);
    EXPECT_LT(at_fault - before, 200);
    h->run_for(1000000);
    EXPECT_EQ(h->mechanical_unwrapped(pan), at_fault);
    EXPECT_EQ(rd(pan, 0x01) & 2u, 2u) << "GSTAT drv_err";
}

}  // namespace
