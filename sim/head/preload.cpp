// Start-up of libpantilt_sim.so under LD_PRELOAD: builds the head before the host runs and
// serves "/dev/pantilt" with it for the life of the process.
//
// Environment: PANTILT_SIM_SOCKET (the head is served by pantilt-sim-head listening there, in
// real time; the keys below but PANTILT_SIM_SPEEDUP are then the server's business),
// PANTILT_SIM_CONFIG (key file of the head, else the default head),
// PANTILT_SIM_CLOCK ("real" or "virtual"), PANTILT_SIM_SPEEDUP (real-time factor, > 0),
// PANTILT_SIM_TRACE (CSV trace file), PANTILT_SIM_REQUEST_US (microseconds of the head's time
// per request: 20 in virtual time; 0 in real time, where a value makes each request wait). A bad value is reported on stderr and the default is used. A key file in error is
// reported on stderr and the head does not start: every open of "/dev/pantilt" then fails
// with SimDevice.StartErrno (ENODEV unless the file names another), so the host sees a
// missing device rather than a healthy default head.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pantilt_driver/seam.h"
#include "pantilt_sim/head.h"
#include "speedup.h"

namespace {

constexpr double default_speedup = 1.0;
constexpr long default_request_us = 20;

const char *env(const char *name) {
    const char *v = std::getenv(name);
    return (v != nullptr && *v != '\0') ? v : nullptr;
}

void complain(const char *name, const char *value, const char *fallback) {
    std::fprintf(stderr, "pantilt_sim: %s=\"%s\" is not valid, using %s\n", name, value, fallback);
}

double speedup_from_env() {
    const char *v = env("PANTILT_SIM_SPEEDUP");
    double s = default_speedup;
    if (v != nullptr && !pantilt_sim::parse_speedup(v, s)) {
        complain("PANTILT_SIM_SPEEDUP", v, "1");
        return default_speedup;
    }
    return s;
}

// In real time a request takes what it takes unless a cost is asked for (a slow host).
long request_us_from_env(pantilt_driver::clock_mode mode) {
    const long fallback = mode == pantilt_driver::clock_mode::virtual_ ? default_request_us : 0;
    const char *v = env("PANTILT_SIM_REQUEST_US");
    if (v == nullptr) return fallback;
    char *end = nullptr;
    const long us = std::strtol(v, &end, 10);
    if (end == v || *end != '\0' || us < 0 || us > 1000000) {
        complain("PANTILT_SIM_REQUEST_US", v, fallback != 0 ? "20" : "0");
        return fallback;
    }
    return us;
}

pantilt_driver::clock_mode clock_from_env() {
    const char *v = env("PANTILT_SIM_CLOCK");
    if (v == nullptr || std::strcmp(v, "real") == 0) return pantilt_driver::clock_mode::real;
    if (std::strcmp(v, "virtual") == 0) return pantilt_driver::clock_mode::virtual_;
    complain("PANTILT_SIM_CLOCK", v, "real");
    return pantilt_driver::clock_mode::real;
}

pantilt_sim::head_config config_from_env() {
    pantilt_sim::head_config c = pantilt_sim::default_head();
    const char *path = env("PANTILT_SIM_CONFIG");
    if (path == nullptr) return c;
    std::string errors;
    if (!pantilt_sim::load_config(path, c, errors)) {
        const int err = c.start_errno > 0 ? c.start_errno : ENODEV;
        std::fprintf(stderr,
                     "pantilt_sim: %sthe simulated head does not start: opening %s fails (%s)\n",
                     errors.c_str(), "/dev/pantilt", std::strerror(err));
        pantilt_sim::head_config off = pantilt_sim::default_head();
        off.open_errno = err;
        return off;
    }
    return c;
}

pantilt_sim::head *served = nullptr;

void finish() {
    // The trace is flushed at exit; the head itself stays for destructors that still run.
    if (served != nullptr) served->stop_trace();
}

__attribute__((constructor)) void start_simulated_head() {
    const double speedup = speedup_from_env();
    if (const char *socket = env("PANTILT_SIM_SOCKET")) {
        // The head lives in its own process (pantilt-sim-head), in real time.
        const char *clock = env("PANTILT_SIM_CLOCK");
        if (clock != nullptr && std::strcmp(clock, "real") != 0)
            complain("PANTILT_SIM_CLOCK", clock, "real (the head server runs in real time)");
        pantilt_driver::set_recording(false);
        pantilt_driver::set_clock(pantilt_driver::clock_mode::real, speedup);
        pantilt_driver::serve_from(socket);
        return;
    }
    const pantilt_driver::clock_mode mode = clock_from_env();
    const long request_us = request_us_from_env(mode);
    served = new pantilt_sim::head(config_from_env());
    pantilt_driver::set_recording(false);
    pantilt_driver::set_clock(mode, speedup);
    pantilt_driver::set_request_cost(request_us);
    served->install();
    if (const char *trace = env("PANTILT_SIM_TRACE")) {
        pantilt_sim::trace_options t;
        t.csv_path = trace;
        if (!served->start_trace(t))
            std::fprintf(stderr, "pantilt_sim: cannot write the trace to %s\n", trace);
    }
    std::atexit(finish);
}

}  // namespace
