// What LD_PRELOAD must hold for the simulated head: a head built with the address sanitizer
// needs its runtime loaded ahead of it.
#pragma once

#include <glib.h>

#include <sstream>
#include <string>

namespace service_test {

inline std::string preload_with_runtime(const std::string &sim) {
    gchar *out = nullptr;
    std::string cmd = "ldd " + sim;
    std::string preload = sim;
    if (g_spawn_command_line_sync(cmd.c_str(), &out, nullptr, nullptr, nullptr) && out != nullptr) {
        std::istringstream lines(out);
        std::string line;
        while (std::getline(lines, line)) {
            if (line.find("libasan") == std::string::npos &&
                line.find("libclang_rt.asan") == std::string::npos)
                continue;
            size_t arrow = line.find("=> ");
            if (arrow == std::string::npos) continue;
            std::string path = line.substr(arrow + 3);
            path = path.substr(0, path.find(' '));
            preload = path + " " + sim;
            break;
        }
    }
    g_free(out);
    return preload;
}

}  // namespace service_test
