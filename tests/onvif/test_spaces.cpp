// ONVIF's spaces against the default head's microsteps: 230400 per revolution, pan 0 at the
// flag centre, tilt 0 degrees at 57600 with a travel of -90..90 degrees.
#include <gtest/gtest.h>

#include "spaces.h"

namespace {

constexpr guint32 kRotation = 230400;

OnvifAxisConfig pan() {
    return OnvifAxisConfig{0, -180.0, 180.0, 200000};
}
OnvifAxisConfig tilt() {
    return OnvifAxisConfig{57600, -90.0, 90.0, 100000};
}

TEST(OnvifSpaces, PanGenericToMicrosteps) {
    const OnvifAxisConfig p = pan();
    const struct {
        double generic;
        guint32 position;
    } cases[] = {{0, 0}, {0.5, 57600}, {-0.5, 172800}, {1, 115200}, {-1, 115200},
                 {0.25, 28800}, {1.0 / 115200, 1}, {-1.0 / 115200, 230399}};
    for (const auto &c : cases)
        EXPECT_EQ(onvif_pan_position(&p, kRotation, onvif_generic_to_degrees(&p, c.generic)), c.position)
            << c.generic;
}

TEST(OnvifSpaces, PanMicrostepsToDegreesWithinHalfATurn) {
    const OnvifAxisConfig p = pan();
    EXPECT_DOUBLE_EQ(onvif_pan_degrees(&p, kRotation, 57600), 90.0);
    EXPECT_DOUBLE_EQ(onvif_pan_degrees(&p, kRotation, 172800), -90.0);
    EXPECT_DOUBLE_EQ(onvif_pan_degrees(&p, kRotation, 115200), 180.0);
    EXPECT_DOUBLE_EQ(onvif_pan_degrees(&p, kRotation, -28800), -45.0);
    EXPECT_DOUBLE_EQ(onvif_pan_degrees(&p, kRotation, 230400 + 57600), 90.0);
    // A zero away from the flag centre shifts every position.
    const OnvifAxisConfig shifted{1000, -180.0, 180.0, 1};
    EXPECT_EQ(onvif_pan_position(&shifted, kRotation, 0.0), 1000u);
    EXPECT_EQ(onvif_pan_position(&shifted, kRotation, -1.0), 1000u - 640u);
}

TEST(OnvifSpaces, TiltSpansItsTravel) {
    const OnvifAxisConfig t = tilt();
    const struct {
        double generic;
        guint32 position;
    } cases[] = {{-1, 0}, {0, 57600}, {0.5, 86400}, {1, 115200}, {-0.5, 28800}};
    for (const auto &c : cases) {
        guint32 pos = 0;
        ASSERT_TRUE(onvif_tilt_position(&t, kRotation, onvif_generic_to_degrees(&t, c.generic), &pos));
        EXPECT_EQ(pos, c.position) << c.generic;
        EXPECT_NEAR(onvif_degrees_to_generic(&t, onvif_tilt_degrees(&t, kRotation, pos)), c.generic, 1e-12);
    }
    guint32 pos = 0;
    EXPECT_FALSE(onvif_tilt_position(&t, kRotation, -91.0, &pos)) << "before the axis's zero";
    // Reported positions beyond the travel are clamped to the generic space.
    EXPECT_DOUBLE_EQ(onvif_degrees_to_generic(&t, 120.0), 1.0);
    EXPECT_DOUBLE_EQ(onvif_degrees_to_generic(&t, -120.0), -1.0);
}

TEST(OnvifSpaces, SpeedsAreWholeMicrostepsPerSecond) {
    const OnvifAxisConfig p = pan();
    EXPECT_EQ(onvif_speed_steps(&p, 1.0), 200000u);
    EXPECT_EQ(onvif_speed_steps(&p, 0.5), 100000u);
    EXPECT_EQ(onvif_speed_steps(&p, -0.5), 100000u);
    EXPECT_EQ(onvif_speed_steps(&p, 0.0), 1u) << "never 0: pantiltd refuses speed 0";
    EXPECT_EQ(onvif_speed_steps(&p, 1e-9), 1u);
    EXPECT_EQ(onvif_degrees_to_steps(kRotation, 90.0), 57600);
    EXPECT_EQ(onvif_degrees_to_steps(kRotation, -22.5), -14400);
}

}  // namespace
