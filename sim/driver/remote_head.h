// The client end of the head server's socket: one connection per open of the device.
#pragma once

#include <cstdint>

#include "pantilt_driver/head_wire.h"

namespace pantilt_driver::remote {

// Connects to the server at path (a new open file description of the device); the socket
// is close-on-exec when flags ask for it. Returns the descriptor, or -1 with errno set
// (ENOENT while no server listens there).
int connect_head(const char *path, int flags);

// One request and its reply. Returns 0 or the errno of the transport: EIO when the server
// has gone, ETIMEDOUT when it does not answer within seconds.
int call(int fd, wire::op op, uint32_t a, uint32_t b, uint32_t c, wire::reply &out);

}  // namespace pantilt_driver::remote
