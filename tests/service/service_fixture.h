// Runs pantiltd as a program on the simulated head (preloaded, real clock sped up) with a
// private bus of its own, and talks to it as a client.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace service_test {

constexpr const char *bus_name = "org.halvern.PanTilt1";
constexpr const char *head_path = "/org/halvern/PanTilt1";
constexpr const char *pan_path = "/org/halvern/PanTilt1/pan";
constexpr const char *tilt_path = "/org/halvern/PanTilt1/tilt";
constexpr const char *head_iface = "org.halvern.PanTilt1.Head";
constexpr const char *axis_iface = "org.halvern.PanTilt1.Axis";
constexpr const char *regs_iface = "org.halvern.PanTilt1.Registers";
constexpr const char *error_prefix = "org.halvern.PanTilt1.Error.";

inline const char *axis_path(unsigned axis) {
    return axis == 0 ? pan_path : tilt_path;
}

// A method call's outcome: the reply, or the D-Bus error name and message.
struct reply {
    GVariant *value = nullptr;
    std::string error_name;
    std::string error_message;
    reply() = default;
    reply(const reply &) = delete;
    reply &operator=(const reply &) = delete;
    reply(reply &&o) noexcept
        : value(o.value),
          error_name(std::move(o.error_name)),
          error_message(std::move(o.error_message)) {
        o.value = nullptr;
    }
    ~reply() {
        if (value != nullptr) g_variant_unref(value);
    }
    bool ok() const { return value != nullptr; }
};

struct run_options {
    std::vector<std::string> args;  // extra command-line arguments of pantiltd
    std::string sim_config;         // text of PANTILT_SIM_CONFIG ("" for the default head)
    bool trace = false;             // PANTILT_SIM_TRACE into work_dir()/trace.csv
    long request_us = 0;            // PANTILT_SIM_REQUEST_US: head time per request (a slow host)
    bool expect_homing = true;      // wait for "ready" (else for "unhomed" or "failed")
    int speedup = 20;               // PANTILT_SIM_SPEEDUP: the head's time runs this much faster
};

// The end of a homing run as HomingFinished tells it.
struct homing_end {
    bool seen = false;
    bool success = false;
    std::string reason;
    int signals = 0;  // HomingFinished signals received
};

class service : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the bus and the service and waits until it serves (homed unless told otherwise).
    void start(const run_options &options = run_options{});
    // SIGTERM, then the exit status as waitpid reports it.
    int terminate() { return end_with(SIGTERM); }
    // Sends signo and waits (bounded) for the end; the exit status as waitpid reports it.
    int end_with(int signo);
    bool running();

    // A further client connection to the private bus (owned by the fixture unless closed).
    GDBusConnection *connect();
    GDBusConnection *client() const { return client_; }

    reply call(GDBusConnection *c, const char *path, const char *iface, const char *method,
               GVariant *args, int timeout_ms = 20000);
    reply call(const char *path, const char *iface, const char *method, GVariant *args) {
        return call(client_, path, iface, method, args);
    }
    GVariant *property(const char *path, const char *iface, const char *name);
    int32_t position(unsigned axis);
    bool moving(unsigned axis);
    std::string state();
    uint32_t read_register(unsigned axis, uint8_t reg);

    // Calls GotoHome (which returns once homing has started) and waits for HomingFinished,
    // listened for before the call; end->seen is false when it did not come in timeout_ms.
    reply home(homing_end *end, int timeout_ms = 60000);

    // Iterates the default main context until done() holds; false after timeout_ms.
    bool wait_until(const std::function<bool()> &done, int timeout_ms = 20000);
    bool wait_standstill(unsigned axis, int timeout_ms = 20000);

    std::string work_dir() const { return work_; }
    std::string bus_address() const { return address_; }
    std::string service_log() const;

  private:
    GTestDBus *bus_ = nullptr;
    std::string address_;
    std::string work_;
    GPid pid_ = 0;
    bool exited_ = false;
    int status_ = 0;
    GDBusConnection *client_ = nullptr;
    // Client threads open connections of their own while the test runs.
    std::mutex extra_lock_;
    std::vector<GDBusConnection *> extra_;
};

}  // namespace service_test
