// Random intents through random front ends of pantiltd on the simulated head, bounded in
// time: the per-axis methods, Head.Move for one or both axes, and the tool through the
// service. Invariants: no end-stop contact in the head's trace, every accepted move ends where
// the axis frame says, and at rest every front end reports the same position and degrees.
// Also here: the two-axis refusal, the link check on a driver that starts failing, and the
// frame's properties from the key file.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "pantilt/frame.h"
#include "pantilt/policy.h"
#include "service_fixture.h"

using namespace service_test;

namespace {

constexpr uint8_t XACTUAL = 0x21;

struct counts {
    unsigned given = 0, accepted = 0, refused = 0, checked_ends = 0, tool_reads = 0;
};

class random_intents : public service {
  protected:
    // Whether the axis's ErrorReason says its controller does not answer.
    bool link_dead_shown(unsigned axis) {
        GVariant *r = property(axis_path(axis), axis_iface, "ErrorReason");
        bool yes = r != nullptr && std::string(g_variant_get_string(r, nullptr)) ==
                                       "controller does not answer";
        if (r != nullptr) g_variant_unref(r);
        return yes;
    }
    // The frame of each axis as pantiltd publishes it.
    pt_frame frame_of(unsigned axis) {
        pt_frame f;
        pt_frame_defaults(static_cast<int>(axis), &f);
        auto get = [&](const char *name) { return property(axis_path(axis), axis_iface, name); };
        GVariant *v;
        v = get("RotationSteps"), f.rotation_steps = g_variant_get_uint32(v), g_variant_unref(v);
        v = get("MaxPos"), f.max_pos = g_variant_get_int32(v), g_variant_unref(v);
        v = get("EndsJoined"), f.endless = g_variant_get_boolean(v), g_variant_unref(v);
        v = get("FlipCoord"), f.flipped = g_variant_get_boolean(v), g_variant_unref(v);
        v = get("ZeroPosition"), f.zero_position = g_variant_get_int32(v), g_variant_unref(v);
        v = get("MinDegrees"), f.min_degrees = g_variant_get_double(v), g_variant_unref(v);
        v = get("MaxDegrees"), f.max_degrees = g_variant_get_double(v), g_variant_unref(v);
        return f;
    }
    double degrees(unsigned axis) {
        GVariant *v = property(axis_path(axis), axis_iface, "PositionDegrees");
        double d = g_variant_get_double(v);
        g_variant_unref(v);
        return d;
    }
    int32_t count(unsigned axis) { return static_cast<int32_t>(read_register(axis, XACTUAL)); }
    // The tool through the service: "pan pos=N" lines of `pos`, with --deg in degrees.
    bool tool_pos(bool deg, std::string &out) {
        std::string cmd = std::string(PANTILT_TOOL_PATH) + " --service --bus-address='" +
                          bus_address() + "'" + (deg ? " --deg" : "") + " pos 2>&1";
        FILE *p = popen(cmd.c_str(), "r");
        if (p == nullptr) return false;
        char buf[256];
        out.clear();
        while (fgets(buf, sizeof buf, p) != nullptr)
            out += buf;
        return pclose(p) == 0;
    }
    std::string end_stop_rows() {
        std::ifstream in(work_dir() + "/trace.csv");
        std::string line, found;
        while (std::getline(in, line))
            if (line.size() > 9 && line.compare(line.size() - 9, 9, ",end_stop") == 0)
                found += line + "\n";
        return found;
    }
    static GVariant *intent(const pt_move &m) {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
        switch (m.kind) {
            case PT_MOVE_TO:
                g_variant_builder_add(&b, "{sv}", "kind", g_variant_new_string("absolute"));
                g_variant_builder_add(&b, "{sv}", "position",
                                      g_variant_new_int32(static_cast<int32_t>(m.position)));
                g_variant_builder_add(&b, "{sv}", "speed", g_variant_new_uint32(m.speed));
                g_variant_builder_add(&b, "{sv}", "direction",
                                      g_variant_new_string(m.direction == 'p'   ? "p"
                                                           : m.direction == 'n' ? "n"
                                                                                : ""));
                break;
            case PT_MOVE_BY:
                g_variant_builder_add(&b, "{sv}", "kind", g_variant_new_string("relative"));
                g_variant_builder_add(&b, "{sv}", "distance", g_variant_new_int32(m.distance));
                g_variant_builder_add(&b, "{sv}", "speed", g_variant_new_uint32(m.speed));
                break;
            case PT_MOVE_RUN:
                g_variant_builder_add(&b, "{sv}", "kind", g_variant_new_string("continuous"));
                g_variant_builder_add(&b, "{sv}", "velocity", g_variant_new_int32(m.velocity));
                break;
            case PT_MOVE_STOP:
                g_variant_builder_add(&b, "{sv}", "kind", g_variant_new_string("stop"));
                break;
        }
        return g_variant_builder_end(&b);
    }
    static GVariant *no_intent() { return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0); }

    // One axis's intent through its per-axis method.
    reply by_axis_method(unsigned axis, const pt_move &m) {
        switch (m.kind) {
            case PT_MOVE_TO:
                return call(axis_path(axis), axis_iface, "AbsoluteMove",
                            g_variant_new("(uus)", static_cast<uint32_t>(m.position), m.speed,
                                          m.direction == 'p' ? "p" : m.direction == 'n' ? "n" : "s"));
            case PT_MOVE_BY:
                return call(axis_path(axis), axis_iface, "RelativeMove",
                            g_variant_new("(iu)", m.distance, m.speed));
            case PT_MOVE_RUN:
                return call(axis_path(axis), axis_iface, "ContinuousMove",
                            g_variant_new("(i)", m.velocity));
            case PT_MOVE_STOP:
                break;
        }
        return call(axis_path(axis), axis_iface, "Stop", nullptr);
    }

    void run_random(unsigned seed, unsigned intents, int budget_s) {
        run_options o;
        o.trace = true;
        o.args = {"--rate", "50"};
        o.speedup = 50;
        if (!keyfile_.empty()) o.args.insert(o.args.end(), {"--config", keyfile_});
        start(o);
        pt_frame f[2] = {frame_of(0), frame_of(1)};
        std::mt19937 rng(seed);
        auto pick = [&](int lo, int hi) {
            return std::uniform_int_distribution<int>(lo, hi)(rng);
        };
        counts n;
        const gint64 until = g_get_monotonic_time() + int64_t{budget_s} * 1000000;
        for (unsigned i = 0; i < intents && g_get_monotonic_time() < until; ++i) {
            SCOPED_TRACE("intent " + std::to_string(i) + " of seed " + std::to_string(seed));
            // Before: both axes at rest, their counts as the judgement will see them.
            const int32_t before[2] = {count(0), count(1)};
            pt_move m[2] = {};
            bool given[2] = {false, false};
            const int both = pick(0, 3) == 0;
            const unsigned first = static_cast<unsigned>(pick(0, 1));
            for (unsigned a = 0; a < 2; ++a) {
                if (!both && a != first) continue;
                given[a] = true;
                int64_t low = 0, high = 0;
                pt_frame_host_range(&f[a], &low, &high);
                const int kind = pick(0, 9);
                const uint32_t speed = static_cast<uint32_t>(pick(150000, 529458));
                // Mostly near where the axis stands (the simulated head steps every microstep,
                // so short moves let more intents through in the time bound), sometimes
                // anywhere, sometimes just outside what the axis takes.
                const int here = static_cast<int>(pt_frame_host_of_count(&f[a], before[a]));
                if (kind < 4) {
                    const int near = here + pick(-25000, 25000);
                    const int anywhere = pick(static_cast<int>(low) - 2000,
                                              static_cast<int>(high) + 2000);
                    m[a] = {PT_MOVE_TO, pick(0, 3) == 0 ? anywhere : near, "pns"[pick(0, 2)], 0,
                            speed, 0, 0};
                } else if (kind < 9) {
                    const int far = pick(0, 5) == 0;
                    m[a] = {PT_MOVE_BY, 0, 's', far ? pick(-140000, 140000) : pick(-25000, 25000),
                            speed, 0, 0};
                } else {
                    const int v = pick(150000, 529458) * (pick(0, 1) ? 1 : -1);
                    m[a] = {PT_MOVE_RUN, 0, 's', 0, 0, v, 0};
                }
            }
            // What the frame says: the verdict and the end, judged on the counts before.
            bool ok[2] = {true, true};
            pt_plan plan[2] = {};
            for (unsigned a = 0; a < 2; ++a) {
                if (!given[a]) continue;
                const pt_axis_state st{1, 1, before[a]};
                char msg[256];
                ok[a] = pt_move_plan(static_cast<int>(a), &f[a], &m[a], &st, &plan[a], msg,
                                     sizeof msg) == PT_VERDICT_OK;
            }
            // Through a random front end: Head.Move for both, or the per-axis method.
            bool accepted;
            std::string how, why;
            if (both || pick(0, 1) == 0) {
                how = "Head.Move";
                GVariant *pan = given[0] ? intent(m[0]) : no_intent();
                GVariant *tilt = given[1] ? intent(m[1]) : no_intent();
                reply r = call(head_path, head_iface, "Move", g_variant_new("(@a{sv}@a{sv})", pan, tilt));
                accepted = r.ok();
                why = r.error_name + ": " + r.error_message;
            } else {
                how = "the axis method";
                reply r = by_axis_method(first, m[first]);
                accepted = r.ok();
                why = r.error_name + ": " + r.error_message;
            }
            ++n.given;
            const bool want = (!given[0] || ok[0]) && (!given[1] || ok[1]);
            ASSERT_EQ(accepted, want) << how << (accepted ? "" : " refused it: " + why);
            if (!accepted) {
                ++n.refused;
                EXPECT_EQ(count(0), before[0]) << "a refused intent moved the pan";
                EXPECT_EQ(count(1), before[1]) << "a refused intent moved the tilt";
                continue;
            }
            ++n.accepted;
            // A run of an endless axis runs until stopped: a moment, then a stop.
            for (unsigned a = 0; a < 2; ++a)
                if (given[a] && plan[a].call == PT_CALL_CONT) {
                    g_usleep(static_cast<gulong>(pick(1, 20)) * 1000);
                    reply r = call(axis_path(a), axis_iface, "Stop", nullptr);
                    ASSERT_TRUE(r.ok()) << "Stop of the " << (a == 0 ? "pan" : "tilt") << "'s run: "
                                        << r.error_name << ": " << r.error_message;
                }
            // pantiltd shows a commanded move as moving before it replies: no grace needed.
            ASSERT_TRUE(wait_until([&] { return !moving(0) && !moving(1); }, 20000));
            for (unsigned a = 0; a < 2; ++a) {
                const int32_t pos = position(a);
                const int64_t host = pt_frame_host_of_count(&f[a], count(a));
                // Every front end the same at rest: the property, the count through the frame,
                // and the degrees of that position.
                EXPECT_EQ(pos, host) << "Position and the controller's count disagree";
                EXPECT_NEAR(degrees(a), pt_frame_degrees(&f[a], pos), 1e-9);
                EXPECT_TRUE(pt_frame_host_valid(&f[a], pos)) << "outside the travel: " << pos;
                if (given[a] && plan[a].end_known) {
                    EXPECT_EQ(pos, plan[a].end) << "the move did not end where the frame says";
                    ++n.checked_ends;
                }
            }
            // Now and then the tool through the service reads the same numbers.
            if (i % 50 == 0) {
                std::string text, deg;
                ASSERT_TRUE(tool_pos(false, text)) << text;
                ASSERT_TRUE(tool_pos(true, deg)) << deg;
                for (unsigned a = 0; a < 2; ++a) {
                    const char *w = a == 0 ? "pan" : "tilt";
                    char line[96];
                    std::snprintf(line, sizeof line, "%s pos=%d\n", w, position(a));
                    EXPECT_NE(text.find(line), std::string::npos) << text;
                    std::snprintf(line, sizeof line, "%s pos=%.3fdeg\n", w, degrees(a));
                    EXPECT_NE(deg.find(line), std::string::npos) << deg;
                }
                ++n.tool_reads;
            }
        }
        std::printf("[ random ] seed %u: %u intents, %u accepted, %u refused, %u ends checked, "
                    "%u tool reads\n",
                    seed, n.given, n.accepted, n.refused, n.checked_ends, n.tool_reads);
        EXPECT_GE(n.given, 300u) << "too few intents within the time bound";
        EXPECT_GT(n.refused, 0u);
        EXPECT_GT(n.checked_ends, 0u);
        EXPECT_EQ(end_stop_rows(), "") << "a limited axis was driven into an end stop";
    }

    // A key file like the example, with FlipCoord on both axes.
    void mirror_both() {
        std::ifstream in(PANTILT_KEYFILE);
        std::stringstream out;
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("FlipCoord=", 0) == 0) line = "FlipCoord=true";
            out << line << "\n";
        }
        keyfile_ = work_dir() + "/mirrored.conf";
        std::ofstream(keyfile_) << out.str();
    }
    std::string keyfile_;
};

TEST_F(random_intents, on_the_default_head) {
    run_random(1, 1500, 45);
}

TEST_F(random_intents, with_both_axes_mirrored) {
    mirror_both();
    run_random(2, 1500, 45);
}

// Head.Move is judged whole: with one intent refused, neither axis is commanded.
TEST_F(random_intents, a_two_axis_refusal_leaves_both_as_they_were) {
    run_options o;
    o.trace = true;
    start(o);
    ASSERT_TRUE(call(pan_path, axis_iface, "RelativeMove", g_variant_new("(iu)", 20000, 300000u)).ok());
    ASSERT_TRUE(wait_standstill(0));
    const uint32_t target[2] = {read_register(0, 0x2D), read_register(1, 0x2D)};
    const uint32_t mode[2] = {read_register(0, 0x20), read_register(1, 0x20)};
    const pt_move pan{PT_MOVE_TO, 100000, 's', 0, 50000, 0, 0};
    const struct {
        pt_move tilt;
        const char *error;
    } cases[] = {
        {{PT_MOVE_TO, 200000, 's', 0, 50000, 0, 0}, "tilt: tilt position 200000 outside the travel"},
        {{PT_MOVE_BY, 0, 's', 60000, 50000, 0, 0}, "tilt: tilt move by 60000 from 57600 would end"},
        {{PT_MOVE_RUN, 0, 's', 0, 0, 0, 0}, "tilt: tilt speed 0 changes nothing"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        reply r = call(head_path, head_iface, "Move",
                       g_variant_new("(@a{sv}@a{sv})", intent(pan), intent(c.tilt)));
        EXPECT_EQ(r.error_name, std::string(error_prefix) + "InvalidArgument");
        EXPECT_EQ(r.error_message.rfind(c.error, 0), 0u) << r.error_message;
        for (unsigned a = 0; a < 2; ++a) {
            EXPECT_EQ(read_register(a, 0x2D), target[a]) << "XTARGET changed";
            EXPECT_EQ(read_register(a, 0x20), mode[a]) << "RAMPMODE changed";
            EXPECT_FALSE(moving(a));
        }
        EXPECT_EQ(position(0), 20000);
        EXPECT_EQ(position(1), 57600);
    }
    // Both empty, or a key that does not belong: refused with its reason.
    reply none = call(head_path, head_iface, "Move", g_variant_new("(@a{sv}@a{sv})", no_intent(), no_intent()));
    EXPECT_EQ(none.error_message, "Move: no intent for either axis");
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&b, "{sv}", "kind", g_variant_new_string("relative"));
    g_variant_builder_add(&b, "{sv}", "distance", g_variant_new_int32(10));
    g_variant_builder_add(&b, "{sv}", "velocity", g_variant_new_int32(10));
    reply odd = call(head_path, head_iface, "Move",
                     g_variant_new("(@a{sv}@a{sv})", g_variant_builder_end(&b), no_intent()));
    EXPECT_EQ(odd.error_message, "pan: key \"velocity\" does not belong to a relative intent");
    // Both accepted: one call, both commanded.
    const pt_move tilt_ok{PT_MOVE_TO, 100000, 's', 0, 300000, 0, 0};
    const pt_move pan_ok{PT_MOVE_TO, 0, 's', 0, 300000, 0, 0};
    ASSERT_TRUE(call(head_path, head_iface, "Move",
                     g_variant_new("(@a{sv}@a{sv})", intent(pan_ok), intent(tilt_ok)))
                    .ok());
    ASSERT_TRUE(wait_standstill(0) && wait_standstill(1));
    EXPECT_EQ(position(0), 0);
    EXPECT_EQ(position(1), 100000);
    EXPECT_EQ(end_stop_rows(), "");
}

// A driver that starts failing its requests mid-run: the link check shows it on both axes
// within a poll period (--rate 1: at least once a second) and moves are refused.
TEST_F(random_intents, a_driver_that_starts_failing_shows_and_refuses_moves) {
    run_options o;
    o.args = {"--no-home", "--rate", "1"};
    o.expect_homing = false;
    // 40 s of the head's time after its start (2 s at the fixture's speedup of 20).
    o.sim_config = "[SimDevice]\nRequestErrno=EIO\nRequestErrnoAtTimeUs=40000000\n";
    const gint64 before = g_get_monotonic_time();
    start(o);
    const gint64 serving = g_get_monotonic_time();
    // The failure sets in between before + 2 s and serving + 2 s (real time).
    EXPECT_FALSE(link_dead_shown(0) || link_dead_shown(1)) << "not before the failure";
    ASSERT_TRUE(call(tilt_path, axis_iface, "RecoveryMove", g_variant_new("(iu)", 100, 20000u)).ok());
    ASSERT_TRUE(wait_until([&] { return link_dead_shown(0) && link_dead_shown(1); }, 10000));
    const gint64 shown = g_get_monotonic_time();
    // The failure set in between before + 2 s and serving + 2 s: the time from it to the
    // reason on the bus lies between these two bounds.
    const double at_most_s = static_cast<double>(shown - (before + 2000000)) / 1e6;
    const double at_least_s = static_cast<double>(shown - (serving + 2000000)) / 1e6;
    std::printf("[ link ] shown %.3f..%.3f s after the failure set in (poll period 1 s)\n",
                at_least_s < 0 ? 0.0 : at_least_s, at_most_s);
    // One poll period (1 s) and the bus's delivery.
    EXPECT_LT(at_least_s, 1.5);
    GVariant *err = property(pan_path, axis_iface, "Error");
    ASSERT_NE(err, nullptr);
    EXPECT_TRUE(g_variant_get_boolean(err));
    g_variant_unref(err);
    reply r = call(tilt_path, axis_iface, "RecoveryMove", g_variant_new("(iu)", 100, 20000u));
    EXPECT_EQ(r.error_name, std::string(error_prefix) + "NoAnswer");
    EXPECT_EQ(r.error_message, "RecoveryMove: tilt controller does not answer: moves are refused "
                               "until it answers again");
    reply findings = call(head_path, head_iface, "RecentFindings", nullptr);
    ASSERT_TRUE(findings.ok()) << findings.error_message;
    gchar *text = g_variant_print(findings.value, FALSE);
    EXPECT_NE(std::string(text).find("'link', 'controller does not answer'"), std::string::npos)
        << text;
    g_free(text);
}

// The same failure on a head at rest, with no command at all: the poll at the rest rate
// (--rest-rate 1: at least once a second) still finds the dead link on both axes.
TEST_F(random_intents, a_driver_that_starts_failing_at_rest_shows_at_the_rest_rate) {
    run_options o;
    o.args = {"--no-home", "--rate", "20", "--rest-rate", "1"};
    o.expect_homing = false;
    // 160 s of the head's time after its start (8 s at the fixture's speedup of 20): the
    // service is at rest long before.
    o.sim_config = "[SimDevice]\nRequestErrno=EIO\nRequestErrnoAtTimeUs=160000000\n";
    const gint64 before = g_get_monotonic_time();
    start(o);
    const gint64 serving = g_get_monotonic_time();
    auto period_us = [&] {
        reply r = call(head_path, head_iface, "Diagnose", nullptr);
        gint64 period = 0;
        if (!r.ok()) return period;
        GVariant *dict = g_variant_get_child_value(r.value, 0);
        EXPECT_TRUE(g_variant_lookup(dict, "PollPeriodUs", "x", &period));
        g_variant_unref(dict);
        return period;
    };
    // At rest, and the link still alive: nothing moved and no command came.
    ASSERT_TRUE(wait_until([&] { return period_us() == 1000000; }, 6000)) << "no rest";
    ASSERT_FALSE(link_dead_shown(0) || link_dead_shown(1)) << "the failure came before the rest";
    ASSERT_TRUE(wait_until([&] { return link_dead_shown(0) && link_dead_shown(1); }, 15000));
    const gint64 shown = g_get_monotonic_time();
    const double at_most_s = static_cast<double>(shown - (before + 8000000)) / 1e6;
    const double at_least_s = static_cast<double>(shown - (serving + 8000000)) / 1e6;
    std::printf("[ link ] at rest: shown %.3f..%.3f s after the failure set in (rest period 1 s)\n",
                at_least_s < 0 ? 0.0 : at_least_s, at_most_s);
    // One rest period (1 s) and the bus's delivery.
    EXPECT_LT(at_least_s, 1.5);
}

// The frame's zero and degree range come from pantiltd's key file; PositionDegrees follows.
TEST_F(random_intents, the_frame_comes_from_the_key_file) {
    std::ifstream in(PANTILT_KEYFILE);
    std::stringstream out;
    std::string line, group;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '[') group = line;
        // The tilt's frame keys replaced, the pan's left out (their defaults).
        const bool frame_key = line.rfind("ZeroPosition=", 0) == 0 ||
                               line.rfind("MinDegrees=", 0) == 0 ||
                               line.rfind("MaxDegrees=", 0) == 0;
        if (!frame_key) out << line << "\n";
        if (line == "[Tilt]") out << "ZeroPosition=60000\nMinDegrees=-80\nMaxDegrees=85.5\n";
    }
    keyfile_ = work_dir() + "/zero.conf";
    std::ofstream(keyfile_) << out.str();
    run_options o;
    o.args = {"--config", keyfile_};
    start(o);
    pt_frame t = frame_of(1);
    EXPECT_EQ(t.zero_position, 60000);
    EXPECT_DOUBLE_EQ(t.min_degrees, -80.0);
    EXPECT_DOUBLE_EQ(t.max_degrees, 85.5);
    EXPECT_DOUBLE_EQ(degrees(1), (57600.0 - 60000.0) * 360.0 / 230400.0);
    pt_frame p = frame_of(0);
    EXPECT_EQ(p.zero_position, 0);
    EXPECT_DOUBLE_EQ(p.min_degrees, -180.0);
}

}  // namespace
