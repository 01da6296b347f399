#include "inject_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pantilt_driver/head_wire.h"
#include "pantilt_sim/head.h"

namespace pantilt_sim {

namespace wire = pantilt_driver::wire;

namespace {

// A server that does not answer within this long has failed (as the preload's requests).
constexpr int answer_timeout_ms = 10000;

bool parse_count(const char *text, uint32_t &out) {
    if (*text < '0' || *text > '9') return false;
    errno = 0;
    char *end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || v > UINT32_MAX) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

// "ot,s2ga" (or empty: none).
bool parse_faults(const char *text, uint32_t &out) {
    out = 0;
    if (*text == '\0') return true;
    std::string list(text);
    size_t start = 0;
    for (;;) {
        const size_t comma = list.find(',', start);
        const std::string name = list.substr(start, comma == std::string::npos ? comma : comma - start);
        uint32_t bit = 0;
        if (!driver_fault_named(name.c_str(), bit)) return false;
        out |= bit;
        if (comma == std::string::npos) return true;
        start = comma + 1;
    }
}

}  // namespace

bool parse_inject(const char *axis, const char *fault, inject_request &out, std::string &error) {
    if (std::strcmp(axis, "pan") == 0)
        out.channel = 1;
    else if (std::strcmp(axis, "tilt") == 0)
        out.channel = 2;
    else {
        error = std::string("axis \"") + axis + "\" is neither pan nor tilt";
        return false;
    }
    if (std::strncmp(fault, "slip=", 5) == 0) {
        out.kind = wire::inject_slip;
        if (parse_count(fault + 5, out.value)) return true;
        error = std::string("\"") + fault + "\": slip= takes a count of microsteps (0..4294967295)";
        return false;
    }
    if (std::strncmp(fault, "driver=", 7) == 0) {
        out.kind = wire::inject_driver_faults;
        if (parse_faults(fault + 7, out.value)) return true;
        error = std::string("\"") + fault +
                "\": driver= takes fault names separated by commas (otpw, ot, s2ga, s2gb, ola, "
                "olb, uv_cp), or none to clear them";
        return false;
    }
    error = std::string("\"") + fault + "\" is neither slip=N nor driver=LIST";
    return false;
}

int send_inject(const std::string &socket_path, const inject_request &rq, std::string &error) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socket_path.empty() || socket_path.size() >= sizeof addr.sun_path) {
        error = "socket path \"" + socket_path + "\" is empty or too long";
        return EINVAL;
    }
    std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return errno;
    }
    int err = 0;
    const wire::request record{wire::version, wire::op_inject, rq.channel, rq.kind, rq.value, 0};
    wire::reply rp{};
    pollfd p{fd, POLLIN, 0};
    if (connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        err = errno;
        error = socket_path + ": " + std::strerror(err);
    } else if (send(fd, &record, sizeof record, MSG_NOSIGNAL) !=
               static_cast<ssize_t>(sizeof record)) {
        err = errno;
        error = socket_path + ": sending: " + std::strerror(err);
    } else if (poll(&p, 1, answer_timeout_ms) != 1) {
        err = ETIMEDOUT;
        error = socket_path + ": no answer from the head";
    } else if (recv(fd, &rp, sizeof rp, 0) != static_cast<ssize_t>(sizeof rp) ||
               rp.op != wire::op_inject) {
        err = EIO;
        error = socket_path + ": the head closed the connection without an answer";
    } else if (rp.err != 0) {
        err = rp.err;
        error = std::string("the head refused the fault: ") + std::strerror(err);
    }
    close(fd);
    return err;
}

}  // namespace pantilt_sim
