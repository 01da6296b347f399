// The host's network as the Device service reads it (resolv.conf, timesyncd.conf, the
// kernel's routing tables), and the default SerialNumber, on files of the test's own.
#include <gtest/gtest.h>

#include <glib.h>
#include <glib/gstdio.h>

#include <string>
#include <vector>

#include "config.h"
#include "network.h"

namespace {

class OnvifNetworkFiles : public ::testing::Test {
protected:
    void SetUp() override { dir_ = g_dir_make_tmp("onvif-network-XXXXXX", nullptr); }
    void TearDown() override {
        for (const std::string &p : written_)
            g_unlink(p.c_str());
        g_rmdir(dir_);
        g_free(dir_);
    }
    std::string file(const char *name, const char *text) {
        std::string path = std::string(dir_) + "/" + name;
        EXPECT_TRUE(g_file_set_contents(path.c_str(), text, -1, nullptr));
        written_.push_back(path);
        return path;
    }
    std::string missing() const { return std::string(dir_) + "/none"; }

private:
    char *dir_ = nullptr;
    std::vector<std::string> written_;
};

std::vector<std::string> strings(GPtrArray *a) {
    std::vector<std::string> out;
    for (guint i = 0; i < a->len; i++)
        out.emplace_back(static_cast<const char *>(g_ptr_array_index(a, i)));
    g_ptr_array_unref(a);
    return out;
}

GPtrArray *list() { return g_ptr_array_new_with_free_func(g_free); }

TEST_F(OnvifNetworkFiles, ResolvConfServersAndSearchDomains) {
    std::string path = file("resolv.conf",
                            "# written by hand\n"
                            "nameserver 192.0.2.53\n"
                            "  nameserver\t2001:db8::53  \n"
                            "nameserver\n"
                            "search lab.example  example.org\n"
                            "options edns0\n"
                            "domain site.example\n");
    GPtrArray *servers = list(), *search = list();
    onvif_network_read_resolv(path.c_str(), servers, search);
    EXPECT_EQ(strings(servers), (std::vector<std::string>{"192.0.2.53", "2001:db8::53"}));
    EXPECT_EQ(strings(search), (std::vector<std::string>{"lab.example", "example.org", "site.example"}));

    GPtrArray *none = list(), *none2 = list();
    onvif_network_read_resolv(missing().c_str(), none, none2);
    EXPECT_TRUE(strings(none).empty());
    EXPECT_TRUE(strings(none2).empty());
}

TEST_F(OnvifNetworkFiles, TimesyncdNtpServers) {
    std::string path = file("timesyncd.conf", "[Time]\n#NTP=commented.example\nNTP=ntp1.example  192.0.2.123\n"
                                              "FallbackNTP=fallback.example\n");
    GPtrArray *servers = list();
    onvif_network_read_ntp(path.c_str(), servers);
    EXPECT_EQ(strings(servers), (std::vector<std::string>{"ntp1.example", "192.0.2.123"}));
    std::string empty = file("empty.conf", "[Time]\n");
    servers = list();
    onvif_network_read_ntp(empty.c_str(), servers);
    EXPECT_TRUE(strings(servers).empty());
}

TEST_F(OnvifNetworkFiles, DefaultGatewaysFromTheRoutingTables) {
    // The kernel prints network-order words as host integers: 0102000A on a little-endian
    // host is 10.0.2.1. Only routes to 0.0.0.0/0 with a gateway count.
    guint32 word = g_htonl(0xC0000201);  // 192.0.2.1
    guint32 other = g_htonl(0xC6336401); // 198.51.100.1
    char *route4 = g_strdup_printf(
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "eth0\t00000000\t%08X\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
        "eth0\t0002000A\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
        "eth1\t00000000\t00000000\t0001\t0\t0\t100\t00000000\t0\t0\t0\n"
        "eth1\t00000000\t%08X\t0003\t0\t0\t200\t00000000\t0\t0\t0\n",
        word, other);
    std::string p4 = file("route", route4);
    g_free(route4);
    std::string p6 = file("ipv6_route",
                          "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
                          "fe800000000000000000000000000001 00000400 00000001 00000000 00000003     eth0\n"
                          "20010db8000000000000000000000000 40 00000000000000000000000000000000 00 "
                          "fe800000000000000000000000000002 00000100 00000001 00000000 00000003     eth0\n"
                          "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
                          "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200       lo\n");
    GPtrArray *v4 = list(), *v6 = list();
    onvif_network_read_gateways(p4.c_str(), p6.c_str(), v4, v6);
    EXPECT_EQ(strings(v4), (std::vector<std::string>{"192.0.2.1", "198.51.100.1"}));
    EXPECT_EQ(strings(v6), (std::vector<std::string>{"fe80::1"}));
}

TEST(OnvifNetwork, InterfacesHaveNamesAndNoLoopbackBesideOthers) {
    GPtrArray *all = onvif_network_interfaces();
    ASSERT_GT(all->len, 0u);
    bool loopback = false;
    for (guint i = 0; i < all->len; i++) {
        const auto *n = static_cast<const OnvifInterface *>(g_ptr_array_index(all, i));
        EXPECT_STRNE(n->name, "");
        loopback = loopback || g_strcmp0(n->name, "lo") == 0;
    }
    EXPECT_TRUE(!loopback || all->len == 1) << "loopback listed beside other interfaces";
    g_ptr_array_unref(all);
}

TEST_F(OnvifNetworkFiles, SerialNumberIsAStableKeyedHashOfTheMachineId) {
    std::string a = file("machine-id-a", "0123456789abcdef0123456789abcdef\n");
    std::string b = file("machine-id-b", "fedcba9876543210fedcba9876543210\n");
    std::string empty = file("machine-id-empty", "\n");
    char *sa = onvif_machine_serial(a.c_str());
    char *sa2 = onvif_machine_serial(a.c_str());
    char *sb = onvif_machine_serial(b.c_str());
    char *se = onvif_machine_serial(empty.c_str());
    char *sm = onvif_machine_serial(missing().c_str());
    EXPECT_STREQ(sa, sa2);
    EXPECT_STRNE(sa, sb);
    EXPECT_EQ(strlen(sa), 16u);
    EXPECT_EQ(std::string(sa).find_first_not_of("0123456789ABCDEF"), std::string::npos) << sa;
    EXPECT_EQ(std::string("0123456789ABCDEF0123456789ABCDEF").find(sa), std::string::npos)
        << "the raw id shows through: " << sa;
    // Without a usable file: the host name's hash, the same either way, never empty or "0".
    EXPECT_STREQ(se, sm);
    EXPECT_STRNE(se, "");
    EXPECT_STRNE(se, "0");
    g_free(sa);
    g_free(sa2);
    g_free(sb);
    g_free(se);
    g_free(sm);
    OnvifConfig *c = onvif_config_new_default();
    EXPECT_STRNE(c->serial, "0");
    EXPECT_EQ(strlen(c->serial), 16u);
    onvif_config_free(c);
}

}  // namespace
