// pantiltd's change signals on the bus as a client receives them: each carries the UtcTime of
// the poll behind it, and a head at rest sends none. The messages are logged in the order the
// client's connection receives them (a filter on its worker thread), and a Diagnose reply in
// that stream marks a poll: its Polls and UtcTime are the figures of the latest poll, and the
// service sends a poll's signals before it answers a call that comes after the poll.
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "service_fixture.h"

namespace service_test {
namespace {

// One message the client received: a PropertiesChanged, or the reply to one of its calls.
struct received {
    bool signal = false;    // PropertiesChanged, else a method reply
    guint32 reply_to = 0;   // the reply's serial
    std::string path;       // the signal's object
    std::vector<std::string> keys;
    bool has_utc = false;
    gint64 utc = 0;
    gint32 position = 0;
    bool has_position = false;
};

class stream_log {
  public:
    explicit stream_log(GDBusConnection *c) : c_(c) {
        id_ = g_dbus_connection_add_filter(c_, on_message, this, nullptr);
        // Routed to this connection from here on: the match is in place before any later call
        // of the same connection is handled.
        sub_ = g_dbus_connection_signal_subscribe(c_, bus_name, "org.freedesktop.DBus.Properties",
                                                  "PropertiesChanged", nullptr, nullptr,
                                                  G_DBUS_SIGNAL_FLAGS_NONE, ignore, nullptr,
                                                  nullptr);
        // A call of another connection (the fixture's) is not ordered after the match: the
        // bus's answer to a call sent after it on this one says the match is in place.
        GVariant *id = g_dbus_connection_call_sync(c_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                   "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                                   G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (id != nullptr) g_variant_unref(id);
    }
    ~stream_log() {
        g_dbus_connection_signal_unsubscribe(c_, sub_);
        g_dbus_connection_remove_filter(c_, id_);
    }
    std::vector<received> snapshot() {
        std::lock_guard<std::mutex> hold(lock_);
        return log_;
    }
    // The index of the reply to the call with this serial, or -1.
    long reply_index(guint32 serial) {
        std::lock_guard<std::mutex> hold(lock_);
        for (size_t i = 0; i < log_.size(); ++i)
            if (!log_[i].signal && log_[i].reply_to == serial) return static_cast<long>(i);
        return -1;
    }

  private:
    static void ignore(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                       const gchar *, GVariant *, gpointer) {}

    static GDBusMessage *on_message(GDBusConnection *, GDBusMessage *m, gboolean incoming,
                                    gpointer data) {
        if (!incoming) return m;
        auto *self = static_cast<stream_log *>(data);
        received r;
        const GDBusMessageType type = g_dbus_message_get_message_type(m);
        if (type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN) {
            r.reply_to = g_dbus_message_get_reply_serial(m);
        } else if (type == G_DBUS_MESSAGE_TYPE_SIGNAL &&
                   g_strcmp0(g_dbus_message_get_member(m), "PropertiesChanged") == 0) {
            r.signal = true;
            r.path = g_dbus_message_get_path(m);
            GVariant *body = g_dbus_message_get_body(m);
            GVariant *changed = g_variant_get_child_value(body, 1);
            GVariantIter it;
            g_variant_iter_init(&it, changed);
            const gchar *key = nullptr;
            GVariant *v = nullptr;
            while (g_variant_iter_next(&it, "{&sv}", &key, &v)) {
                r.keys.emplace_back(key);
                if (std::strcmp(key, "UtcTime") == 0 && g_variant_is_of_type(v, G_VARIANT_TYPE_INT64)) {
                    r.has_utc = true;
                    r.utc = g_variant_get_int64(v);
                }
                if (std::strcmp(key, "Position") == 0 && g_variant_is_of_type(v, G_VARIANT_TYPE_INT32)) {
                    r.has_position = true;
                    r.position = g_variant_get_int32(v);
                }
                g_variant_unref(v);
            }
            g_variant_unref(changed);
        } else {
            return m;
        }
        std::lock_guard<std::mutex> hold(self->lock_);
        self->log_.push_back(std::move(r));
        return m;
    }

    GDBusConnection *c_;
    guint id_ = 0;
    guint sub_ = 0;
    std::mutex lock_;
    std::vector<received> log_;
};

// The figures of one Diagnose: the latest poll's count and time, and where its reply lies in
// the received stream.
struct poll_mark {
    guint64 polls = 0;
    gint64 utc = 0;
    long index = -1;
};

class change_signals : public service {
  protected:
    poll_mark diagnose(GDBusConnection *c, stream_log &log) {
        poll_mark mark;
        GDBusMessage *m = g_dbus_message_new_method_call(bus_name, head_path, head_iface,
                                                         "Diagnose");
        guint32 serial = 0;
        GError *error = nullptr;
        GDBusMessage *reply = g_dbus_connection_send_message_with_reply_sync(
            c, m, G_DBUS_SEND_MESSAGE_FLAGS_NONE, 10000, &serial, nullptr, &error);
        g_object_unref(m);
        EXPECT_NE(reply, nullptr) << (error != nullptr ? error->message : "");
        if (error != nullptr) g_error_free(error);
        if (reply == nullptr) return mark;
        EXPECT_EQ(g_dbus_message_get_message_type(reply), G_DBUS_MESSAGE_TYPE_METHOD_RETURN);
        GVariant *body = g_dbus_message_get_body(reply);
        if (body != nullptr) {
            GVariant *dict = g_variant_get_child_value(body, 0);
            EXPECT_TRUE(g_variant_lookup(dict, "Polls", "t", &mark.polls));
            EXPECT_TRUE(g_variant_lookup(dict, "UtcTime", "x", &mark.utc));
            g_variant_unref(dict);
        }
        g_object_unref(reply);
        mark.index = log.reply_index(serial);
        EXPECT_GE(mark.index, 0) << "the filter saw no reply to the Diagnose call";
        return mark;
    }
    // The head's PollTime, read.
    gint64 poll_time_now() {
        GVariant *v = property(head_path, head_iface, "PollTime");
        EXPECT_NE(v, nullptr);
        if (v == nullptr) return 0;
        const gint64 t = g_variant_get_int64(v);
        g_variant_unref(v);
        return t;
    }
};

// Every change signal names what changed and carries the UtcTime of its poll; UtcTime never
// comes alone, and grows from one signal of an object to the next.
void expect_dated(const std::vector<received> &log) {
    std::map<std::string, gint64> last;
    for (const received &r : log) {
        if (!r.signal) continue;
        SCOPED_TRACE(r.path);
        EXPECT_TRUE(r.has_utc) << "a PropertiesChanged without UtcTime";
        EXPECT_GE(r.keys.size(), 2u) << "UtcTime sent alone";
        for (const std::string &k : r.keys)
            EXPECT_NE(k, "PollTime") << "the poll's own time is signalled";
        auto it = last.find(r.path);
        if (it != last.end()) {
            EXPECT_GT(r.utc, it->second);
        }
        last[r.path] = r.utc;
    }
}

TEST_F(change_signals, a_moving_axis_signals_carry_the_time_of_their_poll) {
    start();
    GDBusConnection *c = connect();
    ASSERT_NE(c, nullptr);
    stream_log log(c);
    // A run of the endless pan (20000 microsteps a second of head time): its count changes at
    // every poll until it is stopped.
    reply run = call(pan_path, axis_iface, "ContinuousMove", g_variant_new("(i)", 20000));
    ASSERT_TRUE(run.ok()) << run.error_message;
    size_t seen = 0;
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        // A new poll of the moving pan (its count) has been received before each mark.
        ASSERT_TRUE(wait_until(
            [&] {
                size_t n = 0;
                for (const received &r : log.snapshot())
                    if (r.signal && r.path == pan_path && r.has_position) n++;
                return n > seen;
            },
            5000));
        const poll_mark mark = diagnose(c, log);
        ASSERT_GE(mark.index, 0);
        const std::vector<received> got = log.snapshot();
        // The last pan signal before the reply is the latest poll's, and carries its time.
        long last = -1;
        for (long i = 0; i < mark.index; ++i)
            if (got[static_cast<size_t>(i)].signal && got[static_cast<size_t>(i)].path == pan_path)
                last = i;
        ASSERT_GE(last, 0);
        const received &r = got[static_cast<size_t>(last)];
        EXPECT_TRUE(r.has_position) << "the moving pan's signal has no Position";
        EXPECT_TRUE(r.has_utc);
        EXPECT_EQ(r.utc, mark.utc) << "the pan's signal is not dated by the latest poll";
        seen = 0;
        for (const received &s : got)
            if (s.signal && s.path == pan_path && s.has_position) seen++;
    }
    ASSERT_TRUE(call(pan_path, axis_iface, "Stop", nullptr).ok());
    ASSERT_TRUE(wait_standstill(0));
    // The start, the run and the stop: every signal dated, none with UtcTime alone.
    expect_dated(log.snapshot());
    size_t pan = 0;
    for (const received &r : log.snapshot())
        if (r.signal && r.path == pan_path && r.has_position) pan++;
    EXPECT_GE(pan, 6u);
}

// A head at rest sends nothing while the service polls it, on any of its three objects:
// counted between two Diagnose replies at least 20 polls apart.
TEST_F(change_signals, a_head_at_rest_sends_no_signal) {
    start();
    GDBusConnection *c = connect();
    ASSERT_NE(c, nullptr);
    stream_log log(c);
    // A move first, so that the rest follows motion: its end is signalled, then silence.
    reply move =
        call(pan_path, axis_iface, "AbsoluteMove", g_variant_new("(uus)", 30000u, 200000u, "p"));
    ASSERT_TRUE(move.ok()) << move.error_message;
    ASSERT_TRUE(wait_until([&] { return !moving(0) && position(0) == 30000; }));
    ASSERT_TRUE(wait_standstill(1));
    const gint64 poll_time = poll_time_now();
    const poll_mark first = diagnose(c, log);
    ASSERT_GE(first.index, 0);
    poll_mark later = first;
    ASSERT_TRUE(wait_until(
        [&] {
            later = diagnose(c, log);
            return later.polls >= first.polls + 20;
        },
        10000))
        << "the service did not poll 20 times (" << later.polls - first.polls << ")";
    ASSERT_GT(later.index, first.index);
    // The service went on polling: its time moved on with the polls, and PollTime (read,
    // never signalled) with it.
    EXPECT_GT(later.utc, first.utc);
    EXPECT_GT(poll_time_now(), poll_time);
    EXPECT_GE(poll_time_now(), later.utc);
    const std::vector<received> got = log.snapshot();
    std::vector<std::string> sent;
    for (long i = first.index + 1; i < later.index; ++i)
        if (got[static_cast<size_t>(i)].signal) {
            std::string keys;
            for (const std::string &k : got[static_cast<size_t>(i)].keys)
                keys += " " + k;
            sent.push_back(got[static_cast<size_t>(i)].path + ":" + keys);
        }
    EXPECT_TRUE(sent.empty()) << sent.size() << " signals over " << later.polls - first.polls
                              << " polls at rest, the first " << sent.front();
    // The move's own signals were dated.
    expect_dated(got);
    std::size_t dated_stop = 0;
    for (long i = 0; i < first.index; ++i)
        if (got[static_cast<size_t>(i)].signal && got[static_cast<size_t>(i)].path == pan_path)
            dated_stop++;
    EXPECT_GT(dated_stop, 0u) << "the move sent no signal";
}

// The head object's own change (State) is dated as well: homing's start and end.
TEST_F(change_signals, the_head_state_comes_dated) {
    run_options o;
    o.args = {"--no-home"};
    o.expect_homing = false;
    start(o);
    GDBusConnection *c = connect();
    ASSERT_NE(c, nullptr);
    stream_log log(c);
    homing_end end;
    reply r = home(&end);
    ASSERT_TRUE(r.ok()) << r.error_message;
    ASSERT_TRUE(end.seen);
    const poll_mark mark = diagnose(c, log);
    ASSERT_GE(mark.index, 0);
    std::vector<received> got = log.snapshot();
    got.resize(static_cast<size_t>(mark.index));
    size_t head = 0;
    for (const received &s : got)
        if (s.signal && s.path == head_path) head++;
    EXPECT_GE(head, 2u) << "homing's start and end are not both signalled";
    expect_dated(got);
}

}  // namespace
}  // namespace service_test
