// pantiltd as a program on the simulated head: its interface, its refusals, its clients.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "service_fixture.h"

namespace service_test {
namespace {

// Drives pantiltd over D-Bus on the simulated head and compares what its replies, properties,
// signals, log and raw controller registers say about the same event. A test starts the service
// through the fixture, sends commands, and waits with wait_until for motion to end, because a move
// is answered before it is finished. Signals and asynchronous replies are delivered by the main
// context, so they arrive while such a wait iterates it. Small helpers turn GetAll replies, change
// signals, Diagnose rows and the simulator's trace into maps. Axis 0 is pan and axis 1 is tilt
// throughout.
constexpr uint8_t IHOLD_IRUN = 0x10;
constexpr uint8_t XACTUAL = 0x21;
constexpr uint8_t VACTUAL = 0x22;
constexpr uint8_t XTARGET = 0x2D;

// Properties of one axis as GetAll gives them.
std::map<std::string, GVariant *> all_properties(GVariant *reply_value) {
    std::map<std::string, GVariant *> out;
    GVariantIter *it = nullptr;
    g_variant_get(reply_value, "(a{sv})", &it);
    const gchar *key = nullptr;
    GVariant *v = nullptr;
    // The key is borrowed from the reply and copied into the map, while each v is a new reference
    // that the map takes over. g_variant_iter_loop would not do here, since it drops the value
    // again at the next round. The caller gives the references back with release().
    while (g_variant_iter_next(it, "{&sv}", &key, &v))
        out[key] = v;
    g_variant_iter_free(it);
    return out;
}

// Drops the references that all_properties() handed over, then empties the map so that no stale
// pointer stays behind in it.
void release(std::map<std::string, GVariant *> &m) {
    for (auto &kv : m)
        g_variant_unref(kv.second);
    m.clear();
}

// Collects the PropertiesChanged signals of one object.
struct change_log {
    // One map per signal, in order of arrival, so that a test can tell which properties changed
    // together and not just that they changed.
    std::vector<std::map<std::string, std::string>> signals;
    // 0 means not subscribed; GIO gives out nonzero ids.
    guint id = 0;
    // Borrowed, not referenced: the connection has to outlive the log, whose destructor still uses
    // it.
    GDBusConnection *c = nullptr;

    static void on_signal(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                          const gchar *, GVariant *params, gpointer data) {
        auto *self = static_cast<change_log *>(data);
        const gchar *iface = nullptr;
        GVariantIter *changed = nullptr;
        GVariantIter *invalidated = nullptr;
        // The interface name is borrowed from params, but both iterators are allocated and must be
        // freed, even the one for invalidated names that is not read.
        g_variant_get(params, "(&sa{sv}as)", &iface, &changed, &invalidated);
        std::map<std::string, std::string> one;
        const gchar *key = nullptr;
        GVariant *v = nullptr;
        while (g_variant_iter_next(changed, "{&sv}", &key, &v)) {
            // Printed without type annotations, so an int32 shows as 100000, a boolean as true and
            // a string with its quotes, 'ready'. The values given to count() must be written the
            // same way.
            gchar *text = g_variant_print(v, FALSE);
            one[key] = text;
            g_free(text);
            g_variant_unref(v);
        }
        g_variant_iter_free(changed);
        g_variant_iter_free(invalidated);
        self->signals.push_back(one);
    }
    // Registers this object's address with GIO, so the log must stay where it is while subscribed.
    // It keeps a single id: call this once per log. The handler runs in the main context that is
    // the calling thread's default at this moment.
    void subscribe(GDBusConnection *conn, const char *path) {
        c = conn;
        id = g_dbus_connection_signal_subscribe(conn, bus_name, "org.freedesktop.DBus.Properties",
                                                "PropertiesChanged", path, nullptr,
                                                G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
    }
    // Ends the subscription before the memory goes, since on_signal would otherwise write into a
    // log that no longer exists.
    ~change_log() {
        if (id != 0) g_dbus_connection_signal_unsubscribe(c, id);
    }
    // Signals in which key took the value `value` (as g_variant_print shows it).
    size_t count(const std::string &key, const std::string &value) const {
        size_t n = 0;
        for (const auto &s : signals) {
            auto it = s.find(key);
            if (it != s.end() && it->second == value) n++;
        }
        return n;
    }
};

TEST_F(service, properties_after_homing_match_the_simulated_controllers) {
    start();
    for (unsigned axis = 0; axis < 2; ++axis) {
        SCOPED_TRACE(axis == 0 ? "pan" : "tilt");
        reply r = call(axis_path(axis), "org.freedesktop.DBus.Properties", "GetAll",
                       g_variant_new("(s)", axis_iface));
        ASSERT_TRUE(r.ok()) << r.error_message;
        auto p = all_properties(r.value);
        const int32_t home = axis == 0 ? 0 : 57600;
        EXPECT_EQ(g_variant_get_int32(p["Position"]), home);
        EXPECT_EQ(static_cast<int32_t>(read_register(axis, XACTUAL)), home);
        // The frame's degrees: the tilt's zero is its flag edge, ZeroPosition 57600.
        EXPECT_DOUBLE_EQ(g_variant_get_double(p["PositionDegrees"]), 0.0);
        EXPECT_EQ(g_variant_get_int32(p["ZeroPosition"]), home);
        EXPECT_DOUBLE_EQ(g_variant_get_double(p["MinDegrees"]), axis == 0 ? -180.0 : -90.0);
        EXPECT_DOUBLE_EQ(g_variant_get_double(p["MaxDegrees"]), axis == 0 ? 180.0 : 90.0);
        EXPECT_EQ(g_variant_get_uint32(p["RotationSteps"]), 230400u);
        EXPECT_EQ(g_variant_get_boolean(p["EndsJoined"]) != 0, axis == 0);
        EXPECT_EQ(g_variant_get_int32(p["MaxPos"]), axis == 0 ? 230400 : 115200);
        EXPECT_FALSE(g_variant_get_boolean(p["FlipCoord"]));
        EXPECT_FALSE(g_variant_get_boolean(p["Moving"]));
        EXPECT_FALSE(g_variant_get_boolean(p["Error"]));
        EXPECT_STREQ(g_variant_get_string(p["ErrorReason"], nullptr), "");
        EXPECT_TRUE(g_variant_get_boolean(p["Homed"]));
        EXPECT_STREQ(g_variant_get_string(p["PowerMode"], nullptr), "default");
        EXPECT_STREQ(g_variant_get_string(p["State"], nullptr), "ready");
        // The measured factor of the simulated head lies near its real speed ratio (1.3). The
        // head runs in sped-up real time here, so a loaded machine's late wake-ups shift the
        // measurement; the bounds still tell the ratio from its inverse (0.77) and from the
        // raw fixed-point factor (about 5300).
        const double factor = g_variant_get_double(p["SpeedFactor"]);
        EXPECT_GT(factor, 1.1);
        EXPECT_LT(factor, 1.6);
        const gint64 utc = g_variant_get_int64(p["UtcTime"]);
        EXPECT_LT(std::llabs(utc - g_get_real_time()), 5 * G_USEC_PER_SEC);
        release(p);
    }
    GVariant *rate = property(head_path, head_iface, "PollRate");
    ASSERT_NE(rate, nullptr);
    EXPECT_EQ(g_variant_get_uint32(rate), 20u);
    g_variant_unref(rate);
}

TEST_F(service, moves_reach_their_targets_and_signal_their_motion) {
    start();
    change_log pan_changes;
    // Subscribed before the move is sent; otherwise the signal that reports Moving as true could
    // pass unseen and the counts below would not hold.
    pan_changes.subscribe(client(), pan_path);

    // Slow enough (4 s of head time, 200 ms here) that several polls see the motion.
    reply abs =
        call(pan_path, axis_iface, "AbsoluteMove", g_variant_new("(uus)", 100000u, 25000u, "p"));
    ASSERT_TRUE(abs.ok()) << abs.error_message;
    reply rel = call(tilt_path, axis_iface, "RelativeMove", g_variant_new("(iu)", -1000, 20000u));
    ASSERT_TRUE(rel.ok()) << rel.error_message;
    // Both conditions are needed. Moving can still be true when the position already shows the
    // target, and a position alone does not tell whether the axis rests there.
    ASSERT_TRUE(wait_until([&] { return !moving(0) && position(0) == 100000; }));
    // Tilt starts from its home at 57600, so a distance of -1000 ends at 56600.
    ASSERT_TRUE(wait_until([&] { return !moving(1) && position(1) == 56600; }));
    EXPECT_EQ(read_register(0, XACTUAL), 100000u);
    EXPECT_EQ(read_register(1, XACTUAL), 56600u);
    EXPECT_EQ(read_register(0, VACTUAL), 0u);

    // The signals told the motion: it started, it ended at the target; no signal repeats an
    // unchanged value.
    ASSERT_TRUE(wait_until([&] { return pan_changes.count("Position", "100000") == 1; }, 2000));
    // Exactly one of each: a second "true" or "false" would mean that the motion seemed to break
    // off on the way or that an unchanged value was sent again.
    EXPECT_EQ(pan_changes.count("Moving", "true"), 1u);
    EXPECT_EQ(pan_changes.count("Moving", "false"), 1u);
    for (const auto &s : pan_changes.signals)
        EXPECT_EQ(s.count("Homed"), 0u);

    // The shorter way from 100000 to 200000 is upward; "n" goes the long way round.
    reply back =
        call(pan_path, axis_iface, "AbsoluteMove", g_variant_new("(uus)", 90000u, 300000u, "n"));
    ASSERT_TRUE(back.ok()) << back.error_message;
    ASSERT_TRUE(wait_until([&] { return !moving(0) && position(0) == 90000; }));
}

// One move and whether Moving must be true right after its reply. The arguments are a tuple in
// GVariant text: a bare number is an int32, so unsigned ones carry the word uint32, and a tuple of
// one needs its comma, as in (-30000,). Only the relative move by 0 expects no motion.
struct move_case {
    unsigned axis;
    const char *method;
    const char *args;  // GVariant text
    bool moves;
};

// A client that reads right after the reply of its move sees the move: the service reads the
// axis again before it answers, and a command counts as motion until the ramp shows it. A move
// of no distance, after the same axis's run was stopped, does not move it.
class service_first_read : public service {
  protected:
    void check_the_moves() {
        const move_case cases[] = {
            // Slow (tens of seconds of head time): each is still under way at the first read,
            // however late the reply reaches the test; each is stopped after the reads.
            {0, "AbsoluteMove", "(uint32 100000, uint32 2000, 'p')", true},
            {1, "AbsoluteMove", "(uint32 30000, uint32 1000, '')", true},
            {0, "RelativeMove", "(-30000, uint32 1000)", true},
            {1, "RelativeMove", "(20000, uint32 1000)", true},
            {0, "ContinuousMove", "(-30000,)", true},
            {1, "ContinuousMove", "(20000,)", true},
            {1, "RelativeMove", "(0, uint32 20000)", false},
        };
        for (const move_case &c : cases) {
            SCOPED_TRACE(std::string(c.method) + " " + c.args);
            GVariant *args = g_variant_parse(nullptr, c.args, nullptr, nullptr, nullptr);
            ASSERT_NE(args, nullptr);
            const uint32_t before = read_register(c.axis, XACTUAL);
            reply r = call(axis_path(c.axis), axis_iface, c.method, args);
            g_variant_unref(args);  // parsed values are not floating: the call did not take it
            ASSERT_TRUE(r.ok()) << r.error_message;
            EXPECT_EQ(moving(c.axis), c.moves);
            reply all = call(axis_path(c.axis), "org.freedesktop.DBus.Properties", "GetAll",
                             g_variant_new("(s)", axis_iface));
            ASSERT_TRUE(all.ok()) << all.error_message;
            auto p = all_properties(all.value);
            EXPECT_EQ(g_variant_get_boolean(p["Moving"]) != 0, c.moves);
            release(p);
            if (!c.moves) {
                EXPECT_EQ(read_register(c.axis, XACTUAL), before);
            }
            ASSERT_TRUE(call(axis_path(c.axis), axis_iface, "Stop", nullptr).ok());
            ASSERT_TRUE(wait_standstill(c.axis));
        }
    }
};

TEST_F(service_first_read, after_a_move_reply_shows_the_move) {
    start();
    check_the_moves();
}

// The same where every device request takes 6 ms of the head's time (0.3 ms here), as on a
// slow or busy host: the library's writes of one move lie steps apart, and a positioning move
// from rest must not first head for the target the controller kept from a stopped move.
TEST_F(service_first_read, after_a_move_reply_shows_the_move_on_a_slow_host) {
    run_options o;
    o.request_us = 6000;
    start(o);
    check_the_moves();
}

TEST_F(service, continuous_move_runs_until_stopped) {
    start();
    reply run = call(pan_path, axis_iface, "ContinuousMove", g_variant_new("(i)", -60000));
    ASSERT_TRUE(run.ok()) << run.error_message;
    ASSERT_TRUE(wait_until([&] { return moving(0); }));
    // Takes any position as a reference and waits for a different one, which proves motion without
    // assuming how fast it is or where it began.
    const int32_t first = position(0);
    ASSERT_TRUE(wait_until([&] { return position(0) != first; }));
    // The register value is unsigned, so a downward speed does not show as less than zero.
    // Comparing with 0 tells motion from standstill in either direction.
    EXPECT_NE(read_register(0, VACTUAL), 0u);
    reply stop = call(pan_path, axis_iface, "Stop", nullptr);
    ASSERT_TRUE(stop.ok()) << stop.error_message;
    ASSERT_TRUE(wait_standstill(0));
    EXPECT_EQ(read_register(0, VACTUAL), 0u);
    // Stop and ContinuousMove went to pan alone; tilt must not have been drawn in.
    EXPECT_FALSE(moving(1));
}

// A head so slow that one poll of both axes takes longer than the poll's period (2 ms a
// request at 50 Hz): the poll, above the bus's dispatch, must still leave the bus time to be
// served, or neither the reads nor the Stop of a run that never ends by itself are answered.
TEST_F(service, a_poll_slower_than_its_period_leaves_the_bus_served) {
    run_options o;
    o.args = {"--rate", "50"};
    o.request_us = 40000;
    start(o);
    reply run = call(pan_path, axis_iface, "ContinuousMove", g_variant_new("(i)", 60000));
    ASSERT_TRUE(run.ok()) << run.error_name << ": " << run.error_message;
    EXPECT_TRUE(moving(0));
    reply stop = call(pan_path, axis_iface, "Stop", nullptr);
    ASSERT_TRUE(stop.ok()) << stop.error_name << ": " << stop.error_message;
    ASSERT_TRUE(wait_standstill(0));
    EXPECT_EQ(read_register(0, VACTUAL), 0u);
}

TEST_F(service, head_stop_halts_both_axes) {
    start();
    ASSERT_TRUE(call(pan_path, axis_iface, "ContinuousMove", g_variant_new("(i)", 50000)).ok());
    ASSERT_TRUE(call(tilt_path, axis_iface, "ContinuousMove", g_variant_new("(i)", 20000)).ok());
    // Both axes have to be seen moving first, or the standstill after Stop would prove nothing.
    ASSERT_TRUE(wait_until([&] { return moving(0) && moving(1); }));
    ASSERT_TRUE(call(head_path, head_iface, "Stop", nullptr).ok());
    ASSERT_TRUE(wait_standstill(0));
    ASSERT_TRUE(wait_standstill(1));
    EXPECT_EQ(read_register(0, VACTUAL), 0u);
    EXPECT_EQ(read_register(1, VACTUAL), 0u);
}

TEST_F(service, set_power_loads_the_chosen_current) {
    start();
    // IHOLD_IRUN words of the default head's key file.
    ASSERT_TRUE(call(tilt_path, axis_iface, "SetPower", g_variant_new("(s)", "max")).ok());
    // Read straight after the reply, without a wait: the current must already be loaded when
    // SetPower answers. The PowerMode property below is given time to follow.
    EXPECT_EQ(read_register(1, IHOLD_IRUN), 0x11F1Fu);
    ASSERT_TRUE(wait_until([&] {
        GVariant *v = property(tilt_path, axis_iface, "PowerMode");
        bool max = v != nullptr && std::string(g_variant_get_string(v, nullptr)) == "max";
        if (v != nullptr) g_variant_unref(v);
        return max;
    }));
    ASSERT_TRUE(call(tilt_path, axis_iface, "SetPower", g_variant_new("(s)", "default")).ok());
    EXPECT_EQ(read_register(1, IHOLD_IRUN), 0x11512u);
    // Pan keeps its own word throughout, since both calls named the tilt axis.
    EXPECT_EQ(read_register(0, IHOLD_IRUN), 0x11F12u);
}

TEST_F(service, raw_registers_read_and_write) {
    start();
    reply w = call(pan_path, regs_iface, "WriteRegister", g_variant_new("(yu)", XACTUAL, 1234u));
    ASSERT_TRUE(w.ok()) << w.error_message;
    // Only pan was written. Its new count of 1234 is read back, and tilt must still hold its homed
    // 57600, which shows that the object path selects the controller.
    EXPECT_EQ(read_register(0, XACTUAL), 1234u);
    EXPECT_EQ(read_register(1, XACTUAL), 57600u);
}

// A call that must fail. The error name is compared whole, but the message is only searched for,
// so an empty one fits any text. The pointers are borrowed: a string that provides one must live
// as long as the table.
struct bad_call {
    const char *path;
    const char *iface;
    const char *method;
    const char *args;  // GVariant text
    const char *error;
    const char *message;  // part of the message
};

TEST_F(service, bad_arguments_get_dbus_errors_and_never_reach_the_head) {
    start();
    const std::string invalid = std::string(error_prefix) + "InvalidArgument";
    // Several rows sit right at a limit: 230399 is the last position, so 230400 is the first
    // refused, and 529458 is the top speed, so 529459 and -529459 are refused. The row with
    // -2147483648 matters because that value has no positive counterpart in an int32, so a check
    // that simply negates it would overflow.
    const bad_call cases[] = {
        {pan_path, axis_iface, "AbsoluteMove", "(uint32 230400, uint32 1000, 'p')", invalid.c_str(),
         "position 230400 out of range (0..230399)"},
        {pan_path, axis_iface, "AbsoluteMove", "(uint32 4294967295, uint32 1000, 's')",
         invalid.c_str(), "position 4294967295 out of range"},
        {pan_path, axis_iface, "AbsoluteMove", "(uint32 0, uint32 0, 'p')", invalid.c_str(),
         "speed 0 out of range (1..529458 microsteps/s)"},
        {tilt_path, axis_iface, "AbsoluteMove", "(uint32 0, uint32 529459, 'p')", invalid.c_str(),
         "speed 529459 out of range"},
        {pan_path, axis_iface, "AbsoluteMove", "(uint32 10, uint32 1000, 'x')", invalid.c_str(),
         "direction \"x\" is none of"},
        {pan_path, axis_iface, "AbsoluteMove", "(uint32 10, uint32 1000, 'pn')", invalid.c_str(),
         "direction \"pn\""},
        {pan_path, axis_iface, "AbsoluteMove", "(uint32 10, uint32 1000, 'P')", invalid.c_str(),
         "direction \"P\""},
        {pan_path, axis_iface, "RelativeMove", "(int32 -2147483648, uint32 1000)", invalid.c_str(),
         "distance -2147483648 out of range"},
        {tilt_path, axis_iface, "RelativeMove", "(int32 10, uint32 4294967295)", invalid.c_str(),
         "speed 4294967295 out of range"},
        {pan_path, axis_iface, "ContinuousMove", "(int32 0,)", invalid.c_str(),
         "speed 0 changes nothing"},
        {pan_path, axis_iface, "ContinuousMove", "(int32 529459,)", invalid.c_str(),
         "speed 529459 out of range"},
        {tilt_path, axis_iface, "ContinuousMove", "(int32 -529459,)", invalid.c_str(),
         "speed -529459 out of range"},
        {pan_path, axis_iface, "ContinuousMove", "(int32 -2147483648,)", invalid.c_str(),
         "out of range"},
        {pan_path, axis_iface, "SetPower", "('turbo',)", invalid.c_str(),
         "power mode \"turbo\" is neither"},
        {pan_path, axis_iface, "SetPower", "('',)", invalid.c_str(), "power mode \"\""},
        // Arguments of the wrong types never reach the service's handlers.
        {pan_path, axis_iface, "AbsoluteMove", "(int32 10, uint32 1000, 'p')",
         "org.freedesktop.DBus.Error.InvalidArgs", "Type of message"},
        {pan_path, axis_iface, "ContinuousMove", "()", "org.freedesktop.DBus.Error.InvalidArgs",
         ""},
        {head_path, axis_iface, "Stop", "()", "org.freedesktop.DBus.Error.UnknownMethod", ""},
        {pan_path, axis_iface, "Jump", "()", "org.freedesktop.DBus.Error.UnknownMethod", ""},
        {pan_path, "org.freedesktop.DBus.Properties", "Get",
         "('org.halvern.PanTilt1.Axis', 'Speed')", "org.freedesktop.DBus.Error.InvalidArgs",
         "Speed"},
        {pan_path, "org.freedesktop.DBus.Properties", "Set",
         "('org.halvern.PanTilt1.Axis', 'Position', <int32 5>)",
         "org.freedesktop.DBus.Error.InvalidArgs", "not writable"},
    };
    for (const bad_call &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.args);
        GVariant *args = g_variant_parse(nullptr, c.args, nullptr, nullptr, nullptr);
        ASSERT_NE(args, nullptr);
        reply r = call(c.path, c.iface, c.method, args);
        g_variant_unref(args);  // parsed values are not floating: the call did not take it
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(r.error_name, c.error);
        EXPECT_NE(r.error_message.find(c.message), std::string::npos) << r.error_message;
    }
    // Nothing moved, and the service still serves.
    g_usleep(200000);
    // At the default 20 polls a second the pause above spans about four polls, enough for a move
    // started by mistake to show here. The registers must still hold the homed positions, 0 and
    // 57600.
    EXPECT_FALSE(moving(0));
    EXPECT_FALSE(moving(1));
    EXPECT_EQ(read_register(0, XACTUAL), 0u);
    EXPECT_EQ(read_register(1, XACTUAL), 57600u);
    EXPECT_TRUE(running());
}

// A GotoHome call answered later, on its own connection.
struct pending_call {
    // Set last in finished(), so whoever sees it true finds error_name complete.
    std::atomic<bool> done{false};
    // Stays empty when the call succeeds.
    std::string error_name;
    // Completes the call, which is the only way to get at its result, and drops the reply value
    // because just success or the error name matters.
    static void finished(GObject *source, GAsyncResult *res, gpointer data) {
        auto *self = static_cast<pending_call *>(data);
        GError *error = nullptr;
        GVariant *v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
        if (v != nullptr) g_variant_unref(v);
        if (error != nullptr) {
            gchar *remote = g_dbus_error_get_remote_error(error);
            // The remote name is null when the error arose on the client's side, such as a
            // timeout; the plain message then stands in so that error_name is not empty.
            self->error_name = remote != nullptr ? remote : error->message;
            g_free(remote);
            g_error_free(error);
        }
        self->done = true;
    }
};

TEST_F(service, while_homing_reads_answer_and_commands_are_busy) {
    start();
    ASSERT_TRUE(
        call(pan_path, axis_iface, "RelativeMove", g_variant_new("(iu)", 3000, 50000u)).ok());
    ASSERT_TRUE(wait_until([&] { return !moving(0) && position(0) == 3000; }));

    GDBusConnection *other = connect();
    // GotoHome returns once homing has started, with the state published before the reply;
    // each run's end comes as HomingFinished.
    struct homing_ends {
        std::atomic<int> count{0};
        std::atomic<int> failed{0};
    } ends;
    guint sub = g_dbus_connection_signal_subscribe(
        client(), nullptr, head_iface, "HomingFinished", head_path, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
           GVariant *params, gpointer data) {
            auto *e = static_cast<homing_ends *>(data);
            gboolean ok = FALSE;
            g_variant_get(params, "(b&s)", &ok, nullptr);
            if (!ok) e->failed++;
            e->count++;
        },
        &ends, nullptr);
    // A homing started by the test, and where the last poll before it saw the pan.
    int started = 0;
    int32_t polled_before = 0;
    auto start_homing = [&] {
        polled_before = position(0);
        pending_call home;
        g_dbus_connection_call(client(), bus_name, head_path, head_iface, "GotoHome", nullptr,
                               nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
                               pending_call::finished, &home);
        if (!wait_until([&] { return home.done.load(); }, 5000) || home.error_name != "")
            return false;
        ++started;
        return state() == "homing" || ends.count.load() == started;
    };
    ASSERT_TRUE(start_homing());
    EXPECT_EQ(polled_before, 3000);

    const std::string busy = std::string(error_prefix) + "Busy";
    // What a call during homing answers, as the error name and whether the message names the
    // homing; a read answers the last poll's values.
    auto command = [&](const char *path, const char *iface, const char *method,
                       const char *text) {
        return [=, &other]() -> std::string {
            GVariant *args = g_variant_parse(nullptr, text, nullptr, nullptr, nullptr);
            if (args == nullptr) return "unparsed arguments";
            reply r = call(other, path, iface, method, args);
            g_variant_unref(args);  // parsed values are not floating: the call did not take it
            return r.error_name + (r.error_message.find("homing runs") != std::string::npos
                                       ? " (homing runs)"
                                       : "");
        };
    };
    const struct {
        const char *what;
        std::function<std::string()> observe;
        std::string expected;  // empty: Busy, the message naming the homing
    } cases[] = {
        {"reads",
         [&]() -> std::string {
             GVariant *v = property(pan_path, axis_iface, "State");
             std::string seen = v != nullptr ? g_variant_get_string(v, nullptr) : "none";
             if (v != nullptr) g_variant_unref(v);
             return seen + " at " + std::to_string(position(0) - polled_before);
         },
         "homing at 0"},
        {"RelativeMove", command(pan_path, axis_iface, "RelativeMove", "(10, uint32 100)"), ""},
        {"ContinuousMove", command(pan_path, axis_iface, "ContinuousMove", "(100,)"), ""},
        {"Stop", command(pan_path, axis_iface, "Stop", "()"), ""},
        {"SetPower", command(pan_path, axis_iface, "SetPower", "('max',)"), ""},
        {"GotoHome", command(head_path, head_iface, "GotoHome", "()"), ""},
        {"Diagnose", command(head_path, head_iface, "Diagnose", "()"), ""},
        {"ReadRegister", command(pan_path, regs_iface, "ReadRegister", "(byte 0x21,)"), ""},
    };
    // Each observation is made while the homing is seen to run before and after it: homing
    // lasts about a second here, and an observation that a slow machine makes after it ended
    // waits for it and is made again during a new one, at most three times.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string seen;
        bool during = false;
        for (int attempt = 0; attempt < 3 && !during; ++attempt) {
            if (state() != "homing") {
                ASSERT_TRUE(wait_until([&] { return ends.count.load() == started; }, 60000));
                ASSERT_TRUE(start_homing());
            }
            seen = c.observe();
            // A command taken ("" where Busy was due) came after the run had ended; a taken
            // GotoHome started a run of its own, which the end waits for too.
            const bool taken = c.expected.empty() && seen.empty();
            if (taken && std::string(c.what) == "GotoHome") ++started;
            during = !taken && state() == "homing";
        }
        ASSERT_TRUE(during) << "homing ended during each of three observations";
        EXPECT_EQ(seen, c.expected.empty() ? busy + " (homing runs)" : c.expected);
    }

    ASSERT_TRUE(wait_until([&] { return ends.count.load() == started; }, 60000));
    g_dbus_connection_signal_unsubscribe(client(), sub);
    EXPECT_EQ(ends.failed.load(), 0);
    EXPECT_EQ(state(), "ready");
    EXPECT_TRUE(wait_until([&] { return position(0) == 0; }, 2000));
}

// One homed rule for every kind of move: an axis that is not homed takes no move but the
// recovery move asked for by name, and that one no longer than its travel.
TEST_F(service, no_home_starts_unhomed_and_homes_on_request) {
    run_options o;
    o.args = {"--no-home"};
    o.expect_homing = false;
    start(o);
    GVariant *homed = property(pan_path, axis_iface, "Homed");
    ASSERT_NE(homed, nullptr);
    EXPECT_FALSE(g_variant_get_boolean(homed));
    g_variant_unref(homed);
    const std::string not_homed = std::string(error_prefix) + "NotHomed";
    const struct {
        const char *path;
        const char *method;
        const char *args;
        const char *error;  // "" when accepted
    } cases[] = {
        {pan_path, "AbsoluteMove", "(uint32 10, uint32 1000, 'p')", not_homed.c_str()},
        {tilt_path, "RelativeMove", "(500, uint32 20000)", not_homed.c_str()},
        {pan_path, "ContinuousMove", "(1000,)", not_homed.c_str()},
        {tilt_path, "RecoveryMove", "(115201, uint32 20000)", "org.halvern.PanTilt1.Error.InvalidArgument"},
        {tilt_path, "RecoveryMove", "(500, uint32 20000)", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.args);
        GVariant *args = g_variant_parse(nullptr, c.args, nullptr, nullptr, nullptr);
        ASSERT_NE(args, nullptr);
        reply r = call(c.path, axis_iface, c.method, args);
        g_variant_unref(args);  // parsed values are not floating: the call did not take it
        EXPECT_EQ(r.error_name, c.error) << r.error_message;
    }
    // Only the recovery move reached a controller.
    EXPECT_FALSE(moving(0));
    ASSERT_TRUE(wait_standstill(1));
    EXPECT_EQ(read_register(1, XTARGET), 500u);
    EXPECT_EQ(read_register(0, XTARGET), 0u);

    homing_end end;
    reply home = this->home(&end);
    ASSERT_TRUE(home.ok()) << home.error_message;
    ASSERT_TRUE(end.seen);
    EXPECT_TRUE(end.success);
    EXPECT_EQ(end.reason, "");
    EXPECT_EQ(end.signals, 1);
    EXPECT_EQ(state(), "ready");
    EXPECT_EQ(position(1), 57600);
}

// After Head.Stop no move is left to anyone on either axis: a client that had run both axes
// and leaves afterwards stops nothing that was set going since (here by raw register writes,
// which no owner watches).
TEST_F(service, head_stop_leaves_no_owner_on_either_axis) {
    constexpr uint8_t VMAX = 0x27;
    start();
    GDBusConnection *runner = connect();
    const gchar *name = g_dbus_connection_get_unique_name(runner);
    ASSERT_NE(name, nullptr);
    const std::string runner_name = name;
    for (unsigned axis = 0; axis < 2; ++axis)
        ASSERT_TRUE(call(runner, axis_path(axis), axis_iface, "ContinuousMove",
                         g_variant_new("(i)", axis == 0 ? 20000 : -2000))
                        .ok());
    ASSERT_TRUE(call(head_path, head_iface, "Stop", nullptr).ok());
    ASSERT_TRUE(wait_until([&] { return !moving(0) && !moving(1); }));
    // Set going again behind the service's back: its ramps still hold their modes and targets.
    for (unsigned axis = 0; axis < 2; ++axis)
        ASSERT_TRUE(call(axis_path(axis), regs_iface, "WriteRegister",
                         g_variant_new("(yu)", VMAX, 500u))
                        .ok());
    // The runner leaves; once its NameOwnerChanged has reached this client it has reached the
    // service too, and a round trip after it comes after the service's handling of it.
    bool gone = false;
    guint sub = g_dbus_connection_signal_subscribe(
        client(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", runner_name.c_str(), G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
           GVariant *, gpointer data) { *static_cast<bool *>(data) = true; },
        &gone, nullptr);
    ASSERT_TRUE(g_dbus_connection_close_sync(runner, nullptr, nullptr));
    ASSERT_TRUE(wait_until([&] { return gone; }, 5000));
    g_dbus_connection_signal_unsubscribe(client(), sub);
    (void)state();
    for (unsigned axis = 0; axis < 2; ++axis) {
        SCOPED_TRACE(axis == 0 ? "pan" : "tilt");
        EXPECT_EQ(read_register(axis, VMAX), 500u) << "stopped for a client that owned nothing";
    }
    EXPECT_EQ(service_log().find("left the bus during its continuous move"), std::string::npos)
        << service_log();
    ASSERT_TRUE(call(head_path, head_iface, "Stop", nullptr).ok());
}

TEST_F(service, concurrent_clients_never_overlap_library_calls) {
    // Every run preloads the head with PANTILT_SIM_ABORT_ON_OVERLAP: two device requests in
    // flight at once would abort the service. Polls at 200 Hz give homing's requests company.
    run_options o;
    o.args = {"--rate", "200"};
    start(o);
    std::atomic<int> failures{0};
    std::atomic<int> busy{0};
    auto client_loop = [&](unsigned axis, int rounds) {
        GDBusConnection *c = connect();
        for (int i = 0; i < rounds; ++i) {
            reply r[] = {
                call(c, axis_path(axis), axis_iface, "RelativeMove",
                     g_variant_new("(iu)", (i % 2) ? 400 : -400, 200000u)),
                call(c, axis_path(axis), "org.freedesktop.DBus.Properties", "Get",
                     g_variant_new("(ss)", axis_iface, "Position")),
                call(c, axis_path(axis), regs_iface, "ReadRegister", g_variant_new("(y)", XACTUAL)),
                call(c, head_path, head_iface, "Diagnose", nullptr),
                call(c, axis_path(axis), axis_iface, "Stop", nullptr),
            };
            for (const reply &one : r) {
                if (one.ok()) continue;
                if (one.error_name == std::string(error_prefix) + "Busy")
                    busy++;
                else
                    failures++;
            }
        }
    };
    std::thread a(client_loop, 0u, 60);
    std::thread b(client_loop, 1u, 60);
    std::thread c(client_loop, 0u, 60);
    // Homing on its worker thread in the middle of the traffic.
    g_usleep(200000);
    homing_end end;
    reply home = this->home(&end);
    EXPECT_TRUE(home.ok()) << home.error_message;
    EXPECT_TRUE(end.seen && end.success) << end.reason;
    homing_end again_end;
    reply again = this->home(&again_end);
    EXPECT_TRUE(again.ok()) << again.error_message;
    EXPECT_TRUE(again_end.seen && again_end.success) << again_end.reason;
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(running()) << service_log();
    int status = terminate();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << service_log();
    EXPECT_EQ(service_log().find("overlapping device requests"), std::string::npos);
}

TEST_F(service, a_client_leaving_stops_only_its_own_continuous_move) {
    start();
    GDBusConnection *leaver = connect();
    GDBusConnection *stayer = connect();
    ASSERT_TRUE(
        call(leaver, pan_path, axis_iface, "ContinuousMove", g_variant_new("(i)", 40000), 20000)
            .ok());
    // Slow on purpose: from 57600 to the end at 115200 tilt needs 57600 / 2000 = 28.8 seconds of
    // head time, so it is still under way when pan has been stopped.
    ASSERT_TRUE(
        call(stayer, tilt_path, axis_iface, "ContinuousMove", g_variant_new("(i)", 2000), 20000)
            .ok());
    ASSERT_TRUE(wait_until([&] { return moving(0) && moving(1); }));
    // Closing the connection takes the client's name off the bus, as the end of its process would.
    // No Stop is sent, so the service has to act by itself.
    g_dbus_connection_close_sync(leaver, nullptr, nullptr);
    ASSERT_TRUE(wait_standstill(0, 5000)) << service_log();
    EXPECT_EQ(read_register(0, VACTUAL), 0u);
    EXPECT_TRUE(moving(1));
    EXPECT_NE(service_log().find("left the bus during its continuous move: stopping pan"),
              std::string::npos);
    ASSERT_TRUE(call(stayer, tilt_path, axis_iface, "Stop", nullptr, 20000).ok());
}

TEST_F(service, a_continuous_move_taken_over_is_not_stopped_by_the_first_client) {
    start();
    GDBusConnection *first = connect();
    ASSERT_TRUE(
        call(first, pan_path, axis_iface, "ContinuousMove", g_variant_new("(i)", 40000), 20000)
            .ok());
    // The fixture's own client replaces the running move, and from here on pan's motion belongs to
    // it and no longer to the first client.
    ASSERT_TRUE(call(pan_path, axis_iface, "ContinuousMove", g_variant_new("(i)", 30000)).ok());
    g_dbus_connection_close_sync(first, nullptr, nullptr);
    g_usleep(500000);
    // The pause gives a wrong stop time to take effect. It lasts about 10 seconds of head time, in
    // which pan covers some 300000 microsteps, more than its turn of 230400; it can keep moving
    // because its ends are joined.
    EXPECT_TRUE(moving(0));
    ASSERT_TRUE(call(pan_path, axis_iface, "Stop", nullptr).ok());
}

// The default head with lost steps on the pan axis once it passes mechanical 100000.
constexpr const char *slipping_pan = "[SimPan]\nSlipSteps=3000\nSlipAtPosition=100000\n";

TEST_F(service, lost_steps_show_as_error_with_reason_and_signal) {
    run_options o;
    o.sim_config = slipping_pan;
    start(o);
    change_log pan_changes;
    pan_changes.subscribe(client(), pan_path);
    // Each finding as it is made: (axis, kind, text).
    std::vector<std::string> findings;
    guint finding_sub = g_dbus_connection_signal_subscribe(
        client(), nullptr, head_iface, "Finding", head_path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
           GVariant *params, gpointer data) {
            const gchar *axis = nullptr, *kind = nullptr, *text = nullptr;
            gint64 t = 0;
            g_variant_get(params, "(&s&s&sx)", &axis, &kind, &text, &t);
            static_cast<std::vector<std::string> *>(data)->push_back(std::string(axis) + "|" +
                                                                     kind + "|" + text);
        },
        &findings, nullptr);
    ASSERT_TRUE(
        call(pan_path, axis_iface, "AbsoluteMove", g_variant_new("(uus)", 120000u, 200000u, "p"))
            .ok());
    ASSERT_TRUE(wait_until([&] { return !moving(0) && position(0) == 120000; }));
    // Back over the flag: the latched edge lies 3000 microsteps from where it belongs.
    ASSERT_TRUE(
        call(pan_path, axis_iface, "AbsoluteMove", g_variant_new("(uus)", 0u, 200000u, "n")).ok());
    ASSERT_TRUE(wait_until([&] { return !moving(0) && position(0) == 0; }));
    ASSERT_TRUE(wait_until([&] { return pan_changes.count("Error", "true") == 1; }, 2000))
        << service_log();
    GVariant *reason = property(pan_path, axis_iface, "ErrorReason");
    ASSERT_NE(reason, nullptr);
    const std::string text = g_variant_get_string(reason, nullptr);
    g_variant_unref(reason);
    EXPECT_EQ(text.rfind("PAN ", 0), 0u) << text;
    EXPECT_TRUE(text.find("out of range") != std::string::npos ||
                text.find("position error") != std::string::npos)
        << text;
    // The same line came as a Finding of the pan, of the kind lost steps, and is kept.
    ASSERT_TRUE(wait_until([&] {
        return std::find(findings.begin(), findings.end(), "pan|lost-steps|" + text) !=
               findings.end();
    }, 2000)) << findings.size();
    g_dbus_connection_signal_unsubscribe(client(), finding_sub);
    reply recent = call(head_path, head_iface, "RecentFindings", nullptr);
    ASSERT_TRUE(recent.ok()) << recent.error_message;
    gchar *kept = g_variant_print(recent.value, FALSE);
    EXPECT_NE(std::string(kept).find("'pan', 'lost-steps', '" + text + "'"), std::string::npos)
        << kept;
    g_free(kept);
    // The signal that set Error carried the reason with it.
    bool together = false;
    for (const auto &s : pan_changes.signals)
        if (s.count("Error") != 0 && s.at("Error") == "true")
            together = s.count("ErrorReason") != 0 && s.at("ErrorReason") != "''";
    EXPECT_TRUE(together);
    GVariant *tilt_error = property(tilt_path, axis_iface, "Error");
    ASSERT_NE(tilt_error, nullptr);
    EXPECT_FALSE(g_variant_get_boolean(tilt_error));
    g_variant_unref(tilt_error);
    // Homing again clears the finding.
    homing_end end;
    ASSERT_TRUE(home(&end).ok());
    ASSERT_TRUE(end.seen && end.success) << end.reason;
    ASSERT_TRUE(wait_until([&] { return pan_changes.count("Error", "false") == 1; }, 2000));
    GVariant *cleared = property(pan_path, axis_iface, "ErrorReason");
    ASSERT_NE(cleared, nullptr);
    EXPECT_STREQ(g_variant_get_string(cleared, nullptr), "");
    g_variant_unref(cleared);
}

TEST_F(service, a_failed_homing_leaves_the_axis_unhomed_in_error) {
    run_options o;
    o.sim_config = "[SimPan]\nSensor=flag_missing\n";
    o.expect_homing = false;  // homing fails: the state ends "failed"
    start(o);
    GVariant *homed = property(pan_path, axis_iface, "Homed");
    GVariant *error = property(pan_path, axis_iface, "Error");
    GVariant *reason = property(pan_path, axis_iface, "ErrorReason");
    GVariant *tilt_homed = property(tilt_path, axis_iface, "Homed");
    ASSERT_TRUE(homed != nullptr && error != nullptr && reason != nullptr && tilt_homed != nullptr);
    EXPECT_FALSE(g_variant_get_boolean(homed));
    EXPECT_TRUE(g_variant_get_boolean(error));
    EXPECT_STREQ(g_variant_get_string(reason, nullptr),
                 "homing failed: the reference flag was not found in time");
    EXPECT_TRUE(g_variant_get_boolean(tilt_homed));
    for (GVariant *v : {homed, error, reason, tilt_homed})
        g_variant_unref(v);
    reply abs = call(pan_path, axis_iface, "AbsoluteMove", g_variant_new("(uus)", 10u, 1000u, "p"));
    EXPECT_EQ(abs.error_name, std::string(error_prefix) + "NotHomed");
    reply tilt =
        call(tilt_path, axis_iface, "AbsoluteMove", g_variant_new("(uus)", 60000u, 20000u, "p"));
    EXPECT_TRUE(tilt.ok()) << tilt.error_message;
    ASSERT_TRUE(wait_until([&] { return !moving(1) && position(1) == 60000; }));
    EXPECT_EQ(state(), "failed");
    homing_end end;
    reply home = this->home(&end);
    ASSERT_TRUE(home.ok()) << home.error_message;
    ASSERT_TRUE(end.seen) << "no HomingFinished";
    EXPECT_FALSE(end.success);
    EXPECT_EQ(end.reason, "pan: homing failed");
    EXPECT_EQ(end.signals, 1);
    EXPECT_EQ(state(), "failed");
}

// The core's snapshot rows of each axis (check, result, detail), as the tool shows them.
std::map<std::string, std::pair<std::string, std::string>> checks_of(GVariant *axis) {
    std::map<std::string, std::pair<std::string, std::string>> rows;
    GVariant *checks = g_variant_lookup_value(axis, "Checks", G_VARIANT_TYPE("a(sss)"));
    // The lookup gives null when "Checks" is absent or has another type. The result is then an
    // empty map, which the callers' checks on its rows report.
    if (checks == nullptr) return rows;
    GVariantIter it;
    g_variant_iter_init(&it, checks);
    const gchar *check = nullptr, *result = nullptr, *detail = nullptr;
    // The three strings are borrowed from checks and copied into the map here, so checks may be
    // released after the loop.
    while (g_variant_iter_next(&it, "(&s&s&s)", &check, &result, &detail))
        rows[check] = {result, detail};
    g_variant_unref(checks);
    return rows;
}

TEST_F(service, diagnose_reports_controllers_and_supervision) {
    start();
    reply r = call(head_path, head_iface, "Diagnose", nullptr);
    ASSERT_TRUE(r.ok()) << r.error_message;
    // The reply is a tuple with a single member, the dictionary; this takes a new reference to it
    // that is dropped at the end.
    GVariant *dict = g_variant_get_child_value(r.value, 0);
    for (const char *axis : {"pan", "tilt"}) {
        SCOPED_TRACE(axis);
        GVariant *a = g_variant_lookup_value(dict, axis, G_VARIANT_TYPE("a{sv}"));
        ASSERT_NE(a, nullptr);
        auto rows = checks_of(a);
        for (const char *check : {"controller", "gstat", "drv_status", "homing", "supervision"}) {
            ASSERT_EQ(rows.count(check), 1u) << check;
            EXPECT_EQ(rows[check].first, "ok") << check << ": " << rows[check].second;
        }
        // No rows beyond the five named above: a check added to the service has to be added to
        // this list as well.
        EXPECT_EQ(rows.size(), 5u);
        EXPECT_NE(rows["homing"].second.find("homed by pantiltd"), std::string::npos);
        // Homed and Error start with the opposite of what is expected, so a lookup that leaves
        // them untouched cannot pass for a good result.
        guint32 speed_comp = 0;
        gboolean homed = FALSE, error = TRUE;
        double factor = 0;
        EXPECT_TRUE(g_variant_lookup(a, "Homed", "b", &homed));
        EXPECT_TRUE(homed);
        EXPECT_TRUE(g_variant_lookup(a, "Error", "b", &error));
        EXPECT_FALSE(error);
        EXPECT_TRUE(g_variant_lookup(a, "SpeedComp", "u", &speed_comp));
        EXPECT_TRUE(g_variant_lookup(a, "SpeedFactor", "d", &factor));
        // SpeedComp is the factor in units of 1/4096: a factor of 1.3 corresponds to about 5325.
        EXPECT_DOUBLE_EQ(factor, speed_comp / 4096.0);
        g_variant_unref(a);
    }
    guint64 polls = 0;
    guint32 rate = 0;
    EXPECT_TRUE(g_variant_lookup(dict, "Polls", "t", &polls));
    EXPECT_GT(polls, 0u);
    EXPECT_TRUE(g_variant_lookup(dict, "PollRate", "u", &rate));
    EXPECT_EQ(rate, 20u);
    g_variant_unref(dict);
}

// The poll loop's figures of one Diagnose: its count and the period the next poll is due after.
struct poll_state {
    guint64 polls = 0;
    gint64 period_us = 0;
    guint32 rate = 0, rest_rate = 0;
};

poll_state poll_state_of(const reply &r) {
    poll_state p;
    EXPECT_TRUE(r.ok()) << r.error_message;
    if (!r.ok()) return p;
    GVariant *dict = g_variant_get_child_value(r.value, 0);
    EXPECT_TRUE(g_variant_lookup(dict, "Polls", "t", &p.polls));
    EXPECT_TRUE(g_variant_lookup(dict, "PollPeriodUs", "x", &p.period_us));
    EXPECT_TRUE(g_variant_lookup(dict, "PollRate", "u", &p.rate));
    EXPECT_TRUE(g_variant_lookup(dict, "PollRestRate", "u", &p.rest_rate));
    g_variant_unref(dict);
    return p;
}

// At rest the poll slows to the rest rate (5 Hz by default); every call that can move or
// change the head brings the full rate back at once, and calls that only read do not.
TEST_F(service, at_rest_the_poll_slows_and_a_command_brings_the_full_rate_back) {
    start();
    auto diagnose = [&] { return poll_state_of(call(head_path, head_iface, "Diagnose", nullptr)); };
    auto wait_rest = [&] {
        return wait_until([&] { return diagnose().period_us == 200000; }, 10000);
    };
    ASSERT_TRUE(wait_rest()) << "no rest: period " << diagnose().period_us;
    const poll_state first = diagnose();
    EXPECT_EQ(first.rate, 20u);
    EXPECT_EQ(first.rest_rate, 5u);
    // Over a window at rest, no more polls than 5 a second and the one in flight allow.
    const gint64 from = g_get_monotonic_time();
    g_usleep(1500000);
    const poll_state later = diagnose();
    const double window_s = static_cast<double>(g_get_monotonic_time() - from) / 1e6;
    EXPECT_GT(later.polls, first.polls) << "no poll at rest";
    EXPECT_LE(static_cast<double>(later.polls - first.polls), window_s * 5 + 2)
        << later.polls - first.polls << " polls in " << window_s << " s at rest";
    EXPECT_EQ(later.period_us, 200000);
    // Reads change nothing: the poll stays at rest.
    ASSERT_TRUE(call(pan_path, regs_iface, "ReadRegister", g_variant_new("(y)", 0x00)).ok());
    ASSERT_TRUE(call(head_path, head_iface, "RecentFindings", nullptr).ok());
    EXPECT_EQ(diagnose().period_us, 200000) << "a read ended the rest";
    reply gconf = call(pan_path, regs_iface, "ReadRegister", g_variant_new("(y)", 0x00));
    ASSERT_TRUE(gconf.ok()) << gconf.error_message;
    guint32 gconf_value = 0;
    g_variant_get(gconf.value, "(u)", &gconf_value);
    const struct {
        const char *what;
        const char *path, *iface, *method;
        GVariant *args;
        bool accepted;
    } cases[] = {
        {"an absolute move", pan_path, axis_iface, "AbsoluteMove",
         g_variant_new("(uus)", 20000u, 200000u, "p"), true},
        {"a refused move", pan_path, axis_iface, "AbsoluteMove",
         g_variant_new("(uus)", 20000u, 0u, "p"), false},
        {"a head's move", head_path, head_iface, "Move",
         g_variant_new_parsed("({'kind': <'relative'>, 'distance': <int32 -5000>, 'speed': "
                              "<uint32 200000>}, @a{sv} {})"),
         true},
        {"an axis stop", tilt_path, axis_iface, "Stop", g_variant_new("()"), true},
        {"the head's stop", head_path, head_iface, "Stop", g_variant_new("()"), true},
        {"a power mode", tilt_path, axis_iface, "SetPower", g_variant_new("(s)", "default"), true},
        {"a raw write", pan_path, regs_iface, "WriteRegister",
         g_variant_new("(yu)", 0x00, gconf_value), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        g_variant_ref_sink(c.args);
        ASSERT_TRUE(wait_rest()) << "no rest";
        reply r = call(c.path, c.iface, c.method, c.args);
        g_variant_unref(c.args);
        EXPECT_EQ(r.ok(), c.accepted) << r.error_message;
        EXPECT_EQ(diagnose().period_us, 50000) << "still at rest after the call";
        ASSERT_TRUE(wait_standstill(0) && wait_standstill(1));
    }
    // GotoHome: homing, then the full rate for a second after its end.
    ASSERT_TRUE(wait_rest());
    ASSERT_TRUE(call(head_path, head_iface, "GotoHome", nullptr).ok());
    ASSERT_TRUE(wait_until([&] {
        reply r = call(head_path, head_iface, "Diagnose", nullptr);
        return r.ok();
    }));
    ASSERT_TRUE(wait_rest()) << "no rest after homing";
}

// --rest-rate equal to --rate: always the full rate.
TEST_F(service, a_rest_rate_equal_to_the_rate_keeps_the_full_rate) {
    run_options o;
    o.args = {"--rate", "10", "--rest-rate", "10"};
    start(o);
    const gint64 from = g_get_monotonic_time();
    // Past the second after the start's last change, and some polls more.
    ASSERT_TRUE(wait_until([&] { return g_get_monotonic_time() - from > 1500000; }, 5000));
    const poll_state p = poll_state_of(call(head_path, head_iface, "Diagnose", nullptr));
    EXPECT_EQ(p.rate, 10u);
    EXPECT_EQ(p.rest_rate, 10u);
    EXPECT_EQ(p.period_us, 100000);
}

// The supervision row carries the axis's finding, in the core's words.
TEST_F(service, diagnose_carries_the_supervision_finding) {
    run_options o;
    o.sim_config = slipping_pan;
    start(o);
    ASSERT_TRUE(
        call(pan_path, axis_iface, "AbsoluteMove", g_variant_new("(uus)", 120000u, 200000u, "p"))
            .ok());
    ASSERT_TRUE(wait_until([&] { return !moving(0) && position(0) == 120000; }));
    ASSERT_TRUE(
        call(pan_path, axis_iface, "AbsoluteMove", g_variant_new("(uus)", 0u, 200000u, "n")).ok());
    // The finding comes from supervision some time after the move has ended, so Diagnose is asked
    // only once the Error property shows it.
    ASSERT_TRUE(wait_until([&] {
        GVariant *e = property(pan_path, axis_iface, "Error");
        bool set = e != nullptr && g_variant_get_boolean(e);
        if (e != nullptr) g_variant_unref(e);
        return set;
    }));
    reply r = call(head_path, head_iface, "Diagnose", nullptr);
    ASSERT_TRUE(r.ok()) << r.error_message;
    GVariant *dict = g_variant_get_child_value(r.value, 0);
    GVariant *pan = g_variant_lookup_value(dict, "pan", G_VARIANT_TYPE("a{sv}"));
    ASSERT_NE(pan, nullptr);
    auto rows = checks_of(pan);
    EXPECT_EQ(rows["supervision"].first, "FAULT");
    // The same prefix as in ErrorReason: the row gives the finding itself and not just that there
    // is one.
    EXPECT_EQ(rows["supervision"].second.rfind("PAN ", 0), 0u) << rows["supervision"].second;
    g_variant_unref(pan);
    g_variant_unref(dict);
}

// Last trace row of each axis: time,axis,count,mechanical,vactual,sensor,event.
std::map<int, std::vector<std::string>> last_rows(const std::string &path) {
    std::map<int, std::vector<std::string>> last;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream s(line);
        std::string field;
        while (std::getline(s, field, ','))
            f.push_back(field);
        // Skips the heading, whose second field is no digit, and lines cut short. Five fields are
        // enough because the velocity is the fifth; a row with an empty last column splits into
        // six and must still count. The cast is needed since isdigit is undefined for negative
        // char values.
        if (f.size() < 5 || f[1].empty() || !std::isdigit(static_cast<unsigned char>(f[1][0])))
            continue;
        // Later rows replace earlier ones, so what remains for each axis is its state when the
        // trace ended. A file that cannot be read gives an empty map.
        last[std::stoi(f[1])] = f;
    }
    return last;
}

// Every signal that ends the service leaves both axes at standstill: SIGTERM and SIGINT are
// the ordinary stop (0), the others end it with 128 + the signal's number.
class service_signal : public service, public ::testing::WithParamInterface<int> {};

TEST_P(service_signal, leaves_both_axes_at_standstill) {
    const int signo = GetParam();
    run_options o;
    o.trace = true;
    start(o);
    ASSERT_TRUE(call(pan_path, axis_iface, "ContinuousMove", g_variant_new("(i)", 300000)).ok());
    // 50000 microsteps at 5000 a second take 10 seconds of head time, and tilt stays within its
    // travel, from 57600 down to 7600. It is thus still moving when the signal arrives.
    ASSERT_TRUE(call(tilt_path, axis_iface, "RelativeMove", g_variant_new("(iu)", -50000, 5000u))
                    .ok());
    ASSERT_TRUE(wait_until([&] { return moving(0) && moving(1); }));
    int status = end_with(signo);
    // A signal that killed the process outright would show here; the service has to catch it, stop
    // the axes and then exit on its own.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n"
                                   << service_log();
    // For example SIGHUP, number 1, gives 129, SIGQUIT, 3, gives 131 and SIGPIPE, 13, gives 141.
    const int expected = signo == SIGTERM || signo == SIGINT ? 0 : 128 + signo;
    EXPECT_EQ(WEXITSTATUS(status), expected) << service_log();
    auto rows = last_rows(work_dir() + "/trace.csv");
    // Both axes must have left a row, or the lookups below would read from an empty one.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][4], "0") << "pan still at velocity " << rows[0][4];
    EXPECT_EQ(rows[1][4], "0") << "tilt still at velocity " << rows[1][4];
    // sigabbrev_np gives the name without its prefix, TERM for SIGTERM, so SIG is put in front to
    // match the log.
    const std::string line = std::string("SIG") + sigabbrev_np(signo) + ": stopping both axes";
    EXPECT_NE(service_log().find(line), std::string::npos) << service_log();
}

INSTANTIATE_TEST_SUITE_P(ending, service_signal,
                         ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE),
                         [](const ::testing::TestParamInfo<int> &param) {
                             // Names each instance after its signal, such as HUP, instead of a
                             // running number. The abbreviations contain only letters, which a
                             // test name allows.
                             return std::string(sigabbrev_np(param.param));
                         });

}  // namespace
}  // namespace service_test
