// The move policy as a table: each move on an endless axis, a limited one and a mirrored
// limited one, with the verdict each must get; and the policy's numbers tied to the library's.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "homing/calibrate_speed.h"
#include "pantilt/frame.h"
#include "pantilt/head.h"
#include "pantilt/policy.h"

namespace {

// The speed limits come from the library's own accepted factors.
static_assert(PT_SPEED_COMP_MIN == mcpt::speed_comp_lowest);
static_assert(PT_SPEED_COMP_MAX == mcpt::speed_comp_highest);
static_assert(PT_SPEED_MAX == 529458u);
static_assert(static_cast<uint64_t>(PT_SPEED_MAX) * PT_SPEED_COMP_MAX <= UINT32_MAX);
static_assert(static_cast<uint64_t>(PT_SPEED_MAX + 1) * PT_SPEED_COMP_MAX > UINT32_MAX);

// The default head (examples/pantilt.conf): endless pan, limited tilt, and the tilt mirrored.
constexpr pt_frame endless{230400, 230400, 1, 0, 0, -180.0, 180.0};
constexpr pt_frame limited{230400, 115200, 0, 0, 57600, -90.0, 90.0};
constexpr pt_frame mirrored{230400, 115200, 0, 1, 57600, -90.0, 90.0};

pt_move to(int64_t position, char dir = 's', uint32_t speed = 50000) {
    return {PT_MOVE_TO, position, dir, 0, speed, 0, 0};
}
pt_move by(int32_t distance, uint32_t speed = 50000, int recovery = 0) {
    return {PT_MOVE_BY, 0, 's', distance, speed, 0, recovery};
}
pt_move run(int32_t velocity) {
    return {PT_MOVE_RUN, 0, 's', 0, 0, velocity, 0};
}

constexpr pt_verdict OK = PT_VERDICT_OK;
constexpr pt_verdict NOT_HOMED = PT_VERDICT_NOT_HOMED;
constexpr pt_verdict SPEED = PT_VERDICT_SPEED;
constexpr pt_verdict DIRECTION = PT_VERDICT_DIRECTION;
constexpr pt_verdict OUTSIDE = PT_VERDICT_OUTSIDE_TRAVEL;
constexpr pt_verdict WRAP = PT_VERDICT_CROSSES_WRAP;
constexpr pt_verdict DISTANCE = PT_VERDICT_DISTANCE;

TEST(core_policy, one_verdict_per_move_and_axis_kind) {
    struct {
        const char *what;
        pt_move move;
        int homed;
        int32_t controller_pos;  // XACTUAL when the move is judged
        pt_verdict endless, limited, mirrored;
    } cases[] = {
        {"the end-stop case: to 200000", to(200000), 1, 57600, OK, OUTSIDE, OUTSIDE},
        {"to the top of the travel, exactly half a revolution", to(115200), 1, 0, OK, OK, OK},
        {"to the bottom of the travel", to(0), 1, 115200, OK, OK, OK},
        {"within the travel, the shorter way", to(100000), 1, 57600, OK, OK, OK},
        {"'p' from above the destination crosses the wrap", to(100000, 'p'), 1, 110000, OK, WRAP,
         OK},
        {"'n' from below the destination crosses the wrap", to(10000, 'n'), 1, 5000, OK, WRAP, OK},
        {"'p' from below the destination goes straight", to(100000, 'p'), 1, 5000, OK, OK, WRAP},
        {"outside the revolution", to(230400), 1, 0, OUTSIDE, OUTSIDE, OUTSIDE},
        {"by beyond the top of the travel", by(200000), 1, 57600, OK, OUTSIDE, OUTSIDE},
        {"by below the bottom of the travel", by(-60000), 1, 57600, OK, OUTSIDE, OUTSIDE},
        {"by within the travel", by(50000), 1, 57600, OK, OK, OK},
        {"by the most negative distance", by(INT32_MIN), 1, 0, DISTANCE, DISTANCE, DISTANCE},
        {"speed 0", to(100, 's', 0), 1, 0, SPEED, SPEED, SPEED},
        {"speed above the limit", by(100, PT_SPEED_MAX + 1), 1, 0, SPEED, SPEED, SPEED},
        {"speed at the limit", by(100, PT_SPEED_MAX), 1, 57600, OK, OK, OK},
        {"no such direction", to(100, 'x'), 1, 0, DIRECTION, DIRECTION, DIRECTION},
        {"run at 0", run(0), 1, 0, SPEED, SPEED, SPEED},
        {"run at the limit", run(-static_cast<int32_t>(PT_SPEED_MAX)), 1, 0, OK, OK, OK},
        {"run beyond the limit", run(static_cast<int32_t>(PT_SPEED_MAX) + 1), 1, 0, SPEED, SPEED,
         SPEED},
        {"not homed: to", to(100000), 0, 0, NOT_HOMED, NOT_HOMED, NOT_HOMED},
        {"not homed: by", by(1000), 0, 0, NOT_HOMED, NOT_HOMED, NOT_HOMED},
        {"not homed: run", run(1000), 0, 0, NOT_HOMED, NOT_HOMED, NOT_HOMED},
        {"not homed: a recovery move", by(-20000, 20000, 1), 0, 0, OK, OK, OK},
        {"not homed: a recovery longer than the travel", by(200000, 20000, 1), 0, 0, OK, DISTANCE,
         DISTANCE},
        {"homed: a recovery is judged as any move", by(200000, 20000, 1), 1, 57600, OK, OUTSIDE,
         OUTSIDE},
        {"not homed and outside the travel: the range is told first", to(200000), 0, 0, NOT_HOMED,
         OUTSIDE, OUTSIDE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const pt_axis_state st{c.homed, 1, c.controller_pos};
        const struct {
            const pt_frame *g;
            pt_verdict want;
        } kinds[] = {{&endless, c.endless}, {&limited, c.limited}, {&mirrored, c.mirrored}};
        for (const auto &k : kinds) {
            char msg[256];
            pt_verdict v = pt_move_judge(MCPT_AXIS_TILT, k.g, &c.move, &st, msg, sizeof msg);
            EXPECT_EQ(v, k.want) << (k.g == &endless   ? "endless"
                                     : k.g == &limited ? "limited"
                                                       : "mirrored")
                                 << ": " << msg;
            EXPECT_EQ(msg[0] == '\0', v == OK) << msg;
            if (v != OK) {
                EXPECT_EQ(std::string(msg).rfind("tilt ", 0), 0u) << msg;
            }
        }
    }
}

TEST(core_policy, messages_name_the_range_the_axis_takes) {
    char msg[256];
    const pt_move m = to(200000);
    pt_move_judge(MCPT_AXIS_TILT, &limited, &m, nullptr, msg, sizeof msg);
    EXPECT_STREQ(msg, "tilt position 200000 outside the travel 0..115200 of the limited axis");
    pt_move_judge(MCPT_AXIS_TILT, &mirrored, &m, nullptr, msg, sizeof msg);
    EXPECT_STREQ(
        msg, "tilt position 200000 outside the travel 0..115200 of the limited axis (mirrored)");
    const pt_move far = to(230400);
    pt_move_judge(MCPT_AXIS_PAN, &endless, &far, nullptr, msg, sizeof msg);
    EXPECT_STREQ(msg, "pan position 230400 out of range (0..230399)");
    const pt_axis_state st{1, 1, 57600};
    const pt_move up = by(200000);
    EXPECT_EQ(pt_move_judge(MCPT_AXIS_TILT, &limited, &up, &st, msg, sizeof msg), OUTSIDE);
    EXPECT_STREQ(msg,
                 "tilt move by 200000 from 57600 would end at 257600, outside the travel "
                 "0..115200 of the limited axis");
    EXPECT_STREQ(pt_verdict_error_name(PT_VERDICT_NOT_HOMED), "NotHomed");
    EXPECT_STREQ(pt_verdict_error_name(PT_VERDICT_CROSSES_WRAP), "InvalidArgument");
    EXPECT_EQ(pt_verdict_error_name(PT_VERDICT_OK), nullptr);
}

// Without the head's state (a command line checked before the head is touched) the checks
// that need the position or the homing are left to the moment of the move.
TEST(core_policy, a_check_before_the_head_judges_what_it_can) {
    char msg[256];
    const pt_move wrap = to(100000, 'p');
    EXPECT_EQ(pt_move_judge(MCPT_AXIS_TILT, &limited, &wrap, nullptr, msg, sizeof msg), OK);
    const pt_move long_by = by(200000);
    EXPECT_EQ(pt_move_judge(MCPT_AXIS_TILT, &limited, &long_by, nullptr, msg, sizeof msg), OK);
    const pt_move outside = to(115201);
    EXPECT_EQ(pt_move_judge(MCPT_AXIS_TILT, &limited, &outside, nullptr, msg, sizeof msg), OUTSIDE);
    EXPECT_TRUE(pt_move_needs_position(&limited, &wrap));
    EXPECT_FALSE(pt_move_needs_position(&endless, &wrap));
    // A run of a limited axis ends at its border: it is judged from where the axis stands.
    const pt_move r = run(100);
    EXPECT_TRUE(pt_move_needs_position(&limited, &r));
    EXPECT_FALSE(pt_move_needs_position(&endless, &r));
}

TEST(core_policy, direction_words_as_front_ends_receive_them) {
    const struct {
        const char *text;
        pt_verdict v;
        char dir;
    } cases[] = {{"", OK, 's'},        {"s", OK, 's'},      {"p", OK, 'p'},      {"n", OK, 'n'},
                 {"pn", DIRECTION, 0}, {"P", DIRECTION, 0}, {"\n", DIRECTION, 0}};
    for (const auto &c : cases) {
        char dir = 0, msg[128] = "";
        EXPECT_EQ(pt_direction_parse(c.text, &dir, msg, sizeof msg), c.v) << c.text;
        if (c.v == OK) {
            EXPECT_EQ(dir, c.dir);
        } else {
            EXPECT_NE(std::string(msg).find("is none of"), std::string::npos) << msg;
        }
    }
}

TEST(core_policy, speed_factors) {
    EXPECT_NEAR(pt_speed_ratio(5324), 1.2998, 1e-4);
    EXPECT_NEAR(pt_clock_of_speed_comp(PT_SPEED_COMP_MAX) / 1e6, 8.47, 0.01);
}

}  // namespace
