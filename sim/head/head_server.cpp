#include "head_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "controller/device_contract.h"

namespace pantilt_sim {

namespace wire = pantilt_driver::wire;
namespace dev = mcpt::device;
using pantilt_driver::held_lock;

namespace {

// While a ramp runs and nobody asks, the head is still moved on this often (real
// milliseconds), so that its trace keeps up with the clock.
constexpr int moving_step_ms = 10;
constexpr int backlog = 16;

int64_t monotonic_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// The size test leaves room for the terminating NUL: with a 108-byte sun_path, as on Linux, 107
// characters fit and 108 do not.
bool fill_address(const std::string &path, sockaddr_un &addr) {
    addr = sockaddr_un{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Whether a server answers at path.
bool served_at(const sockaddr_un &addr) {
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // A socket file whose server has died refuses the connection, which tells a stale path from a
    // live one.
    const bool live = connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0;
    close(fd);
    return live;
}

}  // namespace

// Time 0 is construction, not listen_at or run. A speedup of zero or below becomes 1.0. The head
// is held by reference and must outlive the server.
head_server::head_server(head &served, double speedup)
    : head_(served), speedup_(speedup > 0 ? speedup : 1.0), origin_us_(monotonic_us()) {}

head_server::~head_server() {
    for (const client &c : clients_)
        close(c.fd);
    // listen_fd_ stays -1 unless listen_at succeeded, so a path this object never took over is not
    // unlinked.
    if (listen_fd_ >= 0) {
        close(listen_fd_);
        unlink(path_.c_str());
    }
}

// With a speedup of 2, 1500 real microseconds read as 3000.
int64_t head_server::now_us() const {
    return static_cast<int64_t>(static_cast<double>(monotonic_us() - origin_us_) * speedup_);
}

// A moving head is moved on every few milliseconds; a resting one only when its next timed
// event is due (rounded up to the next whole real millisecond, so that the wake finds it due),
// and one with nothing pending sleeps until a request comes.
int head_server::wait_ms() const {
    const int64_t next = head_.next_event_us();
    if (next == INT64_MAX) return -1;
    const int64_t ahead = next - head_.now_us();
    if (ahead <= 0) return moving_step_ms;
    const double real_ms = std::ceil(static_cast<double>(ahead) / speedup_ / 1000.0);
    return real_ms > INT_MAX ? INT_MAX : static_cast<int>(real_ms);
}

bool head_server::listen_at(const std::string &path, std::string &error) {
    sockaddr_un addr{};
    const std::string staging = path + ".new";
    // The staging name is four characters longer than the path, so it sets the real limit: 103
    // characters where sun_path holds 108 bytes.
    if (!fill_address(path, addr) || staging.size() >= sizeof addr.sun_path) {
        error = "socket path \"" + path + "\" is empty or too long";
        return false;
    }
    struct stat st {};
    // lstat does not follow links, so a symbolic link at the path is refused, even one that points
    // to a socket.
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            error = path + " exists and is not a socket";
            return false;
        }
        if (served_at(addr)) {
            error = "another head is served at " + path;
            return false;
        }
    }
    // Bound and listening under a staging name, then renamed into place: a client that sees
    // the path can connect at once.
    sockaddr_un staged{};
    fill_address(staging, staged);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    // A staging socket left by an interrupted start would make bind fail with EADDRINUSE.
    unlink(staging.c_str());
    if (bind(fd, reinterpret_cast<const sockaddr *>(&staged), sizeof staged) != 0 ||
        listen(fd, backlog) != 0 || rename(staging.c_str(), path.c_str()) != 0) {
        error = path + ": " + std::strerror(errno);
        close(fd);
        unlink(staging.c_str());
        return false;
    }
    listen_fd_ = fd;
    path_ = path;
    return true;
}

void head_server::run(int stop_fd) {
    std::vector<pollfd> polled;
    for (;;) {
        polled.clear();
        polled.push_back({stop_fd, POLLIN, 0});
        // After a failed accept (out of descriptors) the listener rests for one round, so
        // that a pending connection does not make the loop spin.
        polled.push_back({listen_fd_, static_cast<short>(accept_failed_ ? 0 : POLLIN), 0});
        accept_failed_ = false;
        for (const client &c : clients_)
            polled.push_back({c.fd, POLLIN, 0});
        const int ready = poll(polled.data(), polled.size(), wait_ms());
        if (ready == 0) ++wakes_;
        head_.advance_to(now_us());
        if (ready < 0 && errno != EINTR) {
            std::perror("pantilt-sim-head: poll");
            return;
        }
        if (ready <= 0) continue;
        if (polled[0].revents != 0) return;
        // Clients in the order they connected: a connection that closed is dropped (and its
        // lock released) before a later client's request is served.
        bool closed = false;
        for (size_t i = 0; i < clients_.size(); ++i) {
            client &c = clients_[i];
            if (polled[i + 2].revents == 0 || serve(c)) continue;
            close(c.fd);
            c = client{-1, held_lock::none};
            closed = true;
        }
        if (closed) {
            size_t kept = 0;
            for (const client &c : clients_)
                if (c.fd >= 0) clients_[kept++] = c;
            clients_.resize(kept);
        }
        if (polled[1].revents != 0) accept_client();
    }
}

void head_server::accept_client() {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0)
        clients_.push_back({fd, held_lock::none});
    else if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED)
        accept_failed_ = true;
}

bool head_server::serve(client &c) {
    wire::request rq{};
    // Sequenced packets keep record boundaries, so one recv takes one whole request; further ones
    // wait for the next round.
    const ssize_t n = recv(c.fd, &rq, sizeof rq, MSG_DONTWAIT);
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    // End of the connection (the client closed it or died), or not one of our records.
    if (n != static_cast<ssize_t>(sizeof rq) || rq.version != wire::version) return false;
    const wire::reply rp = answer(c, rq);
    // MSG_NOSIGNAL turns a vanished client into a failed send, which drops that connection,
    // instead of a SIGPIPE that would end the server.
    return send(c.fd, &rp, sizeof rp, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof rp);
}

wire::reply head_server::answer(client &c, const wire::request &rq) {
    wire::reply rp{};
    rp.op = rq.op;
    rp.data = rq.b;
    head_.advance_to(now_us());
    switch (rq.op) {
        case wire::op_open:
            rp.err = (rq.a & O_ACCMODE) != O_RDWR ? EACCES : head_.open_device();
            break;
        case wire::op_reg:
            rp.err = reg_request(rq.a, rq.b, rp.data);
            break;
        case wire::op_speed_ratio:
            rp.err = head_.speed_ratio(rq.a, rq.b);
            break;
        case wire::op_flock:
            rp.err = flock_request(c, rq.a);
            break;
        case wire::op_inject:
            rp.err = inject_request(rq.a, rq.b, rq.c);
            break;
        default:
            rp.err = ENOTTY;
            break;
    }
    rp.time_us = head_.now_us();
    rp.speedup = speedup_;
    return rp;
}

int head_server::reg_request(uint32_t cmd, uint32_t data, uint32_t &reply) {
    if (!dev::cmd_word::well_formed(cmd)) return EINVAL;
    const bool read = dev::cmd_word::is_read(cmd);
    uint32_t value = data;
    const int err = head_.reg_access(dev::cmd_word::channel(cmd), read, dev::cmd_word::reg(cmd),
                                     value);
    // A write or a failed access leaves reply as the caller set it.
    if (err == 0 && read) reply = value;
    return err;
}

// The same faults as the key file's, set while the head runs: they take effect at once.
int head_server::inject_request(uint32_t channel, uint32_t kind, uint32_t value) {
    if (channel != 1 && channel != 2) return EINVAL;
    const unsigned axis = channel - 1;
    switch (kind) {
        case wire::inject_slip:
            head_.inject_slip(axis, {value, trigger_kind::now, 0});
            return 0;
        case wire::inject_driver_faults:
            if ((value & ~driver_fault::all) != 0) return EINVAL;
            head_.set_driver_faults(axis, value);
            return 0;
        default:
            return EINVAL;
    }
}

int head_server::flock_request(client &c, uint32_t operation) {
    held_lock want = held_lock::none;
    if (!pantilt_driver::lock_wanted(static_cast<int>(operation), want)) return EINVAL;
    // The client's own lock is skipped, so it can change the kind it holds. A conflict returns at
    // once, without waiting, and leaves the lock it already had in place.
    for (const client &other : clients_)
        if (&other != &c && pantilt_driver::lock_conflicts(want, other.lock)) return EWOULDBLOCK;
    c.lock = want;
    return 0;
}

}  // namespace pantilt_sim
