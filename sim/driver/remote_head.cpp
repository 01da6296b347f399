/*
 * Carries each device call as one packet out and one packet back over a connected local socket. No
 * state is kept here between calls: the descriptor from connect_head is all that call needs. A
 * transport failure is the return value, while the server's own verdict stays in out.err, so a
 * caller has to look at both.
 */
#include "remote_head.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pantilt_driver::remote {

namespace {

// A server that does not answer within this is taken as hung.
constexpr int reply_timeout_ms = 10000;

int close_keeping_errno(int fd) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
}

}  // namespace

int connect_head(const char *path, int flags) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A path of exactly sizeof sun_path characters is refused too, because strcpy also writes the
    // terminating zero.
    if (std::strlen(path) >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::strcpy(addr.sun_path, path);
    const int type = SOCK_SEQPACKET | ((flags & O_CLOEXEC) != 0 ? SOCK_CLOEXEC : 0);
    const int fd = ::socket(AF_UNIX, type, 0);
    if (fd < 0) return -1;
    while (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        if (errno == EINTR) continue;
        // No server there: the device is absent.
        if (errno == ECONNREFUSED || errno == ENOENT) errno = ENOENT;
        return close_keeping_errno(fd);
    }
    return fd;
}

int call(int fd, wire::op op, uint32_t a, uint32_t b, uint32_t c, wire::reply &out) {
    const wire::request rq{wire::version, op, a, b, c, 0};
    for (;;) {
        // Without MSG_NOSIGNAL, sending to a server that has gone would raise SIGPIPE in the host
        // program instead of ending in EIO.
        const ssize_t n = ::send(fd, &rq, sizeof rq, MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(sizeof rq)) break;
        if (n < 0 && errno == EINTR) continue;
        return EIO;
    }
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, reply_timeout_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) return ETIMEDOUT;
        if (ready < 0) return EIO;
        const ssize_t n = ::recv(fd, &out, sizeof out, 0);
        if (n < 0 && errno == EINTR) continue;
        // A connection closed by the server gives n = 0, which fails the size test.
        if (n != static_cast<ssize_t>(sizeof out) || out.op != op) return EIO;
        return 0;
    }
}

}  // namespace pantilt_driver::remote
