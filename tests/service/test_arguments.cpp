// The checks that stand between a bus client and the library.
#include "arguments.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "mcpt.h"

namespace {

constexpr uint32_t rev = 230400;

struct check_case {
    const char *what;
    bool accepted;
    const char *message;  // "" when accepted
    std::function<int(char *, size_t)> check;
};

TEST(service_arguments, each_argument_is_checked_with_a_message) {
    int dir = 0;
    int32_t modes = 0;
    const check_case cases[] = {
        {"speed 1", true, "", [](char *m, size_t n) { return pantiltd_check_speed(1, m, n); }},
        {"speed max", true, "",
         [](char *m, size_t n) { return pantiltd_check_speed(529458, m, n); }},
        {"speed 0", false, "speed 0 out of range (1..529458 microsteps/s)",
         [](char *m, size_t n) { return pantiltd_check_speed(0, m, n); }},
        {"speed max+1", false, "speed 529459 out of range (1..529458 microsteps/s)",
         [](char *m, size_t n) { return pantiltd_check_speed(529459, m, n); }},
        {"velocity -max", true, "",
         [](char *m, size_t n) { return pantiltd_check_velocity(-529458, m, n); }},
        {"velocity 0", false, "speed 0 changes nothing (use Stop)",
         [](char *m, size_t n) { return pantiltd_check_velocity(0, m, n); }},
        {"velocity INT32_MIN", false,
         "speed -2147483648 out of range (-529458..529458 microsteps/s, not 0)",
         [](char *m, size_t n) { return pantiltd_check_velocity(INT32_MIN, m, n); }},
        {"velocity max+1", false, "speed 529459 out of range (-529458..529458 microsteps/s, not 0)",
         [](char *m, size_t n) { return pantiltd_check_velocity(529459, m, n); }},
        {"position 0", true, "",
         [](char *m, size_t n) { return pantiltd_check_position(0, rev, m, n); }},
        {"position last", true, "",
         [](char *m, size_t n) { return pantiltd_check_position(rev - 1, rev, m, n); }},
        {"position rev", false, "position 230400 out of range (0..230399)",
         [](char *m, size_t n) { return pantiltd_check_position(rev, rev, m, n); }},
        {"position no revolution", false, "the axis has no revolution configured (RotationSteps)",
         [](char *m, size_t n) { return pantiltd_check_position(0, 0, m, n); }},
        {"distance -INT32_MAX", true, "",
         [](char *m, size_t n) { return pantiltd_check_distance(-INT32_MAX, m, n); }},
        {"distance INT32_MIN", false, "distance -2147483648 out of range (-2147483647..2147483647)",
         [](char *m, size_t n) { return pantiltd_check_distance(INT32_MIN, m, n); }},
        {"direction quoted control", false,
         "direction \"\\n\" is none of \"p\", \"n\", \"s\" or \"\"",
         [&](char *m, size_t n) { return pantiltd_check_direction("\n", &dir, m, n); }},
        {"power max", true, "",
         [&](char *m, size_t n) { return pantiltd_check_power("max", &modes, m, n); }},
        {"power MAX", false, "power mode \"MAX\" is neither \"default\" nor \"max\"",
         [&](char *m, size_t n) { return pantiltd_check_power("MAX", &modes, m, n); }},
    };
    for (const check_case &c : cases) {
        SCOPED_TRACE(c.what);
        char msg[160] = "";
        EXPECT_EQ(c.check(msg, sizeof msg) != 0, c.accepted);
        EXPECT_STREQ(msg, c.message);
    }
}

TEST(service_arguments, directions_map_to_the_library_characters) {
    const struct {
        const char *text;
        int dir;
    } cases[] = {{"p", 'p'}, {"n", 'n'}, {"s", 's'}, {"", 's'}};
    for (const auto &c : cases) {
        int dir = 0;
        char msg[160] = "";
        EXPECT_TRUE(pantiltd_check_direction(c.text, &dir, msg, sizeof msg)) << c.text;
        EXPECT_EQ(dir, c.dir) << c.text;
    }
    for (const char *bad : {"x", "pn", "P", " p", "shorter"}) {
        int dir = 0;
        char msg[160] = "";
        EXPECT_FALSE(pantiltd_check_direction(bad, &dir, msg, sizeof msg)) << bad;
        EXPECT_EQ(dir, 0) << bad;
    }
}

TEST(service_arguments, power_modes_are_the_library_bits) {
    int32_t modes = 0;
    char msg[160] = "";
    ASSERT_TRUE(pantiltd_check_power("default", &modes, msg, sizeof msg));
    EXPECT_EQ(modes, MCPT_POWER_DEFAULT);
    ASSERT_TRUE(pantiltd_check_power("max", &modes, msg, sizeof msg));
    EXPECT_EQ(modes, MCPT_POWER_MAX);
}

TEST(service_arguments, the_fastest_speed_cannot_overflow_the_scaling) {
    // (speed x factor) >> 12 is taken in 32 bits; the largest accepted factor is 8112.
    const uint64_t product = uint64_t{PANTILTD_SPEED_MAX} * PANTILTD_SPEED_FACTOR_MAX;
    EXPECT_LE(product, UINT32_MAX);
    EXPECT_GT(product + PANTILTD_SPEED_FACTOR_MAX, UINT32_MAX);
}

}  // namespace
