// How much faster than life a real-time head runs: PANTILT_SIM_SPEEDUP and --speedup.
#pragma once

#include <cstdlib>

namespace pantilt_sim {

constexpr double max_speedup = 1e9;

// A number above 0 and at most max_speedup, and nothing after it.
inline bool parse_speedup(const char *text, double &out) {
    if (text == nullptr || *text == '\0') return false;
    char *end = nullptr;
    const double s = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(s > 0.0) || s > max_speedup) return false;
    out = s;
    return true;
}

}  // namespace pantilt_sim
