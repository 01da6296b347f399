/*
 * Runs homing cases against a simulated head. SetUp resets the clock, the GPIO simulation, the log
 * and the library state; power_on then installs a head, opens the library and sets up both axes,
 * and has to come before anything that uses pan, tilt or sim. home brackets one homing run with
 * driver clock readings, and TearDown detaches the head.
 */
#include "head_fixture.h"

#include <glib.h>
#include <unistd.h>

#include "controller/registers.h"
#include "ugpio/ugpio_sim.h"

namespace homing_test {

void head_test::SetUp() {
    pantilt_driver::set_clock(pantilt_driver::clock_mode::virtual_);
    pantilt_driver::set_request_cost(0);
    ugpio_sim_reset();
    log_capture_clear();
    mcpt::mcpt_state = {};
}

void head_test::TearDown() {
    // The library never closes its descriptor; every case here opens the device anew.
    if (pan != nullptr && pan->fd >= 0) close(pan->fd);
    pan = tilt = nullptr;
    // The driver lets go of the head before the head is destroyed.
    pantilt_driver::install(nullptr);
    sim.reset();
}

void head_test::power_on(const pantilt_sim::head_config &config) {
    sim = std::make_unique<pantilt_sim::head>(config);
    sim->install();
    ASSERT_EQ(mcpt_init(&devs), 2);
    pan = devs[0];
    tilt = devs[1];
    setup_both();
    // Drops the requests of initialisation and setup, so a case sees its own.
    pantilt_driver::clear_requests();
    log_capture_clear();
}

void head_test::setup_both() {
    GKeyFile *keys = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_file(keys, MCPT_DEFAULT_HEAD_CONF, G_KEY_FILE_NONE, nullptr));
    // A numbered enable line is held for the life of the process, and every case here is a
    // new life: the board's named line, released after use, serves instead.
    g_key_file_remove_key(keys, "PanMotorBackend", "EnablePin", nullptr);
    EXPECT_EQ(mcpt_setup(pan, keys), 0);
    EXPECT_EQ(mcpt_setup(tilt, keys), 0);
    g_key_file_free(keys);
}

int head_test::home() {
    t0 = pantilt_driver::now_us();
    const int result = mcpt_home_position(devs);
    t1 = pantilt_driver::now_us();
    return result;
}

int64_t head_test::mechanical_at_count(unsigned axis, int32_t count) const {
    const auto actual = static_cast<int32_t>(sim->peek(axis, mcpt::reg::XACTUAL));
    int64_t at = sim->mechanical_unwrapped(axis) - (int64_t{actual} - count);
    if (!sim->config(axis).endless) return at;
    const int64_t r = sim->config(axis).usteps_per_rev;
    // Wraps into -r/2 up to, not including, r/2: with r = 51200, 30000 becomes -21200. The
    // remainder keeps the sign of at, so both ends need a correction.
    at %= r;
    if (at >= r / 2) at -= r;
    if (at < -r / 2) at += r;
    return at;
}

void head_test::move_and_poll(mcpt_dev *dev, uint32_t destination, uint32_t speed, char direction) {
    mcpt_move_dest(dev, destination, speed, direction);
    int32_t status = 0, motion = 0, pos = 0;
    int still = 0;
    // Asks for 20 standstill readings in a row, as one moving reading restarts the count; 1000
    // passes bound the wait.
    for (int pass = 0; pass < 1000 && still < 20; ++pass) {
        usleep(10000);
        mcpt_get_stat(dev, &status, &motion);
        mcpt_get_pos(dev, &pos);
        still = motion == MCPT_MOTION_STANDSTILL ? still + 1 : 0;
    }
    EXPECT_EQ(still, 20) << dev->name << " still moving";
}

}  // namespace homing_test
