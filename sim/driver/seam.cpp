#include "pantilt_driver/seam.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "controller/device_contract.h"
#include "pantilt_driver/device_lock.h"
#include "remote_head.h"
#include "seam_bridge.h"

namespace pantilt_driver {

namespace {

namespace dev = mcpt::device;

// A device descriptor and the flock(2) lock held through it; each open is its own open file
// description, so two opens in one process conflict as on the real device.
struct device_fd {
    int fd = -1;
    held_lock lock = held_lock::none;
};

struct seam_state {
    std::recursive_mutex lock;
    backend *served = nullptr;
    std::string remote;  // socket of the head server; empty: the installed backend serves
    std::array<device_fd, 256> device_fds{};
    size_t device_fd_count = 0;
    // Ring of the last log_capacity requests: filled in order, then overwritten from the
    // oldest entry at log_next on; requests() puts it back in order.
    std::vector<request> log;
    size_t log_next = 0;
    size_t log_capacity = default_request_log_capacity;
    bool recording = true;
    clock_mode mode = clock_mode::real;
    double speedup = 1.0;
    int64_t virtual_now = 0;
    int64_t real_epoch = 0;    // monotonic time when the clock was set
    int64_t sim_epoch = 0;     // simulated time at that moment
    int64_t request_cost = 0;  // microseconds of the head's time per request
};

seam_state &state() {
    static seam_state s;
    return s;
}

int64_t real_monotonic_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t now_locked(seam_state &s) {
    if (s.mode == clock_mode::virtual_) return s.virtual_now;
    auto elapsed = static_cast<double>(real_monotonic_us() - s.real_epoch);
    return s.sim_epoch + static_cast<int64_t>(elapsed * s.speedup);
}

// The clock goes on from where it stands, in the new mode and at the new rate.
void set_clock_locked(seam_state &s, clock_mode mode, double speedup) {
    int64_t now = now_locked(s);
    if (now == 0) now = 1000000;  // a monotonic clock never starts at 0
    s.mode = mode;
    s.speedup = speedup > 0 ? speedup : 1.0;
    s.virtual_now = now;
    s.real_epoch = real_monotonic_us();
    s.sim_epoch = now;
}

// Device descriptors below this number are also flagged here, so that a request can be told
// from other ioctls without the lock, and two requests can meet in flight (see in_flight).
constexpr int flagged_fds = 1024;
std::array<std::atomic<bool>, flagged_fds> device_fd_flag{};

void flag_device_fd(int fd, bool on) {
    if (fd >= 0 && fd < flagged_fds) device_fd_flag[static_cast<size_t>(fd)].store(on);
}

device_fd *find_device_fd(seam_state &s, int fd) {
    for (size_t i = 0; i < s.device_fd_count; ++i)
        if (s.device_fds[i].fd == fd) return &s.device_fds[i];
    return nullptr;
}

bool is_device_fd_locked(seam_state &s, int fd) {
    return find_device_fd(s, fd) != nullptr;
}

// One attempt at flock(2) without waiting: 0, or EWOULDBLOCK while another descriptor holds a
// conflicting lock.
int try_flock(seam_state &s, device_fd &d, held_lock want) {
    for (size_t i = 0; i < s.device_fd_count; ++i) {
        const device_fd &other = s.device_fds[i];
        if (&other != &d && lock_conflicts(want, other.lock)) return EWOULDBLOCK;
    }
    d.lock = want;
    return 0;
}

void charge_request(seam_state &s) {
    if (s.request_cost <= 0) return;
    if (s.mode == clock_mode::virtual_) {
        s.virtual_now += s.request_cost;
        return;
    }
    // Real time: the caller waits that long of the head's time, as on a slow host or bus.
    pantilt_seam_real_sleep_us(
        static_cast<int64_t>(static_cast<double>(s.request_cost) / s.speedup));
}

void record(seam_state &s, const request &r) {
    if (!s.recording) return;
    if (s.log.size() < s.log_capacity) {
        if (s.log.capacity() == 0) s.log.reserve(s.log_capacity);
        s.log.push_back(r);
        return;
    }
    s.log[s.log_next] = r;
    s.log_next = (s.log_next + 1) % s.log_capacity;
}

int serve_reg(seam_state &s, int fd, dev::reg_cmd *cmd) {
    request r{};
    r.number = dev::ioc_reg;
    r.cmd = cmd->cmd;
    r.data = cmd->data;
    r.reserved = cmd->reserved;
    r.read = dev::cmd_word::is_read(cmd->cmd);
    r.channel = dev::cmd_word::channel(cmd->cmd);
    r.reg = dev::cmd_word::reg(cmd->cmd);
    charge_request(s);
    r.time_us = now_locked(s);
    int err = EINVAL;
    if (!s.remote.empty()) {
        wire::reply rp{};
        err = remote::call(fd, wire::op_reg, cmd->cmd, cmd->data, cmd->reserved, rp);
        if (err == 0) err = rp.err;
        if (err == 0 && r.read) cmd->data = rp.data;
    } else if (dev::cmd_word::well_formed(cmd->cmd)) {
        uint32_t data = cmd->data;
        s.served->advance_to(r.time_us);
        err = s.served->reg_access(r.channel, r.read, r.reg, data);
        if (err == 0 && r.read) cmd->data = data;
    }
    r.reply = cmd->data;
    r.result = err == 0 ? 0 : -1;
    record(s, r);
    if (err != 0) errno = err;
    return r.result;
}

int serve_ratio(seam_state &s, int fd, dev::speed_ratio_cmd *cmd) {
    request r{};
    r.number = dev::ioc_speed_ratio;
    r.channel = cmd->channel;
    r.data = cmd->ratio;
    charge_request(s);
    r.time_us = now_locked(s);
    int err = 0;
    if (!s.remote.empty()) {
        wire::reply rp{};
        err = remote::call(fd, wire::op_speed_ratio, cmd->channel, cmd->ratio, 0, rp);
        if (err == 0) err = rp.err;
    } else {
        s.served->advance_to(r.time_us);
        err = s.served->speed_ratio(cmd->channel, cmd->ratio);
    }
    r.result = err == 0 ? 0 : -1;
    record(s, r);
    if (err != 0) errno = err;
    return r.result;
}

// Overlap detector: the library expects one caller at a time, so two device requests in
// flight at once mean that a host let library calls overlap. Counted always; with
// PANTILT_SIM_ABORT_ON_OVERLAP set the process aborts at the second request.
std::atomic<int> requests_in_flight{0};
std::atomic<unsigned long> overlaps{0};

struct in_flight {
    in_flight() {
        if (requests_in_flight.fetch_add(1) == 0) return;
        overlaps.fetch_add(1);
        static const bool abort_on_overlap = std::getenv("PANTILT_SIM_ABORT_ON_OVERLAP") != nullptr;
        if (abort_on_overlap) {
            std::fputs("pantilt_sim: overlapping device requests\n", stderr);
            std::abort();
        }
    }
    ~in_flight() { requests_in_flight.fetch_sub(1); }
    in_flight(const in_flight &) = delete;
    in_flight &operator=(const in_flight &) = delete;
};

// An open served by the head server: the connection is the descriptor.
int open_remote(seam_state &s, int flags) {
    if (s.device_fd_count == s.device_fds.size()) {
        errno = EMFILE;
        return -1;
    }
    const int fd = remote::connect_head(s.remote.c_str(), flags);
    if (fd < 0) return -1;
    wire::reply rp{};
    int err = remote::call(fd, wire::op_open, static_cast<uint32_t>(flags), 0, 0, rp);
    if (err == 0) err = rp.err;
    if (err != 0) {
        syscall(SYS_close, fd);
        errno = err;
        return -1;
    }
    s.device_fds[s.device_fd_count++] = device_fd{fd, held_lock::none};
    flag_device_fd(fd, true);
    // The process's clock runs as fast as the head it now drives.
    if (rp.speedup > 0 && rp.speedup != s.speedup) set_clock_locked(s, clock_mode::real, rp.speedup);
    return fd;
}

void wait_for_lock_holder() {
    // Real time, whatever the clock: the holder is another thread or process.
    pantilt_seam_real_sleep_us(1000);
}

}  // namespace

unsigned long overlapping_requests() {
    return overlaps.load();
}

void serve_from(const char *socket_path) {
    seam_state &s = state();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    s.remote = socket_path != nullptr ? socket_path : "";
}

void install(backend *b) {
    seam_state &s = state();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    s.served = b;
}

backend *installed() {
    return state().served;
}

const std::vector<request> &requests() {
    seam_state &s = state();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    if (s.log_next != 0) {
        std::rotate(s.log.begin(), s.log.begin() + static_cast<std::ptrdiff_t>(s.log_next),
                    s.log.end());
        s.log_next = 0;
    }
    return s.log;
}

void clear_requests() {
    seam_state &s = state();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    s.log.clear();
    s.log_next = 0;
}

void set_request_log_capacity(size_t n) {
    seam_state &s = state();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    s.log = std::vector<request>{};
    s.log_next = 0;
    s.log_capacity = n > 0 ? n : 1;
}

size_t request_log_capacity() {
    return state().log_capacity;
}

void set_recording(bool on) {
    state().recording = on;
}

void set_clock(clock_mode mode, double speedup) {
    seam_state &s = state();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    set_clock_locked(s, mode, speedup);
}

clock_mode current_clock_mode() {
    return state().mode;
}

void set_request_cost(int64_t us) {
    state().request_cost = us > 0 ? us : 0;
}

int64_t now_us() {
    seam_state &s = state();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    return now_locked(s);
}

void advance(int64_t us) {
    if (us <= 0) return;
    pantilt_seam_real_sleep_us(pantilt_seam_sleep(us));
}

}  // namespace pantilt_driver

using namespace pantilt_driver;

extern "C" {

int pantilt_seam_is_device_path(const char *path) {
    return path != nullptr && std::strcmp(path, dev::path) == 0;
}

int pantilt_seam_open(int flags) {
    seam_state &s = state();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    if (!s.remote.empty()) return open_remote(s, flags);
    if (s.served == nullptr) {
        errno = ENOENT;
        return -1;
    }
    if ((flags & O_ACCMODE) != O_RDWR) {
        errno = EACCES;
        return -1;
    }
    // The backend sees the open at the clock's present time (the head starts then).
    s.served->advance_to(now_locked(s));
    if (int err = s.served->open_device(); err != 0) {
        errno = err;
        return -1;
    }
    if (s.device_fd_count == s.device_fds.size()) {
        errno = EMFILE;
        return -1;
    }
    // A real descriptor keeps the number unique and lets close/dup behave.
    int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDWR | O_CLOEXEC));
    if (fd < 0) return -1;
    s.device_fds[s.device_fd_count++] = device_fd{fd, held_lock::none};
    flag_device_fd(fd, true);
    return fd;
}

int pantilt_seam_is_device_fd(int fd) {
    if (fd >= 0 && fd < flagged_fds) return device_fd_flag[static_cast<size_t>(fd)].load() ? 1 : 0;
    seam_state &s = state();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    return is_device_fd_locked(s, fd) ? 1 : 0;
}

int pantilt_seam_ioctl(int fd, unsigned long request_number, void *arg) {
    const in_flight request_guard;
    seam_state &s = state();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    if (!is_device_fd_locked(s, fd)) {
        errno = EBADF;
        return -1;
    }
    if (s.served == nullptr && s.remote.empty()) {
        errno = ENODEV;
        return -1;
    }
    if (arg == nullptr) {
        errno = EFAULT;
        return -1;
    }
    if (request_number == dev::ioc_reg) return serve_reg(s, fd, static_cast<dev::reg_cmd *>(arg));
    if (request_number == dev::ioc_speed_ratio)
        return serve_ratio(s, fd, static_cast<dev::speed_ratio_cmd *>(arg));
    request r{};
    r.number = request_number;
    r.result = -1;
    r.time_us = now_locked(s);
    record(s, r);
    errno = ENOTTY;
    return -1;
}

void pantilt_seam_forget_fd(int fd) {
    seam_state &s = state();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    for (size_t i = 0; i < s.device_fd_count; ++i) {
        if (s.device_fds[i].fd == fd) {
            flag_device_fd(fd, false);
            s.device_fds[i] = s.device_fds[--s.device_fd_count];
            return;
        }
    }
}

int pantilt_seam_flock(int fd, int operation) {
    held_lock want = held_lock::none;
    if (!lock_wanted(operation, want)) {
        errno = EINVAL;
        return -1;
    }
    for (;;) {
        {
            seam_state &s = state();
            std::lock_guard<std::recursive_mutex> g(s.lock);
            device_fd *d = find_device_fd(s, fd);
            if (d == nullptr) {
                errno = EBADF;
                return -1;
            }
            int err = 0;
            if (!s.remote.empty()) {
                // The server judges the locks of all its clients; it never waits.
                wire::reply rp{};
                err = remote::call(fd, wire::op_flock, static_cast<uint32_t>(operation | LOCK_NB),
                                   0, 0, rp);
                if (err == 0) err = rp.err;
            } else {
                err = try_flock(s, *d, want);
            }
            if (err == 0) return 0;
            if (err != EWOULDBLOCK || (operation & LOCK_NB) != 0) {
                errno = err;
                return -1;
            }
        }
        // A blocking request waits, as on the device, until the holder lets go.
        wait_for_lock_holder();
    }
}

int64_t pantilt_seam_sleep(int64_t us) {
    seam_state &s = state();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    if (us < 0) us = 0;
    if (s.mode == clock_mode::virtual_) {
        s.virtual_now += us;
        if (s.served != nullptr) s.served->advance_to(s.virtual_now);
        return 0;
    }
    if (s.speedup == 1.0) return us;
    return static_cast<int64_t>(static_cast<double>(us) / s.speedup);
}

int64_t pantilt_seam_monotonic_us(void) {
    return now_us();
}

}  // extern "C"
