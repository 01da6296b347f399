// Strict reading of numbers and durations: what a request may carry and what it may not.
#include <gtest/gtest.h>

#include <cmath>

#include "values.h"

namespace {

struct FloatCase {
    const char *text;
    bool ok;
    double value;
};

TEST(OnvifValues, FloatsAreFiniteDecimalsOnly) {
    const FloatCase cases[] = {
        {"0", true, 0}, {"0.5", true, 0.5}, {"-1", true, -1}, {"+.25", true, 0.25},
        {" 1.0\n", true, 1.0}, {"1e2", true, 100}, {"-2.5E-1", true, -0.25},
        {"", false, 0}, {"   ", false, 0}, {"NaN", false, 0}, {"nan", false, 0},
        {"INF", false, 0}, {"-INF", false, 0}, {"inf", false, 0}, {"infinity", false, 0},
        {"1e309", false, 0}, {"-1e309", false, 0}, {"1e-400", false, 0}, {"0x1p3", false, 0},
        {"1,5", false, 0}, {"1.5x", false, 0}, {"1 2", false, 0}, {".", false, 0},
        {"-", false, 0}, {"1e", false, 0}, {"--1", false, 0},
    };
    for (const FloatCase &c : cases) {
        double v = 12345;
        EXPECT_EQ(onvif_parse_float(c.text, &v) != 0, c.ok) << '"' << c.text << '"';
        if (c.ok) {
            EXPECT_DOUBLE_EQ(v, c.value) << c.text;
        }
    }
    double v = 0;
    EXPECT_FALSE(onvif_parse_float(nullptr, &v));
}

struct DurationCase {
    const char *text;
    bool ok;
    gint64 us;
};

TEST(OnvifValues, DurationsInMicroseconds) {
    const DurationCase cases[] = {
        {"PT5S", true, 5000000}, {"PT0.1S", true, 100000}, {"PT1M", true, 60000000},
        {"PT1H2M3.25S", true, 3723250000LL}, {"P1D", true, 86400000000LL},
        {"P0DT0H0M1S", true, 1000000}, {"-PT5S", true, -5000000}, {"PT0S", true, 0},
        {"P", false, 0}, {"PT", false, 0}, {"5S", false, 0}, {"PT5", false, 0},
        {"PT1.5M", false, 0}, {"PT5S ", false, 0}, {"PTS", false, 0}, {"PT1S1M", false, 0},
        {"P1H", false, 0}, {"PT-5S", false, 0}, {"", false, 0}, {"PT.5S", false, 0},
        {"PT5.S", false, 0},
    };
    for (const DurationCase &c : cases) {
        gint64 us = 42;
        EXPECT_EQ(onvif_parse_duration(c.text, &us) != 0, c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(us, c.us) << c.text;
        }
    }
    gint64 us = 0;
    ASSERT_TRUE(onvif_parse_duration("P99999999999999999999Y", &us));
    EXPECT_EQ(us, G_MAXINT64);
}

TEST(OnvifValues, DurationsWrittenBack) {
    const struct {
        gint64 us;
        const char *text;
    } cases[] = {{5000000, "PT5S"}, {100000, "PT0.1S"}, {60000000, "PT60S"}, {1500000, "PT1.5S"}};
    for (const auto &c : cases) {
        char *t = onvif_format_duration(c.us);
        EXPECT_STREQ(t, c.text);
        gint64 back = 0;
        EXPECT_TRUE(onvif_parse_duration(t, &back));
        EXPECT_EQ(back, c.us);
        g_free(t);
    }
}

}  // namespace
