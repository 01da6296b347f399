/*
 * Runs the motor-control library against a simulated head and aborts the process as soon as a rule
 * about its results does not hold. A session resets the clock, GPIO lines, log and library state,
 * installs a head built from the input and starts the library; its destructor undoes this and
 * checks the collected log. The checked calls wrap single library calls, compare return values and
 * axis fields before and after, and end in broken() through require(). Sessions share process-wide
 * state, so one must end before the next begins.
 */
#include "fuzz_support.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "axis/state.h"
#include "log_capture.h"
#include "motion/wrap.h"
#include "pantilt_driver/seam.h"
#include "ugpio/ugpio_sim.h"

namespace fuzz {

void broken(const char *rule, long long got, long long other) {
    std::fprintf(stderr, "fuzz: broken rule: %s (%lld, %lld)\n", rule, got, other);
    std::abort();
}

void add_fuzzer_flags(int *argc, char ***argv) {
    // Static because *argv points into this vector after the function returns.
    static std::vector<char *> args;
    static char no_rss_limit[] = "-rss_limit_mb=0";
    args.assign(*argv, *argv + *argc);
    args.push_back(no_rss_limit);
    // The closing null keeps argv null-terminated but is not counted: 3 arguments give a vector of
    // 5 and an argc of 4.
    args.push_back(nullptr);
    *argc = static_cast<int>(args.size()) - 1;
    *argv = args.data();
}

// The order matters: leftovers of the previous input are cleared first, and the head is installed
// before mcpt_init, which opens the device that the head simulates.
session::session(const pantilt_sim::head_config &config) {
    pantilt_driver::set_clock(pantilt_driver::clock_mode::virtual_);
    pantilt_driver::set_request_cost(0);
    // The log is read by no one here; every request would only be copied into it.
    pantilt_driver::set_recording(false);
    ugpio_sim_reset();
    log_capture_clear();
    mcpt::mcpt_state = {};
    sim_ = std::make_unique<pantilt_sim::head>(config);
    sim_->install();
    const int n = mcpt_init(&devs);
    require(n == 2 || n == -1, "mcpt_init gives 2 or -1", n);
    // A failed start leaves devs as it was: nothing to read there.
    if (n == -1) {
        require(devs == nullptr, "a failed mcpt_init leaves devs alone");
        return;
    }
    pan = devs[0];
    tilt = devs[1];
    require(pan != nullptr && tilt != nullptr && devs[2] == nullptr, "two records and NULL");
}

// The head is detached from the seam here, while sim_ still owns it; members are destroyed only
// after this body, so the seam is not left with a dangling pointer. The log check covers the whole
// session, since the constructor emptied the log.
session::~session() {
    // The library keeps its descriptor for the life of the process; each input is a new life.
    if (pan != nullptr && pan->fd >= 0) close(pan->fd);
    pantilt_driver::install(nullptr);
    check_log_priorities();
}

pantilt_sim::head_config head_from(const uint8_t *data, size_t size) {
    pantilt_sim::head_config config = pantilt_sim::default_head();
    static const char sim_group[] = "[Sim";
    // The prefix without a closing bracket matches all the head's groups, and sizeof minus 1
    // leaves out the terminator. Inputs without it skip the file work.
    if (memmem(data, size, sim_group, sizeof sim_group - 1) == nullptr) return config;
    // The head's reader takes a file; the library's own groups are not the head's, so it
    // reports them, and every key it knows is taken all the same.
    static std::string path;
    // One scratch file serves the whole process. path is set only once mkstemp has succeeded, and
    // opening with "wb" below drops the previous input's text.
    if (path.empty()) {
        const char *dir = std::getenv("TMPDIR");
        std::string name = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") +
                           "/fuzz-head-XXXXXX";
        const int fd = mkstemp(name.data());
        require(fd >= 0, "a scratch file for the head's keys");
        close(fd);
        path = name;
        std::atexit([] { unlink(path.c_str()); });
    }
    std::FILE *f = std::fopen(path.c_str(), "wb");
    require(f != nullptr, "the head's keys written");
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    std::string errors;
    // The error text is dropped on purpose: a config with faults is still returned and used.
    pantilt_sim::load_config(path, config, errors);
    return config;
}

// The caller owns the result and frees it. A failed load is replaced by a new object, so no partly
// read groups remain.
GKeyFile *keyfile_from(const uint8_t *data, size_t size) {
    GKeyFile *kf = g_key_file_new();
    if (!g_key_file_load_from_data(kf, reinterpret_cast<const gchar *>(data), size, G_KEY_FILE_NONE,
                                   nullptr)) {
        g_key_file_free(kf);
        kf = g_key_file_new();
    }
    return kf;
}

namespace {

bool has_revolution(const mcpt_dev *dev) {
    return mcpt::has_revolution(dev->rotation_steps);
}

// Reported position, taken back to the controller frame: within one revolution.
void check_in_revolution(const mcpt_dev *dev, int32_t reported) {
    if (!has_revolution(dev)) return;
    // Mirroring is its own inverse: with max_pos 1000, a reported 200 folds back to 800. A
    // reported 1200 wraps to a huge unsigned value and fails the check below unless the revolution
    // is as large.
    const uint32_t folded = dev->flip_coord != 0
                                ? mcpt::as_word(dev->max_pos) - mcpt::as_word(reported)
                                : mcpt::as_word(reported);
    require(folded < dev->rotation_steps, "position within one revolution", folded,
            dev->rotation_steps);
}

void check_flags(const mcpt_dev *dev) {
    require(dev->error == 0 || dev->error == 1, "error is 0 or 1", dev->error);
    require(dev->ready == 0 || dev->ready == 1, "ready is 0 or 1", dev->ready);
}

}  // namespace

int checked_setup(mcpt_dev *dev, GKeyFile *keyfile) {
    // Taken before the call, because setup must report configuration errors through its result and
    // not through dev->error.
    const int32_t error = dev->error;
    const int result = mcpt_setup(dev, keyfile);
    require(result == 0 || result == -1, "mcpt_setup gives 0 or -1", result);
    require(dev->ready == 1, "ready after setup", dev->ready);
    require(dev->error == error, "setup leaves error alone", dev->error, error);
    if (result == 0) {
        require(dev->reset_speed != 0 && dev->reset_speed_homing != 0,
                "a setup without error has homing speeds", dev->reset_speed,
                dev->reset_speed_homing);
    }
    return result;
}

int checked_home(session &s) {
    const int result = mcpt_home_position(s.devs);
    require(result == 0 || result == -5, "homing gives 0 or -5", result);
    for (const mcpt_dev *dev : {s.pan, s.tilt}) {
        check_flags(dev);
        require(dev->ready == 1, "ready after homing", dev->ready);
    }
    require((result == 0) == (s.pan->error == 0 && s.tilt->error == 0),
            "homing succeeds exactly when both axes homed", result);
    for (const mcpt_dev *dev : {s.pan, s.tilt}) {
        // Together with the equivalence above, one axis without a homing speed forces the result
        // to -5.
        if (dev->reset_speed == 0 || dev->reset_speed_homing == 0)
            require(dev->error == 1, "an axis without homing speed fails", dev->axis);
    }
    if (result == 0) {
        // Both stand at their references: pan at 0, tilt at its flag position.
        for (mcpt_dev *dev : {s.pan, s.tilt}) {
            // Mirrored axes are left out because they report max_pos minus the position, so the
            // references below would not apply as they stand.
            if (!has_revolution(dev) || dev->flip_coord != 0) continue;
            int32_t pos = -1;
            mcpt_get_pos(dev, &pos);
            // mcpt_get_pos reports within one revolution, so the reference is folded by the same
            // rotation_steps before comparing.
            const uint32_t expected =
                mcpt::fold_into_revolution(dev->axis == 0 ? 0 : 57600, dev->rotation_steps).pos;
            require(mcpt::as_word(pos) == expected, "homed axis at its reference", pos, expected);
        }
    }
    return result;
}

void checked_get_pos(mcpt_dev *dev) {
    // A nonzero start value makes the position 0 check fail if the call never writes pos.
    int32_t pos = 0x5A5A5A5A;
    require(mcpt_get_pos(dev, &pos) == 0, "mcpt_get_pos gives 0");
    if (dev->ready == 0)
        require(pos == 0, "position 0 before setup", pos);
    else
        check_in_revolution(dev, pos);
    check_flags(dev);
}

void checked_get_stat(mcpt_dev *dev) {
    // Status must match the error as it stood before the call, even if the call itself sets
    // dev->error. The zeros below are not legal outputs, so an unwritten one is caught.
    const int32_t error = dev->error;
    int32_t status = 0;
    int32_t motion = 0;
    require(mcpt_get_stat(dev, &status, &motion) == 0, "mcpt_get_stat gives 0");
    require(status == (error != 0 ? 2 : 1), "status follows error", status, error);
    require(motion == 1 || motion == 2, "motion is 1 or 2", motion);
    check_flags(dev);
}

// Each pass sleeps first, so 100 passes span one second of the head's time; zero or fewer passes
// do nothing.
void poll_both(session &s, int passes) {
    for (int i = 0; i < passes; ++i) {
        usleep(10000);
        for (mcpt_dev *dev : {s.pan, s.tilt}) {
            checked_get_stat(dev);
            checked_get_pos(dev);
        }
    }
}

void check_log_priorities() {
    for (size_t i = 0; i < log_capture_count(); ++i) {
        const int p = log_capture_priority(i);
        require(p == LOG_ERR || p == LOG_WARNING || p == LOG_INFO, "log at ERR, WARNING or INFO",
                p);
    }
}

}  // namespace fuzz
