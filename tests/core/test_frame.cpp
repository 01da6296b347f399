// The axis frame as tables: each conversion on the four kinds of axis (endless and limited,
// each mirrored or not), and each planned move given to the library on the register-file
// driver, where the target the library writes must be the place the frame says the move ends.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "controller/registers.h"
#include "device_fixture.h"
#include "pantilt/frame.h"
#include "pantilt/policy.h"

using namespace test_support;

namespace {

constexpr uint32_t R = 230400;
constexpr pt_frame endless{R, 230400, 1, 0, 0, -180.0, 180.0};
constexpr pt_frame endless_mirrored{R, 230400, 1, 1, 0, -180.0, 180.0};
constexpr pt_frame limited{R, 115200, 0, 0, 57600, -90.0, 90.0};
constexpr pt_frame limited_mirrored{R, 115200, 0, 1, 57600, -90.0, 90.0};

struct kind {
    const char *name;
    const pt_frame *f;
};
const kind kinds[] = {{"endless", &endless},
                      {"endless mirrored", &endless_mirrored},
                      {"limited", &limited},
                      {"limited mirrored", &limited_mirrored}};

TEST(core_frame, host_and_controller_counts) {
    struct {
        int64_t count;
        int64_t host[4];  // endless, endless mirrored, limited, limited mirrored
    } cases[] = {
        {0, {0, 0, 0, 115200}},  // the flag centre of a mirrored endless pan is 0, not 230400
        {1, {1, 230399, 1, 115199}},
        {57600, {57600, 172800, 57600, 57600}},
        {115200, {115200, 115200, 115200, 0}},
        {230399, {230399, 1, 230399, -115199}},
        {230400, {0, 0, 230400, -115200}},  // a turn later: the same place of an endless axis
        {-1, {230399, 1, -1, 115201}},
        {3289445, {63845, 166555, 3289445, -3174245}},  // a runaway tilt is shown as it is
    };
    for (const auto &c : cases) {
        for (unsigned k = 0; k < 4; ++k) {
            SCOPED_TRACE(std::string(kinds[k].name) + " count " + std::to_string(c.count));
            const pt_frame *f = kinds[k].f;
            EXPECT_EQ(pt_frame_host_of_count(f, c.count), c.host[k]);
            // Back within the revolution on an endless axis, exactly on a limited one.
            int64_t back = pt_frame_count_of_host(f, c.host[k]);
            if (f->endless)
                EXPECT_EQ(back, ((c.count % R) + R) % R);
            else
                EXPECT_EQ(back, c.count);
        }
    }
}

TEST(core_frame, travel_clamp_and_borders) {
    struct {
        const pt_frame *f;
        int64_t low, high;
    } ranges[] = {{&endless, 0, 230399},
                  {&endless_mirrored, 0, 230399},
                  {&limited, 0, 115200},
                  {&limited_mirrored, 0, 115200}};
    for (const auto &r : ranges) {
        int64_t low = -1, high = -1;
        pt_frame_host_range(r.f, &low, &high);
        EXPECT_EQ(low, r.low);
        EXPECT_EQ(high, r.high);
        EXPECT_TRUE(pt_frame_host_valid(r.f, r.low));
        EXPECT_TRUE(pt_frame_host_valid(r.f, r.high));
        EXPECT_FALSE(pt_frame_host_valid(r.f, r.low - 1));
        EXPECT_FALSE(pt_frame_host_valid(r.f, r.high + 1));
    }
    EXPECT_EQ(pt_frame_clamp(&limited, -5), 0);
    EXPECT_EQ(pt_frame_clamp(&limited, 200000), 115200);
    EXPECT_EQ(pt_frame_clamp(&limited_mirrored, 115201), 115200);
    EXPECT_EQ(pt_frame_clamp(&endless, -1), 230399);
    EXPECT_EQ(pt_frame_clamp(&endless_mirrored, 230400), 0);
    EXPECT_EQ(pt_frame_border(&limited, 30000), 115200);
    EXPECT_EQ(pt_frame_border(&limited, -30000), 0);
    EXPECT_EQ(pt_frame_border(&limited_mirrored, 30000), 115200);
    // A limited axis whose MaxPos reaches past the revolution: the travel ends within it.
    const pt_frame long_travel{R, 300000, 0, 1, 0, -90.0, 90.0};
    int64_t low = 0, high = 0;
    pt_frame_host_range(&long_travel, &low, &high);
    EXPECT_EQ(low, 300000 - 230399);
    EXPECT_EQ(high, 300000);
}

TEST(core_frame, one_degree_scale) {
    struct {
        const pt_frame *f;
        int64_t host;
        double degrees;
    } cases[] = {
        {&limited, 57600, 0.0},  // the tilt count 57600 is 0 degrees everywhere
        {&limited, 0, -90.0},
        {&limited, 115200, 90.0},
        {&limited, -640, -91.0},  // beyond the travel: not folded
        {&endless, 0, 0.0},
        {&endless, 115200, 180.0},  // the fold is (-180, 180]
        {&endless, 115201, -179.9984375},
        {&endless, 230399, -0.0015625},
        {&endless_mirrored, 172800, -90.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_DOUBLE_EQ(pt_frame_degrees(c.f, c.host), c.degrees);
    }
    const pt_frame zero_off{R, 230400, 1, 0, 1000, -180.0, 180.0};
    EXPECT_DOUBLE_EQ(pt_frame_degrees(&zero_off, 1000), 0.0);
    EXPECT_DOUBLE_EQ(pt_frame_degrees(&zero_off, 0), -1000.0 * 360.0 / R);
    EXPECT_DOUBLE_EQ(pt_frame_steps_of_degrees(&limited, 90.0), 57600.0);
    EXPECT_DOUBLE_EQ(pt_frame_steps_of_degrees(&limited, -0.0008), -1.0);
    EXPECT_DOUBLE_EQ(pt_frame_steps_of_degrees(&limited, 0.0007), 0.0);
    EXPECT_DOUBLE_EQ(pt_frame_degrees_of_steps(&limited, 115200), 180.0);
    const pt_frame none{0, 0, 0, 0, 0, -90.0, 90.0};
    EXPECT_DOUBLE_EQ(pt_frame_degrees(&none, 1000), 0.0);

    char msg[200];
    int64_t host = -1;
    EXPECT_EQ(pt_frame_host_of_degrees_checked(MCPT_AXIS_TILT, &limited, 0.0, &host, msg,
                                               sizeof msg),
              0);
    EXPECT_EQ(host, 57600);  // "move tilt to 0deg" is the middle of the travel
    EXPECT_EQ(pt_frame_host_of_degrees_checked(MCPT_AXIS_TILT, &limited, -90.0, &host, msg,
                                               sizeof msg),
              0);
    EXPECT_EQ(host, 0);
    EXPECT_EQ(pt_frame_host_of_degrees_checked(MCPT_AXIS_TILT, &limited, 91.0, &host, msg,
                                               sizeof msg),
              -1);
    EXPECT_STREQ(msg,
                 "tilt position 91deg is 115840 microsteps, outside the travel "
                 "-90.000..90.000deg of the limited axis");
    EXPECT_EQ(pt_frame_host_of_degrees_checked(MCPT_AXIS_PAN, &endless, -90.0, &host, msg,
                                               sizeof msg),
              0);
    EXPECT_EQ(host, 172800);
    EXPECT_EQ(pt_frame_host_of_degrees_checked(MCPT_AXIS_PAN, &endless, 540.0, &host, msg,
                                               sizeof msg),
              0);
    EXPECT_EQ(host, 115200);
}

TEST(core_frame, generic_range_spans_the_degree_range) {
    EXPECT_DOUBLE_EQ(pt_frame_degrees_of_generic(&limited, -1.0), -90.0);
    EXPECT_DOUBLE_EQ(pt_frame_degrees_of_generic(&limited, 1.0), 90.0);
    EXPECT_DOUBLE_EQ(pt_frame_degrees_of_generic(&limited, 0.0), 0.0);
    const pt_frame skew{R, 115200, 0, 0, 57600, -30.0, 90.0};
    EXPECT_DOUBLE_EQ(pt_frame_degrees_of_generic(&skew, 0.0), 30.0);
    EXPECT_DOUBLE_EQ(pt_frame_generic_of_degrees(&skew, 30.0), 0.0);
    EXPECT_DOUBLE_EQ(pt_frame_generic_of_degrees(&skew, 90.0), 1.0);
    EXPECT_DOUBLE_EQ(pt_frame_generic_of_degrees(&skew, -30.0), -1.0);
}

TEST(core_frame, key_file_zero_and_degree_range) {
    struct {
        const char *text;
        int rc;
        const char *msg;
    } cases[] = {
        {"[Tilt]\nRotationSteps=230400\nMaxPos=115200\n", 0, ""},
        {"[Tilt]\nRotationSteps=230400\nZeroPosition=1.5\n", -2,
         "[Tilt] ZeroPosition 1.5 is no count (a whole number of microsteps)"},
        {"[Tilt]\nRotationSteps=230400\nMinDegrees=x\n", -2, "[Tilt] MinDegrees is not a number"},
        {"[Tilt]\nRotationSteps=230400\nMinDegrees=10\nMaxDegrees=10\n", -2,
         "[Tilt] MaxDegrees 10 must be above MinDegrees 10"},
        {"[Tilt]\nMaxPos=5\n", -1, "the key file gives tilt no positive RotationSteps"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        GKeyFile *kf = g_key_file_new();
        ASSERT_TRUE(g_key_file_load_from_data(kf, c.text, static_cast<gsize>(-1),
                                              G_KEY_FILE_NONE, nullptr));
        pt_frame f{};
        char msg[200];
        EXPECT_EQ(pt_frame_from_keyfile(kf, MCPT_AXIS_TILT, &f, msg, sizeof msg), c.rc);
        EXPECT_STREQ(msg, c.msg);
        g_key_file_free(kf);
        if (c.rc == 0) {
            EXPECT_EQ(f.zero_position, PT_FRAME_TILT_ZERO);
            EXPECT_DOUBLE_EQ(f.min_degrees, -90.0);
            EXPECT_DOUBLE_EQ(f.max_degrees, 90.0);
        }
    }
}

// Every accepted move, given to the library as planned, makes the library write the target the
// frame names: the revolution of an endless axis is the library's choice, and it is the one
// the plan's end names modulo the revolution; a limited axis goes the direct way, and a run on
// it becomes a positioning move to its border.
class core_frame_library : public device_test {
  protected:
    void set_up(bool endless_axis, bool mirrored) {
        std::string text = std::string("[Pan]\nRotationSteps=230400\nMaxPos=") +
                           (endless_axis ? "230400" : "115200") + "\nRefPos=0\nEndsJoined=" +
                           (endless_axis ? "true" : "false") +
                           "\n[PanMotorBackend]\nResetSpeedHoming=13000\nResetSpeed=100000\n"
                           "FlipCoord=" +
                           (mirrored ? "true" : "false") +
                           "\nMaximumPositionDeviation=100\nFlagLength=19200\n"
                           "DefaultCurrent=0x11F12\nMaxCurrent=0x11F1F\n";
        GKeyFile *kf = g_key_file_new();
        ASSERT_TRUE(
            g_key_file_load_from_data(kf, text.c_str(), text.size(), G_KEY_FILE_NONE, nullptr));
        ASSERT_EQ(mcpt_setup(pan, kf), 0);
        char msg[200];
        ASSERT_EQ(pt_frame_from_keyfile(kf, MCPT_AXIS_PAN, &frame, msg, sizeof msg), 0) << msg;
        g_key_file_free(kf);
    }
    pt_frame frame{};
};

TEST_F(core_frame_library, the_library_writes_the_target_the_frame_names) {
    struct {
        const char *what;
        pt_move move;
        int64_t count;  // XACTUAL when the move is judged and given
    } moves[] = {
        {"to the flag centre", {PT_MOVE_TO, 0, 's', 0, 50000, 0, 0}, 1000},
        {"to the flag centre from just below", {PT_MOVE_TO, 0, 'p', 0, 50000, 0, 0}, -1000},
        {"to 1000 the long way", {PT_MOVE_TO, 1000, 'n', 0, 50000, 0, 0}, 500},
        {"to 100000 from a turn on", {PT_MOVE_TO, 100000, 's', 0, 50000, 0, 0}, 230400 + 20000},
        {"to the top of the travel", {PT_MOVE_TO, 115200, 's', 0, 50000, 0, 0}, 0},
        {"to the bottom of the travel", {PT_MOVE_TO, 0, 's', 0, 50000, 0, 0}, 115200},
        {"by 20000", {PT_MOVE_BY, 0, 's', 20000, 50000, 0, 0}, 57600},
        {"by -20000", {PT_MOVE_BY, 0, 's', -20000, 50000, 0, 0}, 57600},
        {"run up", {PT_MOVE_RUN, 0, 's', 0, 0, 30000, 0}, 57600},
        {"run down", {PT_MOVE_RUN, 0, 's', 0, 0, -30000, 0}, 57600},
        {"run down from just below the travel", {PT_MOVE_RUN, 0, 's', 0, 0, 30000, 0}, -3},
    };
    unsigned checked = 0;
    for (bool endless_axis : {true, false}) {
        for (bool mirrored : {false, true}) {
            set_up(endless_axis, mirrored);
            for (const auto &m : moves) {
                SCOPED_TRACE(std::string(m.what) + (endless_axis ? ", endless" : ", limited") +
                             (mirrored ? ", mirrored" : ""));
                regs.at(pan->axis, mcpt::reg::XACTUAL) = static_cast<uint32_t>(m.count);
                regs.at(pan->axis, mcpt::reg::XTARGET) = static_cast<uint32_t>(m.count);
                const pt_axis_state st{1, 1, static_cast<int32_t>(m.count)};
                pt_plan plan{};
                char msg[256];
                pt_verdict v = pt_move_plan(MCPT_AXIS_PAN, &frame, &m.move, &st, &plan, msg,
                                            sizeof msg);
                if (v != PT_VERDICT_OK) continue;  // judged in the policy's own table
                ASSERT_TRUE(plan.end_known || m.move.kind == PT_MOVE_RUN);
                if (!plan.end_known) {
                    EXPECT_TRUE(endless_axis) << "a run of a limited axis must have an end";
                    EXPECT_EQ(plan.call, PT_CALL_CONT);
                    continue;
                }
                EXPECT_EQ(plan.run_bounded, m.move.kind == PT_MOVE_RUN);
                pt_plan_give(pan, &plan);
                const auto target = static_cast<int32_t>(regs.at(pan->axis, mcpt::reg::XTARGET));
                const int64_t want = pt_frame_count_of_host(&frame, plan.end);
                if (endless_axis) {
                    EXPECT_EQ(((target % static_cast<int64_t>(R)) + R) % R, want);
                    // The library's way: never more than a revolution from where it stands.
                    EXPECT_LE(std::llabs(target - m.count), static_cast<int64_t>(R));
                } else {
                    EXPECT_EQ(target, want) << "the limited axis must go the direct way";
                    EXPECT_TRUE(pt_frame_host_valid(&frame, plan.end));
                }
                ++checked;
            }
        }
    }
    EXPECT_GE(checked, 30u);
}

}  // namespace
