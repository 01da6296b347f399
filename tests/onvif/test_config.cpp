// The gateway's key file: what it still reads of the axes (ONVIF's speed scale, the lens's
// field of view), and the message for each key of the axis frame that moved to pantiltd.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <glib/gstdio.h>
#include <unistd.h>

#include "config.h"

namespace {

struct Loaded {
    OnvifConfig *config = nullptr;
    std::string error;
    std::vector<std::string> warnings;
};

void capture(const gchar *, GLogLevelFlags, const gchar *message, gpointer data) {
    static_cast<std::vector<std::string> *>(data)->emplace_back(message);
}

Loaded load(const std::string &text) {
    Loaded l;
    char *path = nullptr;
    int fd = g_file_open_tmp("onvif-conf-XXXXXX", &path, nullptr);
    EXPECT_GE(fd, 0);
    close(fd);
    EXPECT_TRUE(g_file_set_contents(path, text.c_str(), -1, nullptr));
    guint id = g_log_set_handler(nullptr, static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING), capture, &l.warnings);
    GError *error = nullptr;
    l.config = onvif_config_load(path, &error);
    g_log_remove_handler(nullptr, id);
    if (error != nullptr) {
        l.error = error->message;
        g_error_free(error);
    }
    g_unlink(path);
    g_free(path);
    return l;
}

TEST(OnvifConfig, KeysOfTheAxisFrameGetAMessageNamingWhereTheyMoved) {
    const struct {
        const char *text;
        std::vector<std::string> moved;  // "[Group] Key", in the order of the messages
    } cases[] = {
        {"[Pan]\nMaxSpeed=100000\n", {}},
        {"[Tilt]\nZeroPosition=57600\n", {"[Tilt] ZeroPosition"}},
        {"[Pan]\nZeroPosition=0\nMinDegrees=-180\nMaxDegrees=180\n[Tilt]\nMaxDegrees=90\n",
         {"[Pan] ZeroPosition", "[Pan] MinDegrees", "[Pan] MaxDegrees", "[Tilt] MaxDegrees"}},
        // Even a value the old reader refused: it is not read at all.
        {"[Tilt]\nMinDegrees=banana\n", {"[Tilt] MinDegrees"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        Loaded l = load(c.text);
        ASSERT_NE(l.config, nullptr) << l.error;
        ASSERT_EQ(l.warnings.size(), c.moved.size());
        for (size_t i = 0; i < c.moved.size(); i++) {
            EXPECT_NE(l.warnings[i].find(c.moved[i] + " is not read here"), std::string::npos) << l.warnings[i];
            EXPECT_NE(l.warnings[i].find("pantiltd"), std::string::npos) << l.warnings[i];
            EXPECT_NE(l.warnings[i].find("/etc/pantilt/pantilt.conf"), std::string::npos) << l.warnings[i];
        }
        onvif_config_free(l.config);
    }
}

TEST(OnvifConfig, SpeedScaleAndFieldOfView) {
    Loaded l = load("[Pan]\nMaxSpeed=123\n[Tilt]\nMaxSpeed=456\n[Media]\nHorizontalFov=90.5\nVerticalFov=45\n");
    ASSERT_NE(l.config, nullptr) << l.error;
    EXPECT_EQ(l.config->pan.max_speed, 123u);
    EXPECT_EQ(l.config->tilt.max_speed, 456u);
    EXPECT_DOUBLE_EQ(l.config->pan.fov_degrees, 90.5);
    EXPECT_DOUBLE_EQ(l.config->tilt.fov_degrees, 45.0);
    onvif_config_free(l.config);
    l = load("");
    ASSERT_NE(l.config, nullptr) << l.error;
    EXPECT_EQ(l.config->pan.max_speed, 200000u) << "the defaults";
    EXPECT_DOUBLE_EQ(l.config->pan.fov_degrees, 60.0);
    EXPECT_DOUBLE_EQ(l.config->tilt.fov_degrees, 34.0);
    onvif_config_free(l.config);
    for (const char *bad : {"[Media]\nHorizontalFov=0\n", "[Media]\nVerticalFov=181\n", "[Media]\nHorizontalFov=wide\n",
                            "[Pan]\nMaxSpeed=0\n", "[Tilt]\nMaxSpeed=529459\n"}) {
        l = load(bad);
        EXPECT_EQ(l.config, nullptr) << bad;
        EXPECT_FALSE(l.error.empty()) << bad;
        onvif_config_free(l.config);
    }
}

}  // namespace
