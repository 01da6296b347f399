// Homing the simulated default head: from any start, at different controller clocks, with
// faults, and the moves that follow it.
#include <gtest/gtest.h>

#include <cmath>
#include <syslog.h>

#include "controller/registers.h"
#include "head_fixture.h"

using namespace homing_test;
using pantilt_sim::default_head;
namespace reg = mcpt::reg;

namespace {

constexpr int64_t pass_us = 10000;

// The pan flag covers [-9600, 9600): its centre lies between -1 and 0. The tilt flag covers
// everything below 57600: its edge lies between 57599 and 57600.
constexpr double pan_flag_centre = -0.5;
constexpr double tilt_flag_edge = 57599.5;

// Latches take whole microsteps, so a homed position is at best the nearest whole microstep
// to the mechanical centre or edge: half a microstep off.
constexpr double position_tolerance = 0.5;

double distance(int64_t position, double from) {
    return std::fabs(static_cast<double>(position) - from);
}

TEST_F(head_test, homes_from_every_start_position) {
    struct {
        const char *name;
        int64_t pan_start, tilt_start;
    } cases[] = {
        {"pan on its flag centre, tilt above its flag", 0, 80000},
        {"pan just inside its positive edge, tilt just on its flag", 9599, 57599},
        {"pan just past its positive edge, tilt just above its flag", 9600, 57600},
        {"pan opposite its flag, tilt low on its flag", 115200, 2000},
        {"pan just past its negative edge, tilt near its upper stop", -9601, 115000},
        {"pan just inside its negative edge, tilt at mid flag", -9600, 30000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        power_on(default_head(c.pan_start, c.tilt_start));

        ASSERT_EQ(home(), 0);

        EXPECT_EQ(pan->error, 0);
        EXPECT_EQ(tilt->error, 0);
        EXPECT_EQ(sim->peek(pantilt_sim::pan, reg::XACTUAL), 0u);
        EXPECT_EQ(sim->peek(pantilt_sim::tilt, reg::XACTUAL), 57600u);
        EXPECT_FALSE(sim->moving(pantilt_sim::pan));
        EXPECT_FALSE(sim->moving(pantilt_sim::tilt));
        EXPECT_LE(distance(mechanical_at_count(pantilt_sim::pan, 0), pan_flag_centre),
                  position_tolerance);
        EXPECT_LE(distance(mechanical_at_count(pantilt_sim::tilt, 57600), tilt_flag_edge),
                  position_tolerance);
        EXPECT_LT(t1 - t0, 13000000);
        restart();
    }
}

// Jittering edges move each latch by up to the jitter: the pan centre, a midpoint of two
// latches, and the tilt edge, a single latch, stay within the jitter and half a microstep.
TEST_F(head_test, edge_jitter_stays_within_its_band) {
    constexpr uint32_t jitter = 40;
    for (uint64_t seed = 1; seed <= 8; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        auto config = default_head(50000, 90000);
        for (auto &axis : config.axes) {
            axis.edge_jitter = jitter;
            axis.jitter_seed = seed;
        }
        power_on(config);

        ASSERT_EQ(home(), 0);

        EXPECT_LE(distance(mechanical_at_count(pantilt_sim::pan, 0), pan_flag_centre),
                  jitter + position_tolerance);
        EXPECT_LE(distance(mechanical_at_count(pantilt_sim::tilt, 57600), tilt_flag_edge),
                  jitter + position_tolerance);
        restart();
    }
}

// The factor makes (v × factor) >> 12 the VMAX that gives v: 4096 · 2^24 / fCLK. Clocks
// outside about 8.47..15.55 MHz give a factor out of range and the default instead.
TEST_F(head_test, measured_factor_follows_the_controller_clock) {
    struct {
        uint32_t pan_hz, tilt_hz;
        bool pan_accepted, tilt_accepted;
    } cases[] = {
        {12900000, 12900000, true, true}, {10000000, 15000000, true, true},
        {9000000, 13200000, true, true},  {16000000, 12900000, false, true},
        {12900000, 8000000, true, false}, {17200000, 16000000, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "pan " << c.pan_hz << " Hz, tilt " << c.tilt_hz << " Hz");
        // Close to their flags, so that the slow clocks still find them within the time-outs.
        auto config = default_head(30000, 70000);
        config.axes[pantilt_sim::pan].fclk_hz = c.pan_hz;
        config.axes[pantilt_sim::tilt].fclk_hz = c.tilt_hz;
        power_on(config);

        ASSERT_EQ(home(), 0);

        int warnings = 0;
        for (const auto &line : test_support::log_lines())
            if (line.priority == LOG_WARNING) {
                EXPECT_EQ(line.text, "Could not calculate correct speed compensation value");
                ++warnings;
            }
        EXPECT_EQ(warnings, int{!c.pan_accepted} + int{!c.tilt_accepted});

        const struct {
            const mcpt_dev *dev;
            unsigned axis;
            uint32_t hz;
            bool accepted;
        } axes[] = {{pan, pantilt_sim::pan, c.pan_hz, c.pan_accepted},
                    {tilt, pantilt_sim::tilt, c.tilt_hz, c.tilt_accepted}};
        for (const auto &a : axes) {
            SCOPED_TRACE(a.dev->name);
            const double ideal = 4096.0 * 16777216.0 / a.hz;
            const double ideal_ratio = 4096.0 * a.hz / 16777216.0;
            if (a.accepted) {
                EXPECT_NEAR(a.dev->speed_comp, ideal, 0.01 * ideal);
                EXPECT_NEAR(sim->speed_ratio_of(a.axis), ideal_ratio, 0.01 * ideal_ratio);
            } else {
                EXPECT_EQ(a.dev->speed_comp, 5324u);
                EXPECT_EQ(sim->speed_ratio_of(a.axis), 3151u);
            }
        }
        restart();
    }
}

// After homing, a commanded speed is the real speed of the axis.
TEST_F(head_test, speeds_after_homing_are_real_speeds) {
    auto config = default_head(30000, 70000);
    config.axes[pantilt_sim::pan].fclk_hz = 10000000;
    config.axes[pantilt_sim::tilt].fclk_hz = 15000000;
    power_on(config);
    ASSERT_EQ(home(), 0);

    mcpt_move_cont(pan, 20000);
    mcpt_move_cont(tilt, 20000);
    sim->run_for(500000);
    for (unsigned axis : {pantilt_sim::pan, pantilt_sim::tilt}) {
        const double vmax_units = sim->peek(axis, reg::VACTUAL) & 0xFFFFFFu;
        const double speed = vmax_units * sim->config(axis).fclk_hz / 16777216.0;
        EXPECT_NEAR(speed, 20000, 200) << "axis " << axis;
    }
    mcpt_move_stop(pan);
    mcpt_move_stop(tilt);
}

// A fault that keeps an axis from finding its flag ends its seek: the axis is stopped in the
// pass after the seek's countdown (pan 350, tilt 200 passes) while the other axis homes.
TEST_F(head_test, faults_fail_the_right_axis_at_its_time_out) {
    struct {
        const char *name;
        unsigned axis;
        void (*inject)(pantilt_sim::head &, unsigned);
    } cases[] = {
        {"pan sensor stuck covered", pantilt_sim::pan,
         [](pantilt_sim::head &h, unsigned a) {
             h.set_sensor_fault(a, pantilt_sim::sensor_fault::stuck_covered);
         }},
        {"pan flag missing", pantilt_sim::pan,
         [](pantilt_sim::head &h, unsigned a) {
             h.set_sensor_fault(a, pantilt_sim::sensor_fault::flag_missing);
         }},
        {"pan motor stalled", pantilt_sim::pan,
         [](pantilt_sim::head &h, unsigned a) { h.set_stalled(a, true); }},
        {"tilt sensor stuck covered", pantilt_sim::tilt,
         [](pantilt_sim::head &h, unsigned a) {
             h.set_sensor_fault(a, pantilt_sim::sensor_fault::stuck_covered);
         }},
        {"tilt flag missing", pantilt_sim::tilt,
         [](pantilt_sim::head &h, unsigned a) {
             h.set_sensor_fault(a, pantilt_sim::sensor_fault::flag_missing);
         }},
        {"tilt motor stalled", pantilt_sim::tilt,
         [](pantilt_sim::head &h, unsigned a) { h.set_stalled(a, true); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        power_on(default_head(60000, 90000));
        c.inject(*sim, c.axis);
        const bool pan_fails = c.axis == pantilt_sim::pan;
        const uint32_t channel = c.axis + 1;

        EXPECT_EQ(home(), -5);

        EXPECT_EQ(pan->error, pan_fails ? 1 : 0);
        EXPECT_EQ(tilt->error, pan_fails ? 0 : 1);
        EXPECT_EQ(pan->ready, 1);
        EXPECT_EQ(tilt->ready, 1);
        EXPECT_EQ(test_support::log_lines().back().text,
                  pan_fails ? "Reset done, PAN: RESET_FAIL TILT: RESET_SUCCESS"
                            : "Reset done, PAN: RESET_SUCCESS TILT: RESET_FAIL");
        // The first VMAX 0 on the failing channel is its stop.
        int64_t stopped_at = -1;
        for (const auto &r : pantilt_driver::requests())
            if (!r.read && r.channel == channel && r.reg == reg::VMAX && r.data == 0) {
                stopped_at = r.time_us - t0;
                break;
            }
        EXPECT_EQ(stopped_at, (pan_fails ? 351 : 201) * pass_us);
        const unsigned other = pan_fails ? pantilt_sim::tilt : pantilt_sim::pan;
        EXPECT_EQ(sim->peek(other, reg::XACTUAL), pan_fails ? 57600u : 0u);
        EXPECT_LE(t1 - t0, 13000000);
        restart();
    }
}

// The references learned after homing sit inside the flag windows: moves across both flags,
// in both directions, raise no error and log nothing.
TEST_F(head_test, moves_over_the_flags_after_homing_raise_no_error) {
    power_on(default_head(100000, 20000));
    ASSERT_EQ(home(), 0);
    log_capture_clear();

    for (int round = 0; round < 3; ++round) {
        move_and_poll(pan, 40000, 50000, 'p');
        move_and_poll(pan, 220000, 50000, 'n');
        move_and_poll(pan, 0, 50000, 'p');
        move_and_poll(tilt, 80000, 50000, 'p');
        move_and_poll(tilt, 40000, 50000, 'n');
    }

    int32_t status = 0, motion = 0;
    for (mcpt_dev *dev : {pan, tilt}) {
        mcpt_get_stat(dev, &status, &motion);
        EXPECT_EQ(status, MCPT_STATUS_OK) << dev->name;
        EXPECT_EQ(dev->error, 0) << dev->name;
    }
    const auto &w = mcpt::mcpt_state.flag_window;
    EXPECT_NE(w[0][0].ref, 0) << "pan learned its edge moving up";
    EXPECT_NE(w[0][1].ref, 0) << "pan learned its edge moving down";
    EXPECT_NE(w[1][0].ref, 0) << "tilt learned its edge moving up";
    EXPECT_NE(w[1][1].ref, 0) << "tilt learned its edge moving down";
    EXPECT_TRUE(test_support::log_lines().empty());
}

}  // namespace
