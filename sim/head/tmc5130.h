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

    // What the driver stage moves and when it gives way, from the head's description.
    struct drive {
        uint32_t units_per_fullstep = 64;  // mechanical microsteps per full step
        uint32_t run_current_min = 0;      // IRUN below this loses the steps
        uint32_t open_load_vmax = 20000;   // open load shows below this |VACTUAL|
    };

    tmc5130(bool latch_on_mode_write, const drive &d);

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

    // Driver stage: the enable input (from the GPIO line), injected faults, the current.
    void set_enable(bool on) {
        if (on == enable_) return;
        enable_ = on;
        refresh_drive();
    }
    bool enabled() const { return enable_; }
    void set_faults(uint32_t faults);
    uint32_t faults() const { return faults_; }
    bool driver_on() const;
    // CS_ACTUAL now: the current scale in use, 0 with the driver stage off.
    uint32_t current_scale() const;
    // The first clock from now on at which the current scale lies below `threshold` if no
    // step is made, INT64_MAX if never.
    int64_t clock_current_below(uint32_t threshold) const;

  private:
    uint32_t reg(uint8_t r) const { return regs_[r & 0x7F]; }
    uint32_t ramp_stat() const;
    uint32_t drv_status() const;
    uint32_t gstat() const;
    void gstat_read();
    uint32_t ioin() const;
    uint32_t tstep() const;
    uint32_t mscuract() const;
    // Current scale by the run/hold schedule, as if the driver stage were on.
    uint32_t scheduled_current(int64_t clock) const;
    // Step pulses move the rotor: the driver stage is on and IRUN can turn the load.
    bool turns_motor() const { return turns_; }
    int mechanical_direction(int dir) const { return shaft_ ? -dir : dir; }
    // Works out the driver stage's state again after a change of its inputs.
    void refresh_drive();
    int64_t clear_counts(int dir, const mechanics &m) const;

    // Ramp generator.
    void tick(int64_t tick_start, mechanics &m);
    int64_t accelerated(int64_t s) const;
    int64_t decelerated(int64_t s) const;
    int64_t slowed(int64_t s) const;
    // from_s: brake_distance(s).
    int64_t planned_braking(int64_t dist, int64_t s, int64_t from_s) const;
    int64_t stop_speed() const;
    int64_t brake_distance(int64_t s) const;
    int64_t brake_distance_of(int64_t s) const;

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
    drive drive_;
    bool enable_ = true;
    uint32_t faults_ = 0;          // injected causes
    bool ot_shutdown_ = false;     // overtemperature shutdown, until otpw clears too
    uint32_t short_latch_ = 0;     // s2ga, s2gb latched until the driver is disabled
    bool shutdown_ = false;        // either of the two
    // From CHOPCONF, GCONF, IHOLD_IRUN, the enable input and the faults (refresh_drive()).
    bool driver_on_ = false;
    bool turns_ = false;            // the step pulses turn the rotor
    bool shaft_ = false;            // GCONF shaft: the motor turns the other way
    uint32_t microsteps_ = 256;     // per full step, from MRES
    uint32_t table_per_count_ = 1;  // sine-table entries (1/256 microstep) per count
    uint32_t gstat_;                // latched GSTAT flags, cleared by a read
    uint32_t ifcnt_ = 0;            // write datagrams, modulo 256
    uint32_t mscnt_ = 0;            // position in the sine table, 1/256 microsteps, modulo 1024
    int64_t rotor_sub_ = 0;         // rotor within a mechanical microstep, 1/(256 >> MRES) units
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
    bool pin_l_ = true;                   // level of the left input pin
    int64_t zero_wait_ = 0;               // ramp updates still to wait at standstill
    int64_t hold_ticks_ = 0;              // updates that may still cruise before braking
    int64_t brake_from_vmax_ = -1;        // braking distance from VMAX, -1 until worked out
    mutable int64_t memo_speed_ = -1;     // brake_distance() last asked for, -1: none
    mutable int64_t memo_distance_ = 0;
    bool braking_ = false;  // braking for the target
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
