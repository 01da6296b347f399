// The simulated head as the benchmarks start it: virtual clock, free requests, no request log,
// fresh enable lines and library state, both axes set up by the library from the example key
// file (driver stage on, enable lines driven), not yet homed. The device closes with it.
#pragma once

#include <glib.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "axis/state.h"
#include "mcpt.h"
#include "pantilt_driver/seam.h"
#include "pantilt_sim/head.h"
#include "ugpio/ugpio_sim.h"

namespace bench_support {

inline std::string default_key_file() {
    const std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/../examples/pantilt.conf";
}

struct configured_head {
    std::unique_ptr<pantilt_sim::head> sim;
    mcpt_dev **devs = nullptr;

    explicit configured_head(const pantilt_sim::head_config &config)
        : sim(std::make_unique<pantilt_sim::head>(config)) {
        pantilt_driver::set_clock(pantilt_driver::clock_mode::virtual_);
        pantilt_driver::set_request_cost(0);
        pantilt_driver::set_recording(false);
        ugpio_sim_reset();
        mcpt::mcpt_state = {};
        sim->install();
        if (mcpt_init(&devs) != 2) std::abort();
        GKeyFile *keys = g_key_file_new();
        if (!g_key_file_load_from_file(keys, default_key_file().c_str(), G_KEY_FILE_NONE, nullptr))
            std::abort();
        // A numbered enable line would be held anew by every run; the named line is released.
        g_key_file_remove_key(keys, "PanMotorBackend", "EnablePin", nullptr);
        if (mcpt_setup(devs[0], keys) != 0 || mcpt_setup(devs[1], keys) != 0) std::abort();
        g_key_file_free(keys);
    }
    ~configured_head() {
        close(devs[0]->fd);
        pantilt_driver::install(nullptr);
    }
    configured_head(const configured_head &) = delete;
    configured_head &operator=(const configured_head &) = delete;
};

}  // namespace bench_support
