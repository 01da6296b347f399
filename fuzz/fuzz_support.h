// What the fuzz targets share: a simulated head in virtual time with the library started on
// it, and the checks of what must hold after every call, whatever the input.
#pragma once

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "mcpt.h"
#include "pantilt_sim/head.h"

namespace fuzz {

// Reports a broken rule and aborts, so that libFuzzer keeps the input that broke it.
[[noreturn]] void broken(const char *rule, long long got, long long other);

inline void require(bool holds, const char *rule, long long got = 0, long long other = 0) {
    if (!holds) broken(rule, got, other);
}

// Adds -rss_limit_mb=0 to the command line: libFuzzer's memory watcher is a thread that
// sleeps in nanosleep, which the seam answers from the virtual clock without waiting, so the
// watcher would spin and move the simulated clock from outside the run.
void add_fuzzer_flags(int *argc, char ***argv);

// A fresh head installed behind the seam, the supervision block cleared and mcpt_init run.
// When the start fails (the head's OpenErrno, say) devs, pan and tilt stay nullptr and
// started() is false. The destructor closes the device and removes the head.
class session {
  public:
    explicit session(const pantilt_sim::head_config &config);
    ~session();
    session(const session &) = delete;
    session &operator=(const session &) = delete;

    pantilt_sim::head &head() { return *sim_; }
    bool started() const { return pan != nullptr; }
    mcpt_dev **devs = nullptr;
    mcpt_dev *pan = nullptr;
    mcpt_dev *tilt = nullptr;

  private:
    std::unique_ptr<pantilt_sim::head> sim_;
};

// The simulated head that the text's [SimPan], [SimTilt] and [SimDevice] groups describe
// (the default head where they are absent or in error).
pantilt_sim::head_config head_from(const uint8_t *data, size_t size);

// Key file from text; text GLib refuses gives an empty key file.
GKeyFile *keyfile_from(const uint8_t *data, size_t size);

// Checked calls: each makes the call and then checks its result and what it reported.
int checked_setup(mcpt_dev *dev, GKeyFile *keyfile);
int checked_home(session &s);
void checked_get_pos(mcpt_dev *dev);
void checked_get_stat(mcpt_dev *dev);
// Polls both axes every 10 ms for the given number of passes.
void poll_both(session &s, int passes);
// Every syslog line so far has one of the three priorities the library uses.
void check_log_priorities();

}  // namespace fuzz
