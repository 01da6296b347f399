// A backend that answers from a plain register file per channel: writes store, reads return
// what was stored. Tests script reads through a hook or a queue of values.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <utility>

#include "pantilt_driver/seam.h"

namespace pantilt_driver {

class register_file : public backend {
  public:
    // Channel 1 (pan) and 2 (tilt); any other channel is refused with ENXIO.
    uint32_t &at(uint32_t channel, uint8_t reg) { return regs_[slot(channel)][reg]; }
    void reset();

    // Reads of (channel, reg) return these values in turn before falling back to the file.
    void queue_reads(uint32_t channel, uint8_t reg, std::initializer_list<uint32_t> values);
    // Called for every read; returning true answers with value (after the queue is empty).
    std::function<bool(uint32_t channel, uint8_t reg, uint32_t &value)> read_hook;
    // Nonzero: every request fails with this errno and leaves the record untouched.
    int fail_errno = 0;
    // Nonzero: opening the device fails with this errno.
    int open_errno = 0;
    // Last speed ratio per channel (index 1, 2), 0 until reported.
    std::array<uint32_t, 3> ratio{};

    int open_device() override { return open_errno; }
    int reg_access(uint32_t channel, bool read, uint8_t reg, uint32_t &data) override;
    int speed_ratio(uint32_t channel, uint32_t r) override;

  private:
    static unsigned slot(uint32_t channel) { return channel == 2 ? 1u : 0u; }
    std::array<std::array<uint32_t, 256>, 2> regs_{};
    std::map<std::pair<uint32_t, uint8_t>, std::deque<uint32_t>> queued_;
};

}  // namespace pantilt_driver
