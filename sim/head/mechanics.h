// One axis of the head: the motor shaft behind the gear, the reference flag and its sensor,
// the end stops of a limited axis, and the faults that make the mechanics disagree with the
// controller's count.
#pragma once

#include <cstdint>
#include <vector>

#include "pantilt_sim/head.h"

namespace pantilt_sim {

class mechanics {
  public:
    explicit mechanics(const axis_config &config);

    // Follows up to n step pulses in direction dir (+1 or -1) and returns how many were taken:
    // all n, or fewer when the sensor pin changed with the last of them.
    uint32_t follow(int dir, uint32_t n);
    // Step pulses that the unpowered motor does not follow: n mechanical microsteps lost.
    void drop(uint64_t n) {
        pulses_ += n;
        lost_ += n;
        last_lost_ = true;
    }
    // The sensor pin changed during the last follow().
    bool pin_changed() const { return pin_changed_; }
    // A limited axis was driven into an end stop since the last call (one contact per push:
    // a new one once the axis has left the stop): true once, then false.
    bool take_stop_contact() {
        const bool c = stop_contact_;
        stop_contact_ = false;
        return c;
    }
    // Pulses in direction dir that certainly reach no event (sensor edge, end stop, slip
    // trigger, jitter band); very large when the mechanics cannot move that way.
    int64_t clear_run(int dir) const;
    // Sensor pin level: false (low) while the flag covers the sensor.
    bool pin() const { return pin_; }
    bool covered() const { return !pin_; }

    int64_t position() const;  // folded into one revolution on an endless axis
    int64_t unwrapped() const { return pos_; }
    bool last_pulse_lost() const { return last_lost_; }
    uint64_t pulses() const { return pulses_; }
    uint64_t lost() const { return lost_; }
    const axis_config &config() const { return cfg_; }

    // Faults and outside forces. Each returns whether the sensor pin changed.
    bool shift(int64_t delta);
    bool set_sensor_fault(sensor_fault fault);
    bool set_edge_jitter(uint32_t usteps, uint64_t seed);
    void set_stalled(bool stalled) { cfg_.stalled = stalled; }
    void add_slip(const slip_fault &slip);
    // The head starts at start_us: the configured slips by the clock are armed from then on.
    void start(int64_t start_us);
    // Slips due by the clock.
    void time_reached(int64_t now_us);
    // The earliest time at which a slip is due, INT64_MAX if none.
    int64_t next_slip_time() const;

  private:
    struct boundary {
        int64_t nominal;  // where the pin changes without jitter
        int64_t offset;   // jitter of the current crossing
        bool used;        // crossed with this offset; a new one is drawn outside the band
    };

    bool stop_contact_ = false;  // a contact not yet taken
    bool pressing_ = false;      // at an end stop since the contact

    bool level_at(int64_t p) const;
    int64_t fold(int64_t p) const;
    // Steps in direction dir until the mechanics reach p (or reach it again), 0 if never.
    int64_t steps_until(int64_t p, int dir) const;
    int64_t steps_to_next_event(int dir) const;
    void redraw_jitter();
    uint64_t next_random();
    bool recompute_pin();

    axis_config cfg_;
    int64_t rev_;
    int64_t pos_;
    bool pin_ = true;
    bool pin_changed_ = false;
    bool last_lost_ = false;
    uint64_t pulses_ = 0;
    uint64_t lost_ = 0;
    uint64_t skip_ = 0;  // pulses still to be lost
    uint64_t rng_;
    std::vector<boundary> bounds_;  // begin, end of each arc in turn
    std::vector<slip_fault> pending_;
    // Steps the mechanics can still make in cached_dir_ before anything changes.
    int64_t clear_run_ = 0;
    int cached_dir_ = 0;
};

}  // namespace pantilt_sim
