// The records between a process that opens "/dev/pantilt" under the preload and the head
// server (pantilt-sim-head) over a local SOCK_SEQPACKET socket: one connection per open
// descriptor, one request record and one reply record per call, each a single packet. Both
// ends are built from this header, on the same machine.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pantilt_driver::wire {

// Changes with any change of the records below; the server refuses another version.
constexpr uint32_t version = 1;

enum op : uint32_t {
    op_open = 1,         // a = open(2) flags; the reply's err is open's errno or 0
    op_reg = 2,          // a = command word, b = data word, c = reserved word
    op_speed_ratio = 3,  // a = channel, b = ratio
    op_flock = 4,        // a = flock(2) operation, always with LOCK_NB: the client waits
    op_inject = 5,       // a fault at once: a = channel, b = inject_kind, c = its value
};

// What op_inject does to the channel's axis. An unknown kind, a channel other than 1 and 2, or
// fault bits the head does not have are refused with EINVAL, and nothing changes.
enum inject_kind : uint32_t {
    inject_slip = 1,           // c = microsteps lost: the next c step pulses are not followed
    inject_driver_faults = 2,  // c = the driver faults present from now on (driver_fault bits)
};

struct request {
    uint32_t version;
    uint32_t op;
    uint32_t a;
    uint32_t b;
    uint32_t c;
    uint32_t pad;
};

struct reply {
    uint32_t op;    // the request's
    int32_t err;    // 0 or a positive errno value
    uint32_t data;  // op_reg: the data word on return
    uint32_t pad;
    int64_t time_us;  // the head's clock when served
    double speedup;   // how much faster than life the head runs: the client's clock follows
};

static_assert(sizeof(request) == 24 && offsetof(request, c) == 16, "fixed request record");
static_assert(sizeof(reply) == 32 && offsetof(reply, time_us) == 16 &&
                  offsetof(reply, speedup) == 24,
              "fixed reply record");
static_assert(alignof(reply) <= 8, "same layout on 32- and 64-bit builds");

}  // namespace pantilt_driver::wire
