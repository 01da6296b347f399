// Faults sent to a running head server (pantilt-sim-head --inject): one op_inject record over
// its socket, the same faults its key file sets at start, taking effect at once.
#pragma once

#include <cstdint>
#include <string>

namespace pantilt_sim {

struct inject_request {
    uint32_t channel = 0;  // 1 pan, 2 tilt
    uint32_t kind = 0;     // pantilt_driver::wire::inject_kind
    uint32_t value = 0;
};

// AXIS "pan" or "tilt"; FAULT "slip=N" (N microsteps lost) or "driver=LIST" (the driver faults
// present from now on, names as in the key file separated by commas; empty clears them).
// False with the reason in error for anything else.
bool parse_inject(const char *axis, const char *fault, inject_request &out, std::string &error);

// Sends the fault and waits for the head's answer: 0, or an errno value with the reason in
// error (no server, no answer within 10 s, refused).
int send_inject(const std::string &socket_path, const inject_request &rq, std::string &error);

}  // namespace pantilt_sim
