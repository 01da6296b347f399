// ONVIF's spaces on pantiltd's axis frame: the default head's 230400 microsteps per
// revolution, the endless pan with 0 degrees at the flag centre, the limited tilt with 0
// degrees at 57600 and a range of -90..90 degrees.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "spaces.h"

namespace {

constexpr guint32 kRotation = 230400;

OnvifAxisFrame pan() {
    return OnvifAxisFrame{kRotation, 230399, TRUE, FALSE, 0, -180.0, 180.0};
}
OnvifAxisFrame tilt() {
    return OnvifAxisFrame{kRotation, 115200, FALSE, FALSE, 57600, -90.0, 90.0};
}

TEST(OnvifSpaces, GenericPositionsToHostCounts) {
    const OnvifAxisFrame p = pan(), t = tilt();
    // A zero away from the flag centre, and a tilt whose frame spans less than half a turn.
    const OnvifAxisFrame shifted{kRotation, 230399, TRUE, FALSE, 1000, -180.0, 180.0};
    const OnvifAxisFrame short_tilt{kRotation, 100000, FALSE, TRUE, 57600, -90.0, 66.25};
    const struct {
        const OnvifAxisFrame *frame;
        double generic;
        gint32 position;
    } cases[] = {
        {&p, 0, 0},           {&p, 0.5, 57600},     {&p, -0.5, 172800},   {&p, 1, 115200},
        {&p, -1, 115200},     {&p, 0.25, 28800},    {&p, 1.0 / 115200, 1}, {&p, -1.0 / 115200, 230399},
        {&shifted, 0, 1000},  {&shifted, -1.0 / 180, 1000 - 640},
        {&t, -1, 0},          {&t, 0, 57600},       {&t, 0.5, 86400},     {&t, 1, 115200},
        {&t, -0.5, 28800},    {&short_tilt, -1, 0}, {&short_tilt, 1, 100000},
    };
    for (const auto &c : cases) {
        gint32 pos = -1;
        char msg[160];
        ASSERT_TRUE(onvif_frame_position(c.frame->endless ? 0 : 1, c.frame, onvif_generic_to_degrees(c.frame, c.generic), &pos, msg, sizeof msg)) << msg;
        EXPECT_EQ(pos, c.position) << c.generic;
        if (c.frame->endless && (c.generic == 1 || c.generic == -1))
            continue;  // ±180° are one place: it reads back as +1
        EXPECT_NEAR(onvif_degrees_to_generic(c.frame, onvif_frame_degrees(c.frame, pos)), c.generic, 1e-12)
            << c.generic;
    }
}

TEST(OnvifSpaces, DegreesAsPantiltdPublishesThem) {
    const OnvifAxisFrame p = pan(), t = tilt();
    // (position - ZeroPosition) * 360 / RotationSteps, folded into (-180, 180] on an endless
    // axis only.
    const struct {
        const OnvifAxisFrame *frame;
        gint64 position;
        double degrees;
    } cases[] = {
        {&p, 57600, 90.0},          {&p, 172800, -90.0}, {&p, 115200, 180.0}, {&p, -28800, -45.0},
        {&p, 230400 + 57600, 90.0}, {&p, 115201, -179.9984375},
        {&t, 57600, 0.0},           {&t, 0, -90.0},      {&t, 115200, 90.0},  {&t, 172800, 180.0},
        {&t, 218668, 251.66875},   {&t, -57600, -180.0},
    };
    for (const auto &c : cases)
        EXPECT_DOUBLE_EQ(onvif_frame_degrees(c.frame, c.position), c.degrees) << c.position;
    // Reported positions beyond the range are clamped to the generic space.
    EXPECT_DOUBLE_EQ(onvif_degrees_to_generic(&t, 120.0), 1.0);
    EXPECT_DOUBLE_EQ(onvif_degrees_to_generic(&t, -120.0), -1.0);
    const OnvifAxisFrame no_range{kRotation, 0, FALSE, FALSE, 0, 0.0, 0.0};
    EXPECT_DOUBLE_EQ(onvif_degrees_to_generic(&no_range, 10.0), 0.0) << "no range, no division by 0";
}

TEST(OnvifSpaces, TargetsAndDistances) {
    const OnvifAxisFrame p = pan(), t = tilt();
    // A stored count goes within one revolution on the endless pan, unchanged on the tilt.
    EXPECT_EQ(onvif_frame_target(&p, 230400 + 5), 5);
    EXPECT_EQ(onvif_frame_target(&p, -1), 230399);
    EXPECT_EQ(onvif_frame_target(&p, 0), 0);
    EXPECT_EQ(onvif_frame_target(&t, -1), -1) << "pantiltd refuses it; the gateway does not move it";
    EXPECT_EQ(onvif_frame_target(&t, 200000), 200000);
    // Degrees beyond a limited axis's travel are refused with the core frame's reason, never
    // clamped; an endless axis takes any number of turns.
    gint32 pos = 0;
    char msg[160];
    EXPECT_FALSE(onvif_frame_position(1, &t, -91.0, &pos, msg, sizeof msg));
    EXPECT_NE(std::string(msg).find("tilt"), std::string::npos) << msg;
    EXPECT_NE(std::string(msg).find("outside the travel"), std::string::npos) << msg;
    EXPECT_FALSE(onvif_frame_position(1, &t, 1e12, &pos, msg, sizeof msg));
    EXPECT_FALSE(onvif_frame_position(1, &t, std::nan(""), &pos, msg, sizeof msg));
    ASSERT_TRUE(onvif_frame_position(0, &p, 720.0 + 90.0, &pos, msg, sizeof msg)) << msg;
    EXPECT_EQ(pos, 57600);
    ASSERT_TRUE(onvif_frame_position(0, &p, -90.0, &pos, msg, sizeof msg)) << msg;
    EXPECT_EQ(pos, 172800);
    EXPECT_EQ(onvif_frame_steps(&p, 90.0), 57600);
    EXPECT_EQ(onvif_frame_steps(&p, -22.5), -14400);
    EXPECT_DOUBLE_EQ(onvif_generic_translation_degrees(&t, 0.5), 45.0);
    EXPECT_DOUBLE_EQ(onvif_generic_translation_degrees(&p, -1.0), -180.0);
}

TEST(OnvifSpaces, SpeedsAreWholeMicrostepsPerSecond) {
    const OnvifAxisConfig axis{200000, 60.0};
    EXPECT_EQ(onvif_speed_steps(&axis, 1.0), 200000u);
    EXPECT_EQ(onvif_speed_steps(&axis, 0.5), 100000u);
    EXPECT_EQ(onvif_speed_steps(&axis, -0.5), 100000u);
    EXPECT_EQ(onvif_speed_steps(&axis, 0.0), 1u) << "never 0: pantiltd refuses speed 0";
    EXPECT_EQ(onvif_speed_steps(&axis, 1e-9), 1u);
}

}  // namespace
