// The service's D-Bus errors as the tool's exit codes, each with the service's message.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>

#include "head/head.h"

namespace {

// GIO starts threads of its own when its error domains are set up, and GLib threads crash
// under the target's user-mode emulator.
#ifdef SERVICE_ERRORS_EMULATED
#define SKIP_WHEN_EMULATED() GTEST_SKIP() << "GLib threads crash under the user-mode emulator"
#else
#define SKIP_WHEN_EMULATED() (void)0
#endif

TEST(service_errors, map_to_the_exit_codes_of_the_direct_mode) {
    SKIP_WHEN_EMULATED();
    const struct {
        const char *name;
        int code;
    } cases[] = {
        {"org.halvern.PanTilt1.Error.NotHomed", EXIT_NOT_HOMED},
        {"org.halvern.PanTilt1.Error.InvalidArgument", EXIT_USAGE},
        {"org.freedesktop.DBus.Error.InvalidArgs", EXIT_USAGE},
        {"org.halvern.PanTilt1.Error.Busy", EXIT_FAILED},
        {"org.halvern.PanTilt1.Error.AccessDenied", EXIT_FAILED},
        {"org.freedesktop.DBus.Error.AccessDenied", EXIT_FAILED},
        {"org.halvern.PanTilt1.Error.ShuttingDown", EXIT_NO_DEVICE},
        {"org.freedesktop.DBus.Error.ServiceUnknown", EXIT_NO_DEVICE},
        {"org.freedesktop.DBus.Error.NoReply", EXIT_NO_DEVICE},
        {"org.example.Unheard.Of", EXIT_NO_DEVICE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        GError *error = g_dbus_error_new_for_dbus_error(c.name, "the service's words");
        testing::internal::CaptureStderr();
        EXPECT_EQ(head_service_error_code(error, "move"), c.code);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err,
                  std::string("pantilt: move: pantiltd: the service's words (") + c.name + ")\n");
    }
}

TEST(service_errors, a_local_failure_means_the_head_cannot_be_reached) {
    SKIP_WHEN_EMULATED();
    GError *error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "Timeout was reached");
    testing::internal::CaptureStderr();
    EXPECT_EQ(head_service_error_code(error, "stop"), EXIT_NO_DEVICE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "pantilt: stop: pantiltd: Timeout was reached\n");
}

}  // namespace
