// The web page's sessions and its trace: a session is found only by its exact cookie value
// while it is in use, its CSRF token only matches itself; the trace keeps one minute and its
// CSV is the tool's trace, which `pantilt plot` reads with the page's conventions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "output/plot_trace.h"
#include "web_session.h"
#include "web_trace.h"

namespace {

constexpr gint64 second = G_USEC_PER_SEC;
const guint8 kId[32] = {1};

TEST(WebSessions, FoundByTheirOwnCookieWhileInUse) {
    WebSessions *all = web_sessions_new(60);
    WebSession *a = web_sessions_add(all, "op", ONVIF_LEVEL_OPERATOR, kId, 0);
    WebSession *b = web_sessions_add(all, "viewer", ONVIF_LEVEL_USER, kId, 0);
    std::string id = web_session_id(a);
    ASSERT_EQ(id.size(), 64u);
    EXPECT_NE(id, std::string(web_session_id(b)));
    EXPECT_NE(id, std::string(web_session_csrf(a)));
    EXPECT_EQ(web_sessions_find(all, id.c_str(), 10 * second), a);
    EXPECT_EQ(web_session_level(a), ONVIF_LEVEL_OPERATOR);
    EXPECT_STREQ(web_session_user(b), "viewer");

    std::string other = id, shorter = id.substr(0, 63), longer = id + "0";
    other[63] = other[63] == '0' ? '1' : '0';
    struct {
        const char *id;
        const char *why;
    } refused[] = {{other.c_str(), "one character off"}, {shorter.c_str(), "short"},
                   {longer.c_str(), "long"},             {"", "empty"},
                   {nullptr, "none"},                    {web_session_csrf(a), "the CSRF token"}};
    for (auto &r : refused)
        EXPECT_EQ(web_sessions_find(all, r.id, 10 * second), nullptr) << r.why;

    // in use at 10 s: alive until 70 s, gone after
    EXPECT_EQ(web_sessions_find(all, id.c_str(), 70 * second), a);
    EXPECT_EQ(web_sessions_find(all, id.c_str(), 131 * second), nullptr);
    web_sessions_free(all);
}

TEST(WebSessions, CsrfTokenMatchesOnlyItself) {
    WebSessions *all = web_sessions_new(60);
    WebSession *s = web_sessions_add(all, "op", ONVIF_LEVEL_OPERATOR, kId, 0);
    WebSession *t = web_sessions_add(all, "op", ONVIF_LEVEL_OPERATOR, kId, 0);
    EXPECT_TRUE(web_session_csrf_matches(s, web_session_csrf(s)));
    EXPECT_FALSE(web_session_csrf_matches(s, web_session_csrf(t)));
    EXPECT_FALSE(web_session_csrf_matches(s, nullptr));
    EXPECT_FALSE(web_session_csrf_matches(s, ""));
    EXPECT_FALSE(web_session_csrf_matches(nullptr, web_session_csrf(s)));
    std::string prefix = std::string(web_session_csrf(s)).substr(0, 32);
    EXPECT_FALSE(web_session_csrf_matches(s, prefix.c_str()));
    web_sessions_free(all);
}

TEST(WebSessions, AUserGivesWayOnlyToItselfAndLogoutEnds) {
    WebSessions *all = web_sessions_new(600);
    std::string admin = web_session_id(web_sessions_add(all, "admin", ONVIF_LEVEL_ADMINISTRATOR, kId, 0));
    std::vector<std::string> viewer;
    for (int i = 0; i < 64; i++)
        viewer.push_back(web_session_id(web_sessions_add(all, "viewer", ONVIF_LEVEL_USER, kId, 0)));
    // 64 logins of a viewer leave the viewer its last four and the administrator its own.
    EXPECT_EQ(web_sessions_count(all), 1u + WEB_SESSIONS_PER_USER);
    EXPECT_NE(web_sessions_find(all, admin.c_str(), 1), nullptr);
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(web_sessions_find(all, viewer[static_cast<size_t>(i)].c_str(), 1) != nullptr,
                  i >= 64 - WEB_SESSIONS_PER_USER) << i;
    WebSession *s = web_sessions_find(all, viewer[63].c_str(), 1);
    ASSERT_NE(s, nullptr);
    web_sessions_remove(all, s);
    EXPECT_EQ(web_sessions_find(all, viewer[63].c_str(), 1), nullptr);
    web_sessions_free(all);
}

TEST(WebSessions, WhenAllAreTakenNoLoginEndsASessionOfAHigherLevel) {
    WebSessions *all = web_sessions_new(600);
    std::vector<std::string> admins;
    for (int u = 0; u < WEB_SESSIONS_MAX / WEB_SESSIONS_PER_USER; u++)
        for (int i = 0; i < WEB_SESSIONS_PER_USER; i++)
            admins.push_back(web_session_id(web_sessions_add(
                all, ("admin" + std::to_string(u)).c_str(), ONVIF_LEVEL_ADMINISTRATOR, kId, 0)));
    ASSERT_EQ(web_sessions_count(all), static_cast<guint>(WEB_SESSIONS_MAX));
    EXPECT_EQ(web_sessions_add(all, "viewer", ONVIF_LEVEL_USER, kId, 0), nullptr);
    EXPECT_EQ(web_sessions_add(all, "op", ONVIF_LEVEL_OPERATOR, kId, 0), nullptr);
    for (const std::string &id : admins) EXPECT_NE(web_sessions_find(all, id.c_str(), 1), nullptr);
    // An administrator's login takes the place of the oldest session of a user with the most.
    EXPECT_NE(web_sessions_add(all, "admin-new", ONVIF_LEVEL_ADMINISTRATOR, kId, 0), nullptr);
    EXPECT_EQ(web_sessions_find(all, admins[0].c_str(), 1), nullptr);
    EXPECT_NE(web_sessions_find(all, admins[1].c_str(), 1), nullptr);
    web_sessions_free(all);
}

struct FileUser {
    OnvifLevel level;
    guint8 id[32];
};

gboolean file_state(const char *user, OnvifLevel *level, guint8 id[32], gpointer data) {
    auto *users = static_cast<std::map<std::string, FileUser> *>(data);
    auto it = users->find(user);
    if (it == users->end()) return FALSE;
    *level = it->second.level;
    memcpy(id, it->second.id, 32);
    return TRUE;
}

TEST(WebSessions, FollowTheUsersFile) {
    WebSessions *all = web_sessions_new(600);
    std::map<std::string, FileUser> users = {{"gone", {ONVIF_LEVEL_OPERATOR, {1}}},
                                             {"newpass", {ONVIF_LEVEL_OPERATOR, {2}}},
                                             {"demoted", {ONVIF_LEVEL_ADMINISTRATOR, {3}}},
                                             {"promoted", {ONVIF_LEVEL_USER, {4}}},
                                             {"same", {ONVIF_LEVEL_OPERATOR, {5}}}};
    std::map<std::string, std::string> ids;
    for (auto &[name, u] : users)
        ids[name] = web_session_id(web_sessions_add(all, name.c_str(), u.level, u.id, 0));
    users.erase("gone");
    users["newpass"].id[0] = 9;
    users["demoted"].level = ONVIF_LEVEL_USER;
    users["promoted"].level = ONVIF_LEVEL_ADMINISTRATOR;
    EXPECT_EQ(web_sessions_follow(all, file_state, &users), 2u);
    EXPECT_EQ(web_sessions_find(all, ids["gone"].c_str(), 1), nullptr);
    EXPECT_EQ(web_sessions_find(all, ids["newpass"].c_str(), 1), nullptr);
    struct {
        const char *name;
        OnvifLevel level;
    } kept[] = {{"demoted", ONVIF_LEVEL_USER}, {"promoted", ONVIF_LEVEL_USER}, {"same", ONVIF_LEVEL_OPERATOR}};
    for (auto &k : kept) {
        WebSession *s = web_sessions_find(all, ids[k.name].c_str(), 1);
        ASSERT_NE(s, nullptr) << k.name;
        EXPECT_EQ(web_session_level(s), k.level) << k.name;
    }
    web_sessions_free(all);
}

TEST(WebTrace, KeepsTheLastMinuteAndPlotsLikeThePage) {
    WebTrace *t = web_trace_new(60);
    const gint64 t0 = 1700000000 * second;
    // a minute and a half of pan at 20 Hz, passing below 0 (folded to the top of the turn)
    for (int i = 0; i < 1800; i++) {
        gint32 pos = 230400 - 1000 + i * 2;
        if (pos >= 230400) pos -= 230400;
        web_trace_poll(t, t0 + i * (second / 20), 0, pos, FALSE, TRUE);
    }
    web_trace_poll(t, t0, 1, 57600, FALSE, FALSE);  // tilt at rest since before the window
    web_trace_event(t, t0 + 1799 * (second / 20), 0, 2598, "finding: PAN init neg \"11598\" out of range");
    EXPECT_LE(web_trace_rows(t), 60u * 20 + 3);
    EXPECT_GE(web_trace_rows(t), 60u * 20);
    const WebTraceAxis axes[2] = {{230400, 230400, TRUE}, {230400, 115200, FALSE}};
    GString *csv = web_trace_csv(t, axes);
    std::string text(csv->str, csv->len);
    g_string_free(csv, TRUE);
    EXPECT_EQ(text.rfind("time_s,axis,pos,status,motion,latch,event\n", 0), 0u);
    EXPECT_NE(text.find("\"finding: PAN init neg \"\"11598\"\" out of range\""), std::string::npos);

    char path[] = "/tmp/web_trace_XXXXXX.csv";
    int fd = mkstemps(path, 4);
    ASSERT_GE(fd, 0);
    FILE *f = fdopen(fd, "w");
    fputs(text.c_str(), f);
    fclose(f);
    plot_trace tr;
    ASSERT_EQ(plot_trace_load(&tr, path, nullptr), 0);
    std::remove(path);
    EXPECT_TRUE(tr.axis[0].geo.known && tr.axis[0].geo.ends_joined);
    EXPECT_TRUE(tr.axis[1].geo.known && !tr.axis[1].geo.ends_joined);
    EXPECT_EQ(tr.axis[1].geo.max_pos, 115200);
    EXPECT_NEAR(tr.t_last - tr.t_first, 60.0, 0.1);
    const GArray *pos = tr.axis[0].pos;
    ASSERT_GT(pos->len, 1000u);
    for (guint i = 1; i < pos->len; i++)
        ASSERT_LT(std::fabs(g_array_index(pos, double, i) - g_array_index(pos, double, i - 1)), 10)
            << "no jump of a revolution at row " << i;
    ASSERT_EQ(tr.axis[1].pos->len, 1u) << "the resting tilt keeps a row where the window begins";
    EXPECT_EQ(g_array_index(tr.axis[1].pos, double, 0), 57600);
    ASSERT_EQ(tr.findings->len, 1u);
    EXPECT_STREQ(g_array_index(tr.findings, plot_finding, 0).text, "PAN init neg \"11598\" out of range");
    plot_trace_free(&tr);
    web_trace_free(t);
}

}  // namespace
