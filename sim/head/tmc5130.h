// Model of one TMC5130 motion controller: register file, ramp generator, reference switch
// inputs with stop and latch logic, and the step output that drives the mechanics.
//
// Units, as on the chip: velocities are kept as VMAX units x 256 (v8), since one ramp update
// (512 clock cycles) changes the velocity by exactly A/256 VMAX units for an acceleration
// register value A. The step generator's phase is kept in units of 2^-23 microsteps, since
// one update at velocity VMAX moves VMAX / 2^15 microsteps; a step pulse goes out each time the
// phase passes a whole microstep, and the phase starts from 0 whenever the motor starts.
#pragma once

#include <cstdint>

#include "mechanics.h"

namespace pantilt_sim {

// Receives what the controller does, for the trace.
class controller_events {
  public:
    virtual void on_event(const char *name) = 0;

  protected:
    ~controller_events() = default;
};

class tmc5130 {
  public:
    static constexpr int64_t clocks_per_tick = 512;
    static constexpr int64_t stst_delay_clocks = int64_t{1} << 20;
    static constexpr int frac_bits = 23;

    explicit tmc5130(bool latch_on_mode_write);

    // Register access at the controller's current clock.
    uint32_t read(uint8_t reg, const mechanics &m);
    uint32_t peek(uint8_t reg, const mechanics &m) const;
    void write(uint8_t reg, uint32_t value, const mechanics &m);

    // Runs the ramp generator up to `clock` (clock cycles since power-on).
    void run_to(int64_t clock, mechanics &m);
    int64_t clock() const { return clock_; }
    // The mechanics changed the sensor pin outside a step (a shift or a sensor fault).
    void inputs_changed(const mechanics &m);

    uint32_t count() const { return count_; }
    int64_t velocity_v8() const { return v8_; }
    bool standstill() const;
    // Nothing happens until a register is written or the mechanics change.
    bool idle() const;

    void set_events(controller_events *e) { events_ = e; }

  private:
    uint32_t reg(uint8_t r) const { return regs_[r & 0x7F]; }
    uint32_t ramp_stat() const;

    // Ramp generator.
    void tick(int64_t tick_start, mechanics &m);
    int64_t accelerated(int64_t s) const;
    int64_t decelerated(int64_t s) const;
    int64_t slowed(int64_t s) const;
    int64_t planned_braking(int64_t dist, int64_t s) const;
    int64_t stop_speed() const;
    int64_t brake_distance(int64_t s) const;
    bool can_stop_after(int64_t r, int64_t s) const { return r - s >= brake_distance(s); }
    int desired_direction() const;
    bool blocked(int dir) const;
    int64_t positioning_velocity(bool &arrive);
    int64_t velocity_mode_velocity() const;
    int64_t switch_stop_velocity(int dir);
    void hold_at_switch();
    int64_t remaining() const;
    bool wants_to_start() const;
    void stopped();

    // Steps and switches.
    void step(int64_t n, int64_t start, int64_t span, int64_t phase_before, int64_t speed,
              mechanics &m);
    // Updates of unchanged velocity that can be taken at once, and taking them.
    int64_t cruise_updates(int64_t due, const mechanics &m) const;
    void cruise(int64_t n, mechanics &m);
    void update_inputs(bool pin, bool allow_latch);
    bool hard_stop_now();
    void emit(const char *name) {
        if (events_ != nullptr) events_->on_event(name);
    }

    uint32_t regs_[128] = {};
    bool latch_on_mode_write_;
    controller_events *events_ = nullptr;

    uint32_t count_ = 0;
    int64_t phase_ = 0;  // travel since the last step pulse, 2^-23 microsteps, in [0, 2^23)
    int64_t v8_ = 0;
    uint32_t xlatch_ = 0;
    bool latch_l_ = false, latch_r_ = false;
    bool event_stop_l_ = false, event_stop_r_ = false;
    bool event_pos_reached_ = false, second_move_ = false;
    bool reversal_ = false;               // stopping for a target behind the motion
    bool act_l_ = false, act_r_ = false;  // switch functions after swap and polarity
    int64_t zero_wait_ = 0;               // ramp updates still to wait at standstill
    int64_t hold_ticks_ = 0;              // updates that may still cruise before braking
    int64_t brake_from_vmax_ = -1;        // braking distance from VMAX, -1 until worked out
    bool braking_ = false;                // braking for the target
    int64_t clock_ = 0;
    int64_t next_tick_ = clocks_per_tick;  // clock at which the next ramp update ends
    // The last step pulse, kept as the update (or run of equal updates) that made it and
    // worked out only when asked: the k-th pulse went out where the phase passed k steps.
    struct pulse_record {
        int64_t start = -stst_delay_clocks;  // clock at the start of the updates
        int64_t span = 0;                    // their length in clocks
        int64_t k = 0, phase_before = 0, speed = 0;
    };
    int64_t last_step_clock() const;
    pulse_record last_pulse_;
};

}  // namespace pantilt_sim
