#include "service_fixture.h"
#include "preload.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace service_test {

namespace {

std::string preload_line() {
    if (std::strlen(PANTILTD_EMULATOR) != 0) return PANTILT_SIM_PATH;
    return preload_with_runtime(PANTILT_SIM_PATH);
}

std::vector<std::string> split(const std::string &s) {
    std::vector<std::string> words;
    std::istringstream in(s);
    std::string w;
    while (in >> w)
        words.push_back(w);
    return words;
}

}  // namespace

void service::SetUp() {
    // The target's user-mode emulator cannot start a program from an emulated process; the
    // script test (service_script.sh) runs the emulated service from the host instead.
    if (std::strlen(PANTILTD_EMULATOR) != 0)
        GTEST_SKIP() << "programs cannot be started under the emulator";
    char tmpl[] = "/tmp/pantiltd-test-XXXXXX";
    ASSERT_NE(g_mkdtemp(tmpl), nullptr);
    work_ = tmpl;
}

void service::TearDown() {
    if (pid_ != 0 && !exited_) {
        int status = terminate();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "pantiltd ended with status " << status << "\n"
            << service_log();
    }
    for (GDBusConnection *c : extra_) {
        g_dbus_connection_close_sync(c, nullptr, nullptr);
        g_object_unref(c);
    }
    extra_.clear();
    if (client_ != nullptr) {
        g_dbus_connection_close_sync(client_, nullptr, nullptr);
        g_object_unref(client_);
        client_ = nullptr;
    }
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (bus_ != nullptr) {
        g_test_dbus_down(bus_);
        g_object_unref(bus_);
        bus_ = nullptr;
    }
    if (!HasFailure()) {
        std::string cmd = "rm -rf " + work_;
        ASSERT_EQ(system(cmd.c_str()), 0);
    } else {
        std::printf("kept %s\n", work_.c_str());
    }
}

void service::start(const run_options &options) {
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);
    address_ = g_test_dbus_get_bus_address(bus_);

    std::vector<std::string> argv;
    argv.push_back("/bin/sh");
    argv.push_back("-c");
    argv.push_back("exec \"$@\" 2>\"$0\"");
    argv.push_back(work_ + "/log");
    std::string preload = preload_line();
    std::vector<std::string> emulator = split(PANTILTD_EMULATOR);
    for (const std::string &w : emulator)
        argv.push_back(w);
    if (!emulator.empty()) {
        argv.push_back("-E");
        argv.push_back("LD_PRELOAD=" + preload);
    }
    argv.push_back(PANTILTD_PATH);
    argv.push_back("--address");
    argv.push_back(address_);
    argv.push_back("--config");
    argv.push_back(PANTILT_KEYFILE);
    for (const std::string &a : options.args)
        argv.push_back(a);

    gchar **env = g_get_environ();
    if (emulator.empty()) env = g_environ_setenv(env, "LD_PRELOAD", preload.c_str(), TRUE);
    env = g_environ_setenv(env, "PANTILT_SIM_CLOCK", "real", TRUE);
    env = g_environ_setenv(env, "PANTILT_SIM_SPEEDUP", std::to_string(options.speedup).c_str(),
                           TRUE);
    env = g_environ_setenv(env, "PANTILT_SIM_ABORT_ON_OVERLAP", "1", TRUE);
    env = g_environ_unsetenv(env, "JOURNAL_STREAM");
    env = g_environ_unsetenv(env, "INVOCATION_ID");
    if (!options.sim_config.empty()) {
        std::string path = work_ + "/sim.conf";
        std::ofstream(path) << options.sim_config;
        env = g_environ_setenv(env, "PANTILT_SIM_CONFIG", path.c_str(), TRUE);
    }
    if (options.request_us > 0)
        env = g_environ_setenv(env, "PANTILT_SIM_REQUEST_US",
                               std::to_string(options.request_us).c_str(), TRUE);
    if (options.trace)
        env = g_environ_setenv(env, "PANTILT_SIM_TRACE", (work_ + "/trace.csv").c_str(), TRUE);

    std::vector<gchar *> args;
    for (std::string &a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    GError *error = nullptr;
    gboolean spawned = g_spawn_async(nullptr, args.data(), env, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                                     nullptr, &pid_, &error);
    g_strfreev(env);
    ASSERT_TRUE(spawned) << error->message;

    client_ = connect();
    const char *want = options.expect_homing ? "ready" : "unhomed or failed";
    bool serving = wait_until(
        [&] {
            std::string s = state();
            return options.expect_homing ? s == "ready" : (s == "unhomed" || s == "failed");
        },
        60000);
    ASSERT_TRUE(serving) << "pantiltd did not become " << want << "\n" << service_log();
}

GDBusConnection *service::connect() {
    GError *error = nullptr;
    GDBusConnection *c = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    EXPECT_NE(c, nullptr) << (error != nullptr ? error->message : "");
    if (c != nullptr && client_ != nullptr) {
        std::lock_guard<std::mutex> hold(extra_lock_);
        extra_.push_back(c);
    }
    return c;
}

bool service::running() {
    if (exited_) return false;
    pid_t r = waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) exited_ = true;
    return !exited_;
}

int service::end_with(int signo) {
    if (running()) {
        kill(pid_, signo);
        // Stopping waits for standstill (at most 10 s) and for a homing run to end.
        gint64 until = g_get_monotonic_time() + 40 * G_USEC_PER_SEC;
        while (running() && g_get_monotonic_time() < until)
            g_usleep(5000);
        if (running()) {
            ADD_FAILURE() << "pantiltd did not end after signal " << signo;
            kill(pid_, SIGKILL);
            waitpid(pid_, &status_, 0);
            exited_ = true;
        }
    }
    g_spawn_close_pid(pid_);
    return status_;
}

reply service::call(GDBusConnection *c, const char *path, const char *iface, const char *method,
                    GVariant *args, int timeout_ms) {
    reply r;
    GError *error = nullptr;
    r.value = g_dbus_connection_call_sync(c, bus_name, path, iface, method, args, nullptr,
                                          G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &error);
    if (error != nullptr) {
        gchar *remote = g_dbus_error_get_remote_error(error);
        r.error_name = remote != nullptr ? remote : "(local)";
        g_dbus_error_strip_remote_error(error);
        r.error_message = error->message;
        g_free(remote);
        g_error_free(error);
    }
    return r;
}

GVariant *service::property(const char *path, const char *iface, const char *name) {
    reply r =
        call(path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, name));
    if (!r.ok()) {
        ADD_FAILURE() << "Get " << name << ": " << r.error_name << ": " << r.error_message;
        return nullptr;
    }
    GVariant *v = nullptr;
    g_variant_get(r.value, "(v)", &v);
    return v;
}

int32_t service::position(unsigned axis) {
    GVariant *v = property(axis_path(axis), axis_iface, "Position");
    int32_t p = v != nullptr ? g_variant_get_int32(v) : INT32_MIN;
    if (v != nullptr) g_variant_unref(v);
    return p;
}

bool service::moving(unsigned axis) {
    GVariant *v = property(axis_path(axis), axis_iface, "Moving");
    bool m = v != nullptr && g_variant_get_boolean(v);
    if (v != nullptr) g_variant_unref(v);
    return m;
}

std::string service::state() {
    reply r = call(head_path, "org.freedesktop.DBus.Properties", "Get",
                   g_variant_new("(ss)", head_iface, "State"));
    if (!r.ok()) return "";
    GVariant *v = nullptr;
    g_variant_get(r.value, "(v)", &v);
    std::string s = g_variant_get_string(v, nullptr);
    g_variant_unref(v);
    return s;
}

uint32_t service::read_register(unsigned axis, uint8_t reg) {
    reply r = call(axis_path(axis), regs_iface, "ReadRegister", g_variant_new("(y)", reg));
    EXPECT_TRUE(r.ok()) << r.error_name << ": " << r.error_message;
    uint32_t value = 0;
    if (r.ok()) g_variant_get(r.value, "(u)", &value);
    return value;
}

static void on_homing_finished(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                               const gchar *, GVariant *params, gpointer data) {
    auto *end = static_cast<homing_end *>(data);
    gboolean ok = FALSE;
    const gchar *reason = nullptr;
    g_variant_get(params, "(b&s)", &ok, &reason);
    end->seen = true;
    end->success = ok != FALSE;
    end->reason = reason;
    end->signals++;
}

reply service::home(homing_end *end, int timeout_ms) {
    guint id = g_dbus_connection_signal_subscribe(client_, nullptr, head_iface, "HomingFinished",
                                                  head_path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                  on_homing_finished, end, nullptr);
    reply r = call(head_path, head_iface, "GotoHome", nullptr);
    if (r.ok()) wait_until([&] { return end->seen; }, timeout_ms);
    // Another signal would show up by the next state change at the latest.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_dbus_connection_signal_unsubscribe(client_, id);
    return r;
}

bool service::wait_until(const std::function<bool()> &done, int timeout_ms) {
    gint64 until = g_get_monotonic_time() + static_cast<gint64>(timeout_ms) * 1000;
    for (;;) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        if (done()) return true;
        if (g_get_monotonic_time() > until) return false;
        if (pid_ != 0 && !running()) return false;
        g_usleep(10000);
    }
}

bool service::wait_standstill(unsigned axis, int timeout_ms) {
    // One poll period after the command, so that the motion has been seen.
    g_usleep(100000);
    return wait_until([&] { return !moving(axis); }, timeout_ms);
}

std::string service::service_log() const {
    std::ifstream in(work_ + "/log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace service_test
