// The driver seam: what stands behind "/dev/pantilt" in this process.
//
// Linking this component into a program (or preloading the simulator, which contains it)
// replaces open/ioctl/close for "/dev/pantilt" and hands every request to the installed
// backend. Every other path and descriptor passes through to libc. It also owns the clock
// that the simulated hardware follows, and can stand in for usleep, nanosleep and
// g_get_monotonic_time so that a host program runs in virtual time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pantilt_driver {

// What serves the requests. Results are 0 or a positive errno value; on an error the
// request record is left untouched.
class backend {
  public:
    virtual ~backend() = default;
    // Called for every open of the device path.
    virtual int open_device() { return 0; }
    // PANTILT_IOC_REG: for a write, data holds the value; for a read, store the register into data.
    virtual int reg_access(uint32_t channel, bool read, uint8_t reg, uint32_t &data) = 0;
    // PANTILT_IOC_SPEED_RATIO.
    virtual int speed_ratio(uint32_t channel, uint32_t ratio) {
        (void)channel;
        (void)ratio;
        return 0;
    }
    // The clock has reached now_us (simulated microseconds); called before every request
    // and after every virtual sleep.
    virtual void advance_to(int64_t now_us) { (void)now_us; }
};

// Installs the backend that serves the device; nullptr makes the device absent (open fails
// with ENOENT). The seam does not own it.
void install(backend *b);
backend *installed();

// Serves the device from the head server listening at socket_path (pantilt-sim-head) instead
// of the installed backend: each open is a connection of its own, and its requests and flock
// calls go to the server. nullptr or "": the installed backend serves again.
void serve_from(const char *socket_path);

// One request as the library issued it and as it was answered.
struct request {
    unsigned long number;  // ioctl request number
    uint32_t cmd;          // command word (speed ratio: 0)
    uint32_t data;         // data word as sent (speed ratio: the ratio)
    uint32_t reserved;     // reserved word as sent
    bool read;             // decoded read flag
    uint32_t channel;      // decoded channel (speed ratio: its channel field)
    uint8_t reg;           // decoded register number
    uint32_t reply;        // data word when the request returned
    int result;            // ioctl result
    int64_t time_us;       // clock when served
};

// Requests since the last clear, in the order issued; only the last request_log_capacity()
// are kept, so a long-running program holds a bounded log. Recording is on by default.
const std::vector<request> &requests();
void clear_requests();
void set_recording(bool on);
// Bound of the log, default_request_log_capacity unless set; setting it clears the log.
// A capacity of 0 is taken as 1.
constexpr size_t default_request_log_capacity = size_t{1} << 16;
void set_request_log_capacity(size_t n);
size_t request_log_capacity();

// Device requests that arrived while another was still being served (calls that overlapped).
unsigned long overlapping_requests();

// Unknown ioctl requests on the device answer ENOTTY; they are recorded with result -1.

enum class clock_mode {
    real,     // follows the monotonic clock, scaled by the speed-up factor
    virtual_  // advances only by sleeps and advance()
};
// Virtual time stands in for usleep/nanosleep/g_get_monotonic_time; real time with a
// speed-up factor above 1 shortens the sleeps and stretches g_get_monotonic_time to match.
void set_clock(clock_mode mode, double speedup = 1.0);
clock_mode current_clock_mode();
// Simulated monotonic time in microseconds.
int64_t now_us();
// Virtual time: moves the clock on by us and lets the backend follow. Real time: sleeps.
void advance(int64_t us);
// Every device request takes this long of the head's time (a bus access takes time on the real
// head, and a host that polls without sleeping must still see motion): in virtual time it moves
// the clock on, in real time the request waits us / speed-up. Default 0.
void set_request_cost(int64_t us);

}  // namespace pantilt_driver
