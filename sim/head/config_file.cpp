// The head's key file: groups "SimPan", "SimTilt" (mechanics, controller clock, faults) and
// "SimDevice" (failing requests). Absent keys keep the default head's values.
#include <glib.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "pantilt_sim/head.h"

namespace pantilt_sim {

namespace {

struct reader {
    GKeyFile *file;
    std::string &errors;

    void problem(const char *group, const char *key, const std::string &what) {
        errors += std::string(group) + "." + key + ": " + what + "\n";
    }

    // The key's text, or nullptr when absent (which is no problem).
    gchar *text(const char *group, const char *key) const {
        if (!g_key_file_has_key(file, group, key, nullptr)) return nullptr;
        return g_key_file_get_string(file, group, key, nullptr);
    }

    static bool parse_int64(const char *s, int64_t &out) {
        while (*s == ' ' || *s == '\t')
            ++s;
        if (*s == '\0') return false;
        char *end = nullptr;
        errno = 0;
        const gint64 v = g_ascii_strtoll(s, &end, 0);
        if (errno != 0 || end == s) return false;
        while (*end == ' ' || *end == '\t')
            ++end;
        if (*end != '\0') return false;
        out = v;
        return true;
    }

    void integer(const char *group, const char *key, int64_t lo, int64_t hi, int64_t &out) {
        gchar *s = text(group, key);
        if (s == nullptr) return;
        int64_t v = 0;
        if (!parse_int64(s, v) || v < lo || v > hi)
            problem(group, key,
                    "\"" + std::string(s) + "\" is not an integer in " + std::to_string(lo) + ".." +
                        std::to_string(hi));
        else
            out = v;
        g_free(s);
    }

    template <typename T>
    void integer_as(const char *group, const char *key, int64_t lo, int64_t hi, T &out) {
        int64_t v = static_cast<int64_t>(out);
        integer(group, key, lo, hi, v);
        out = static_cast<T>(v);
    }

    void boolean(const char *group, const char *key, bool &out) {
        gchar *s = text(group, key);
        if (s == nullptr) return;
        if (std::strcmp(s, "true") == 0 || std::strcmp(s, "1") == 0)
            out = true;
        else if (std::strcmp(s, "false") == 0 || std::strcmp(s, "0") == 0)
            out = false;
        else
            problem(group, key, "\"" + std::string(s) + "\" is not true or false");
        g_free(s);
    }

    void sensor(const char *group, const char *key, sensor_fault &out) {
        gchar *s = text(group, key);
        if (s == nullptr) return;
        static const struct {
            const char *name;
            sensor_fault value;
        } names[] = {{"none", sensor_fault::none},
                     {"stuck_covered", sensor_fault::stuck_covered},
                     {"stuck_free", sensor_fault::stuck_free},
                     {"flag_missing", sensor_fault::flag_missing}};
        bool found = false;
        for (const auto &n : names) {
            if (std::strcmp(s, n.name) == 0) {
                out = n.value;
                found = true;
            }
        }
        if (!found)
            problem(group, key,
                    "\"" + std::string(s) +
                        "\" is not none, stuck_covered, stuck_free or flag_missing");
        g_free(s);
    }

    void error_number(const char *group, const char *key, int &out) {
        gchar *s = text(group, key);
        if (s == nullptr) return;
        static const struct {
            const char *name;
            int value;
        } names[] = {
            {"EIO", EIO},       {"ENXIO", ENXIO}, {"ENODEV", ENODEV},      {"ENOENT", ENOENT},
            {"EACCES", EACCES}, {"EBUSY", EBUSY}, {"ETIMEDOUT", ETIMEDOUT}};
        bool found = false;
        for (const auto &n : names) {
            if (std::strcmp(s, n.name) == 0) {
                out = n.value;
                found = true;
            }
        }
        int64_t v = 0;
        if (!found && parse_int64(s, v) && v >= 0 && v < 4096) {
            out = static_cast<int>(v);
            found = true;
        }
        if (!found)
            problem(group, key, "\"" + std::string(s) + "\" is not an errno name or number");
        g_free(s);
    }

    // "begin;end[;begin;end...]": the arcs that cover the sensor.
    void arcs(const char *group, const char *key, std::vector<arc> &out) {
        if (!g_key_file_has_key(file, group, key, nullptr)) return;
        gsize n = 0;
        gchar **list = g_key_file_get_string_list(file, group, key, &n, nullptr);
        std::vector<arc> parsed;
        bool ok = list != nullptr && n % 2 == 0;
        for (gsize i = 0; ok && i + 1 < n; i += 2) {
            arc a{};
            ok =
                parse_int64(list[i], a.begin) && parse_int64(list[i + 1], a.end) && a.begin < a.end;
            parsed.push_back(a);
        }
        if (ok)
            out = parsed;
        else
            problem(group, key, "expected begin;end pairs with begin < end");
        g_strfreev(list);
    }

    void axis(const char *group, axis_config &a) {
        if (!g_key_file_has_group(file, group)) return;
        constexpr int64_t position_limit = int64_t{1} << 40;
        integer_as(group, "RotationSteps", 1, 0x7FFFFFFF, a.usteps_per_rev);
        boolean(group, "Endless", a.endless);
        integer(group, "StopLow", -position_limit, position_limit, a.stop_low);
        integer(group, "StopHigh", -position_limit, position_limit, a.stop_high);
        arcs(group, "Flag", a.flags);
        integer(group, "StartPosition", -position_limit, position_limit, a.start_position);
        integer_as(group, "ClockHz", 1000000, 100000000, a.fclk_hz);
        sensor(group, "Sensor", a.sensor);
        integer_as(group, "EdgeJitter", 0, 100000, a.edge_jitter);
        integer_as(group, "JitterSeed", 0, INT64_MAX, a.jitter_seed);
        boolean(group, "Stalled", a.stalled);
        boolean(group, "LatchOnModeWrite", a.latch_on_mode_write);
        if (!a.endless && a.stop_low > a.stop_high) {
            problem(group, "StopLow", "lies above StopHigh");
            std::swap(a.stop_low, a.stop_high);
        }
    }

    void slip(const char *group, axis_config &a) {
        int64_t steps = 0;
        integer(group, "SlipSteps", 0, 0x7FFFFFFF, steps);
        if (steps == 0) return;
        slip_fault s;
        s.usteps = static_cast<uint32_t>(steps);
        if (g_key_file_has_key(file, group, "SlipAtTimeUs", nullptr)) {
            s.when = trigger_kind::at_time;
            integer(group, "SlipAtTimeUs", 0, INT64_MAX, s.at);
        } else if (g_key_file_has_key(file, group, "SlipAtPosition", nullptr)) {
            s.when = trigger_kind::at_position;
            integer(group, "SlipAtPosition", -(int64_t{1} << 40), int64_t{1} << 40, s.at);
        }
        a.slips.push_back(s);
    }
};

}  // namespace

bool load_config(const std::string &path, head_config &out, std::string &errors) {
    GKeyFile *file = g_key_file_new();
    GError *error = nullptr;
    if (!g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, &error)) {
        errors += path + ": " + (error != nullptr ? error->message : "cannot be read") + "\n";
        g_clear_error(&error);
        g_key_file_free(file);
        return false;
    }
    reader r{file, errors};
    r.axis("SimPan", out.axes[pan]);
    r.axis("SimTilt", out.axes[tilt]);
    r.slip("SimPan", out.axes[pan]);
    r.slip("SimTilt", out.axes[tilt]);
    r.error_number("SimDevice", "RequestErrno", out.request_errno);
    r.error_number("SimDevice", "OpenErrno", out.open_errno);
    g_key_file_free(file);
    return true;
}

}  // namespace pantilt_sim
