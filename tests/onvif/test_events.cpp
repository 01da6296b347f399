// The event service's parts in-process: topic filters by table, the topic set, event messages,
// the broker's caps, queues, pulls and ends on a real GLib main loop, consumer addresses, and
// the user name a request's credentials give.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <libxml/parser.h>

#include "events/broker.h"
#include "events/push.h"
#include "events/topics.h"
#include "operations.h"

namespace {

constexpr OnvifTopicMask bit(OnvifTopicId t) {
    return 1u << t;
}

// A wsnt:TopicExpression with its prefixes declared on an outer element.
OnvifTopicFilterResult filter(const std::string &dialect, const std::string &text, OnvifTopicMask *mask,
                              const std::string &decls = "xmlns:tns1=\"" ONVIF_NS_TNS1 "\" xmlns:pt=\"" ONVIF_NS_PTEV "\"") {
    std::string doc = "<f " + decls + "><wsnt:TopicExpression xmlns:wsnt=\"" ONVIF_NS_WSNT "\" Dialect=\"" +
                      dialect + "\">" + text + "</wsnt:TopicExpression></f>";
    xmlDocPtr d = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), "f.xml", nullptr, XML_PARSE_NONET);
    EXPECT_NE(d, nullptr) << doc;
    xmlNodePtr e = xmlDocGetRootElement(d)->children;
    OnvifTopicFilterResult r = onvif_topic_filter_parse(e, mask);
    xmlFreeDoc(d);
    return r;
}

TEST(EventTopics, FiltersSelectTheirTopics) {
    const std::string set = ONVIF_DIALECT_CONCRETE_SET, concrete = ONVIF_DIALECT_CONCRETE;
    struct Case {
        std::string dialect, text;
        OnvifTopicFilterResult result;
        OnvifTopicMask mask;
    } cases[] = {
        {set, "tns1:PTZController/MoveStatus", ONVIF_TOPIC_FILTER_OK, bit(ONVIF_TOPIC_MOVE_STATUS)},
        {concrete, " tns1:PTZController/PTZPresets/Reached ", ONVIF_TOPIC_FILTER_OK, bit(ONVIF_TOPIC_PRESET_REACHED)},
        {set, "tns1:PTZController/PTZPresets//.", ONVIF_TOPIC_FILTER_OK,
         bit(ONVIF_TOPIC_PRESET_INVOKED) | bit(ONVIF_TOPIC_PRESET_REACHED) | bit(ONVIF_TOPIC_PRESET_ABORTED) |
             bit(ONVIF_TOPIC_PRESET_LEFT)},
        // Any prefix of the request's own, bound to the namespace.
        {set, "pt:Supervision/Finding|pt:Supervision/DriverFault", ONVIF_TOPIC_FILTER_OK,
         bit(ONVIF_TOPIC_FINDING) | bit(ONVIF_TOPIC_DRIVER_FAULT)},
        {set, "pt:Supervision//.", ONVIF_TOPIC_FILTER_OK,
         bit(ONVIF_TOPIC_FINDING) | bit(ONVIF_TOPIC_ERROR) | bit(ONVIF_TOPIC_HOMING) | bit(ONVIF_TOPIC_DRIVER_FAULT)},
        // A path is whole: no prefix of a level, no subtree without //.
        {set, "tns1:PTZController/PTZPresets/Reach", ONVIF_TOPIC_FILTER_NO_TOPIC, 0},
        {set, "tns1:PTZController", ONVIF_TOPIC_FILTER_NO_TOPIC, 0},
        {concrete, "tns1:PTZController//.", ONVIF_TOPIC_FILTER_INVALID, 0},
        {concrete, "tns1:PTZController/MoveStatus|pt:Supervision/Error", ONVIF_TOPIC_FILTER_INVALID, 0},
        {set, "nope:PTZController/MoveStatus", ONVIF_TOPIC_FILTER_INVALID, 0},
        {set, "PTZController/MoveStatus", ONVIF_TOPIC_FILTER_INVALID, 0},
        {set, "tns1:PTZController//MoveStatus", ONVIF_TOPIC_FILTER_INVALID, 0},
        {set, "", ONVIF_TOPIC_FILTER_INVALID, 0},
        {set, "tns1:PTZController/MoveStatus|", ONVIF_TOPIC_FILTER_INVALID, 0},
        {"http://www.w3.org/TR/1999/REC-xpath-19991116", "tns1:PTZController/MoveStatus",
         ONVIF_TOPIC_FILTER_DIALECT, 0},
    };
    for (const auto &c : cases) {
        OnvifTopicMask mask = 0xdeadu;
        EXPECT_EQ(filter(c.dialect, c.text, &mask), c.result) << c.text;
        if (c.result == ONVIF_TOPIC_FILTER_OK) {
            EXPECT_EQ(mask, c.mask) << c.text;
        }
    }
    // The same path in another namespace is another topic.
    OnvifTopicMask mask = 0;
    EXPECT_EQ(filter(set, "tns1:Supervision/Finding", &mask), ONVIF_TOPIC_FILTER_NO_TOPIC);
    EXPECT_EQ(filter(set, "pt:PTZController/MoveStatus", &mask,
                     "xmlns:pt=\"" ONVIF_NS_PTEV "\""), ONVIF_TOPIC_FILTER_NO_TOPIC);
}

// The topic set is one well-formed tree holding each topic once, at its path.
TEST(EventTopics, TheTopicSetHoldsEveryTopicAtItsPath) {
    GString *b = g_string_new("<r xmlns:tt=\"" ONVIF_NS_TT "\"" ONVIF_EVENTS_XMLNS ">");
    onvif_topics_write_set(b);
    g_string_append(b, "</r>");
    xmlDocPtr d = xmlReadMemory(b->str, static_cast<int>(b->len), "set.xml", nullptr, XML_PARSE_NONET);
    ASSERT_NE(d, nullptr) << b->str;
    std::vector<std::string> found;
    std::vector<std::pair<xmlNodePtr, std::string>> stack;
    xmlNodePtr set = xmlDocGetRootElement(d)->children;
    for (xmlNodePtr c = set->children; c != nullptr; c = c->next)
        stack.emplace_back(c, std::string(reinterpret_cast<const char *>(c->ns->prefix)) + ":" +
                                  reinterpret_cast<const char *>(c->name));
    while (!stack.empty()) {
        auto [n, path] = stack.back();
        stack.pop_back();
        xmlChar *topic = xmlGetNsProp(n, reinterpret_cast<const xmlChar *>("topic"),
                                      reinterpret_cast<const xmlChar *>(ONVIF_NS_WSTOP));
        if (topic != nullptr) {
            found.push_back(path);
            xmlFree(topic);
            continue;
        }
        for (xmlNodePtr c = n->children; c != nullptr; c = c->next)
            if (c->type == XML_ELEMENT_NODE)
                stack.emplace_back(c, path + "/" + reinterpret_cast<const char *>(c->name));
    }
    xmlFreeDoc(d);
    g_string_free(b, TRUE);
    ASSERT_EQ(found.size(), static_cast<size_t>(ONVIF_TOPIC_COUNT));
    for (int t = 0; t < ONVIF_TOPIC_COUNT; t++)
        EXPECT_EQ(std::count(found.begin(), found.end(), onvif_topic_path(static_cast<OnvifTopicId>(t))), 1)
            << onvif_topic_path(static_cast<OnvifTopicId>(t));
}

TEST(EventTopics, AMessageEscapesItsTextAndGivesItsTime) {
    OnvifEventItem source[] = {{"Axis", "pan"}};
    OnvifEventItem data[] = {{"Kind", "other"}, {"Text", "a<b & \"c\"\x01"}};
    // 2027-01-01T16:45:32.123456Z
    OnvifEvent *e = onvif_event_new(ONVIF_TOPIC_FINDING, nullptr, 1798821932123456, source, 1, data, 2);
    std::string xml = e->xml;
    EXPECT_NE(xml.find(">ptev:Supervision/Finding</wsnt:Topic>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("UtcTime=\"2027-01-01T16:45:32.123Z\">"), std::string::npos) << xml;
    EXPECT_EQ(xml.find("PropertyOperation"), std::string::npos) << xml;
    EXPECT_NE(xml.find("Value=\"a&lt;b &amp; &quot;c&quot;\xEF\xBF\xBD\""), std::string::npos) << xml;
    onvif_event_unref(e);
    OnvifEvent *p = onvif_event_new(ONVIF_TOPIC_HOMING, "Changed", 0, nullptr, 0, data, 1);
    EXPECT_NE(std::string(p->xml).find("PropertyOperation=\"Changed\"><tt:Data>"), std::string::npos) << p->xml;
    onvif_event_unref(p);
}

// ---- The broker ----

struct Pulled {
    bool done = false, gone = false;
    std::vector<OnvifTopicId> topics;
};

void on_pulled(GPtrArray *messages, gboolean gone, gpointer user_data) {
    auto *p = static_cast<Pulled *>(user_data);
    p->done = true;
    p->gone = gone;
    for (guint i = 0; messages != nullptr && i < messages->len; i++) {
        auto *e = static_cast<OnvifEvent *>(g_ptr_array_index(messages, i));
        p->topics.push_back(e->topic);
        onvif_event_unref(e);
    }
}

void snapshot(GPtrArray *out, gpointer) {
    g_ptr_array_add(out, onvif_event_new(ONVIF_TOPIC_MOVE_STATUS, "Initialized", 0, nullptr, 0, nullptr, 0));
    g_ptr_array_add(out, onvif_event_new(ONVIF_TOPIC_HOMING, "Initialized", 0, nullptr, 0, nullptr, 0));
}

OnvifEvent *event(OnvifTopicId t) {
    return onvif_event_new(t, nullptr, 0, nullptr, 0, nullptr, 0);
}

class Broker : public ::testing::Test {
  protected:
    void SetUp() override {
        OnvifBrokerLimits l = {4, 3, 1, 5, gint64{3600} * G_USEC_PER_SEC, G_USEC_PER_SEC};
        b_ = onvif_broker_new(&l, snapshot, nullptr);
    }
    void TearDown() override { onvif_broker_free(b_); }
    OnvifSubscription *sub(const char *user, OnvifTopicMask topics, gint64 life_us = gint64{60} * G_USEC_PER_SEC) {
        OnvifSubscription *s = nullptr;
        EXPECT_EQ(onvif_broker_subscribe(b_, user, topics, g_get_real_time() + life_us, nullptr,
                                         "http://h:1", &s),
                  ONVIF_BROKER_OK);
        return s;
    }
    // Runs the main loop until done or a few seconds have passed (a hang fails fast).
    static bool run_until(const bool &done) {
        bool expired = false;
        guint guard = g_timeout_add_seconds(5, [](gpointer e) -> gboolean {
            *static_cast<bool *>(e) = true;
            return G_SOURCE_REMOVE;
        }, &expired);
        while (!done && !expired)
            g_main_context_iteration(nullptr, TRUE);
        if (!expired)
            g_source_remove(guard);
        return done;
    }
    OnvifBroker *b_ = nullptr;
};

TEST_F(Broker, ANewSubscriptionIsToldThePropertiesItsTopicsHold) {
    OnvifSubscription *s = sub("a", bit(ONVIF_TOPIC_HOMING) | bit(ONVIF_TOPIC_FINDING));
    EXPECT_STREQ(onvif_subscription_reference(s),
                 (std::string("http://h:1" ONVIF_SUBSCRIPTION_PATH) + onvif_subscription_id(s)).c_str());
    Pulled p;
    onvif_subscription_pull(s, 10, 0, on_pulled, &p);
    ASSERT_TRUE(p.done);
    EXPECT_EQ(p.topics, std::vector<OnvifTopicId>{ONVIF_TOPIC_HOMING});
    onvif_subscription_synchronize(s);
    Pulled again;
    onvif_subscription_pull(s, 10, 0, on_pulled, &again);
    EXPECT_EQ(again.topics, std::vector<OnvifTopicId>{ONVIF_TOPIC_HOMING});
}

TEST_F(Broker, CapsInAllPerUserAndForPush) {
    sub("a", ONVIF_TOPICS_ALL);
    sub("a", ONVIF_TOPICS_ALL);
    sub("a", ONVIF_TOPICS_ALL);
    OnvifSubscription *s = nullptr;
    gint64 later = g_get_real_time() + gint64{60} * G_USEC_PER_SEC;
    EXPECT_EQ(onvif_broker_subscribe(b_, "a", ONVIF_TOPICS_ALL, later, nullptr, "", &s), ONVIF_BROKER_USER_FULL);
    OnvifSubscription *push = nullptr;
    EXPECT_EQ(onvif_broker_subscribe(b_, "b", ONVIF_TOPICS_ALL, later, "http://c/", "", &push), ONVIF_BROKER_OK);
    ASSERT_NE(push, nullptr);
    EXPECT_EQ(onvif_broker_count(b_), 4u);
    EXPECT_EQ(onvif_broker_subscribe(b_, "b", ONVIF_TOPICS_ALL, later, nullptr, "", &s), ONVIF_BROKER_FULL);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(onvif_broker_subscribe(b_, "b", ONVIF_TOPICS_ALL, later, nullptr, "", &s), ONVIF_BROKER_FULL);
    onvif_subscription_unsubscribe(push);
    // One push subscription at most, whatever the room in all.
    EXPECT_EQ(onvif_broker_subscribe(b_, "b", ONVIF_TOPICS_ALL, later, nullptr, "", &s), ONVIF_BROKER_OK);
    EXPECT_EQ(onvif_broker_subscribe(b_, "c", ONVIF_TOPICS_ALL, later, "http://c/", "", &push), ONVIF_BROKER_FULL);
    onvif_subscription_unsubscribe(s);
    EXPECT_EQ(onvif_broker_subscribe(b_, "c", ONVIF_TOPICS_ALL, later, "http://c/", "", &push), ONVIF_BROKER_OK);
    EXPECT_EQ(onvif_broker_subscribe(b_, "d", ONVIF_TOPICS_ALL, later, "http://c/", "", &s), ONVIF_BROKER_FULL);
    onvif_subscription_unsubscribe(push);
    EXPECT_EQ(onvif_broker_subscribe(b_, "b", ONVIF_TOPICS_ALL, later, nullptr, "", &s), ONVIF_BROKER_OK);
    onvif_subscription_unsubscribe(s);
    EXPECT_EQ(onvif_broker_count(b_), 3u);
}

TEST_F(Broker, ASubscriptionIsItsOwners) {
    OnvifSubscription *s = sub("a", ONVIF_TOPICS_ALL);
    EXPECT_EQ(onvif_broker_find(b_, onvif_subscription_id(s), "a"), s);
    EXPECT_EQ(onvif_broker_find(b_, onvif_subscription_id(s), "b"), nullptr);
    EXPECT_EQ(onvif_broker_find(b_, onvif_subscription_id(s), ""), nullptr);
    EXPECT_EQ(onvif_broker_find(b_, "0", "a"), nullptr);
    EXPECT_EQ(onvif_broker_find(b_, nullptr, "a"), nullptr);
}

TEST_F(Broker, APullWaitsForTheFirstEventOfItsTopics) {
    OnvifSubscription *s = sub("a", bit(ONVIF_TOPIC_FINDING));
    Pulled p;
    onvif_subscription_pull(s, 10, gint64{10} * G_USEC_PER_SEC, on_pulled, &p);
    EXPECT_FALSE(p.done);
    OnvifEvent *other = event(ONVIF_TOPIC_ERROR);
    onvif_broker_publish(b_, other);
    onvif_event_unref(other);
    EXPECT_FALSE(p.done);
    OnvifEvent *finding = event(ONVIF_TOPIC_FINDING);
    onvif_broker_publish(b_, finding);
    onvif_event_unref(finding);
    ASSERT_TRUE(p.done);  // at once, not at the timeout
    EXPECT_FALSE(p.gone);
    EXPECT_EQ(p.topics, std::vector<OnvifTopicId>{ONVIF_TOPIC_FINDING});
}

TEST_F(Broker, ASecondPullAnswersTheFirstEmptyAndATimeoutEndsAPull) {
    OnvifSubscription *s = sub("a", bit(ONVIF_TOPIC_FINDING));
    Pulled first, second;
    onvif_subscription_pull(s, 10, gint64{10} * G_USEC_PER_SEC, on_pulled, &first);
    onvif_subscription_pull(s, 10, 50000, on_pulled, &second);
    EXPECT_TRUE(first.done);
    EXPECT_TRUE(first.topics.empty());
    EXPECT_FALSE(second.done);
    gint64 t0 = g_get_monotonic_time();
    ASSERT_TRUE(run_until(second.done));
    EXPECT_GE(g_get_monotonic_time() - t0, 45000);
    EXPECT_FALSE(second.gone);
    EXPECT_TRUE(second.topics.empty());
}

TEST_F(Broker, TheQueueKeepsTheNewestAndALimitCutsAnAnswer) {
    OnvifSubscription *s = sub("a", bit(ONVIF_TOPIC_FINDING) | bit(ONVIF_TOPIC_ERROR));
    for (int i = 0; i < 7; i++) {
        OnvifEvent *e = event(i < 4 ? ONVIF_TOPIC_FINDING : ONVIF_TOPIC_ERROR);
        onvif_broker_publish(b_, e);
        onvif_event_unref(e);
    }
    Pulled two, rest;
    onvif_subscription_pull(s, 2, 0, on_pulled, &two);
    onvif_subscription_pull(s, 10, 0, on_pulled, &rest);
    // The queue holds 5: the two oldest findings went.
    EXPECT_EQ(two.topics, (std::vector<OnvifTopicId>{ONVIF_TOPIC_FINDING, ONVIF_TOPIC_FINDING}));
    EXPECT_EQ(rest.topics, (std::vector<OnvifTopicId>{ONVIF_TOPIC_ERROR, ONVIF_TOPIC_ERROR, ONVIF_TOPIC_ERROR}));
}

TEST_F(Broker, AnUnrenewedSubscriptionEndsAtItsTerminationTime) {
    // Measured from before the subscription is made: its 100 ms run from its making, however
    // slowly the machine gets to the pull.
    gint64 t0 = g_get_monotonic_time();
    OnvifSubscription *s = sub("a", bit(ONVIF_TOPIC_FINDING), 100000);
    std::string id = onvif_subscription_id(s);
    Pulled p;
    onvif_subscription_pull(s, 10, gint64{10} * G_USEC_PER_SEC, on_pulled, &p);
    ASSERT_TRUE(run_until(p.done));
    EXPECT_TRUE(p.gone);
    EXPECT_GE(g_get_monotonic_time() - t0, 90000);
    EXPECT_EQ(onvif_broker_find(b_, id.c_str(), "a"), nullptr);
    EXPECT_EQ(onvif_broker_count(b_), 0u);
}

TEST_F(Broker, ARenewedSubscriptionLivesOn) {
    OnvifSubscription *s = sub("a", bit(ONVIF_TOPIC_FINDING), 100000);
    onvif_subscription_renew(s, g_get_real_time() + gint64{60} * G_USEC_PER_SEC);
    Pulled p;
    onvif_subscription_pull(s, 10, 300000, on_pulled, &p);
    ASSERT_TRUE(run_until(p.done));
    EXPECT_FALSE(p.gone);
    EXPECT_EQ(onvif_broker_count(b_), 1u);
}

TEST(EventTermination, ClampedToTheLimits) {
    OnvifBrokerLimits l = {4, 3, 1, 5, gint64{600} * G_USEC_PER_SEC, G_USEC_PER_SEC};
    OnvifBroker *b = onvif_broker_new(&l, nullptr, nullptr);
    const gint64 now = gint64{1000} * G_USEC_PER_SEC;
    EXPECT_EQ(onvif_broker_clamp_termination(b, now, now + 5), now + G_USEC_PER_SEC);
    EXPECT_EQ(onvif_broker_clamp_termination(b, now, now + gint64{30} * G_USEC_PER_SEC), now + gint64{30} * G_USEC_PER_SEC);
    EXPECT_EQ(onvif_broker_clamp_termination(b, now, now + gint64{9999} * G_USEC_PER_SEC), now + gint64{600} * G_USEC_PER_SEC);
    onvif_broker_free(b);
}

// ---- Consumers and users ----

TEST(EventPush, OnlyAnHttpAddressOfAHostIsAConsumer) {
    struct Case {
        const char *address;
        bool ok;
    } cases[] = {
        {"http://192.0.2.1:8080/events", true},
        {"https://vms.example/onvif/notify?x=1", true},
        {"http://[2001:db8::1]/n", true},
        {"HTTP://vms.example/", true},
        {"ftp://vms.example/", false},
        {"file:///etc/passwd", false},
        {"http://user:pw@vms.example/", false},
        {"http:///path", false},
        {"/relative", false},
        {"not a url", false},
        {"", false},
    };
    for (const auto &c : cases) {
        char *why = nullptr;
        EXPECT_EQ(onvif_push_address_ok(c.address, &why) != FALSE, c.ok) << c.address;
        EXPECT_EQ(why != nullptr, !c.ok) << c.address;
        g_free(why);
    }
}

TEST(EventPush, ANotifyNamesItsConsumerAndSubscription) {
    GPtrArray *events = g_ptr_array_new_with_free_func(reinterpret_cast<GDestroyNotify>(onvif_event_unref));
    g_ptr_array_add(events, event(ONVIF_TOPIC_FINDING));
    g_ptr_array_add(events, event(ONVIF_TOPIC_ERROR));
    GBytes *b = onvif_push_notify_envelope("http://c/n?a=1&b=2", "http://g/s/1", events);
    std::string s(static_cast<const char *>(g_bytes_get_data(b, nullptr)), g_bytes_get_size(b));
    EXPECT_NE(s.find("<wsa:To>http://c/n?a=1&amp;b=2</wsa:To>"), std::string::npos) << s;
    size_t n = 0;
    for (size_t at = 0; (at = s.find("<wsnt:SubscriptionReference><wsa:Address>http://g/s/1<", at)) != std::string::npos; at++)
        n++;
    EXPECT_EQ(n, 2u) << s;
    g_bytes_unref(b);
    g_ptr_array_unref(events);
}

TEST(EventUsers, TheUserOfAToken) {
    struct Case {
        const char *header;  // inside wsse:Security, or NULL
        const char *authorization;
        const char *user;
    } cases[] = {
        {"<wsse:UsernameToken><wsse:Username> viewer </wsse:Username></wsse:UsernameToken>", nullptr, "viewer"},
        {"<wsse:UsernameToken><wsse:Username>tok</wsse:Username></wsse:UsernameToken>",
         "Digest username=\"dig\", realm=\"r\"", "tok"},
        {nullptr, "Digest realm=\"r\", username=\"op\", nonce=\"n\"", "op"},
        {nullptr, "Digest username=\"a\\\"b\", realm=\"x\"", "a\"b"},
        {nullptr, "Digest username=plain, realm=\"x\"", "plain"},
        {nullptr, "Digest realm=\"username=evil\", nonce=\"n\"", nullptr},
        {nullptr, "Basic dXNlcjpwdw==", nullptr},
        {nullptr, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        std::string doc = "<h xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/"
                          "oasis-200401-wss-wssecurity-secext-1.0.xsd\">";
        if (c.header != nullptr)
            doc += std::string("<wsse:Security>") + c.header + "</wsse:Security>";
        doc += "</h>";
        xmlDocPtr d = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), "h.xml", nullptr, XML_PARSE_NONET);
        ASSERT_NE(d, nullptr);
        char *user = onvif_request_user(xmlDocGetRootElement(d), c.authorization);
        if (c.user == nullptr) {
            EXPECT_EQ(user, nullptr) << (c.authorization != nullptr ? c.authorization : "");
        } else {
            EXPECT_STREQ(user, c.user);
        }
        g_free(user);
        xmlFreeDoc(d);
    }
}

}  // namespace
