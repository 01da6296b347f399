// The service's own argument: the power mode word (the moves are the core's policy, tested
// with the core).
#include "arguments.h"

#include <gtest/gtest.h>

#include "mcpt.h"

namespace {

TEST(service_arguments, power_modes_are_the_library_bits) {
    const struct {
        const char *text;
        bool accepted;
        int32_t modes;
        const char *message;
    } cases[] = {
        {"default", true, MCPT_POWER_DEFAULT, ""},
        {"max", true, MCPT_POWER_MAX, ""},
        {"MAX", false, -1, "power mode \"MAX\" is neither \"default\" nor \"max\""},
        {"", false, -1, "power mode \"\" is neither \"default\" nor \"max\""},
        {"\n", false, -1, "power mode \"\\n\" is neither \"default\" nor \"max\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        int32_t modes = -1;
        char msg[160] = "";
        EXPECT_EQ(pantiltd_check_power(c.text, &modes, msg, sizeof msg) != 0, c.accepted);
        EXPECT_EQ(modes, c.modes);
        EXPECT_STREQ(msg, c.message);
    }
}

}  // namespace
