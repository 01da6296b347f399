// pantiltd's signals and properties as events, in-process: a stand-in pantiltd (the generated
// skeletons on a private message bus) changes what it reports, and the gateway's event source,
// on the generated proxies as in the gateway, turns each change into the events a subscriber
// pulls: move state, Error, findings (driver faults also on their own topic), homing with its
// words, and a preset's Invoked, Reached, Aborted and Left.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <glib/gstdio.h>
#include <libxml/parser.h>

#include "events/events.h"
#include "soap.h"
#include "pantilt-bus.h"

namespace {

constexpr const char *kName = "org.halvern.PanTilt1";

struct Message {
    std::string topic, xml;
    bool has(const std::string &name, const std::string &value) const {
        return xml.find("Name=\"" + name + "\" Value=\"" + value + "\"") != std::string::npos;
    }
};

void pulled(GPtrArray *messages, gboolean gone, gpointer user_data) {
    auto *out = static_cast<std::vector<Message> *>(user_data);
    EXPECT_FALSE(gone);
    for (guint i = 0; messages != nullptr && i < messages->len; i++) {
        auto *e = static_cast<OnvifEvent *>(g_ptr_array_index(messages, i));
        out->push_back({onvif_topic_path(e->topic), e->xml});
        onvif_event_unref(e);
    }
    out->push_back({"(answered)", ""});
}

// The stand-in pantiltd on a thread and main context of its own, as pantiltd is a process of
// its own: the gateway's synchronous proxy set-up is answered while the test's thread waits.
class Service {
  public:
    explicit Service(const char *address) : address_(address) {
        g_mutex_init(&lock_);
        g_cond_init(&cond_);
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        thread_ = g_thread_new("pantiltd", run, this);
        g_mutex_lock(&lock_);
        while (!ready_)
            g_cond_wait(&cond_, &lock_);
        g_mutex_unlock(&lock_);
    }
    ~Service() {
        on([this] {
            for (auto *o : {G_DBUS_INTERFACE_SKELETON(head), G_DBUS_INTERFACE_SKELETON(axis[0]),
                            G_DBUS_INTERFACE_SKELETON(axis[1])})
                g_dbus_interface_skeleton_unexport(o);
            g_main_loop_quit(loop_);
        });
        g_thread_join(thread_);
        g_object_unref(head);
        g_object_unref(axis[0]);
        g_object_unref(axis[1]);
        g_object_unref(connection_);
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
        g_cond_clear(&cond_);
        g_mutex_clear(&lock_);
    }
    // Runs f on the service's thread and waits for it.
    template <typename F> void on(F f) {
        struct Job {
            Service *s;
            F *f;
            bool done;
        } job{this, &f, false};
        g_main_context_invoke(context_, [](gpointer data) -> gboolean {
            auto *j = static_cast<Job *>(data);
            (*j->f)();
            g_mutex_lock(&j->s->lock_);
            j->done = true;
            g_cond_signal(&j->s->cond_);
            g_mutex_unlock(&j->s->lock_);
            return G_SOURCE_REMOVE;
        }, &job);
        g_mutex_lock(&lock_);
        while (!job.done)
            g_cond_wait(&cond_, &lock_);
        g_mutex_unlock(&lock_);
    }
    // pantiltd leaves the bus, or comes back.
    void own_name(bool own) {
        on([this, own] {
            GVariant *r = g_dbus_connection_call_sync(
                connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                own ? "RequestName" : "ReleaseName",
                own ? g_variant_new("(su)", kName, 4u) : g_variant_new("(s)", kName), nullptr,
                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (r != nullptr)
                g_variant_unref(r);
        });
    }
    PanTiltHead *head = nullptr;
    PanTiltAxis *axis[2] = {nullptr, nullptr};

  private:
    static gpointer run(gpointer data) {
        auto *s = static_cast<Service *>(data);
        g_main_context_push_thread_default(s->context_);
        s->connection_ = g_dbus_connection_new_for_address_sync(
            s->address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        s->head = pan_tilt_head_skeleton_new();
        pan_tilt_head_set_state(s->head, "ready");
        g_dbus_interface_skeleton_export(G_DBUS_INTERFACE_SKELETON(s->head), s->connection_,
                                         "/org/halvern/PanTilt1", nullptr);
        const char *paths[2] = {"/org/halvern/PanTilt1/pan", "/org/halvern/PanTilt1/tilt"};
        for (int i = 0; i < 2; i++) {
            s->axis[i] = pan_tilt_axis_skeleton_new();
            pan_tilt_axis_set_rotation_steps(s->axis[i], 230400);
            pan_tilt_axis_set_homed(s->axis[i], TRUE);
            pan_tilt_axis_set_error_reason(s->axis[i], "");
            pan_tilt_axis_set_state(s->axis[i], "ready");
            g_dbus_interface_skeleton_export(G_DBUS_INTERFACE_SKELETON(s->axis[i]), s->connection_,
                                             paths[i], nullptr);
        }
        GVariant *r = g_dbus_connection_call_sync(s->connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", kName, 4u), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (r != nullptr)
            g_variant_unref(r);
        g_mutex_lock(&s->lock_);
        s->ready_ = true;
        g_cond_signal(&s->cond_);
        g_mutex_unlock(&s->lock_);
        g_main_loop_run(s->loop_);
        g_main_context_pop_thread_default(s->context_);
        return nullptr;
    }
    std::string address_;
    GMutex lock_;
    GCond cond_;
    bool ready_ = false;
    GMainContext *context_ = nullptr;
    GMainLoop *loop_ = nullptr;
    GThread *thread_ = nullptr;
    GDBusConnection *connection_ = nullptr;
};

class EventSource : public ::testing::Test {
  protected:
    void SetUp() override {
        bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(bus_);
        const char *address = g_test_dbus_get_bus_address(bus_);
        service_ = new Service(address);
        gateway_ = connect(address);
        dir_ = g_dir_make_tmp("events-XXXXXX", nullptr);
        config_ = onvif_config_new_default();
        char *file = g_build_filename(dir_, "state", nullptr);
        state_ = onvif_state_load(file, config_->max_presets, nullptr);
        g_free(file);
        ASSERT_NE(state_, nullptr);
        GError *error = nullptr;
        head_client_ = onvif_head_new(gateway_, &error);
        ASSERT_NE(head_client_, nullptr) << (error != nullptr ? error->message : "");
        events_ = onvif_events_new(config_, head_client_, state_);
        OnvifSubscription *s = nullptr;
        ASSERT_EQ(onvif_broker_subscribe(onvif_events_broker(events_), "u", ONVIF_TOPICS_ALL,
                                         g_get_real_time() + gint64{60} * G_USEC_PER_SEC, nullptr,
                                         "http://g", &s),
                  ONVIF_BROKER_OK);
        sub_ = s;
    }

    void TearDown() override {
        onvif_events_free(events_);
        onvif_head_free(head_client_);
        onvif_state_free(state_);
        onvif_config_free(config_);
        g_clear_object(&gateway_);
        delete service_;
        g_test_dbus_down(bus_);
        g_object_unref(bus_);
        if (dir_ != nullptr) {
            char *file = g_build_filename(dir_, "state", nullptr);
            g_unlink(file);
            g_free(file);
            g_rmdir(dir_);
            g_free(dir_);
        }
    }

    // The stand-in pantiltd's objects, changed on its own thread.
    template <typename F> void pantiltd(F f) { service_->on(f); }
    PanTiltHead *head() { return service_->head; }
    PanTiltAxis *axis(int i) { return service_->axis[i]; }

    static GDBusConnection *connect(const char *address) {
        return g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
    }

    // Every message up to the one with this topic (and, if given, this item), waiting for it on
    // the main loop; a few seconds at most.
    std::vector<Message> until(const std::string &topic, const std::string &name = "",
                               const std::string &value = "") {
        std::vector<Message> got;
        gint64 end = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
        while (g_get_monotonic_time() < end) {
            std::vector<Message> batch;
            onvif_subscription_pull(sub_, 100, G_USEC_PER_SEC / 2, pulled, &batch);
            while (batch.empty() || batch.back().topic != "(answered)")
                g_main_context_iteration(nullptr, TRUE);
            batch.pop_back();
            for (const auto &m : batch) {
                got.push_back(m);
                if (m.topic == topic && (name.empty() || m.has(name, value)))
                    return got;
            }
        }
        ADD_FAILURE() << "no " << topic << " " << name << "=" << value;
        return got;
    }

    static std::vector<std::string> topics(const std::vector<Message> &ms) {
        std::vector<std::string> t;
        for (const auto &m : ms)
            t.push_back(m.topic);
        return t;
    }

    // A GotoPreset request's operation element, as ptz.c hands it on.
    void goto_preset(const char *token, bool accepted = true) {
        std::string doc = std::string("<tptz:GotoPreset xmlns:tptz=\"" ONVIF_NS_TPTZ "\"><tptz:PresetToken>") +
                          token + "</tptz:PresetToken></tptz:GotoPreset>";
        xmlDocPtr d = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), "g.xml", nullptr, 0);
        onvif_events_move_answered(events_, xmlDocGetRootElement(d), accepted);
        xmlFreeDoc(d);
    }

    void other_move() {
        const char doc[] = "<tptz:AbsoluteMove xmlns:tptz=\"" ONVIF_NS_TPTZ "\"/>";
        xmlDocPtr d = xmlReadMemory(doc, sizeof doc - 1, "m.xml", nullptr, 0);
        onvif_events_move_answered(events_, xmlDocGetRootElement(d), TRUE);
        xmlFreeDoc(d);
    }

    // The axes reach their counts while they move, and then stop (as pantiltd's polls tell
    // it: an axis's count and its Moving come in one change signal).
    void stand(gint32 pan, gint32 tilt) {
        pantiltd([&] {
            pan_tilt_axis_set_position(axis(0), pan);
            pan_tilt_axis_set_position(axis(1), tilt);
        });
        pantiltd([&] {
            pan_tilt_axis_set_moving(axis(0), FALSE);
            pan_tilt_axis_set_moving(axis(1), FALSE);
        });
    }

    GTestDBus *bus_ = nullptr;
    Service *service_ = nullptr;
    GDBusConnection *gateway_ = nullptr;
    char *dir_ = nullptr;
    OnvifConfig *config_ = nullptr;
    OnvifState *state_ = nullptr;
    OnvifHead *head_client_ = nullptr;
    OnvifEvents *events_ = nullptr;
    OnvifSubscription *sub_ = nullptr;
};

TEST_F(EventSource, TheInitialStatesThenEachChange) {
    auto first = until("ptev:Supervision/Homing");
    EXPECT_EQ(topics(first), (std::vector<std::string>{"tns1:PTZController/MoveStatus", "ptev:Supervision/Error",
                                                       "ptev:Supervision/Error", "ptev:Supervision/Homing"}));
    for (const auto &m : first)
        EXPECT_NE(m.xml.find("PropertyOperation=\"Initialized\""), std::string::npos) << m.xml;
    EXPECT_TRUE(first[0].has("PanTilt", "IDLE"));
    EXPECT_TRUE(first[3].has("State", "done"));
    pantiltd([&] { pan_tilt_axis_set_moving(axis(1), TRUE); });
    auto moving = until("tns1:PTZController/MoveStatus");
    ASSERT_EQ(moving.size(), 1u);  // nothing that did not change
    EXPECT_TRUE(moving[0].has("PanTilt", "MOVING"));
    EXPECT_NE(moving[0].xml.find("PropertyOperation=\"Changed\""), std::string::npos);
    // The other axis starting too is no change of the head's move state.
    pantiltd([&] { pan_tilt_axis_set_moving(axis(0), TRUE); });
    pantiltd([&] { pan_tilt_axis_set_moving(axis(1), FALSE); });
    pantiltd([&] { pan_tilt_axis_set_moving(axis(0), FALSE); });
    auto idle = until("tns1:PTZController/MoveStatus", "PanTilt", "IDLE");
    EXPECT_EQ(idle.size(), 1u) << idle.front().xml;
}

TEST_F(EventSource, ErrorSetAndClearedAndFindingsWithTheirKind) {
    until("ptev:Supervision/Homing");
    pantiltd([&] {
        pan_tilt_axis_set_error_reason(axis(0), "PAN position error: 3000 usteps off");
        pan_tilt_axis_set_error(axis(0), TRUE);
    });
    auto set = until("ptev:Supervision/Error", "State", "true");
    EXPECT_TRUE(set.back().has("Axis", "pan"));
    EXPECT_TRUE(set.back().has("Reason", "PAN position error: 3000 usteps off"));
    // pantiltd has the Finding signal: an Error is no finding of its own.
    for (const auto &m : set)
        EXPECT_NE(m.topic, "ptev:Supervision/Finding");
    pantiltd([&] { pan_tilt_head_emit_finding(head(), "tilt", "driver-fault", "TILT driver: overtemperature", 1798821932123000); });
    auto fault = until("ptev:Supervision/DriverFault");
    ASSERT_GE(fault.size(), 2u);
    const Message &finding = fault[fault.size() - 2];
    EXPECT_EQ(finding.topic, "ptev:Supervision/Finding");
    EXPECT_TRUE(finding.has("Axis", "tilt") && finding.has("Kind", "driver-fault") &&
                finding.has("Text", "TILT driver: overtemperature"));
    EXPECT_NE(finding.xml.find("UtcTime=\"2027-01-01T16:45:32.123Z\""), std::string::npos) << finding.xml;
    EXPECT_TRUE(fault.back().has("Axis", "tilt") && fault.back().has("Text", "TILT driver: overtemperature"));
    pantiltd([&] { pan_tilt_head_emit_finding(head(), "pan", "lost-steps", "PAN position error", 0); });
    auto lost = until("ptev:Supervision/Finding");
    EXPECT_TRUE(lost.back().has("Kind", "lost-steps"));
    pantiltd([&] {
        pan_tilt_axis_set_error(axis(0), FALSE);
        pan_tilt_axis_set_error_reason(axis(0), "");
    });
    auto cleared = until("ptev:Supervision/Error", "State", "false");
    EXPECT_TRUE(cleared.back().has("Axis", "pan") && cleared.back().has("Reason", ""));
}

TEST_F(EventSource, HomingStartedThenItsEndWithItsWords) {
    until("ptev:Supervision/Homing");
    pantiltd([&] { pan_tilt_head_set_state(head(), "homing"); });
    auto started = until("ptev:Supervision/Homing");
    EXPECT_TRUE(started.back().has("State", "homing"));
    // The state may change before the signal: the signal's words tell the end.
    pantiltd([&] { pan_tilt_head_set_state(head(), "failed"); });
    pantiltd([&] { pan_tilt_head_emit_homing_finished(head(), FALSE, "tilt: homing failed"); });
    auto failed = until("ptev:Supervision/Homing");
    EXPECT_TRUE(failed.back().has("State", "failed") && failed.back().has("Reason", "tilt: homing failed"));
    pantiltd([&] { pan_tilt_head_set_state(head(), "homing"); });
    until("ptev:Supervision/Homing", "State", "homing");
    pantiltd([&] { pan_tilt_head_emit_homing_finished(head(), TRUE, ""); });
    pantiltd([&] { pan_tilt_head_set_state(head(), "ready"); });
    auto done = until("ptev:Supervision/Homing");
    EXPECT_TRUE(done.back().has("State", "done") && done.back().has("Reason", ""));
    // Told once: no second Homing for the state that followed the signal.
    pantiltd([&] { pan_tilt_axis_set_moving(axis(0), TRUE); });
    auto after = until("tns1:PTZController/MoveStatus");
    EXPECT_EQ(topics(after), std::vector<std::string>{"tns1:PTZController/MoveStatus"});
}

TEST_F(EventSource, APresetInvokedReachedAndLeft) {
    ASSERT_NE(onvif_state_add_preset(state_, nullptr, "door", 1000, 60000, nullptr), nullptr);
    until("ptev:Supervision/Homing");
    goto_preset("preset-1");
    auto invoked = until("tns1:PTZController/PTZPresets/Invoked");
    EXPECT_TRUE(invoked.back().has("PresetToken", "preset-1") && invoked.back().has("PresetName", "door"));
    pantiltd([&] { pan_tilt_axis_set_moving(axis(0), TRUE); });
    until("tns1:PTZController/MoveStatus", "PanTilt", "MOVING");
    // Within the tolerance, and on the pan a whole revolution further.
    stand(1000 + 230400 + 5, 60000 - 3);
    auto reached = until("tns1:PTZController/PTZPresets/Reached");
    EXPECT_TRUE(reached.back().has("PresetToken", "preset-1"));
    pantiltd([&] { pan_tilt_axis_set_moving(axis(1), TRUE); });
    auto left = until("tns1:PTZController/PTZPresets/Left");
    EXPECT_TRUE(left.back().has("PresetToken", "preset-1"));
}

TEST_F(EventSource, APresetMoveStoppedElsewhereOrTakenOverIsAborted) {
    ASSERT_NE(onvif_state_add_preset(state_, nullptr, "door", 1000, 60000, nullptr), nullptr);
    until("ptev:Supervision/Homing");
    goto_preset("preset-1");
    pantiltd([&] { pan_tilt_axis_set_moving(axis(0), TRUE); });
    until("tns1:PTZController/MoveStatus", "PanTilt", "MOVING");
    stand(5000, 60000);
    auto stopped = until("tns1:PTZController/PTZPresets/Aborted");
    EXPECT_EQ(topics(stopped).back(), "tns1:PTZController/PTZPresets/Aborted");
    for (const auto &m : stopped)
        EXPECT_NE(m.topic, "tns1:PTZController/PTZPresets/Reached");
    goto_preset("preset-1");
    until("tns1:PTZController/PTZPresets/Invoked");
    other_move();
    auto taken = until("tns1:PTZController/PTZPresets/Aborted");
    EXPECT_TRUE(taken.back().has("PresetToken", "preset-1"));
    // A refused GotoPreset, or one of a preset that is not there, invokes nothing.
    goto_preset("preset-1", false);
    goto_preset("preset-9");
    pantiltd([&] { pan_tilt_axis_set_moving(axis(0), TRUE); });
    auto none = until("tns1:PTZController/MoveStatus", "PanTilt", "MOVING");
    EXPECT_EQ(topics(none), std::vector<std::string>{"tns1:PTZController/MoveStatus"});
}

TEST_F(EventSource, APresetWhereTheHeadStandsIsReachedAtOnce) {
    ASSERT_NE(onvif_state_add_preset(state_, nullptr, "here", 0, 0, nullptr), nullptr);
    until("ptev:Supervision/Homing");
    goto_preset("preset-1");
    auto got = until("tns1:PTZController/PTZPresets/Reached");
    EXPECT_EQ(topics(got), (std::vector<std::string>{"tns1:PTZController/PTZPresets/Invoked",
                                                     "tns1:PTZController/PTZPresets/Reached"}));
}

// While pantiltd is away a new subscriber is told nothing it cannot know; when it is back,
// what changed meanwhile is told.
TEST_F(EventSource, PantiltdAwayAndBack) {
    until("ptev:Supervision/Homing");
    service_->own_name(false);
    gint64 end = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
    auto on_bus = [this] {
        OnvifHeadStatus st{};
        bool r = onvif_head_read(head_client_, &st) != FALSE;
        if (r)
            onvif_head_status_clear(&st);
        return r;
    };
    while (on_bus() && g_get_monotonic_time() < end)
        g_main_context_iteration(nullptr, TRUE);
    ASSERT_FALSE(on_bus());
    OnvifSubscription *late = nullptr;
    ASSERT_EQ(onvif_broker_subscribe(onvif_events_broker(events_), "u", ONVIF_TOPICS_ALL,
                                     g_get_real_time() + gint64{60} * G_USEC_PER_SEC, nullptr, "http://g", &late),
              ONVIF_BROKER_OK);
    std::vector<Message> none;
    onvif_subscription_pull(late, 10, 0, pulled, &none);
    EXPECT_EQ(none.size(), 1u);  // only the answer's end mark: no state to tell
    pantiltd([&] {
        pan_tilt_axis_set_error_reason(axis(1), "tilt: controller does not answer");
        pan_tilt_axis_set_error(axis(1), TRUE);
    });
    service_->own_name(true);
    auto back = until("ptev:Supervision/Error", "State", "true");
    EXPECT_TRUE(back.back().has("Axis", "tilt") && back.back().has("Reason", "tilt: controller does not answer"));
}

}  // namespace
