// WS-Discovery of the gateway: matching rules, reading requests, and the device found over
// loopback multicast (Hello, ProbeMatch with the scopes, Bye).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <cstring>
#include <map>
#include <string>
#include <vector>

extern "C" {
#include "discovery/discovery.h"
#include "discovery/recent_ids.h"
#include "discovery/wsd.h"
}

namespace {

#define NS_2005 "http://schemas.xmlsoap.org/ws/2005/04/discovery"
#define NS_2009 "http://docs.oasis-open.org/ws-dd/ns/discovery/2009/01"
#define WSA_2004 "http://schemas.xmlsoap.org/ws/2004/08/addressing"
#define WSA_2005 "http://www.w3.org/2005/08/addressing"

TEST(ScopeMatching, FollowsRfc3986PrefixRules)
{
    // The device scopes of ONVIF's example and what each probe scope should find.
    const char *device[] = {"onvif://www.onvif.org/Profile/Streaming",
                            "onvif://www.onvif.org/hardware/D1-566",
                            "onvif://www.onvif.org/location/country/china",
                            "onvif://www.onvif.org/name/ARV-453"};
    const struct {
        const char *probe;
        bool found;
    } cases[] = {
        {"onvif://www.onvif.org", true},
        {"onvif://www.onvif.org/", true},
        {"ONVIF://WWW.ONVIF.ORG/location/country/china", true},
        {"onvif://www.onvif.org/location/country/china", true},
        {"onvif://www.onvif.org/location/country", true},
        {"onvif://www.onvif.org/hardware/D1", false},
        {"onvif://www.onvif.org/Location/country", false},
        {"onvif://www.onvif.org/location/country/china/beijing", false},
        {"onvif://www.onvif.org/location/./country", false},
        {"onvif://other.org/name/ARV-453", false},
        {"http://www.onvif.org/name/ARV-453", false},
        {"onvif:www.onvif.org/name", false},
    };
    for (const auto &c : cases) {
        bool found = false;
        for (const char *d : device)
            found = found || wsd_scope_matches(nullptr, WSD_2005, c.probe, d);
        EXPECT_EQ(found, c.found) << c.probe;
    }
    EXPECT_TRUE(wsd_scope_matches(NS_2005 "/strcmp0", WSD_2005, device[3], device[3]));
    EXPECT_FALSE(wsd_scope_matches(NS_2005 "/strcmp0", WSD_2005, "onvif://www.onvif.org/name",
                                   device[3]));
    EXPECT_TRUE(wsd_scope_matches(NS_2009 "/rfc3986", WSD_2009, "onvif://www.onvif.org/name",
                                  device[3]));
    EXPECT_FALSE(wsd_scope_matches(NS_2005 "/ldap", WSD_2005, device[3], device[3]));
    EXPECT_FALSE(wsd_scope_matches(NS_2009 "/rfc3986", WSD_2005, device[3], device[3]));
}

std::string probe(const std::string &id, const std::string &inner, bool v11 = false,
                  const std::string &extra_ns = "")
{
    const char *d = v11 ? NS_2009 : NS_2005;
    const char *a = v11 ? WSA_2005 : WSA_2004;
    return std::string("<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://www.w3.org/2003/05/"
                       "soap-envelope\" xmlns:a=\"") +
           a + "\" xmlns:d=\"" + d + "\"" + extra_ns +
           "><s:Header><a:MessageID>" + id + "</a:MessageID><a:To>urn:x</a:To>"
           "<a:Action>" + d + "/Probe</a:Action></s:Header><s:Body><d:Probe>" + inner +
           "</d:Probe></s:Body></s:Envelope>";
}

class Device : public ::testing::Test {
protected:
    void SetUp() override
    {
        gchar *uuid = g_uuid_string_random();
        endpoint_ = std::string("urn:uuid:") + uuid;
        g_free(uuid);
        cfg_.endpoint = endpoint_.c_str();
        cfg_.xaddrs = xaddrs_;
        cfg_.name = "pan tilt head";
        cfg_.hardware = "PT-1";
        cfg_.extra_scopes = extra_;
        scopes_ = onvif_discovery_scopes(&cfg_);
        device_.endpoint = endpoint_.c_str();
        device_.types = "dn:NetworkVideoTransmitter tds:Device";
        device_.scopes = g_strjoinv(" ", scopes_);
        device_.xaddrs = g_strdup(xaddrs_[0]);
        device_.metadata_version = 1;
    }
    void TearDown() override
    {
        g_strfreev(scopes_);
        g_free(device_.scopes);
        g_free(device_.xaddrs);
    }
    // Whether @p xml is read as a request, and then whether it matches.
    int read(const std::string &xml, WsdRequest *out = nullptr)
    {
        WsdRequest r;
        if (!wsd_read_request(xml.data(), xml.size(), &device_, scopes_, &r))
            return -1;
        int m = r.matches ? 1 : 0;
        if (out != nullptr)
            *out = r;
        else
            wsd_request_clear(&r);
        return m;
    }

    std::string endpoint_;
    const char *xaddrs_[2] = {"http://127.0.0.1:8080/onvif/device_service", nullptr};
    const char *extra_[2] = {"onvif://www.onvif.org/location/lab", nullptr};
    OnvifDiscoveryConfig cfg_ = {};
    char **scopes_ = nullptr;
    WsdDevice device_ = {};
};

TEST_F(Device, ScopesNameTheDevice)
{
    const std::vector<std::string> expected = {
        "onvif://www.onvif.org/type/ptz", "onvif://www.onvif.org/type/NetworkVideoTransmitter",
        "onvif://www.onvif.org/name/pan%20tilt%20head", "onvif://www.onvif.org/hardware/PT-1",
        "onvif://www.onvif.org/location/lab"};
    ASSERT_EQ(g_strv_length(scopes_), expected.size());
    for (size_t i = 0; i < expected.size(); i++)
        EXPECT_EQ(scopes_[i], expected[i]);
}

TEST_F(Device, ProbesAndResolvesMatchOrNot)
{
    const std::string tds = " xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\"";
    const std::string dn = " xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\"";
    const std::string other = " xmlns:x=\"http://www.onvif.org/ver10/device/wsdl\"";
    const struct {
        const char *what;
        std::string xml;
        int read; // -1 refused, 0 read but no match, 1 match
    } cases[] = {
        {"empty probe", probe("urn:uuid:1", ""), 1},
        {"NetworkVideoTransmitter", probe("urn:uuid:1", "<d:Types>dn:NetworkVideoTransmitter</d:Types>", false, dn), 1},
        {"Device under another prefix", probe("urn:uuid:1", "<d:Types>x:Device</d:Types>", false, other), 1},
        {"both types", probe("urn:uuid:1", "<d:Types>tds:Device dn:NetworkVideoTransmitter</d:Types>", false, tds + dn), 1},
        {"a type not served", probe("urn:uuid:1", "<d:Types>tds:Printer</d:Types>", false, tds), 0},
        {"a prefix not bound", probe("urn:uuid:1", "<d:Types>q:Device</d:Types>"), 0},
        {"ptz scope", probe("urn:uuid:1", "<d:Scopes>onvif://www.onvif.org/type/ptz</d:Scopes>"), 1},
        {"name and hardware", probe("urn:uuid:1", "<d:Scopes>onvif://www.onvif.org/name/pan%20tilt%20head onvif://www.onvif.org/hardware</d:Scopes>"), 1},
        {"another name", probe("urn:uuid:1", "<d:Scopes>onvif://www.onvif.org/name/other</d:Scopes>"), 0},
        {"strcmp0", probe("urn:uuid:1", "<d:Scopes MatchBy=\"" NS_2005 "/strcmp0\">onvif://www.onvif.org/type/ptz</d:Scopes>"), 1},
        {"unknown rule", probe("urn:uuid:1", "<d:Scopes MatchBy=\"urn:nope\">onvif://www.onvif.org/type/ptz</d:Scopes>"), 0},
        {"1.1 probe", probe("urn:uuid:1", "<d:Types>tds:Device</d:Types>", true, tds), 1},
        {"no MessageID", "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" xmlns:d=\"" NS_2005 "\"><s:Header/><s:Body><d:Probe/></s:Body></s:Envelope>", -1},
        {"SOAP 1.1", "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body/></s:Envelope>", -1},
        {"not XML", "<<<", -1},
        {"a DTD with entities",
         "<?xml version=\"1.0\"?><!DOCTYPE s [<!ENTITY a \"aaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]>" +
             probe("&b;", "").substr(21), -1},
        {"an external entity",
         "<?xml version=\"1.0\"?><!DOCTYPE s [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>" +
             probe("&x;", "").substr(21), -1},
        {"a Hello", probe("urn:uuid:1", "").replace(probe("urn:uuid:1", "").find("<d:Probe>"), 19, "<d:Hello></d:Hello>"), -1},
        {"resolve of this device",
         "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" xmlns:a=\"" WSA_2004 "\" xmlns:d=\"" NS_2005 "\"><s:Header><a:MessageID>urn:uuid:2</a:MessageID></s:Header><s:Body><d:Resolve><a:EndpointReference><a:Address>" + endpoint_ + "</a:Address></a:EndpointReference></d:Resolve></s:Body></s:Envelope>", 1},
        {"resolve of another",
         "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" xmlns:a=\"" WSA_2004 "\" xmlns:d=\"" NS_2005 "\"><s:Header><a:MessageID>urn:uuid:2</a:MessageID></s:Header><s:Body><d:Resolve><a:EndpointReference><a:Address>urn:uuid:0</a:Address></a:EndpointReference></d:Resolve></s:Body></s:Envelope>", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(read(c.xml), c.read) << c.what;
}

TEST_F(Device, ProbeMatchesAnswerInTheProbesVersion)
{
    for (bool v11 : {false, true}) {
        WsdRequest r;
        ASSERT_EQ(read(probe("urn:uuid:a<b", "", v11), &r), -1) << "unescaped < is not XML";
        ASSERT_EQ(read(probe("urn:uuid:a&amp;b", "", v11), &r), 1);
        char *reply = wsd_probe_matches(&device_, &r);
        std::string xml = reply;
        g_free(reply);
        wsd_request_clear(&r);
        EXPECT_NE(xml.find(std::string("xmlns:d=\"") + (v11 ? NS_2009 : NS_2005) + "\""),
                  std::string::npos);
        EXPECT_NE(xml.find(std::string("xmlns:a=\"") + (v11 ? WSA_2005 : WSA_2004) + "\""),
                  std::string::npos);
        EXPECT_NE(xml.find("<a:RelatesTo>urn:uuid:a&amp;b</a:RelatesTo>"), std::string::npos);
        EXPECT_NE(xml.find("/ProbeMatches</a:Action>"), std::string::npos);
        EXPECT_NE(xml.find("<d:Types>dn:NetworkVideoTransmitter tds:Device</d:Types>"),
                  std::string::npos);
        EXPECT_NE(xml.find("<d:XAddrs>http://127.0.0.1:8080/onvif/device_service</d:XAddrs>"),
                  std::string::npos);
        EXPECT_NE(xml.find("<a:Address>" + endpoint_ + "</a:Address>"), std::string::npos);
    }
}

TEST(Endpoint, IsAStableUuidUrn)
{
    char *a = onvif_discovery_endpoint_for("machine-1:8080");
    char *b = onvif_discovery_endpoint_for("machine-1:8080");
    char *c = onvif_discovery_endpoint_for("machine-2:8080");
    EXPECT_STREQ(a, b);
    EXPECT_STRNE(a, c);
    ASSERT_TRUE(g_str_has_prefix(a, "urn:uuid:"));
    EXPECT_TRUE(g_uuid_string_is_valid(a + 9));
    EXPECT_EQ(a[9 + 14], '5');
    g_free(a);
    g_free(b);
    g_free(c);
}

TEST(Config, IncompleteOrBadConfigurationsAreRefused)
{
    const char *good[] = {"http://127.0.0.1:8080/onvif/device_service", nullptr};
    const char *spaced[] = {"http://127.0.0.1:8080/a b", nullptr};
    const char *none[] = {nullptr};
    const char *bad_scope[] = {"not a uri", nullptr};
    struct Case {
        const char *endpoint;
        const char *const *xaddrs;
        const char *const *extra;
        const char *interface;
    } cases[] = {
        {nullptr, good, nullptr, nullptr},   {"urn:uuid:x", nullptr, nullptr, nullptr},
        {"urn:uuid:x", none, nullptr, nullptr}, {"urn:uuid:x", spaced, nullptr, nullptr},
        {"urn:uuid:x", good, bad_scope, nullptr}, {"urn:uuid:x", good, nullptr, "eth0"},
    };
    for (const Case &c : cases) {
        OnvifDiscoveryConfig cfg = {};
        cfg.endpoint = c.endpoint;
        cfg.xaddrs = c.xaddrs;
        cfg.extra_scopes = c.extra;
        cfg.interface_address = c.interface;
        GError *error = nullptr;
        EXPECT_EQ(onvif_discovery_start(&cfg, &error), nullptr);
        EXPECT_NE(error, nullptr);
        g_clear_error(&error);
    }
}

// --- over loopback ------------------------------------------------------------------------

// The gateway's side: discovery on a main loop of its own thread.
class Target {
public:
    explicit Target(const OnvifDiscoveryConfig *cfg) : cfg_(cfg)
    {
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        g_mutex_init(&lock_);
        g_cond_init(&started_);
        thread_ = g_thread_new("discovery", run, this);
        g_mutex_lock(&lock_);
        while (!ready_)
            g_cond_wait(&started_, &lock_);
        g_mutex_unlock(&lock_);
    }
    ~Target()
    {
        g_main_loop_quit(loop_);
        g_main_context_wakeup(context_);
        g_thread_join(thread_);
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
        g_clear_error(&error_);
    }
    bool running() const { return discovery_ != nullptr; }
    const GError *error() const { return error_; }

private:
    static gpointer run(gpointer data)
    {
        auto *self = static_cast<Target *>(data);
        g_main_context_push_thread_default(self->context_);
        self->discovery_ = onvif_discovery_start(self->cfg_, &self->error_);
        g_mutex_lock(&self->lock_);
        self->ready_ = true;
        g_cond_signal(&self->started_);
        g_mutex_unlock(&self->lock_);
        if (self->discovery_ != nullptr)
            g_main_loop_run(self->loop_);
        onvif_discovery_stop(self->discovery_);
        g_main_context_pop_thread_default(self->context_);
        return nullptr;
    }

    const OnvifDiscoveryConfig *cfg_;
    GMainContext *context_;
    GMainLoop *loop_;
    GThread *thread_;
    GMutex lock_;
    GCond started_;
    bool ready_ = false;
    OnvifDiscovery *discovery_ = nullptr;
    GError *error_ = nullptr;
};

int udp_socket()
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    in_addr lo{};
    inet_pton(AF_INET, "127.0.0.1", &lo);
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo);
    return fd;
}

// A member of the group on loopback, as a client listening for Hello and Bye.
int group_listener()
{
    int fd = udp_socket();
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(ONVIF_DISCOVERY_PORT);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        return -1;
    ip_mreq join{};
    inet_pton(AF_INET, ONVIF_DISCOVERY_GROUP, &join.imr_multiaddr);
    inet_pton(AF_INET, "127.0.0.1", &join.imr_interface);
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0)
        return -1;
    return fd;
}

// The next datagram on @p fd that contains every one of @p needles, within @p ms.
std::string wait_for(int fd, const std::vector<std::string> &needles, int ms = 5000)
{
    gint64 deadline = g_get_monotonic_time() + ms * 1000;
    char buffer[65536];
    for (;;) {
        gint64 left = (deadline - g_get_monotonic_time()) / 1000;
        if (left <= 0)
            return "";
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            continue;
        std::string message(buffer, static_cast<size_t>(n));
        bool all = true;
        for (const std::string &needle : needles)
            all = all && message.find(needle) != std::string::npos;
        if (all)
            return message;
    }
}

void send_to_group(int fd, const std::string &message)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(ONVIF_DISCOVERY_PORT);
    inet_pton(AF_INET, ONVIF_DISCOVERY_GROUP, &to.sin_addr);
    ASSERT_EQ(sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr *>(&to),
                     sizeof to),
              static_cast<ssize_t>(message.size()));
}

TEST_F(Device, IsFoundOverLoopbackMulticast)
{
#ifdef ONVIF_TEST_EMULATED
    GTEST_SKIP() << "GLib threads do not run under the user-mode emulator";
#endif
    int listener = group_listener();
    ASSERT_GE(listener, 0) << "joining " ONVIF_DISCOVERY_GROUP " on loopback";
    int prober = udp_socket();
    cfg_.interface_address = "127.0.0.1";
    const std::string address = "<a:Address>" + endpoint_ + "</a:Address>";
    {
        Target target(&cfg_);
        ASSERT_TRUE(target.running()) << target.error()->message;
        std::string hello = wait_for(listener, {"<d:Hello>", address});
        ASSERT_FALSE(hello.empty()) << "no Hello";
        EXPECT_NE(hello.find("<d:Scopes>onvif://www.onvif.org/type/ptz"), std::string::npos);
        EXPECT_NE(hello.find("<d:XAddrs>http://127.0.0.1:8080/onvif/device_service</d:XAddrs>"),
                  std::string::npos);

        // A probe for another name first, then one for this name: only the second is
        // answered (answers wait up to 500 ms, so the wait after the second covers both).
        gchar *id = g_uuid_string_random();
        const std::string miss_id = std::string("urn:uuid:") + id + "-miss";
        const std::string hit_id = std::string("urn:uuid:") + id + "-hit";
        g_free(id);
        send_to_group(prober, probe(miss_id, "<d:Scopes>onvif://www.onvif.org/name/other"
                                             "</d:Scopes>"));
        send_to_group(prober,
                      probe(hit_id, "<d:Types>dn:NetworkVideoTransmitter</d:Types><d:Scopes>"
                                    "onvif://www.onvif.org/name/pan%20tilt%20head</d:Scopes>",
                            false, " xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\""));
        std::string match = wait_for(prober, {"ProbeMatches", address});
        ASSERT_FALSE(match.empty()) << "no ProbeMatch";
        EXPECT_NE(match.find("<a:RelatesTo>" + hit_id + "</a:RelatesTo>"), std::string::npos);
        for (const char *scope : {"onvif://www.onvif.org/type/ptz",
                                  "onvif://www.onvif.org/name/pan%20tilt%20head",
                                  "onvif://www.onvif.org/hardware/PT-1"})
            EXPECT_NE(match.find(scope), std::string::npos) << scope;
        EXPECT_EQ(wait_for(prober, {miss_id, address}, 700), "") << "answered a probe it "
                                                                     "does not match";
    }
    std::string bye = wait_for(listener, {"<d:Bye>", address});
    EXPECT_FALSE(bye.empty()) << "no Bye";
    close(prober);
    close(listener);
}

// The record of recent MessageIDs: a repeat within its time is known, an ID older than that
// or pushed out by newer ones is new again.
TEST(RecentIds, ARepeatIsKnownWithinItsTimeAndAmongTheLatestIds)
{
    const gint64 t0 = 5 * G_USEC_PER_SEC;
    WsdRecentIds r{};
    struct {
        const char *what;
        std::string id;
        gint64 at_us;
        bool repeated;
    } steps[] = {
        {"the first copy", "urn:uuid:a", t0, false},
        {"its repeat", "urn:uuid:a", t0 + 100000, true},
        {"its third copy", "urn:uuid:a", t0 + 250000, true},
        {"another ID", "urn:uuid:b", t0 + 300000, false},
        {"an ID that differs in case", "urn:uuid:A", t0 + 300000, false},
        {"an ID that extends another", "urn:uuid:ab", t0 + 300000, false},
        {"just within the time", "urn:uuid:a", t0 + WSD_RECENT_US - 1, true},
        {"after the time", "urn:uuid:a", t0 + WSD_RECENT_US, false},
        {"recorded again then", "urn:uuid:a", t0 + WSD_RECENT_US + 1, true},
    };
    for (const auto &step : steps)
        EXPECT_EQ(wsd_recent_id_repeated(&r, step.id.c_str(), step.at_us) != 0, step.repeated)
            << step.what;
    // WSD_RECENT_IDS newer IDs push the oldest out; the latest ones are still known.
    WsdRecentIds full{};
    const gint64 t1 = G_USEC_PER_SEC;
    for (int i = 0; i <= WSD_RECENT_IDS; i++)
        ASSERT_FALSE(wsd_recent_id_repeated(&full, ("urn:uuid:" + std::to_string(i)).c_str(), t1))
            << i;
    EXPECT_FALSE(wsd_recent_id_repeated(&full, "urn:uuid:0", t1)) << "pushed out";
    EXPECT_TRUE(wsd_recent_id_repeated(&full, ("urn:uuid:" + std::to_string(WSD_RECENT_IDS)).c_str(),
                                       t1));
}

// A Probe sent three times with one MessageID, as SOAP-over-UDP repeats it, is answered once;
// a Probe with another ID is answered as well.
TEST_F(Device, ARepeatedProbeIsAnsweredOnceAndTheAnswerRepeated)
{
#ifdef ONVIF_TEST_EMULATED
    GTEST_SKIP() << "GLib threads do not run under the user-mode emulator";
#endif
    int prober = udp_socket();
    cfg_.interface_address = "127.0.0.1";
    {
        Target target(&cfg_);
        ASSERT_TRUE(target.running()) << target.error()->message;
        gchar *uuid = g_uuid_string_random();
        const std::string id = std::string("urn:uuid:") + uuid;
        const std::string other = id + "-other";
        g_free(uuid);
        for (int copy = 0; copy < 3; copy++)
            send_to_group(prober, probe(id, ""));
        send_to_group(prober, probe(other, ""));
        // An answer waits up to 500 ms and its two repeats follow within 250 + 500 ms: every
        // copy of the answers to the four has gone out within the waits. Only this device's
        // count (other tests' devices may answer on loopback too).
        const std::string address = "<a:Address>" + endpoint_ + "</a:Address>";
        std::map<std::string, int> answers, others;  // copies per answer's MessageID
        for (;;) {
            std::string match = wait_for(prober, {"ProbeMatches", address}, 1500);
            if (match.empty())
                break;
            const std::string open = "<a:MessageID>";
            size_t at = match.find(open);
            ASSERT_NE(at, std::string::npos) << match;
            size_t end = match.find("</a:MessageID>", at);
            ASSERT_NE(end, std::string::npos) << match;
            const std::string message_id = match.substr(at + open.size(), end - at - open.size());
            if (match.find("<a:RelatesTo>" + id + "</a:RelatesTo>") != std::string::npos)
                answers[message_id]++;
            if (match.find("<a:RelatesTo>" + other + "</a:RelatesTo>") != std::string::npos)
                others[message_id]++;
        }
        ASSERT_EQ(answers.size(), 1u) << "the three copies of one Probe get one answer";
        EXPECT_EQ(answers.begin()->second, 3) << "the answer and its two repeats";
        ASSERT_EQ(others.size(), 1u) << "a Probe of its own";
        EXPECT_EQ(others.begin()->second, 3) << "the answer and its two repeats";
    }
    close(prober);
}

// Which interfaces join the group, in a network namespace of the test's own (root): the
// IPv4 interfaces that are up and take multicast, loopback aside; then, followed, those that
// come up or start taking multicast join and those that go down leave. A route for the group
// leads to an interface without an address, so a join on a stray entry (the system's choice,
// INADDR_ANY) would succeed there and show. Runs in a child process, which owns the
// namespace; it reports the joined sets through a pipe.
class Interfaces : public ::testing::Test {
protected:
    static std::vector<std::string> sorted(char **joined)
    {
        std::vector<std::string> v;
        for (char **a = joined; a != nullptr && *a != nullptr; a++)
            v.emplace_back(*a);
        g_strfreev(joined);
        std::sort(v.begin(), v.end());
        return v;
    }
    static std::string line(const std::vector<std::string> &v)
    {
        std::string out;
        for (const std::string &a : v)
            out += (out.empty() ? "" : " ") + a;
        return out;
    }
    // In the child: the steps' results, one line each, or "error: ..." and stop.
    static void run(int out)
    {
        auto say = [out](const std::string &text) {
            std::string l = text + "\n";
            (void)!write(out, l.data(), l.size());
        };
        if (unshare(CLONE_NEWNET) != 0) {
            say(std::string("error: unshare: ") + std::strerror(errno));
            return;
        }
        const char *setup[] = {
            "ip link set lo up",
            "ip link add a0 type veth peer name b0",
            "ip link add a1 type veth peer name b1",
            "ip link add a2 type veth peer name b2",
            "ip addr add 10.1.0.1/24 dev a0",
            "ip addr add 10.2.0.1/24 dev b0",
            "ip addr add 10.3.0.1/24 dev a1",
            "ip addr add 10.4.0.1/24 dev a2",
            "ip link set b0 multicast off",
            "ip link set a0 up",
            "ip link set b0 up",
            "ip link set b1 up",
            "ip link set a2 up",
            "ip link set b2 up",
            "ip route add 224.0.0.0/4 dev b2",
        };
        for (const char *cmd : setup) {
            std::string quiet = std::string(cmd) + " >/dev/null 2>&1";
            if (std::system(quiet.c_str()) != 0) {
                say(std::string("error: ") + cmd);
                return;
            }
        }
        const char *xaddrs[] = {"http://10.1.0.1:8080/onvif/device_service", nullptr};
        OnvifDiscoveryConfig cfg = {};
        cfg.endpoint = "urn:uuid:00000000-0000-4000-8000-000000000001";
        cfg.xaddrs = xaddrs;
        cfg.name = "head";
        cfg.port = 37020;
        GError *error = nullptr;
        OnvifDiscovery *d = onvif_discovery_start(&cfg, &error);
        if (d == nullptr) {
            say(std::string("error: start: ") + error->message);
            g_error_free(error);
            return;
        }
        say(line(sorted(onvif_discovery_joined(d))));
        if (std::system("ip link set b0 multicast on && ip link set a0 down") != 0) {
            say("error: changing b0 and a0");
            onvif_discovery_stop(d);
            return;
        }
        onvif_discovery_refresh(d);
        say(line(sorted(onvif_discovery_joined(d))));
        if (std::system("ip link set a1 up") != 0) {
            say("error: bringing a1 up");
            onvif_discovery_stop(d);
            return;
        }
        onvif_discovery_refresh(d);
        say(line(sorted(onvif_discovery_joined(d))));
        onvif_discovery_stop(d);
    }
};

TEST_F(Interfaces, TheGroupIsJoinedWhereMulticastIsUpAndFollowsTheInterfaces)
{
#ifdef ONVIF_TEST_EMULATED
    GTEST_SKIP() << "a network namespace under the user-mode emulator";
#endif
    if (geteuid() != 0 || std::system("command -v ip >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "a network namespace needs root and ip";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        run(fds[1]);
        _exit(0);
    }
    close(fds[1]);
    std::string all;
    char buf[512];
    for (;;) {
        struct pollfd p = {fds[0], POLLIN, 0};
        ASSERT_GT(poll(&p, 1, 20000), 0) << "the child gave no answer in 20 s";
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        all.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    ASSERT_EQ(all.find("error:"), std::string::npos) << all;
    // At start: a0 and a2 (up, multicast); not b0 (no multicast), a1 (down), b1 and b2 (no
    // address), lo (loopback). Then b0 takes multicast and a0 goes down; then a1 comes up.
    EXPECT_EQ(all, "10.1.0.1 10.4.0.1\n"
                   "10.2.0.1 10.4.0.1\n"
                   "10.2.0.1 10.3.0.1 10.4.0.1\n");
}

} // namespace
