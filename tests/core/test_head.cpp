// The key-file groups and the frame, tied to what the library reads: a key file written with
// the core's group names, and with the frame's own keys in the axis groups, configures both
// axes without a word from the library, and the geometry the core reads from it is the one the
// library's records hold.
#include <gtest/gtest.h>

#include <string>

#include "device_fixture.h"
#include "pantilt/frame.h"
#include "pantilt/head.h"

using namespace test_support;

namespace {

class core_head : public device_test {};

TEST_F(core_head, the_group_names_are_the_ones_the_library_reads) {
    std::string text;
    const char *geometry[2] = {
        "RotationSteps=230400\nMaxPos=230400\nRefPos=0\nEndsJoined=true\nZeroPosition=1000\n"
        "MinDegrees=-170\nMaxDegrees=170\n",
        "RotationSteps=230400\nMaxPos=115200\nRefPos=57600\nEndsJoined=false\nZeroPosition=57000\n"
        "MinDegrees=-80.5\nMaxDegrees=85\n"};
    const pt_frame want[2] = {{230400, 230400, 1, 0, 1000, -170.0, 170.0},
                              {230400, 115200, 0, 1, 57000, -80.5, 85.0}};
    for (int a = 0; a < 2; a++) {
        text += std::string("[") + pt_keyfile_axis_group(a) + "]\n" + geometry[a];
        text += std::string("[") + pt_keyfile_backend_group(a) + "]\n" +
                "ResetSpeedHoming=13000\nResetSpeed=100000\nFlipCoord=" + (a ? "true" : "false") +
                "\nMaximumPositionDeviation=100\nFlagLength=19200\nDefaultCurrent=0x11F12\n"
                "MaxCurrent=0x11F1F\n";
    }
    GKeyFile *kf = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_data(kf, text.c_str(), text.size(), G_KEY_FILE_NONE, nullptr));
    mcpt_dev *dev[2] = {pan, tilt};
    for (int a = 0; a < 2; a++) {
        SCOPED_TRACE(pt_axis_word(a));
        EXPECT_EQ(mcpt_setup(dev[a], kf), 0) << "the library found a group missing";
        pt_frame from_file{}, from_record{};
        char msg[160];
        ASSERT_EQ(pt_frame_from_keyfile(kf, a, &from_file, msg, sizeof msg), 0) << msg;
        pt_frame_defaults(a, &from_record);
        pt_frame_set_geometry(dev[a], &from_record);
        EXPECT_EQ(from_file.rotation_steps, from_record.rotation_steps);
        EXPECT_EQ(from_file.max_pos, from_record.max_pos);
        EXPECT_EQ(from_file.endless, from_record.endless);
        EXPECT_EQ(from_file.flipped, from_record.flipped);
        EXPECT_EQ(from_file.rotation_steps, want[a].rotation_steps);
        EXPECT_EQ(from_file.max_pos, want[a].max_pos);
        EXPECT_EQ(from_file.endless, want[a].endless);
        EXPECT_EQ(from_file.flipped, want[a].flipped);
        EXPECT_EQ(from_file.zero_position, want[a].zero_position);
        EXPECT_DOUBLE_EQ(from_file.min_degrees, want[a].min_degrees);
        EXPECT_DOUBLE_EQ(from_file.max_degrees, want[a].max_degrees);
    }
    EXPECT_TRUE(log_lines().empty()) << log_lines().front().text;
    g_key_file_free(kf);
    EXPECT_STREQ(pt_axis_word(MCPT_AXIS_PAN), "pan");
    EXPECT_EQ(pt_axis_from_word("tilt"), MCPT_AXIS_TILT);
    EXPECT_EQ(pt_axis_from_word("both"), -1);
}

}  // namespace
