// The key-file groups and the geometry, tied to what the library reads: a key file written with
// the core's group names configures both axes, and the geometry the core reads from it is the
// one the library's records hold.
#include <gtest/gtest.h>

#include <string>

#include "device_fixture.h"
#include "pantilt/head.h"

using namespace test_support;

namespace {

class core_head : public device_test {};

TEST_F(core_head, the_group_names_are_the_ones_the_library_reads) {
    std::string text;
    const char *geometry[2] = {
        "RotationSteps=230400\nMaxPos=230400\nRefPos=0\nEndsJoined=true\n",
        "RotationSteps=230400\nMaxPos=115200\nRefPos=57600\nEndsJoined=false\n"};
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
        pt_axis_geometry from_file{}, from_record{};
        char msg[160];
        ASSERT_EQ(pt_geometry_from_keyfile(kf, a, &from_file, msg, sizeof msg), 0) << msg;
        pt_geometry_from_dev(dev[a], &from_record);
        EXPECT_EQ(from_file.rotation_steps, from_record.rotation_steps);
        EXPECT_EQ(from_file.max_pos, from_record.max_pos);
        EXPECT_EQ(from_file.endless, from_record.endless);
        EXPECT_EQ(from_file.flipped, from_record.flipped);
    }
    EXPECT_TRUE(log_lines().empty()) << log_lines().front().text;
    g_key_file_free(kf);
    EXPECT_STREQ(pt_axis_word(MCPT_AXIS_PAN), "pan");
    EXPECT_EQ(pt_axis_from_word("tilt"), MCPT_AXIS_TILT);
    EXPECT_EQ(pt_axis_from_word("both"), -1);
}

}  // namespace
