// The head's key file: groups "SimPan", "SimTilt" (mechanics, controller clock, driver stage,
// faults) and "SimDevice" (failing requests, the errno of a head that does not start). Absent
// keys keep the default head's values; an unknown group or key or a value of the wrong type is
// an error that names the file, the line and the key.
#include <glib.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <utility>

#include "pantilt_sim/head.h"
#ifdef PANTILT_SIM_GPIO_STANDIN
#include "ugpio/ugpio_sim.h"
#endif

namespace pantilt_sim {

namespace {

const char *const axis_keys[] = {"RotationSteps",    "FullSteps",
                                 "Endless",          "StopLow",
                                 "StopHigh",         "Flag",
                                 "StartPosition",    "ClockHz",
                                 "Sensor",           "EdgeJitter",
                                 "JitterSeed",       "Stalled",
                                 "LatchOnModeWrite", "SlipSteps",
                                 "SlipAtTimeUs",     "SlipAtPosition",
                                 "EnableLines",      "RunCurrentMin",
                                 "HoldCurrentMin",   "SagDirection",
                                 "SagPeriodUs",      "OpenLoadMaxVelocity",
                                 "DriverFaults",     "DriverFaultsAtTimeUs",
                                 "DriverFaultsThen"};
const char *const device_keys[] = {"RequestErrno", "RequestErrnoAtTimeUs", "OpenErrno",
                                   "StartErrno"};

const struct {
    const char *name;
    int value;
} errno_names[] = {
    {"EIO", EIO},       {"ENXIO", ENXIO}, {"ENODEV", ENODEV},      {"ENOENT", ENOENT},
    {"EACCES", EACCES}, {"EBUSY", EBUSY}, {"ETIMEDOUT", ETIMEDOUT}};

const struct {
    const char *name;
    uint32_t bit;
} fault_names[] = {{"otpw", driver_fault::otpw},  {"ot", driver_fault::ot},
                   {"s2ga", driver_fault::s2ga},  {"s2gb", driver_fault::s2gb},
                   {"ola", driver_fault::ola},    {"olb", driver_fault::olb},
                   {"uv_cp", driver_fault::uv_cp}};

// Line numbers of the groups and keys of a key file, as written (first occurrence).
struct line_index {
    std::map<std::string, int> groups;
    std::map<std::pair<std::string, std::string>, int> keys;
    std::vector<std::pair<std::string, int>> group_order;
    std::vector<std::pair<std::pair<std::string, std::string>, int>> key_order;

    explicit line_index(const std::string &path) {
        std::ifstream in(path);
        std::string line, group;
        for (int n = 1; std::getline(in, line); ++n) {
            const size_t b = line.find_first_not_of(" \t");
            if (b == std::string::npos || line[b] == '#') continue;
            if (line[b] == '[') {
                const size_t e = line.find(']', b);
                group = line.substr(b + 1, e == std::string::npos ? std::string::npos : e - b - 1);
                if (groups.emplace(group, n).second) group_order.emplace_back(group, n);
                continue;
            }
            const size_t eq = line.find('=', b);
            if (eq == std::string::npos) continue;
            std::string key = line.substr(b, eq - b);
            key.erase(key.find_last_not_of(" \t") + 1);
            if (keys.emplace(std::make_pair(group, key), n).second)
                key_order.emplace_back(std::make_pair(group, key), n);
        }
    }
    int of(const std::string &group, const std::string &key) const {
        const auto it = keys.find({group, key});
        return it != keys.end() ? it->second : 0;
    }
};

struct reader {
    GKeyFile *file;
    std::string &errors;
    const std::string &path;
    const line_index &lines;

    void problem(const char *group, const char *key, const std::string &what) {
        errors += path + ":" + std::to_string(lines.of(group, key)) + ": " + group + "." + key +
                  ": " + what + "\n";
    }

    // Unknown groups and keys, in the order of the file.
    void check_names() {
        for (const auto &g : lines.group_order) {
            if (g.first != "SimPan" && g.first != "SimTilt" && g.first != "SimDevice")
                errors += path + ":" + std::to_string(g.second) + ": unknown group [" + g.first +
                          "] (SimPan, SimTilt or SimDevice)\n";
        }
        for (const auto &k : lines.key_order) {
            const std::string &group = k.first.first, &key = k.first.second;
            bool known = false;
            if (group == "SimPan" || group == "SimTilt") {
                for (const char *name : axis_keys)
                    known = known || key == name;
            } else if (group == "SimDevice") {
                for (const char *name : device_keys)
                    known = known || key == name;
            } else {
                continue;  // reported with its group
            }
            if (!known) {
                errors += path;
                errors += ":" + std::to_string(k.second) + ": " + group;
                errors += "." + key + ": unknown key\n";
            }
        }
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
        bool found = false;
        for (const auto &n : errno_names) {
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

    // "17;pan_motor_enable": GPIO line numbers or the board's line names; empty: tied on.
    void enable_lines(const char *group, const char *key, std::vector<unsigned> &out) {
        if (!g_key_file_has_key(file, group, key, nullptr)) return;
        gsize n = 0;
        gchar **list = g_key_file_get_string_list(file, group, key, &n, nullptr);
        std::vector<unsigned> parsed;
        bool ok = list != nullptr || n == 0;
        for (gsize i = 0; ok && i < n; ++i) {
            int64_t v = -1;
            if (parse_int64(list[i], v) && v >= 0 && v < 256) {
                parsed.push_back(static_cast<unsigned>(v));
                continue;
            }
#ifdef PANTILT_SIM_GPIO_STANDIN
            const int named = ugpio_sim_named_line(list[i]);
            if (named >= 0) {
                parsed.push_back(static_cast<unsigned>(named));
                continue;
            }
#endif
            ok = false;
        }
        if (ok)
            out = parsed;
        else
            problem(group, key, "expected GPIO line numbers (0..255) or board line names");
        g_strfreev(list);
    }

    // "otpw;ot": driver fault names.
    void faults(const char *group, const char *key, uint32_t &out) {
        if (!g_key_file_has_key(file, group, key, nullptr)) return;
        gsize n = 0;
        gchar **list = g_key_file_get_string_list(file, group, key, &n, nullptr);
        uint32_t parsed = 0;
        bool ok = true;
        for (gsize i = 0; list != nullptr && i < n; ++i) {
            uint32_t bit = 0;
            const bool found = driver_fault_named(list[i], bit);
            parsed |= bit;
            ok = ok && found;
        }
        if (ok)
            out = parsed;
        else
            problem(group, key, "expected fault names: otpw, ot, s2ga, s2gb, ola, olb, uv_cp");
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
        if (g_key_file_has_key(file, group, "FullSteps", nullptr)) {
            integer_as(group, "FullSteps", 1, 0x7FFFFFFF, a.full_steps);
            if (a.usteps_per_rev % a.full_steps != 0)
                problem(group, "FullSteps", "does not divide RotationSteps");
        } else if (a.usteps_per_rev % 64 == 0) {
            // Without it a mechanical microstep is 1/64 full step, as on the default head.
            a.full_steps = a.usteps_per_rev / 64;
        }
        enable_lines(group, "EnableLines", a.enable_lines);
        integer_as(group, "RunCurrentMin", 0, 32, a.run_current_min);
        integer_as(group, "HoldCurrentMin", 0, 32, a.hold_current_min);
        integer_as(group, "SagDirection", -1, 1, a.sag_direction);
        integer(group, "SagPeriodUs", 1, INT64_MAX, a.sag_period_us);
        integer_as(group, "OpenLoadMaxVelocity", 0, 0x7FFFFF, a.open_load_vmax);
        faults(group, "DriverFaults", a.driver_faults);
        const bool later = g_key_file_has_key(file, group, "DriverFaultsAtTimeUs", nullptr);
        if (later != g_key_file_has_key(file, group, "DriverFaultsThen", nullptr)) {
            problem(group, later ? "DriverFaultsAtTimeUs" : "DriverFaultsThen",
                    "DriverFaultsAtTimeUs and DriverFaultsThen go together");
        } else if (later) {
            timed_driver_faults t;
            integer(group, "DriverFaultsAtTimeUs", 0, INT64_MAX, t.at_us);
            faults(group, "DriverFaultsThen", t.faults);
            a.timed.push_back(t);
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

bool driver_fault_named(const char *name, uint32_t &bit) {
    for (const auto &f : fault_names) {
        if (std::strcmp(name, f.name) == 0) {
            bit = f.bit;
            return true;
        }
    }
    return false;
}

bool load_config(const std::string &path, head_config &out, std::string &errors) {
    GKeyFile *file = g_key_file_new();
    GError *error = nullptr;
    if (!g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, &error)) {
        errors += path + ": " + (error != nullptr ? error->message : "cannot be read") + "\n";
        g_clear_error(&error);
        g_key_file_free(file);
        return false;
    }
    const size_t before = errors.size();
    const line_index lines(path);
    reader r{file, errors, path, lines};
    r.check_names();
    r.axis("SimPan", out.axes[pan]);
    r.axis("SimTilt", out.axes[tilt]);
    r.slip("SimPan", out.axes[pan]);
    r.slip("SimTilt", out.axes[tilt]);
    r.error_number("SimDevice", "RequestErrno", out.request_errno);
    r.integer("SimDevice", "RequestErrnoAtTimeUs", 0, INT64_MAX, out.request_errno_at_us);
    r.error_number("SimDevice", "OpenErrno", out.open_errno);
    r.error_number("SimDevice", "StartErrno", out.start_errno);
    g_key_file_free(file);
    return errors.size() == before;
}

}  // namespace pantilt_sim
