// The library on the full driver model: its setup and homing tables drive the head as before,
// and a wrong configuration word or a driver shutdown shows in what the library reports.
#include <glib.h>
#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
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

using test_support::log_lines;
namespace reg = mcpt::reg;

namespace {

constexpr uint32_t travel_speed = 100000;
std::string key_file() {
    return std::string(MCPT_SOURCE_DIR) + "/examples/pantilt.conf";
}

// What the library made of a run: homing, the error flags, and everything it logged.
struct outcome {
    int homing = 0;
    int pan_error = 0, tilt_error = 0;
    std::vector<std::string> logs;
};

std::string describe(const outcome &o) {
    std::string s = "homing " + std::to_string(o.homing) + ", error pan " +
                    std::to_string(o.pan_error) + " tilt " + std::to_string(o.tilt_error);
    for (const auto &l : o.logs)
        s += "\n  log: " + l;
    return s;
}

class library_on_head : public ::testing::Test {
  protected:
    void SetUp() override {
        pantilt_driver::set_clock(pantilt_driver::clock_mode::virtual_);
        pantilt_driver::set_request_cost(0);
        ugpio_sim_reset();
        log_capture_clear();
        mcpt::mcpt_state = {};
    }
    void TearDown() override {
        if (pan != nullptr && pan->fd >= 0) close(pan->fd);
        pan = tilt = nullptr;
        pantilt_driver::install(nullptr);
        sim.reset();
        ugpio_sim_reset();
    }
    // Powers the head on and sets both axes up from the example key file, with `current` as
    // DefaultCurrent of both axes when given.
    void power_on(const char *current = nullptr) {
        sim = std::make_unique<pantilt_sim::head>(pantilt_sim::default_head(0, 80000));
        sim->install();
        ASSERT_EQ(mcpt_init(&devs), 2);
        pan = devs[0];
        tilt = devs[1];
        GKeyFile *keys = g_key_file_new();
        ASSERT_TRUE(g_key_file_load_from_file(keys, key_file().c_str(), G_KEY_FILE_NONE, nullptr));
        if (current != nullptr) {
            g_key_file_set_string(keys, "PanMotorBackend", "DefaultCurrent", current);
            g_key_file_set_string(keys, "TiltMotorBackend", "DefaultCurrent", current);
        }
        EXPECT_EQ(mcpt_setup(pan, keys), 0);
        EXPECT_EQ(mcpt_setup(tilt, keys), 0);
        g_key_file_free(keys);
    }
    // The host's loop: position and status every 10 ms until the axis stands again.
    static void follow(mcpt_dev *d) {
        int32_t pos = 0, status = 0, motion = 0;
        bool seen_moving = false;
        for (int pass = 0; pass < 2000; ++pass) {
            usleep(10000);
            mcpt_get_pos(d, &pos);
            mcpt_get_stat(d, &status, &motion);
            if (motion == MCPT_MOTION_MOVING)
                seen_moving = true;
            else if (seen_moving || pass > 50)
                return;
        }
    }
    // Both axes around their whole range: pan up a half turn and on over its flag edge, four
    // times (enough misses for the supervision to judge); tilt up off its flag and back down
    // over it, twice.
    void patrol_range() {
        for (int i = 0; i < 4; ++i) {
            mcpt_move_dest(pan, 115200, travel_speed, 'p');
            follow(pan);
            mcpt_move_dest(pan, 20000, travel_speed, 'p');
            follow(pan);
        }
        for (int i = 0; i < 2; ++i) {
            mcpt_move_dest(tilt, 100000, travel_speed, 'x');
            follow(tilt);
            mcpt_move_dest(tilt, 20000, travel_speed, 'x');
            follow(tilt);
        }
    }
    // A patrol of the pan axis from 0 over its flag edge and back, four times.
    void patrol_pan() {
        for (int i = 0; i < 4; ++i) {
            mcpt_move_dist(pan, 50000, travel_speed);
            follow(pan);
            mcpt_move_dist(pan, -50000, travel_speed);
            follow(pan);
        }
    }
    outcome result(int homing) const {
        outcome o;
        o.homing = homing;
        o.pan_error = pan->error;
        o.tilt_error = tilt->error;
        for (const auto &l : log_lines())
            o.logs.push_back(l.text);
        return o;
    }

    std::unique_ptr<pantilt_sim::head> sim;
    mcpt_dev **devs = nullptr;
    mcpt_dev *pan = nullptr;
    mcpt_dev *tilt = nullptr;
};

TEST_F(library_on_head, a_correct_setup_homes_and_patrols_with_nothing_to_report) {
    power_on();
    EXPECT_TRUE(sim->driver_on(pantilt_sim::pan));
    EXPECT_TRUE(sim->driver_on(pantilt_sim::tilt));
    EXPECT_EQ((sim->peek(pantilt_sim::tilt, reg::DRV_STATUS) >> 16) & 31u, 21u)
        << "IRUN until TPOWERDOWN has passed";
    const int homing = mcpt_home_position(devs);
    EXPECT_EQ((sim->peek(pantilt_sim::tilt, reg::DRV_STATUS) >> 16) & 31u, 18u)
        << "after the move the tilt holds with IHOLD again";
    patrol_pan();
    patrol_range();
    const outcome o = result(homing);
    EXPECT_EQ(o.homing, 0) << describe(o);
    EXPECT_EQ(o.pan_error, 0);
    EXPECT_EQ(o.tilt_error, 0);
    // The speed measurements (LOG_INFO) and the outcome, nothing from the supervision.
    ASSERT_EQ(o.logs.size(), 3u) << describe(o);
    EXPECT_EQ(o.logs[2], "Reset done, PAN: RESET_SUCCESS TILT: RESET_SUCCESS");
    EXPECT_EQ(sim->steps_lost(pantilt_sim::pan), 0u);
    EXPECT_EQ(sim->mechanical_position(pantilt_sim::tilt), 20000 - 1);
}

// One wrong word of the setup at a time: what the head does, and what the library reports.
struct config_case {
    const char *name;
    uint8_t reg;          // row of initial_config to change; 255: none
    uint32_t value;       // the wrong word
    const char *current;  // DefaultCurrent of both axes, or nullptr
    int homing;           // mcpt_home_position's result
    const char *reset_log;
    int pan_error, tilt_error;
    int64_t tilt_mechanical;      // where the tilt ends
    const char *supervision_log;  // a line of the supervision's, or nullptr for none
};

void PrintTo(const config_case &c, std::ostream *os) {
    *os << c.name;
}

class wrong_config_word : public library_on_head,
                          public ::testing::WithParamInterface<config_case> {
  protected:
    void TearDown() override {
        for (reg_setting *row = initial_config; row->reg != reg::TABLE_END; ++row)
            if (row->reg == changed_reg) row->value = static_cast<int32_t>(saved);
        library_on_head::TearDown();
    }
    void change(uint8_t r, uint32_t value) {
        for (reg_setting *row = initial_config; row->reg != reg::TABLE_END; ++row) {
            if (row->reg == r) {
                changed_reg = r;
                saved = static_cast<uint32_t>(row->value);
                row->value = static_cast<int32_t>(value);
            }
        }
    }
    uint8_t changed_reg = reg::TABLE_END;
    uint32_t saved = 0;
};

TEST_P(wrong_config_word, shows_in_homing_or_supervision) {
    const config_case &c = GetParam();
    if (c.reg != reg::TABLE_END) change(c.reg, c.value);
    power_on(c.current);
    const int homing = mcpt_home_position(devs);
    patrol_pan();
    patrol_range();
    const outcome o = result(homing);
    std::printf("[ config ] %s: %s\n", c.name, describe(o).c_str());
    EXPECT_EQ(o.homing, c.homing) << describe(o);
    ASSERT_FALSE(o.logs.empty());
    EXPECT_NE(std::find(o.logs.begin(), o.logs.end(), c.reset_log), o.logs.end()) << describe(o);
    EXPECT_EQ(o.pan_error, c.pan_error) << describe(o);
    EXPECT_EQ(o.tilt_error, c.tilt_error) << describe(o);
    EXPECT_EQ(sim->mechanical_position(pantilt_sim::tilt), c.tilt_mechanical);
    const auto supervision_lines =
        std::count_if(o.logs.begin(), o.logs.end(), [](const std::string &l) {
            return l.rfind("RESET ", 0) != 0 && l.rfind("Reset done", 0) != 0;
        });
    if (c.supervision_log == nullptr)
        EXPECT_EQ(supervision_lines, 0) << describe(o);
    else
        EXPECT_NE(std::find(o.logs.begin(), o.logs.end(), c.supervision_log), o.logs.end())
            << describe(o);
}

INSTANTIATE_TEST_SUITE_P(
    cases, wrong_config_word,
    ::testing::Values(
        // The driver stage off: nothing turns, the tilt sags without torque.
        config_case{"toff_0", reg::CHOPCONF, 0x02000000, nullptr, -5,
                    "Reset done, PAN: RESET_FAIL TILT: RESET_FAIL", 1, 1, 2752,
                    "Missing Tilt sensor triggers, possible motor failure!"},
        // 128 microsteps: half the travel. Homing measures its edges in counts and succeeds;
        // every second pan crossing latches at the learned reference, so the misses never
        // reach four in a row, and the tilt's edge stays where homing put it.
        config_case{"mres_one_finer", reg::CHOPCONF, 0x01000002, nullptr, 0,
                    "Reset done, PAN: RESET_SUCCESS TILT: RESET_SUCCESS", 0, 0, 38799, nullptr},
        // 32 microsteps: twice the travel; a count revolution passes the pan flag twice.
        config_case{"mres_one_coarser", reg::CHOPCONF, 0x03000002, nullptr, 0,
                    "Reset done, PAN: RESET_SUCCESS TILT: RESET_SUCCESS", 1, 1, -64,
                    "PAN position error: 115150 usteps off (data=124801, dir=1)\n"},
        // The motor turns the other way: pan homes onto the other side of its flag, the tilt
        // runs away from its flag.
        config_case{"shaft_set", reg::GCONF, 0x00004194, nullptr, -5,
                    "Reset done, PAN: RESET_SUCCESS TILT: RESET_FAIL", 0, 1, 95264,
                    "Missing Tilt sensor triggers, possible motor failure!"},
        // No run current: every step is lost, and while a move runs the tilt sags.
        config_case{"irun_0", reg::TABLE_END, 0, "0x10012", -5,
                    "Reset done, PAN: RESET_FAIL TILT: RESET_FAIL", 1, 1, 58816,
                    "Missing Pan sensor triggers, possible motor failure!"}),
    [](const ::testing::TestParamInfo<config_case> &i) { return std::string(i.param.name); });

// An overtemperature shutdown of the pan driver in the middle of the patrol: the ramp counts
// on, the motor stands, the flag is no longer crossed, and the supervision counts the missed
// triggers until it marks the axis failed.
TEST_F(library_on_head, a_driver_shutdown_during_a_move_is_found_by_the_supervision) {
    power_on();
    ASSERT_EQ(mcpt_home_position(devs), 0);
    log_capture_clear();
    // 200 ms into the first move of the patrol.
    sim->set_driver_faults(pantilt_sim::pan, pantilt_sim::driver_fault::ot, sim->now_us() + 200000);
    patrol_pan();
    const outcome o = result(0);
    std::printf("[ shutdown ] %s\n", describe(o).c_str());
    EXPECT_FALSE(sim->driver_on(pantilt_sim::pan));
    EXPECT_EQ(o.pan_error, 1);
    EXPECT_EQ(o.tilt_error, 0);
    EXPECT_NE(std::find(o.logs.begin(), o.logs.end(),
                        "Missing Pan sensor triggers, possible motor failure!"),
              o.logs.end())
        << describe(o);
    uint32_t gstat = 0;
    mcpt_read_reg(pan, 0x01, &gstat);
    EXPECT_EQ(gstat & 2u, 2u) << "GSTAT drv_err tells why";
    uint32_t drv = 0;
    mcpt_read_reg(pan, reg::DRV_STATUS, &drv);
    EXPECT_NE(drv & (1u << 25), 0u) << "DRV_STATUS ot";
}

}  // namespace
