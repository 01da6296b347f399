// The web page in this process, on a private bus without pantiltd: the preset routes of a page
// without a preset store, and stopping the page while an event stream and an idle connection
// are open (the stream ends with its last chunk, the connection closes, nothing is left
// behind for the sanitizers to find).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "web.h"

namespace {

constexpr const char *kPassword = "a password of the test 7";

// A blocking client socket that gives up after 5 s.
int connect_to(guint port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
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

class WebPage : public ::testing::Test {
  protected:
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
        dir_ = g_dir_make_tmp("web-stop-XXXXXX", nullptr);
        char *users = g_build_filename(dir_, "users", nullptr);
        ASSERT_TRUE(onvif_users_add(users, "admin", ONVIF_LEVEL_ADMINISTRATOR, kPassword, &error))
            << error->message;
        auth_ = onvif_auth_new(users, &error);
        g_free(users);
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

    void TearDown() override {
        if (web_ != nullptr) pantilt_web_stop(web_);
        if (auth_ != nullptr) onvif_auth_free(auth_);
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
    void login() {
        char *escaped = g_uri_escape_string(kPassword, nullptr, FALSE);
        std::string body = std::string("user=admin&password=") + escaped;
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

}  // namespace
