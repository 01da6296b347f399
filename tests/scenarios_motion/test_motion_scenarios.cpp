// Moves and supervision on the simulated default head, in virtual time. The head is set up
// from its key file but not homed: the ramp tables are loaded through raw register access and
// the counts are set where a known frame is needed. Pan count 0 is then the flag centre, the
// flag's upper edge at 9600; the tilt count equals its mechanical position, flag edge 57600.
#include <gtest/gtest.h>

#include <glib.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "axis/state.h"
#include "controller/registers.h"
#include "log_capture.h"
#include "mcpt.h"
#include "pantilt_driver/seam.h"
#include "pantilt_sim/head.h"
#include "ugpio/ugpio_sim.h"

using test_support::log_line;
using test_support::log_lines;
namespace reg = mcpt::reg;

namespace {

constexpr int32_t revolution = 230400;
constexpr uint32_t travel_speed = 100000;

class motion_scenario : public ::testing::Test {
  protected:
    void SetUp() override {
        pantilt_driver::set_clock(pantilt_driver::clock_mode::virtual_);
        pantilt_driver::set_request_cost(0);
        ugpio_sim_reset();
        mcpt::mcpt_state = {};
        // Pan mechanics on the flag centre, tilt above its flag.
        sim = std::make_unique<pantilt_sim::head>(pantilt_sim::default_head(0, 80000));
        sim->install();
        ASSERT_EQ(mcpt_init(&devs), 2);
        pan = devs[0];
        tilt = devs[1];

        GKeyFile *keys = g_key_file_new();
        ASSERT_TRUE(
            g_key_file_load_from_file(keys, MCPT_DEFAULT_HEAD_CONF, G_KEY_FILE_NONE, nullptr));
        ASSERT_EQ(mcpt_setup(pan, keys), 0);
        ASSERT_EQ(mcpt_setup(tilt, keys), 0);
        g_key_file_free(keys);

        // Acceleration registers are 0 after power-on and only homing loads them.
        load_table(pan, pan_cfg);
        load_table(tilt, tilt_cfg);
        mcpt_write_reg(tilt, reg::XACTUAL, 80000);
        mcpt_write_reg(tilt, reg::XTARGET, 80000);
        pantilt_driver::clear_requests();
        log_capture_clear();
    }
    void TearDown() override {
        // The library keeps its descriptor for the process's life; each test is one life.
        if (pan != nullptr && pan->fd >= 0) close(pan->fd);
        pantilt_driver::install(nullptr);
        sim.reset();
        mcpt::mcpt_state = {};
    }

    static void load_table(mcpt_dev *d, const reg_setting *table) {
        for (const reg_setting *row = table; row->reg != reg::TABLE_END; ++row)
            mcpt_write_reg(d, row->reg, static_cast<uint32_t>(row->value));
    }

    // The host's loop: position and status every 10 ms until the axis that was seen moving
    // stands still again. False when it never moved or never stopped within the time.
    bool follow(mcpt_dev *d, int64_t limit_us = 20000000) {
        bool seen_moving = false;
        for (int64_t t = 0; t < limit_us; t += 10000) {
            pantilt_driver::advance(10000);
            mcpt_get_pos(d, &last_pos);
            mcpt_get_stat(d, &last_status, &last_motion);
            if (last_motion == MCPT_MOTION_MOVING)
                seen_moving = true;
            else if (seen_moving)
                return true;
        }
        return false;
    }
    bool move_by(mcpt_dev *d, int32_t distance) {
        mcpt_move_dist(d, distance, travel_speed);
        return follow(d);
    }
    bool move_to(mcpt_dev *d, uint32_t destination, char direction) {
        mcpt_move_dest(d, destination, travel_speed, direction);
        return follow(d);
    }
    int32_t count(unsigned axis) const {
        return static_cast<int32_t>(sim->peek(axis, reg::XACTUAL));
    }
    const mcpt::flag_triple &window(unsigned axis, int32_t dir) const {
        return mcpt::mcpt_state.flag_window[axis][mcpt::window_slot(dir)];
    }
    // Teaches the pan references: up off the flag, down onto it, and back to 50000.
    void learn_pan_references() {
        ASSERT_TRUE(move_by(pan, 50000));
        ASSERT_TRUE(move_by(pan, -100000));
        ASSERT_TRUE(move_to(pan, 50000, 'p'));
        ASSERT_EQ(window(0, 1).ref, 9600);
        ASSERT_EQ(window(0, -1).ref, 9599);
        ASSERT_EQ(count(pantilt_sim::pan), 50000);
        log_capture_clear();
    }

    std::unique_ptr<pantilt_sim::head> sim;
    mcpt_dev **devs = nullptr;
    mcpt_dev *pan = nullptr;
    mcpt_dev *tilt = nullptr;
    int32_t last_pos = 0;
    int32_t last_status = 0;
    int32_t last_motion = 0;
};

TEST_F(motion_scenario, patrol_across_the_pan_flag_learns_both_references) {
    struct {
        const char *what;
        bool by_distance;
        int32_t amount;  // distance, or destination
        char direction;
        int32_t end_count;  // after the status poll has folded the endless axis
    } patrol[] = {
        {"up off the flag", true, 50000, 0, 50000},
        {"down over the flag", true, -100000, 0, revolution - 50000},
        {"up over the flag one turn on", true, 100000, 0, 50000},
        {"down to 200000 the long way", false, 200000, 'n', 200000},
        {"up to 60000 across the flag", false, 60000, 'p', 60000},
        {"shorter way back to 180000", false, 180000, 'x', 180000},
    };
    int32_t status = 0;
    int32_t motion = 0;
    for (const auto &leg : patrol) {
        SCOPED_TRACE(leg.what);
        if (leg.by_distance)
            mcpt_move_dist(pan, leg.amount, travel_speed);
        else
            mcpt_move_dest(pan, static_cast<uint32_t>(leg.amount), travel_speed, leg.direction);
        EXPECT_EQ(mcpt::mcpt_state.expect_trigger[0], 1) << "every leg passes the flag";
        ASSERT_TRUE(follow(pan));
        EXPECT_EQ(mcpt::mcpt_state.expect_trigger[0], 0) << "the latch answered the prediction";
        EXPECT_EQ(mcpt::mcpt_state.missed_triggers[0], 0);
        EXPECT_EQ(count(pantilt_sim::pan), leg.end_count);
        EXPECT_EQ(last_pos, leg.end_count);
        EXPECT_EQ(sim->mechanical_position(pantilt_sim::pan), leg.end_count);
        mcpt_get_stat(pan, &status, &motion);
        EXPECT_EQ(status, MCPT_STATUS_OK);
    }
    EXPECT_EQ(pan->error, 0);
    EXPECT_EQ(window(0, 1).ref, 9600);
    EXPECT_EQ(window(0, -1).ref, 9599);
    EXPECT_EQ(window(0, 1).max - window(0, 1).min, 0);
    EXPECT_EQ(window(0, -1).max - window(0, -1).min, 0);
    EXPECT_TRUE(log_lines().empty());
}

struct slip_case {
    uint32_t slip;
    std::vector<log_line> logs;
    int32_t ref_after;
};
void PrintTo(const slip_case &c, std::ostream *os) { *os << "slip of " << c.slip << " usteps"; }

class lost_steps : public motion_scenario, public ::testing::WithParamInterface<slip_case> {};

TEST_P(lost_steps, show_at_the_next_flag_crossing) {
    const slip_case &c = GetParam();
    learn_pan_references();
    // The motor loses the first steps of the next move: the count runs ahead downward.
    sim->inject_slip(pantilt_sim::pan, {c.slip, pantilt_sim::trigger_kind::now, 0});
    ASSERT_TRUE(move_by(pan, -20000));
    EXPECT_TRUE(log_lines().empty()) << "no flag crossed yet";
    EXPECT_EQ(pan->error, 0);
    EXPECT_EQ(sim->mechanical_position(pantilt_sim::pan), 30000 + int64_t{c.slip});

    ASSERT_TRUE(move_by(pan, -30000));
    EXPECT_EQ(log_lines(), c.logs);
    EXPECT_EQ(window(0, -1).ref, c.ref_after);
    EXPECT_EQ(pan->error, c.logs.empty() ? 0 : 1);
    int32_t status = 0;
    int32_t motion = 0;
    mcpt_get_stat(pan, &status, &motion);
    EXPECT_EQ(status, c.logs.empty() ? MCPT_STATUS_OK : MCPT_STATUS_ERROR);
}

// The reference first drifts by 50 toward the latch; the rest is the deviation, tolerated up
// to 100 and logged as an error beyond 400.
INSTANTIATE_TEST_SUITE_P(
    pan, lost_steps,
    ::testing::Values(
        slip_case{200,
                  {{LOG_WARNING, "PAN position error: -150 usteps off (data=9399, dir=-1)\n"}},
                  9549},
        slip_case{
            500, {{LOG_ERR, "PAN position error: -450 usteps off (data=9099, dir=-1)\n"}}, 9549},
        slip_case{90, {}, 9599}),
    [](const ::testing::TestParamInfo<slip_case> &p) {
        return "slip_" + std::to_string(p.param.slip);
    });

TEST_F(motion_scenario, missing_flag_fails_the_axis_at_the_fourth_predicted_crossing) {
    learn_pan_references();
    sim->set_sensor_fault(pantilt_sim::pan, pantilt_sim::sensor_fault::flag_missing);
    const int32_t legs[] = {-100000, 100000, -100000, 100000};
    int n = 0;
    for (int32_t distance : legs) {
        ++n;
        SCOPED_TRACE(n);
        mcpt_move_dist(pan, distance, travel_speed);
        ASSERT_EQ(mcpt::mcpt_state.expect_trigger[0], 1);
        ASSERT_TRUE(follow(pan));
        // The poll that counts the miss still reports the status it found first.
        EXPECT_EQ(last_status, MCPT_STATUS_OK);
        if (n < 4) {
            EXPECT_EQ(mcpt::mcpt_state.missed_triggers[0], n);
            EXPECT_TRUE(log_lines().empty());
            EXPECT_EQ(pan->error, 0);
        }
    }
    EXPECT_EQ(log_lines(),
              (std::vector<log_line>{
                  {LOG_WARNING, "Missing Pan sensor triggers, possible motor failure!"}}));
    EXPECT_EQ(pan->error, 1);
    EXPECT_EQ(mcpt::mcpt_state.missed_triggers[0], 0);
    int32_t status = 0;
    int32_t motion = 0;
    mcpt_get_stat(pan, &status, &motion);
    EXPECT_EQ(status, MCPT_STATUS_ERROR);
}

TEST_F(motion_scenario, endless_pan_folds_back_after_a_long_continuous_run) {
    learn_pan_references();
    mcpt_move_cont(pan, 100000);
    // About four and a half turns, the position and status polled as a host would.
    for (int pass = 0; pass < 1000; ++pass) {
        pantilt_driver::advance(10000);
        mcpt_get_pos(pan, &last_pos);
        mcpt_get_stat(pan, &last_status, &last_motion);
        EXPECT_GE(last_pos, 0);
        EXPECT_LT(last_pos, revolution);
    }
    ASSERT_GT(count(pantilt_sim::pan), 4 * revolution);
    mcpt_move_stop(pan);
    ASSERT_TRUE(follow(pan, 5000000)) << "the stop is seen";
    int32_t status = 0;
    int32_t motion = 0;
    mcpt_get_stat(pan, &status, &motion);
    ASSERT_EQ(motion, MCPT_MOTION_STANDSTILL);

    const int32_t folded = count(pantilt_sim::pan);
    EXPECT_GE(folded, 0);
    EXPECT_LT(folded, revolution);
    EXPECT_EQ(static_cast<int32_t>(sim->peek(pantilt_sim::pan, reg::XTARGET)), folded);
    EXPECT_EQ(sim->mechanical_position(pantilt_sim::pan), folded) << "count and mechanics agree";
    mcpt_get_pos(pan, &last_pos);
    EXPECT_EQ(last_pos, folded);
    // Every flag pass latched on its learned reference; continuous motion expects nothing.
    EXPECT_EQ(pan->error, 0);
    EXPECT_TRUE(log_lines().empty());
    EXPECT_EQ(mcpt::mcpt_state.missed_triggers[0], 0);

    // The folded frame serves the next positioning move.
    ASSERT_TRUE(move_to(pan, 100000, 'x'));
    EXPECT_EQ(count(pantilt_sim::pan), 100000);
    EXPECT_EQ(sim->mechanical_position(pantilt_sim::pan), 100000);
}

TEST_F(motion_scenario, tilt_moves_over_its_flag_edge) {
    ASSERT_TRUE(move_by(tilt, -40000));  // down onto the flag at 57600
    ASSERT_TRUE(move_to(tilt, 90000, 'x'));
    EXPECT_EQ(window(1, -1).ref, 57599);
    EXPECT_EQ(window(1, 1).ref, 57600);
    EXPECT_EQ(count(pantilt_sim::tilt), 90000);
    EXPECT_EQ(last_pos, 90000);
    EXPECT_EQ(tilt->error, 0);
    EXPECT_EQ(mcpt::mcpt_state.missed_triggers[1], 0);
    EXPECT_TRUE(log_lines().empty());
}

}  // namespace
