// pantiltd's start-up refusals: bad command lines, a missing key file, no device.
#include <gtest/gtest.h>
#include <glib.h>

#include "preload.h"

#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

struct start_case {
    std::vector<std::string> args;
    bool with_head;
    int exit_code;
    const char *message;
    const char *sim_config = nullptr;  // key file of the simulated head
};

int run(const start_case &c, std::string &err) {
    std::vector<std::string> argv;
    std::istringstream emulator(PANTILTD_EMULATOR);
    for (std::string w; emulator >> w;)
        argv.push_back(w);
    if (c.with_head && !argv.empty()) {
        argv.push_back("-E");
        argv.push_back(std::string("LD_PRELOAD=") + PANTILT_SIM_PATH);
    }
    argv.push_back(PANTILTD_PATH);
    for (const std::string &a : c.args)
        argv.push_back(a);
    std::vector<gchar *> args;
    for (std::string &a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    gchar **env = g_get_environ();
    env = g_environ_unsetenv(env, "LD_PRELOAD");
    if (c.with_head && std::string(PANTILTD_EMULATOR).empty())
        env = g_environ_setenv(env, "LD_PRELOAD",
                               service_test::preload_with_runtime(PANTILT_SIM_PATH).c_str(), TRUE);
    env = g_environ_setenv(env, "PANTILT_SIM_CLOCK", "virtual", TRUE);
    if (c.sim_config != nullptr) env = g_environ_setenv(env, "PANTILT_SIM_CONFIG", c.sim_config, TRUE);
    gchar *err_text = nullptr;
    gint status = 0;
    GError *error = nullptr;
    gboolean ok = g_spawn_sync(nullptr, args.data(), env, G_SPAWN_DEFAULT, nullptr, nullptr,
                               nullptr, &err_text, &status, &error);
    g_strfreev(env);
    if (!ok) {
        err = error->message;
        g_error_free(error);
        return -1;
    }
    err = err_text != nullptr ? err_text : "";
    g_free(err_text);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The target's user-mode emulator cannot start a program from an emulated process; the
// script test (service_script.sh) runs the emulated service from the host instead.
bool emulated() {
    return std::string(PANTILTD_EMULATOR).empty() == false;
}

TEST(pantiltd_start, refusals_exit_with_their_code_and_reason) {
    if (emulated()) GTEST_SKIP() << "programs cannot be started under the emulator";
    const std::string key = PANTILT_KEYFILE;
    const start_case cases[] = {
        {{"--rate", "0"}, false, 1, "--rate 0 out of range (1..200)"},
        {{"--rate", "201"}, false, 1, "--rate 201 out of range"},
        {{"--rate", "fast"}, false, 1, "Cannot parse integer value"},
        {{"--rest-rate", "0"}, false, 1, "--rest-rate 0 out of range (1..20, the --rate)"},
        {{"--rest-rate", "21"}, false, 1, "--rest-rate 21 out of range (1..20, the --rate)"},
        {{"--rate", "3", "--rest-rate", "4"}, false, 1, "--rest-rate 4 out of range (1..3,"},
        {{"--rest-rate", "-1"}, false, 1, "--rest-rate -1 out of range"},
        {{"--session", "--address", "unix:path=/nonexistent"}, false, 1, "choose one of"},
        {{"--system", "--session"}, false, 1, "choose one of"},
        {{"--bogus"}, false, 1, "Unknown option --bogus\nTry 'pantiltd --help'"},
        {{"extra"}, false, 1, "unexpected argument 'extra'"},
        {{"-c", "/nonexistent/pantilt.conf", "--session"},
         false,
         4,
         "cannot read the key file /nonexistent/pantilt.conf"},
        {{"-c", key, "--session"}, false, 2, "cannot open the head: /dev/pantilt"},
        {{"--stop-head"}, false, 2, "cannot open the head: /dev/pantilt"},
    };
    for (const start_case &c : cases) {
        std::string joined;
        for (const std::string &a : c.args)
            joined += a + " ";
        SCOPED_TRACE(joined);
        std::string err;
        EXPECT_EQ(run(c, err), c.exit_code) << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
}

TEST(pantiltd_start, version_is_the_projects) {
    if (emulated()) GTEST_SKIP() << "programs cannot be started under the emulator";
    gchar *out = nullptr;
    gint status = 0;
    gchar *argv[] = {const_cast<gchar *>(PANTILTD_PATH), const_cast<gchar *>("--version"),
                     nullptr};
    ASSERT_TRUE(g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out,
                             nullptr, &status, nullptr));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(std::string(out), std::string("pantiltd ") + PANTILTD_VERSION + "\n");
    g_free(out);
}

// --stop-head on a head that no program holds: both axes ramped down, nothing configured.
TEST(pantiltd_start, stop_head_ramps_a_left_head_down) {
    if (emulated()) GTEST_SKIP() << "programs cannot be started under the emulator";
    std::string err;
    start_case c{{"--stop-head"}, true, 0, "both axes stopped"};
    EXPECT_EQ(run(c, err), 0) << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
}

// A head whose controllers do not answer: refused before setup writes a register.
TEST(pantiltd_start, a_dead_controller_is_no_head) {
    if (emulated()) GTEST_SKIP() << "programs cannot be started under the emulator";
    char tmpl[] = "/tmp/pantiltd-dead-XXXXXX";
    int fd = g_mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    const char text[] = "[SimDevice]\nRequestErrno=EIO\n";
    ASSERT_EQ(write(fd, text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
    close(fd);
    std::string err;
    start_case c{{"-c", PANTILT_KEYFILE, "--session"}, true, 2,
                 "the pan controller does not answer", tmpl};
    EXPECT_EQ(run(c, err), 2) << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_NE(err.find("the tilt controller does not answer"), std::string::npos) << err;
    unlink(tmpl);
}

TEST(pantiltd_start, an_unreachable_bus_leaves_the_head_stopped_and_fails) {
    if (emulated()) GTEST_SKIP() << "programs cannot be started under the emulator";
    std::string err;
    start_case c{{"-c", PANTILT_KEYFILE, "--address", "unix:path=/nonexistent/bus"},
                 true,
                 1,
                 "cannot serve on the bus"};
    EXPECT_EQ(run(c, err), 1) << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
}

}  // namespace
