// Key files that are wrong in every way a host can get them wrong, and no key file at all:
// each gives its defined result, logs what went wrong and still loads the controller.
#include <gtest/gtest.h>

#include <glib.h>
#include <syslog.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "axis/state.h"
#include "../axis/axis_fixture.h"
#include "ugpio/ugpio_sim.h"

using namespace test_support;
using namespace axis_tests;

namespace {

std::string default_head_text() {
    std::ifstream in(MCPT_DEFAULT_HEAD_CONF);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct keyfile_row {
    const char *name;
    uint32_t axis;
    std::vector<edit> edits;  // on the default head's key file
    int result;
    // Log lines in order; "" stands for the configuration-error line with GLib's message.
    std::vector<log_line> logs;
    std::function<void(const mcpt_dev &)> check;
};

const std::string sixty_five_digits(65, 'F');

log_line glib_error() {
    return {LOG_ERR, ""};
}

const keyfile_row keyfile_rows[] = {
    {"a text where an integer belongs",
     0,
     {{"Pan", "RotationSteps", "many"}},
     -1,
     {glib_error()},
     [](const mcpt_dev &d) { EXPECT_EQ(d.rotation_steps, 0u); }},
    {"a number where a boolean belongs",
     0,
     {{"Pan", "EndsJoined", "2"}},
     -1,
     // Without EndsJoined the flag length is not read either.
     {glib_error()},
     [](const mcpt_dev &d) { EXPECT_EQ(d.flag_length, 0u); }},
    {"a boolean where an integer belongs",
     1,
     {{"TiltMotorBackend", "MaximumPositionDeviation", "true"}},
     -1,
     {glib_error()},
     [](const mcpt_dev &d) { EXPECT_EQ(d.max_pos_deviation, 0); }},
    {"an integer above 32 bits",
     0,
     {{"Pan", "MaxPos", "99999999999"}},
     -1,
     {glib_error()},
     [](const mcpt_dev &d) { EXPECT_EQ(d.max_pos, 0); }},
    {"a negative revolution is read as it stands",
     0,
     {{"Pan", "RotationSteps", "-1"}},
     0,
     {},
     [](const mcpt_dev &d) { EXPECT_EQ(d.rotation_steps, 0xFFFFFFFFu); }},
    {"the extremes of the integer range",
     0,
     {{"Pan", "MaxPos", "2147483647"}, {"Pan", "RefPos", "-2147483648"}},
     0,
     {},
     [](const mcpt_dev &d) {
         EXPECT_EQ(d.max_pos, INT32_MAX);
         EXPECT_EQ(d.ref_pos, INT32_MIN);
     }},
    {"a homing speed of 0",
     0,
     {{"PanMotorBackend", "ResetSpeedHoming", "0"}},
     -1,
     {{LOG_ERR,
       "Error getting config: PanMotorBackend.ResetSpeedHoming = 0, a speed must be above 0"}},
     [](const mcpt_dev &d) { EXPECT_EQ(d.reset_speed_homing, 0u); }},
    {"a travel speed of 0",
     1,
     {{"TiltMotorBackend", "ResetSpeed", "0"}},
     -1,
     {{LOG_ERR, "Error getting config: TiltMotorBackend.ResetSpeed = 0, a speed must be above 0"}},
     [](const mcpt_dev &d) { EXPECT_EQ(d.reset_speed, 0u); }},
    {"a negative speed keeps what was read",
     0,
     {{"PanMotorBackend", "ResetSpeed", "-5"}},
     -1,
     {{LOG_ERR, "Error getting config: PanMotorBackend.ResetSpeed = -5, a speed must be above 0"}},
     [](const mcpt_dev &d) { EXPECT_EQ(d.reset_speed, 0xFFFFFFFBu); }},
    {"the lowest speed",
     1,
     {{"TiltMotorBackend", "ResetSpeed", "-2147483648"},
      {"TiltMotorBackend", "ResetSpeedHoming", "1"}},
     -1,
     {{LOG_ERR,
       "Error getting config: TiltMotorBackend.ResetSpeed = -2147483648, a speed must be above 0"}},
     [](const mcpt_dev &d) {
         EXPECT_EQ(d.reset_speed, 0x80000000u);
         EXPECT_EQ(d.reset_speed_homing, 1u);
     }},
    {"a speed of 1 is a speed",
     0,
     {{"PanMotorBackend", "ResetSpeed", "1"}},
     0,
     {},
     [](const mcpt_dev &d) { EXPECT_EQ(d.reset_speed, 1u); }},
    {"hexadecimal currents that are no numbers",
     0,
     {{"PanMotorBackend", "DefaultCurrent", "x11F12"}, {"PanMotorBackend", "MaxCurrent", ""}},
     0,
     {{LOG_WARNING, "Fallback setup of PanMotorBackend.DefaultCurrent = 0x11F12"},
      {LOG_WARNING, "Fallback setup of PanMotorBackend.MaxCurrent = 0x11F1F"}},
     [](const mcpt_dev &d) {
         EXPECT_EQ(d.current, 0x11F12u);
         EXPECT_EQ(d.max_current, 0x11F1Fu);
     }},
    {"hexadecimal currents beyond 32 bits and negative",
     1,
     {{"TiltMotorBackend", "DefaultCurrent", "0x123456789"},
      {"TiltMotorBackend", "MaxCurrent", "-1"}},
     0,
     {},
     [](const mcpt_dev &d) {
         EXPECT_EQ(d.default_current, 0x23456789u) << "the low 32 bits";
         EXPECT_EQ(d.max_current, 0xFFFFFFFFu);
     }},
    {"a hexadecimal current of 65 digits",
     0,
     {{"PanMotorBackend", "DefaultCurrent", sixty_five_digits.c_str()}},
     0,
     {},
     // GLib saturates at the largest 64-bit value; its low 32 bits are taken.
     [](const mcpt_dev &d) { EXPECT_EQ(d.default_current, 0xFFFFFFFFu); }},
    {"no axis group",
     1,
     {{"Tilt", nullptr, nullptr}},
     -1,
     {glib_error(), glib_error(), glib_error(), glib_error()},
     [](const mcpt_dev &d) { EXPECT_EQ(d.rotation_steps, 0u); }},
};

class bad_keyfile : public axis_tests::axis_test {
  protected:
    // Fresh records, device, log and GPIO lines for the next row.
    void restart_lines() {
        TearDown();
        SetUp();
    }
};

TEST_F(bad_keyfile, each_row_gives_its_result_and_loads_the_controller) {
    for (const auto &row : keyfile_rows) {
        SCOPED_TRACE(row.name);
        restart_lines();
        keyfile_ptr kf = keyfile_from(default_head_text());
        apply_edits(kf.get(), row.edits);
        mcpt_dev *dev = row.axis == 0 ? pan : tilt;

        EXPECT_EQ(mcpt_setup(dev, kf.get()), row.result);

        const auto lines = log_lines();
        ASSERT_EQ(lines.size(), row.logs.size());
        for (size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].priority, row.logs[i].priority);
            if (row.logs[i].text.empty())
                EXPECT_EQ(lines[i].text.rfind("Error getting config: \"", 0), 0u) << lines[i].text;
            else
                EXPECT_EQ(lines[i].text, row.logs[i].text);
        }
        row.check(*dev);
        EXPECT_EQ(dev->ready, 1);
        const uint32_t channel = row.axis == 0 ? 1 : 2;
        EXPECT_EQ(traffic(), setup_traffic(channel, dev->current)) << "the controller is loaded";
    }
}

// Whole files that hold no configuration: every key is an error, the currents fall back.
TEST_F(bad_keyfile, empty_and_binary_files) {
    const std::string binary(
        "\x7f"
        "ELF\x01\x01\x01\0\0\0\xff\xfe[Pan]\nRotationSteps=\x80\x81\n",
        28);
    for (const std::string &text : {std::string(), binary}) {
        restart_lines();
        GKeyFile *kf = g_key_file_new();
        // GLib takes the empty text and refuses the binary one; either way nothing is in it.
        (void)g_key_file_load_from_data(kf, text.data(), text.size(), G_KEY_FILE_NONE, nullptr);

        EXPECT_EQ(mcpt_setup(pan, kf), -1);

        size_t errors = 0;
        size_t warnings = 0;
        for (const auto &line : log_lines()) {
            errors += line.priority == LOG_ERR ? 1 : 0;
            warnings += line.priority == LOG_WARNING ? 1 : 0;
        }
        // Four axis keys, EnablePin, four backend keys (FlagLength is not read: EndsJoined is
        // false); the two currents fall back.
        EXPECT_EQ(errors, 9u);
        EXPECT_EQ(warnings, 2u);
        EXPECT_EQ(pan->rotation_steps, 0u);
        EXPECT_EQ(pan->enable_pin, -1);
        EXPECT_EQ(traffic(), setup_traffic(1, 0x11F12));
        g_key_file_free(kf);
    }
}

// No key file: nothing to configure. The record, the enable line and the controller stay as
// they were.
TEST_F(bad_keyfile, null_key_file) {
    for (mcpt_dev *dev : {pan, tilt}) {
        restart_lines();
        const mcpt_dev before = *dev;

        EXPECT_EQ(mcpt_setup(dev, nullptr), -1);

        EXPECT_EQ(
            log_lines(),
            (std::vector<log_line>{
                {LOG_ERR, std::string("Error getting config: no key file for ") + dev->name}}));
        EXPECT_EQ(std::memcmp(&before, dev, sizeof before), 0);
        EXPECT_TRUE(pantilt_driver::requests().empty());
        EXPECT_EQ(ugpio_sim_call_count(), 0u);
    }
}

}  // namespace
