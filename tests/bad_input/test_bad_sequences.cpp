// Calls out of order and devices that do not answer: calls before setup, homing before setup,
// a device whose every request fails, an axis without a revolution, setup twice.
#include <gtest/gtest.h>

#include <syslog.h>

#include <cerrno>
#include <vector>

#include "../axis/axis_fixture.h"
#include "axis/state.h"
#include "controller/registers.h"
#include "ugpio/ugpio_sim.h"

using namespace test_support;
using namespace axis_tests;
namespace reg = mcpt::reg;

namespace {

constexpr uint32_t stst = reg::drv_status::stst;

std::vector<reg_io> operator+(std::vector<reg_io> a, const std::vector<reg_io> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<reg_io> homing_table(uint32_t ch, uint32_t pwmconf) {
    return {wr(ch, 0x13, 14),    wr(ch, 0x24, 16598), wr(ch, 0x25, 162689), wr(ch, 0x26, 6432),
            wr(ch, 0x28, 18553), wr(ch, 0x2A, 9895),  wr(ch, 0x70, pwmconf)};
}
std::vector<reg_io> stopped_at_zero(uint32_t ch) {
    return {wr(ch, reg::VMAX, 0), wr(ch, reg::XACTUAL, 0), wr(ch, reg::XTARGET, 0),
            rd(ch, reg::RAMP_STAT, 0)};
}

// Records straight from mcpt_init: nothing configured.
using before_setup = device_test;

TEST_F(before_setup, polls_report_without_folding_and_moves_go_where_told) {
    regs.at(1, reg::XACTUAL) = 5000;
    int32_t pos = -1;
    EXPECT_EQ(mcpt_get_pos(pan, &pos), 0);
    EXPECT_EQ(pos, 0) << "not ready: no position";
    EXPECT_TRUE(traffic().empty());

    int32_t status = 0;
    int32_t motion = 0;
    EXPECT_EQ(mcpt_get_stat(pan, &status, &motion), 0);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(motion, 2) << "DRV_STATUS 0: moving";
    EXPECT_EQ(traffic(), (std::vector<reg_io>{rd(1, reg::DRV_STATUS, 0)}));

    // No revolution: the destination is the target.
    regs.at(1, reg::DRV_STATUS) = stst;
    clear_history();
    EXPECT_EQ(mcpt_move_dest(pan, 700000, 1000, 'x'), 0);
    EXPECT_EQ(regs.at(1, reg::XTARGET), 700000u);
    EXPECT_EQ(mcpt_move_dist(pan, -6000, 1000), 0);
    EXPECT_EQ(regs.at(1, reg::XTARGET), static_cast<uint32_t>(-1000));
    EXPECT_EQ(mcpt::mcpt_state.expect_trigger[0], 0) << "no revolution, no prediction";
    EXPECT_TRUE(log_lines().empty());
}

// Both records lack their homing speeds: each axis fails before it moves, in the first pass.
TEST_F(before_setup, homing_fails_both_axes_without_moving_them) {
    EXPECT_EQ(mcpt_home_position(devs), -5);

    EXPECT_EQ(traffic(), homing_table(1, 0x504E0) + homing_table(2, 0x504A0) + stopped_at_zero(1) +
                             stopped_at_zero(2));
    EXPECT_EQ(
        log_lines(),
        (std::vector<log_line>{
            {LOG_ERR, "RESET PAN failed: no homing speed (ResetSpeed 0, ResetSpeedHoming 0)"},
            {LOG_ERR, "RESET TILT failed: no homing speed (ResetSpeed 0, ResetSpeedHoming 0)"},
            {LOG_INFO, "Reset done, PAN: RESET_FAIL TILT: RESET_FAIL"}}));
    for (const mcpt_dev *d : {pan, tilt}) {
        EXPECT_EQ(d->error, 1);
        EXPECT_EQ(d->ready, 1);
    }
}

class failing_device : public axis_tests::axis_test {};

// Every request fails: nothing reaches the controller, every call still ends with its
// defined result, and homing gives up on both axes within its time-outs.
TEST_F(failing_device, every_call_ends_with_its_defined_result) {
    keyfile_ptr kf{g_key_file_new()};
    ASSERT_TRUE(
        g_key_file_load_from_file(kf.get(), MCPT_DEFAULT_HEAD_CONF, G_KEY_FILE_NONE, nullptr));
    regs.fail_errno = EIO;
    EXPECT_EQ(mcpt_setup(pan, kf.get()), 0) << "controller writes are not examined";
    EXPECT_EQ(mcpt_setup(tilt, kf.get()), 0);
    for (const auto &r : pantilt_driver::requests())
        EXPECT_EQ(r.result, -1);

    int32_t pos = -1;
    int32_t status = 0;
    int32_t motion = 0;
    uint32_t value = 7;
    EXPECT_EQ(mcpt_move_dest(pan, 1000, 1000, 'p'), 0);
    EXPECT_EQ(mcpt_move_dist(tilt, 1000, 1000), 0);
    EXPECT_EQ(mcpt_move_cont(pan, -1000), 0);
    EXPECT_EQ(mcpt_move_stop(pan), 0);
    EXPECT_EQ(mcpt_get_pos(pan, &pos), 0);
    EXPECT_EQ(pos, 0) << "a failed read is position 0";
    EXPECT_EQ(mcpt_get_stat(pan, &status, &motion), 0);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(motion, 2) << "a failed status read is motion";
    EXPECT_EQ(mcpt_read_reg(pan, reg::XACTUAL, &value), 0);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(mcpt_set_power_modes(pan, MCPT_POWER_MAX), 0);

    log_capture_clear();
    const int64_t t0 = pantilt_driver::now_us();
    EXPECT_EQ(mcpt_home_position(devs), -5);
    // No standstill is ever seen: the start pass, pan's seek of 350 passes (the longer one)
    // and the pass in which pan has failed.
    EXPECT_EQ(pantilt_driver::now_us() - t0, 352 * 10000);
    EXPECT_EQ(log_lines(),
              (std::vector<log_line>{{LOG_INFO, "Reset done, PAN: RESET_FAIL TILT: RESET_FAIL"}}));
    EXPECT_EQ(mcpt_get_stat(tilt, &status, &motion), 0);
    EXPECT_EQ(status, 2);
}

// RotationSteps 0 reads without error: folding and prediction then take positions as they are,
// and nothing divides by the zero revolution or loops on it.
TEST_F(failing_device, a_revolution_of_zero_steps) {
    keyfile_ptr kf{g_key_file_new()};
    ASSERT_TRUE(
        g_key_file_load_from_file(kf.get(), MCPT_DEFAULT_HEAD_CONF, G_KEY_FILE_NONE, nullptr));
    g_key_file_set_integer(kf.get(), "Pan", "RotationSteps", 0);
    EXPECT_EQ(mcpt_setup(pan, kf.get()), 0);
    ASSERT_EQ(pan->rotation_steps, 0u);
    ASSERT_EQ(pan->ends_joined, 1);

    regs.at(1, reg::DRV_STATUS) = stst;
    regs.at(1, reg::XACTUAL) = static_cast<uint32_t>(-7);
    clear_history();
    int32_t pos = 0;
    int32_t status = 0;
    int32_t motion = 0;
    EXPECT_EQ(mcpt_get_pos(pan, &pos), 0);
    EXPECT_EQ(pos, -7);
    EXPECT_EQ(mcpt_get_stat(pan, &status, &motion), 0);
    EXPECT_EQ(traffic(),
              (std::vector<reg_io>{rd(1, reg::XACTUAL_ALT, 0xFFFFFFF9), rd(1, reg::RAMP_STAT, 0),
                                   rd(1, reg::DRV_STATUS, stst), rd(1, reg::DRV_STATUS, stst),
                                   rd(1, reg::XACTUAL, 0xFFFFFFF9)}))
        << "no whole revolution to fold away";
    EXPECT_EQ(mcpt_move_dest(pan, 5000, 1000, 'x'), 0);
    EXPECT_EQ(regs.at(1, reg::XTARGET), 5000u);
    EXPECT_EQ(mcpt::mcpt_state.expect_trigger[0], 0);
}

// Setup again re-reads everything and reloads the controller; a held numbered line cannot be
// requested a second time, which is logged and is no configuration error.
TEST_F(failing_device, setup_twice) {
    keyfile_ptr kf{g_key_file_new()};
    ASSERT_TRUE(
        g_key_file_load_from_file(kf.get(), MCPT_DEFAULT_HEAD_CONF, G_KEY_FILE_NONE, nullptr));
    EXPECT_EQ(mcpt_setup(pan, kf.get()), 0);
    pan->speed_comp = 6000;
    pan->error = 1;
    regs.at(1, reg::XACTUAL) = 4444;
    clear_history();

    EXPECT_EQ(mcpt_setup(pan, kf.get()), 0);

    EXPECT_EQ(traffic(), setup_traffic(1, 0x11F12));
    EXPECT_EQ(regs.at(1, reg::XACTUAL), 0u) << "the count starts again at 0";
    EXPECT_EQ(pan->speed_comp, 6000u);
    EXPECT_EQ(pan->error, 1);
    EXPECT_EQ(log_lines(), (std::vector<log_line>{{LOG_ERR, "failed to open pan at gpio = 17"}}));
    ugpio_sim_line line{};
    ASSERT_EQ(ugpio_sim_line_state(17, &line), 0);
    EXPECT_EQ(line.value, 1) << "the line held since the first setup still drives the motor";
}

}  // namespace
