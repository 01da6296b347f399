// A positioning move on a slow host: between the library's writes of RAMPMODE or VMAX and of
// XTARGET, the controller runs on what it still holds. Every device request here takes 2 ms
// of the head's time (a loaded or emulated host), and the head's trace shows every step.
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "axis/state.h"
#include "mcpt.h"
#include "pantilt/registers.h"
#include "pantilt/target.h"
#include "pantilt_driver/seam.h"
#include "pantilt_sim/head.h"
#include "ugpio/ugpio_sim.h"

namespace {

constexpr int64_t slow_request_us = 2000;
constexpr uint32_t speed = 20000;
constexpr unsigned tilt_axis = pantilt_sim::tilt;

// What the axis did before the move: each leaves the tilt at rest where it stands.
enum class before { stopped_positioning, stopped_velocity, reached_target };
// The move: by a distance or to a destination, in controller counts from where the tilt stands.
struct move {
    bool to;
    int32_t by;
};

const char *name_of(before b) {
    switch (b) {
        case before::stopped_positioning:
            return "a positioning move stopped on its way up";
        case before::stopped_velocity:
            return "a velocity move up, stopped";
        case before::reached_target:
            return "a positioning move up that reached its target";
    }
    return "?";
}

class target_park : public ::testing::Test {
  protected:
    void SetUp() override {
        pantilt_driver::set_clock(pantilt_driver::clock_mode::virtual_);
        pantilt_driver::set_request_cost(slow_request_us);
        ugpio_sim_reset();
        mcpt::mcpt_state = {};
        sim = std::make_unique<pantilt_sim::head>(pantilt_sim::default_head(0, 80000));
        sim->install();
        ASSERT_EQ(mcpt_init(&devs), 2);
        tilt = devs[1];
        GKeyFile *keys = g_key_file_new();
        const std::string path = std::string(MCPT_SOURCE_DIR) + "/examples/pantilt.conf";
        ASSERT_TRUE(g_key_file_load_from_file(keys, path.c_str(), G_KEY_FILE_NONE, nullptr));
        ASSERT_EQ(mcpt_setup(devs[0], keys), 0);
        ASSERT_EQ(mcpt_setup(tilt, keys), 0);
        g_key_file_free(keys);
        // Homing loads the ramp tables.
        ASSERT_EQ(mcpt_home_position(devs), 0);
    }
    void TearDown() override {
        if (devs != nullptr && devs[0]->fd >= 0) close(devs[0]->fd);
        pantilt_driver::install(nullptr);
        sim.reset();
        pantilt_driver::set_request_cost(0);
        ugpio_sim_reset();
    }
    int32_t count() { return static_cast<int32_t>(sim->peek(tilt_axis, PT_REG_XACTUAL)); }
    bool standstill() {
        return !sim->moving(tilt_axis) &&
               (sim->peek(tilt_axis, PT_REG_DRV_STATUS) & 0x80000000u) != 0;
    }
    // Head time passes until the tilt has made no step for a while (bounded): the standstill
    // flag, read after the ramp has had time to start.
    void settle() {
        usleep(50000);
        for (int i = 0; i < 500 && !standstill(); ++i)
            usleep(10000);
        ASSERT_TRUE(standstill());
    }
    void make_history(before b) {
        switch (b) {
            case before::stopped_positioning:
                mcpt_move_dist(tilt, 30000, speed);
                usleep(300000);
                mcpt_move_stop(tilt);
                break;
            case before::stopped_velocity:
                mcpt_move_cont(tilt, static_cast<int32_t>(speed));
                usleep(300000);
                mcpt_move_stop(tilt);
                break;
            case before::reached_target:
                mcpt_move_dist(tilt, 3000, speed);
                break;
        }
        settle();
    }
    // Starts the move from where the tilt stands and follows it to its end; the trace rows of
    // the tilt from the move's first request on.
    std::vector<pantilt_sim::trace_row> run(const move &m, bool park, int32_t from) {
        pantilt_sim::trace_options t;
        t.period_us = 1000;
        t.keep_rows = true;
        EXPECT_TRUE(sim->start_trace(t));
        if (park) pt_target_park(tilt);
        if (m.to)
            mcpt_move_dest(tilt, static_cast<uint32_t>(from + m.by), speed, 'x');
        else
            mcpt_move_dist(tilt, m.by, speed);
        settle();
        std::vector<pantilt_sim::trace_row> rows;
        for (const auto &r : sim->rows())
            if (r.axis == tilt_axis) rows.push_back(r);
        sim->stop_trace();
        return rows;
    }

    std::unique_ptr<pantilt_sim::head> sim;
    mcpt_dev **devs = nullptr;
    mcpt_dev *tilt = nullptr;
};

// After each history, a move of no distance and moves down (away from the old target, and
// against the stopped run): the count never leaves the span from the start to the target, and
// the motor makes exactly the steps of the move.
TEST_F(target_park, a_move_from_rest_heads_only_for_its_own_target) {
    const before histories[] = {before::stopped_positioning, before::stopped_velocity,
                                before::reached_target};
    const move moves[] = {{false, 0}, {false, -4000}, {true, -4000}, {true, 0}};
    for (before b : histories) {
        for (const move &m : moves) {
            SCOPED_TRACE(std::string(name_of(b)) + (m.to ? ", then to " : ", then by ") +
                         std::to_string(m.by));
            make_history(b);
            const int32_t from = count();
            const uint64_t steps = sim->steps_issued(tilt_axis);
            const auto rows = run(m, true, from);
            ASSERT_FALSE(rows.empty());
            const auto outside = std::find_if(rows.begin(), rows.end(), [&](const auto &r) {
                return r.count > from || r.count < from + m.by;
            });
            EXPECT_TRUE(outside == rows.end())
                << "count " << outside->count << " at " << outside->time_us << " us, from "
                << from;
            EXPECT_EQ(count(), from + m.by);
            EXPECT_EQ(sim->steps_issued(tilt_axis) - steps, static_cast<uint64_t>(-m.by));
        }
    }
}

// What the park prevents: the library's move alone, on the same slow host, first heads for the
// target the controller still holds (the stopped move's, or the one before the stopped run),
// or on in the stopped run's direction, before its own target arrives; the count leaves the
// span from the start to the target.
TEST_F(target_park, without_it_a_move_from_rest_first_heads_for_the_old_target) {
    const struct {
        before b;
        move m;
    } cases[] = {
        {before::stopped_positioning, {false, 0}},
        {before::stopped_velocity, {false, 0}},
        {before::stopped_velocity, {true, -4000}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(name_of(c.b)) + (c.m.to ? ", then to " : ", then by ") +
                     std::to_string(c.m.by));
        make_history(c.b);
        const int32_t from = count();
        bool left = false;
        for (const auto &r : run(c.m, false, from))
            left = left || r.count > from || r.count < from + c.m.by;
        EXPECT_TRUE(left);
    }
}

// The registers the park writes, for each state it meets.
TEST_F(target_park, writes_only_what_an_old_target_needs) {
    // At rest in positioning mode at its target: nothing.
    make_history(before::reached_target);
    EXPECT_EQ(pt_target_park(tilt), 0);
    // At rest in positioning mode short of its target: the target comes to the count.
    make_history(before::stopped_positioning);
    EXPECT_NE(sim->peek(tilt_axis, PT_REG_XTARGET), static_cast<uint32_t>(count()));
    EXPECT_EQ(pt_target_park(tilt), 1);
    EXPECT_EQ(sim->peek(tilt_axis, PT_REG_XTARGET), static_cast<uint32_t>(count()));
    EXPECT_EQ(sim->peek(tilt_axis, PT_REG_RAMPMODE), 0u);
    // Under way to its target: left to the library.
    mcpt_move_dist(tilt, 20000, speed);
    usleep(100000);
    const uint32_t running_target = sim->peek(tilt_axis, PT_REG_XTARGET);
    EXPECT_EQ(pt_target_park(tilt), 0);
    EXPECT_EQ(sim->peek(tilt_axis, PT_REG_XTARGET), running_target);
    mcpt_move_stop(tilt);
    settle();
    // In velocity mode, running: positioning mode, the target where the count was read.
    mcpt_move_cont(tilt, static_cast<int32_t>(speed));
    usleep(100000);
    const int32_t running_from = count();
    EXPECT_EQ(pt_target_park(tilt), 1);
    EXPECT_EQ(sim->peek(tilt_axis, PT_REG_RAMPMODE), 0u);
    const auto parked = static_cast<int32_t>(sim->peek(tilt_axis, PT_REG_XTARGET));
    EXPECT_GE(parked, running_from);
    EXPECT_LE(parked, count());
    settle();
    EXPECT_EQ(count(), parked);
    // In velocity mode, at rest: positioning mode, holding the count.
    make_history(before::stopped_velocity);
    EXPECT_EQ(pt_target_park(tilt), 1);
    EXPECT_EQ(sim->peek(tilt_axis, PT_REG_RAMPMODE), 0u);
    EXPECT_EQ(sim->peek(tilt_axis, PT_REG_XTARGET), static_cast<uint32_t>(count()));
    usleep(100000);
    EXPECT_FALSE(sim->moving(tilt_axis));
}

}  // namespace
