// The web page in this process on a private bus. Without pantiltd: the preset routes of a page
// without a preset store, and stopping the page while an event stream and an idle connection
// are open (the stream ends with its last chunk, the connection closes, nothing is left
// behind for the sanitizers to find). With a stand-in for pantiltd (the generated skeletons
// under its name): a change dated by the UtcTime of its own signal, findings with the core's
// advice, and pantiltd leaving the bus and coming back.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "web.h"

namespace {

constexpr const char *kPassword = "a password of the test 7";

// A blocking client socket that gives up after 5 s, from 127.0.0.1 or 127.0.0.(1 + source).
int connect_to(guint port, int source = 0) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (source > 0) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<uint32_t>(source));
        if (bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0) {
            close(fd);
            return -1;
        }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads until the text holds want (or the peer ends, or 5 s pass).
std::string read_until(int fd, const std::string &want, bool *ended = nullptr) {
    std::string got;
    char buf[4096];
    while (got.find(want) == std::string::npos) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            if (ended != nullptr) *ended = n == 0;
            break;
        }
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// One request on its own connection: the whole answer.
std::string request(guint port, const std::string &text) {
    int fd = connect_to(port);
    if (fd < 0) return "";
    send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    std::string got = read_until(fd, "\x01never");
    close(fd);
    return got;
}

// A camera's snapshot on a loopback port that holds every answer until released, and counts
// the fetches it gets.
class HeldCamera {
  public:
    HeldCamera() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t n = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &n);
        port_ = ntohs(a.sin_port);
        listen(fd_, 8);
        thread_ = std::thread([this] { serve(); });
    }
    ~HeldCamera() {
        release();
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    guint port() const { return port_; }
    int fetches() {
        std::lock_guard<std::mutex> l(m_);
        return fetches_;
    }
    void release() {
        std::lock_guard<std::mutex> l(m_);
        released_ = true;
        cv_.notify_all();
    }
    static const std::string &image() {
        static const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(1000, 'p');
        return png;
    }

  private:
    void serve() {
        for (;;) {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            timeval tv{5, 0};
            setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            if (read_until(c, "\r\n\r\n").find("GET /snap.png") != std::string::npos) {
                std::unique_lock<std::mutex> l(m_);
                fetches_++;
                cv_.wait(l, [this] { return released_; });
                std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nConnection: close\r\nContent-Length: " +
                                     std::to_string(image().size()) + "\r\n\r\n" + image();
                send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
            }
            close(c);
        }
    }
    int fd_ = -1;
    guint port_ = 0;
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    int fetches_ = 0;
    bool released_ = false;
};

class WebPage : public ::testing::Test {
  protected:
    virtual void before_the_page() {}

    void SetUp() override {
        bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(bus_);
        GError *error = nullptr;
        conn_ = g_dbus_connection_new_for_address_sync(
            g_test_dbus_get_bus_address(bus_),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        ASSERT_NE(conn_, nullptr) << error->message;
        auto flags = G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START;
        head_ = pan_tilt_head_proxy_new_sync(conn_, flags, "org.halvern.PanTilt1", "/org/halvern/PanTilt1",
                                             nullptr, &error);
        pan_ = pan_tilt_axis_proxy_new_sync(conn_, flags, "org.halvern.PanTilt1", "/org/halvern/PanTilt1/pan",
                                            nullptr, &error);
        tilt_ = pan_tilt_axis_proxy_new_sync(conn_, flags, "org.halvern.PanTilt1",
                                             "/org/halvern/PanTilt1/tilt", nullptr, &error);
        ASSERT_NE(tilt_, nullptr);
        before_the_page();
        if (HasFatalFailure()) return;
        dir_ = g_dir_make_tmp("web-stop-XXXXXX", nullptr);
        users_ = g_build_filename(dir_, "users", nullptr);
        ASSERT_TRUE(onvif_users_add(users_, "admin", ONVIF_LEVEL_ADMINISTRATOR, kPassword, &error))
            << error->message;
        auth_ = onvif_auth_new(users_, &error);
        ASSERT_NE(auth_, nullptr);
        PantiltWebConfig c;
        pantilt_web_config_init(&c);
        c.port = 0;
        c.assets_dir = MCPT_WEB_ASSETS;
        c.presets = nullptr;  // no preset store
        web_ = pantilt_web_start(&c, head_, pan_, tilt_, auth_, &error);
        ASSERT_NE(web_, nullptr) << error->message;
        port_ = pantilt_web_port(web_);
    }

    virtual void after_the_page() {}

    void TearDown() override {
        if (web_ != nullptr) pantilt_web_stop(web_);
        after_the_page();
        if (auth_ != nullptr) onvif_auth_free(auth_);
        g_free(users_);
        g_clear_object(&head_);
        g_clear_object(&pan_);
        g_clear_object(&tilt_);
        g_clear_object(&conn_);
        if (bus_ != nullptr) {
            g_test_dbus_down(bus_);
            g_object_unref(bus_);
        }
        if (dir_ != nullptr) {
            char *cmd = g_strdup_printf("rm -rf '%s'", dir_);
            EXPECT_EQ(system(cmd), 0);
            g_free(cmd);
            g_free(dir_);
        }
    }

    // Runs the client in a thread while this one serves; false when it takes over 10 s.
    template <typename F> bool serve_while(F client) {
        std::atomic<bool> done{false};
        std::thread t([&] {
            client();
            done = true;
            g_main_context_wakeup(nullptr);
        });
        gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
        while (!done && g_get_monotonic_time() < deadline)
            g_main_context_iteration(nullptr, TRUE);
        bool in_time = done;
        t.join();
        return in_time;
    }

    // Logs in: the cookie and the CSRF token.
    void login(const std::string &user = "admin") {
        char *escaped = g_uri_escape_string(kPassword, nullptr, FALSE);
        std::string body = "user=" + user + "&password=" + escaped;
        g_free(escaped);
        std::string answer;
        ASSERT_TRUE(serve_while([&] {
            answer = request(port_, "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                    "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                        std::to_string(body.size()) + "\r\n\r\n" + body);
        }));
        ASSERT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
        size_t c = answer.find("pantilt_session=");
        ASSERT_NE(c, std::string::npos);
        cookie_ = answer.substr(c, answer.find(';', c) - c);
        size_t t = answer.find("\"csrf\":\"");
        ASSERT_NE(t, std::string::npos);
        csrf_ = answer.substr(t + 8, 64);
        presets_flag_ = answer.find("\"presets\":false") != std::string::npos;
    }

    std::string post(const std::string &path, const std::string &body) {
        std::string answer;
        EXPECT_TRUE(serve_while([&] {
            answer = request(port_, "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nCookie: " +
                                        cookie_ + "\r\nX-CSRF-Token: " + csrf_ +
                                        "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                        std::to_string(body.size()) + "\r\n\r\n" + body);
        }));
        return answer;
    }

    GTestDBus *bus_ = nullptr;
    GDBusConnection *conn_ = nullptr;
    PanTiltHead *head_ = nullptr;
    PanTiltAxis *pan_ = nullptr, *tilt_ = nullptr;
    OnvifAuth *auth_ = nullptr;
    PantiltWeb *web_ = nullptr;
    char *dir_ = nullptr;
    char *users_ = nullptr;
    guint port_ = 0;
    std::string cookie_, csrf_;
    bool presets_flag_ = false;
};

TEST_F(WebPage, WithoutAPresetStoreThePresetRoutesAnswerThatThereIsNone) {
    login();
    EXPECT_TRUE(presets_flag_) << "the session says the page has no presets";
    const struct {
        const char *path, *body;
    } routes[] = {{"/api/preset/save", "name=alpha"},
                  {"/api/preset/remove", "token=preset-1"},
                  {"/api/preset/go", "token=preset-1"},
                  {"/api/preset/rename", "token=preset-1&name=beta"}};
    for (const auto &r : routes) {
        std::string answer = post(r.path, r.body);
        EXPECT_EQ(answer.rfind("HTTP/1.1 404", 0), 0u) << r.path << ": " << answer;
        EXPECT_NE(answer.find("no preset store"), std::string::npos) << r.path << ": " << answer;
    }
    std::string list;
    ASSERT_TRUE(serve_while([&] {
        list = request(port_, "GET /api/presets HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nCookie: " +
                                  cookie_ + "\r\n\r\n");
    }));
    EXPECT_EQ(list.rfind("HTTP/1.1 200", 0), 0u) << list;
    EXPECT_NE(list.find("\r\n\r\n[]"), std::string::npos) << list;
}

// Pages that ask for the picture while the camera is fetched share that one fetch.
TEST_F(WebPage, OneFetchOfTheSnapshotServesEveryPageThatAsksMeanwhile) {
    HeldCamera camera;
    pantilt_web_stop(web_);
    web_ = nullptr;
    char *conf = g_build_filename(dir_, "onvif.conf", nullptr);
    std::string text = "[Media]\nSnapshotUri=http://127.0.0.1:" + std::to_string(camera.port()) + "/snap.png\n";
    ASSERT_TRUE(g_file_set_contents(conf, text.c_str(), -1, nullptr));
    GError *error = nullptr;
    OnvifConfig *gateway = onvif_config_load(conf, &error);
    g_free(conf);
    ASSERT_NE(gateway, nullptr) << error->message;
    PantiltWebConfig c;
    pantilt_web_config_init(&c);
    c.port = 0;
    c.assets_dir = MCPT_WEB_ASSETS;
    c.gateway = gateway;
    web_ = pantilt_web_start(&c, head_, pan_, tilt_, auth_, &error);
    onvif_config_free(gateway);  // the page keeps copies
    ASSERT_NE(web_, nullptr) << error->message;
    port_ = pantilt_web_port(web_);
    login();
    int pages[3] = {-1, -1, -1};
    ASSERT_TRUE(serve_while([&] {
        std::string req = "GET /api/snapshot HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nCookie: " + cookie_ +
                          "\r\n\r\n";
        for (int &fd : pages) {
            fd = connect_to(port_);
            send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        }
    }));
    // the requests are in; the gateway reads them all while the camera holds the first fetch
    gint64 deadline = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
    while (camera.fetches() == 0 && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, FALSE);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    ASSERT_EQ(camera.fetches(), 1);
    camera.release();
    std::string answers[3];
    ASSERT_TRUE(serve_while([&] {
        for (int i = 0; i < 3; i++) answers[i] = read_until(pages[i], "\x01never");
    }));
    for (const std::string &a : answers) {
        EXPECT_EQ(a.rfind("HTTP/1.1 200 OK", 0), 0u) << a.substr(0, 200);
        EXPECT_NE(a.find("Content-Type: image/png"), std::string::npos) << a.substr(0, 300);
        EXPECT_NE(a.find("X-Content-Type-Options: nosniff"), std::string::npos) << a.substr(0, 300);
        EXPECT_EQ(a.substr(a.find("\r\n\r\n") + 4), HeldCamera::image());
    }
    EXPECT_EQ(camera.fetches(), 1) << "one fetch for the three pages";
    for (int fd : pages) close(fd);
}

TEST_F(WebPage, StoppingWithALiveStreamAndAnIdleConnectionEndsBoth) {
    login();
    int stream = -1, idle = -1;
    std::string first;
    ASSERT_TRUE(serve_while([&] {
        stream = connect_to(port_);
        idle = connect_to(port_);
        std::string req = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie_ + "\r\n\r\n";
        send(stream, req.data(), req.size(), MSG_NOSIGNAL);
        first = read_until(stream, "event: service");
    }));
    ASSERT_NE(first.find("text/event-stream"), std::string::npos) << first;
    // pantiltd is not on this bus: the stream says so and sends no state
    EXPECT_NE(first.find("data: {\"running\":false}"), std::string::npos) << first;
    pantilt_web_stop(web_);
    web_ = nullptr;
    bool stream_ended = false, idle_ended = false;
    std::string rest, idle_rest;
    ASSERT_TRUE(serve_while([&] {
        rest = read_until(stream, "0\r\n\r\n", &stream_ended);
        idle_rest = read_until(idle, "\x01never", &idle_ended);
    }));
    EXPECT_TRUE(rest.find("0\r\n\r\n") != std::string::npos || stream_ended)
        << "the stream ends with its last chunk or the connection's end: " << rest;
    EXPECT_TRUE(idle_ended) << "the idle connection is closed: " << idle_rest;
    close(stream);
    close(idle);
}

// An event stream read piece by piece: each wait looks on from where the last one ended.
struct Stream {
    int fd = -1;
    std::string text;
    size_t seen = 0;
    // The text from the last wait's end up to and including want; "" when it does not come.
    std::string wait_for(const std::string &want) {
        char buf[4096];
        while (text.find(want, seen) == std::string::npos) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return "";
            text.append(buf, static_cast<size_t>(n));
        }
        size_t end = text.find(want, seen) + want.size();
        std::string part = text.substr(seen, end - seen);
        seen = end;
        return part;
    }
    // The next whole event of that name: its data line.
    std::string next(const std::string &event) {
        std::string head = wait_for("event: " + event + "\ndata: ");
        if (head.empty()) return "";
        return wait_for("\n\n");
    }
};

gint64 poll_us_of(const std::string &data) {
    const std::string key = "\"poll_us\":";
    size_t at = data.find(key);
    return at == std::string::npos ? -1 : std::stoll(data.substr(at + key.size()));
}

constexpr gint64 kStaleUtc = 1111111111111111;  // the skeleton's UtcTime: no signal sends it

// pantiltd's objects under its name on the same bus, from the generated skeletons.
class WithPantiltd : public WebPage {
  protected:
    void before_the_page() override {
        GError *error = nullptr;
        svc_ = g_dbus_connection_new_for_address_sync(
            g_test_dbus_get_bus_address(bus_),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        ASSERT_NE(svc_, nullptr);
        skel_head_ = pan_tilt_head_skeleton_new();
        pan_tilt_head_set_state(skel_head_, "ready");
        pan_tilt_head_set_utc_time(skel_head_, kStaleUtc);
        g_signal_connect(skel_head_, "handle-recent-findings", G_CALLBACK(+[](PanTiltHead *h, GDBusMethodInvocation *inv, gpointer) {
                             GVariantBuilder b;
                             g_variant_builder_init(&b, G_VARIANT_TYPE("a(xsss)"));
                             g_variant_builder_add(&b, "(xsss)", static_cast<gint64>(1700000000000000), "pan",
                                                   "lost-steps", "PAN init neg 12600 out of range (9100..10100)");
                             pan_tilt_head_complete_recent_findings(h, inv, g_variant_builder_end(&b));
                             return TRUE;
                         }),
                         nullptr);
        const char *paths[2] = {"/org/halvern/PanTilt1/pan", "/org/halvern/PanTilt1/tilt"};
        for (int a = 0; a < 2; a++) {
            skel_axis_[a] = pan_tilt_axis_skeleton_new();
            PanTiltAxis *x = skel_axis_[a];
            pan_tilt_axis_set_rotation_steps(x, 230400);
            pan_tilt_axis_set_max_pos(x, a == 0 ? 230400 : 115200);
            pan_tilt_axis_set_ends_joined(x, a == 0);
            pan_tilt_axis_set_min_degrees(x, a == 0 ? -180 : -45);
            pan_tilt_axis_set_max_degrees(x, a == 0 ? 180 : 90);
            pan_tilt_axis_set_homed(x, TRUE);
            pan_tilt_axis_set_error_reason(x, "");
            pan_tilt_axis_set_utc_time(x, kStaleUtc);
            ASSERT_TRUE(g_dbus_interface_skeleton_export(G_DBUS_INTERFACE_SKELETON(x), svc_, paths[a], &error));
        }
        ASSERT_TRUE(g_dbus_interface_skeleton_export(G_DBUS_INTERFACE_SKELETON(skel_head_), svc_,
                                                     "/org/halvern/PanTilt1", &error));
        own(true);
        ASSERT_TRUE(owned_by_proxies(true)) << "the proxies see pantiltd";
    }

    void after_the_page() override {
        if (skel_head_ != nullptr) g_dbus_interface_skeleton_unexport(G_DBUS_INTERFACE_SKELETON(skel_head_));
        for (auto &x : skel_axis_)
            if (x != nullptr) g_dbus_interface_skeleton_unexport(G_DBUS_INTERFACE_SKELETON(x));
        g_clear_object(&skel_head_);
        g_clear_object(&skel_axis_[0]);
        g_clear_object(&skel_axis_[1]);
        g_clear_object(&svc_);
    }

    void own(bool take) {
        GVariant *r = g_dbus_connection_call_sync(
            svc_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            take ? "RequestName" : "ReleaseName",
            take ? g_variant_new("(su)", "org.halvern.PanTilt1", 4u) : g_variant_new("(s)", "org.halvern.PanTilt1"),
            nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        ASSERT_NE(r, nullptr);
        g_variant_unref(r);
    }

    // Until each proxy has (or has not) an owner, within 5 s.
    bool owned_by_proxies(bool owned) {
        gint64 deadline = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
        while (g_get_monotonic_time() < deadline) {
            int n = 0;
            for (GDBusProxy *p : {G_DBUS_PROXY(head_), G_DBUS_PROXY(pan_), G_DBUS_PROXY(tilt_)}) {
                char *o = g_dbus_proxy_get_name_owner(p);
                n += o != nullptr;
                g_free(o);
            }
            if (n == (owned ? 3 : 0)) return true;
            g_main_context_iteration(nullptr, FALSE);
            g_usleep(1000);
        }
        return false;
    }

    // A PropertiesChanged of the pan axis as pantiltd sends it (with or without UtcTime).
    void pan_changed(gint32 position, gint64 utc) {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&b, "{sv}", "Position", g_variant_new_int32(position));
        if (utc != 0) g_variant_builder_add(&b, "{sv}", "UtcTime", g_variant_new_int64(utc));
        g_dbus_connection_emit_signal(svc_, nullptr, "/org/halvern/PanTilt1/pan", "org.freedesktop.DBus.Properties",
                                      "PropertiesChanged",
                                      g_variant_new("(sa{sv}as)", "org.halvern.PanTilt1.Axis", &b, nullptr), nullptr);
        g_dbus_connection_flush_sync(svc_, nullptr, nullptr);
    }

    Stream open_stream(int source = 0) {
        Stream st;
        EXPECT_TRUE(serve_while([&] {
            st.fd = connect_to(port_, source);
            std::string req = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie_ + "\r\n\r\n";
            send(st.fd, req.data(), req.size(), MSG_NOSIGNAL);
            st.wait_for("\r\n\r\n");
        }));
        return st;
    }

    std::string get(const std::string &path) {
        std::string answer;
        EXPECT_TRUE(serve_while([&] {
            answer = request(port_, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nCookie: " +
                                        cookie_ + "\r\n\r\n");
        }));
        return answer;
    }

    GDBusConnection *svc_ = nullptr;
    PanTiltHead *skel_head_ = nullptr;
    PanTiltAxis *skel_axis_[2] = {nullptr, nullptr};
};

TEST_F(WithPantiltd, AStreamBeginsWithTheServiceTheStateAndTheRecentFindings) {
    login();
    Stream st = open_stream();
    std::string service, state, findings;
    ASSERT_TRUE(serve_while([&] {
        service = st.next("service");
        state = st.next("state");
        findings = st.next("findings");
    }));
    EXPECT_EQ(service, "{\"running\":true}\n\n");
    EXPECT_NE(state.find("\"initial\":true"), std::string::npos) << state;
    EXPECT_NE(state.find("\"advice\":null"), std::string::npos) << state;
    EXPECT_NE(findings.find("{\"axis\":\"pan\",\"t_us\":1700000000000000,\"kind\":\"lost-steps\","
                            "\"text\":\"PAN init neg 12600 out of range (9100..10100)\",\"sentence\":\"lost steps: "
                            "the position is not trusted; home to clear\",\"action\":\"home\",\"deg\":null}"),
              std::string::npos)
        << findings;
    close(st.fd);
}

TEST_F(WithPantiltd, AChangeIsDatedByTheUtcTimeOfItsOwnSignal) {
    login();
    Stream st = open_stream();
    ASSERT_TRUE(serve_while([&] { st.next("findings"); }));
    const gint64 utc = 1800000000123456;
    pan_changed(1000, utc);
    std::string dated;
    ASSERT_TRUE(serve_while([&] { dated = st.next("state"); }));
    EXPECT_EQ(poll_us_of(dated), utc) << dated;  // a Get would read the skeleton's stale value
    EXPECT_NE(dated.find("\"pos\":1000"), std::string::npos) << dated;
    // a signal without it: dated by its arrival, never by the stale cached value
    gint64 before = g_get_real_time();
    pan_changed(2000, 0);
    std::string undated;
    ASSERT_TRUE(serve_while([&] { undated = st.next("state"); }));
    gint64 after = g_get_real_time();
    EXPECT_GE(poll_us_of(undated), before) << undated;
    EXPECT_LE(poll_us_of(undated), after) << undated;
    close(st.fd);
}

TEST_F(WithPantiltd, AFindingAndAnAxisInErrorCarryTheCoresAdvice) {
    login();
    Stream st = open_stream();
    ASSERT_TRUE(serve_while([&] { st.next("findings"); }));
    const gint64 when = g_get_real_time();
    pan_tilt_head_emit_finding(skel_head_, "tilt", "driver-fault", "TILT driver error: overtemperature", when);
    std::string found;
    ASSERT_TRUE(serve_while([&] { found = st.next("state"); }));
    EXPECT_NE(found.find("\"finding\":{\"axis\":\"tilt\",\"t_us\":" + std::to_string(when) +
                         ",\"kind\":\"driver-fault\",\"text\":\"TILT driver error: overtemperature\""),
              std::string::npos)
        << found;
    EXPECT_NE(found.find("\"action\":\"diagnose\""), std::string::npos) << found;
    pan_tilt_axis_set_error_reason(skel_axis_[0], "Missing PAN sensor triggers, possible motor failure!");
    pan_tilt_axis_set_error(skel_axis_[0], TRUE);
    std::string advised;
    ASSERT_TRUE(serve_while([&] {
        for (int i = 0; i < 5 && advised.find("missed-triggers") == std::string::npos; i++) advised = st.next("state");
    }));
    EXPECT_NE(advised.find("\"advice\":{\"kind\":\"missed-triggers\",\"sentence\":\"missed flag triggers"),
              std::string::npos)
        << advised;
    std::string csv = get("/api/trace.csv");
    EXPECT_NE(csv.find(",tilt,,,,,\"finding: TILT driver error: overtemperature\""), std::string::npos) << csv;
    close(st.fd);
}

TEST_F(WithPantiltd, LeavingTheBusStopsTheStateAndKeepsTheGeometryUntilItComesBack) {
    login();
    Stream st = open_stream();
    ASSERT_TRUE(serve_while([&] { st.next("findings"); }));
    std::string csv = get("/api/trace.csv");
    own(false);
    std::string gone;
    ASSERT_TRUE(serve_while([&] { gone = st.next("service"); }));
    EXPECT_EQ(gone, "{\"running\":false}\n\n");
    std::string session = get("/api/session");
    EXPECT_NE(session.find("\"service_running\":false"), std::string::npos) << session;
    std::string away = get("/api/trace.csv");
    EXPECT_NE(away.find("setup rotation_steps=230400 max_pos=230400 ends_joined=1"), std::string::npos) << away;
    EXPECT_NE(away.find("setup rotation_steps=230400 max_pos=115200 ends_joined=0"), std::string::npos) << away;
    EXPECT_EQ(away, csv) << "no rows while pantiltd is away";
    own(true);
    std::string back, fresh, findings;
    ASSERT_TRUE(serve_while([&] {
        back = st.next("service");
        fresh = st.next("state");
        findings = st.next("findings");
    }));
    EXPECT_EQ(back, "{\"running\":true}\n\n");
    EXPECT_NE(fresh.find("\"initial\":true"), std::string::npos) << fresh;
    EXPECT_NE(findings.find("lost-steps"), std::string::npos) << findings;
    // between the two, nothing but the heartbeat
    size_t gone_at = st.text.find("data: {\"running\":false}"), back_at = st.text.find("data: {\"running\":true}", gone_at);
    EXPECT_EQ(st.text.substr(gone_at, back_at - gone_at).find("event: state"), std::string::npos);
    close(st.fd);
}

// The page's own status line of a stream: 200 with the stream's headers, or 503.
std::string status_of(const Stream &st) {
    return st.text.substr(0, st.text.find("\r\n"));
}

TEST_F(WithPantiltd, AUserHasFourPagesAtOnce) {
    login();
    std::vector<Stream> own;
    for (int i = 0; i < 5; i++) own.push_back(open_stream());
    for (int i = 0; i < 4; i++) EXPECT_EQ(status_of(own[static_cast<size_t>(i)]), "HTTP/1.1 200 OK") << i;
    EXPECT_EQ(status_of(own[4]), "HTTP/1.1 503 Service Unavailable");
    for (Stream &st : own) close(st.fd);
}

TEST_F(WithPantiltd, PagesOfManyUsersFollowAChangeAndTheLimitsHold) {
    constexpr int pages = 128;  // the most sessions and streams at once
    GError *error = nullptr;
    for (int u = 0; u <= pages; u++)
        ASSERT_TRUE(onvif_users_add(users_, ("user" + std::to_string(u)).c_str(), ONVIF_LEVEL_USER, kPassword, &error));
    ASSERT_TRUE(onvif_auth_reload(auth_, users_, &error));
    // 129 logins of as many users: the first one's session gives way to the last
    std::vector<std::string> cookies;
    for (int u = 0; u <= pages; u++) {
        login("user" + std::to_string(u));
        cookies.push_back(cookie_);
    }
    cookie_ = cookies[0];
    EXPECT_EQ(get("/api/session").rfind("HTTP/1.1 401", 0), 0u) << "the 129th login ended the oldest session";
    // one page of each of the 128 others, from 16 addresses (each holds 16 connections at most)
    std::vector<Stream> all;
    for (int u = 1; u <= pages; u++) {
        cookie_ = cookies[static_cast<size_t>(u)];
        all.push_back(open_stream(u / 8 + 1));
        ASSERT_EQ(status_of(all.back()), "HTTP/1.1 200 OK") << "page " << u;
    }
    ASSERT_TRUE(serve_while([&] {
        for (Stream &st : all) st.next("findings");
    }));
    login("user0");
    Stream beyond = open_stream(20);
    EXPECT_EQ(status_of(beyond), "HTTP/1.1 503 Service Unavailable") << "the 129th page";
    close(beyond.fd);
    pan_changed(4321, 1800000000000042);
    int followed = 0;
    ASSERT_TRUE(serve_while([&] {
        for (Stream &st : all) followed += poll_us_of(st.next("state")) == 1800000000000042;
    }));
    EXPECT_EQ(followed, pages);
    for (Stream &st : all) close(st.fd);
}

}  // namespace
