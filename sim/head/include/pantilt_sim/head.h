// The simulated pan/tilt head: two TMC5130 motion controllers (channel 1 pan, channel 2 tilt)
// and the mechanics they drive, served behind the driver seam as "/dev/pantilt".
//
// Each controller runs its ramp generator in ticks of 512 clock cycles, as the chip updates
// its velocity; position is integrated in whole microsteps, and a reference-switch edge is
// found at the exact microstep where the flag sensor changes, so latches are exact and every
// run is deterministic unless edge jitter is asked for.
//
// Frames of the default head: pan mechanical position 0 is the centre of the pan flag, which
// covers the sensor on [-9600, +9600) modulo 230400. The tilt mechanical frame is the homed
// count frame: its flag covers the sensor at every position below 57600, its end stops are
// at 0 and 115200. At power-on each count is 0 wherever the mechanics stand.
//
// A microstep position p is covered when it lies in a flag arc [begin, end). Moving up, the
// sensor changes on reaching begin (flag arrives) or end (flag leaves); moving down, on reaching
// end - 1 (arrives) or begin - 1 (leaves). A latch stores the count after that step: on the
// pan flag of the default head a latch reads 9600 leaving upward and 9599 arriving downward.
//
// Only the left reference input (REFL) is wired, to the flag sensor; the right input (REFR) is
// open and reads high. Homing the default head with the library's tables therefore leaves the
// pan count 0 at mechanical -1 (the two latched edges 9599 and 9600 have no whole midpoint)
// and the tilt count 57600 at mechanical 57599 (the downward edge).
//
// Power-on: registers 0 but PWMCONF (0x00050480), so the driver stage is off (TOFF 0) until
// CHOPCONF is written; GSTAT reports the reset; DRV_STATUS stst is set, the motor having stood
// since before the clock started. With AMAX 0 nothing moves, as on the chip.
//
// Register reads, as the model answers them:
//  - XACTUAL, XTARGET, RAMPMODE, SW_MODE, GCONF, CHOPCONF: the stored value (XACTUAL the count).
//  - VACTUAL: the velocity as the chip's 24-bit two's-complement field (bits 24..31 zero).
//  - RAMP_STAT: computed; status_latch_l/r, event_pos_reached and second_move clear on read.
//  - XLATCH: the count at the last latch.
//  - GSTAT: reset (from power-on), drv_err (a shutdown began), uv_cp; a read clears a flag
//    whose cause has ended (drv_err and uv_cp stay while their cause lasts); writes are
//    ignored.
//  - IFCNT: write datagrams modulo 256. IOIN: VERSION 0x11 in bits 31..24, REFL (sensor
//    level), REFR (open: 1), DRV_ENN (1 while the enable input is off).
//  - TSTEP: 2^(24 - MRES) / |VACTUAL|, 2^20 - 1 at standstill or beyond.
//  - MSCNT: sine-table position, 2^MRES per count, modulo 1024. MSCURACT: a sine of amplitude
//    248 over MSCNT (phase A sine, phase B cosine), not the MSLUT table. PWM_SCALE: 0.
//  - DRV_STATUS: stst, olb, ola, s2gb, s2ga, otpw, ot and CS_ACTUAL; stallGuard, fsactive and
//    SG_RESULT read 0. ot reads 1 for as long as the overtemperature shutdown lasts (until
//    otpw clears too); s2ga and s2gb stay latched until the driver is disabled (TOFF 0 or the
//    enable input off).
//  - Write-only registers: the last value written, masked to the register's width.
//  - Registers are addressed by the low 7 bits of the code, as on the chip's bus; a read never
//    writes, so a read of code 0xA1 answers the count and leaves it alone.
//  - Writes to read-only registers (GSTAT, IFCNT, IOIN, TSTEP, VACTUAL, RAMP_STAT, XLATCH, MSCNT,
//    MSCURACT, DRV_STATUS, PWM_SCALE) change nothing, but count in IFCNT.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "pantilt_driver/seam.h"

namespace pantilt_sim {

// Axis index; the controller channel is axis + 1.
enum axis_id : unsigned { pan = 0, tilt = 1 };
constexpr unsigned axis_count = 2;

// Mechanical positions [begin, end) at which the flag covers the sensor. On an endless axis
// both ends are taken modulo the revolution (begin may be negative).
struct arc {
    int64_t begin;
    int64_t end;
};

// What the flag sensor reports, whatever the mechanics do.
enum class sensor_fault {
    none,
    stuck_covered,  // always low, as if the flag never left
    stuck_free,     // always high
    flag_missing,   // the flag is gone: always high
};

// When a slip happens.
enum class trigger_kind {
    now,          // at once
    at_time,      // at `at` microseconds: in a head_config from the head's start (its first
                  // open), in inject_slip on the simulated clock
    at_position,  // when the mechanics reach mechanical position `at` (folded on endless axes)
};

// Lost steps: once triggered, the next `usteps` step pulses of the controller are not followed
// by the mechanics, so the count runs ahead of the mechanics by that many microsteps.
struct slip_fault {
    uint32_t usteps = 0;
    trigger_kind when = trigger_kind::now;
    int64_t at = 0;
};

// Driver faults of one controller, as DRV_STATUS and GSTAT report them.
namespace driver_fault {
constexpr uint32_t otpw = 1u << 0;   // overtemperature pre-warning: reported only
constexpr uint32_t ot = 1u << 1;     // overtemperature: the driver stage shuts down until
                                     // neither ot nor otpw is present
constexpr uint32_t s2ga = 1u << 2;   // short to ground, phase A: a shutdown that latches
                                     // until the driver is disabled and enabled again
constexpr uint32_t s2gb = 1u << 3;   // short to ground, phase B: the same
constexpr uint32_t ola = 1u << 4;    // open load, phase A: reported while moving slowly
constexpr uint32_t olb = 1u << 5;    // open load, phase B
constexpr uint32_t uv_cp = 1u << 6;  // charge-pump undervoltage: the driver stage is off
constexpr uint32_t shutdown = ot | s2ga | s2gb;
constexpr uint32_t all = (1u << 7) - 1;
}  // namespace driver_fault

// The driver faults present from a simulated time on (they replace the earlier ones). In a
// head_config the time counts from the head's start (its first open).
struct timed_driver_faults {
    uint32_t faults = 0;
    int64_t at_us = 0;
};

struct axis_config {
    // Mechanical positions are counted in mechanical microsteps: usteps_per_rev of them make
    // one revolution, and so do full_steps full steps (motor steps x gear), so one full step
    // is usteps_per_rev / full_steps of them (64 on the default head). A controller count is
    // 1/(256 >> MRES) full step: on the default head MRES 2 moves one mechanical microstep.
    uint32_t usteps_per_rev = 230400;  // 200 full steps x 64 microsteps x 18:1 gear
    uint32_t full_steps = 3600;        // full steps per revolution
    bool endless = true;               // pan: ends joined
    int64_t stop_low = 0;              // end stops of a limited axis (mechanical positions)
    int64_t stop_high = 0;
    std::vector<arc> flags;       // arcs that cover the sensor; empty: no flag
    int64_t start_position = 0;   // mechanical position at power-on
    uint32_t fclk_hz = 12900000;  // controller clock
    // Flag sensor faults and edge jitter: each edge switches within +-edge_jitter microsteps of
    // its nominal position, drawn afresh once the mechanics have left that band (seeded).
    sensor_fault sensor = sensor_fault::none;
    uint32_t edge_jitter = 0;
    uint64_t jitter_seed = 1;
    bool stalled = false;           // the motor does not turn; the count runs on
    std::vector<slip_fault> slips;  // lost steps armed at power-on
    // A SW_MODE write that changes the polarity-adjusted level of an input counts as an edge
    // of that input (latches fire on it), as the chip compares the adjusted signal it samples.
    bool latch_on_mode_write = true;

    // Driver stage. The motor turns only while CHOPCONF TOFF is not 0, no shutdown fault is
    // present and one of enable_lines (lines of the GPIO stand-in) is at its enabling level;
    // no lines: the enable input is tied on.
    std::vector<unsigned> enable_lines;
    // Current scale (CS_ACTUAL, 0..31) below which the turning motor cannot move the axis
    // load and loses its steps.
    uint32_t run_current_min = 0;
    // Current scale below which the holding torque gives way to the axis load (gravity on the
    // tilt): the axis sags by one full step each sag_period_us toward sag_direction. 0: no load.
    uint32_t hold_current_min = 0;
    int sag_direction = -1;
    int64_t sag_period_us = 20000;
    // Open load is reported only below this |VACTUAL| (VMAX units) and not at standstill.
    uint32_t open_load_vmax = 20000;
    uint32_t driver_faults = 0;              // present from power-on
    std::vector<timed_driver_faults> timed;  // setting in later
};

struct head_config {
    axis_config axes[axis_count];
    int request_errno = 0;  // nonzero: every register and speed-ratio request fails so
    // With request_errno: the requests fail from this long after the head's start (its first
    // open) on; 0: from the start.
    int64_t request_errno_at_us = 0;
    int open_errno = 0;     // nonzero: opening the device fails so
    // A head whose key file is in error does not start: every open fails with this errno.
    int start_errno = ENODEV;
};

// The default head (matching examples/pantilt.conf) with the chosen mechanical start positions.
head_config default_head(int64_t pan_start = 0, int64_t tilt_start = 80000);

// One row of the trace.
struct trace_row {
    int64_t time_us;
    unsigned axis;
    int32_t count;       // XACTUAL
    int64_t mechanical;  // mechanical position (folded into one revolution on endless axes)
    int32_t vactual;     // velocity in VMAX units
    int sensor;          // sensor pin level: 0 = flag at the sensor
    const char *event;   // "" for a periodic sample; "sensor", "latch_l", "latch_r",
                         // "stop_l", "stop_r", "reached", "slip", "sag", "driver_fault",
                         // "start" (the first open),
                         // "write"
};

struct trace_options {
    std::string csv_path;      // empty: no file
    int64_t period_us = 1000;  // periodic samples of each moving axis; 0: events only
    bool keep_rows = false;    // also keep the rows in memory (rows())
};

class head : public pantilt_driver::backend {
  public:
    explicit head(const head_config &config = default_head());
    ~head() override;  // uninstalls itself from the seam if installed
    head(const head &) = delete;
    head &operator=(const head &) = delete;

    // Backend of the driver seam. The first successful open starts the head: the key file's
    // times (DriverFaultsAtTimeUs, SlipAtTimeUs) count from then, whatever the clock read.
    int open_device() override;
    int reg_access(uint32_t channel, bool read, uint8_t reg, uint32_t &data) override;
    int speed_ratio(uint32_t channel, uint32_t ratio) override;
    void advance_to(int64_t now_us) override;

    // Installs this head in the seam (and takes the seam's current time as its own).
    void install();
    // Moves time on by us: through the seam's virtual clock when this head is installed and
    // the clock is virtual (so that the seam and the head stay in step), else directly.
    void run_for(int64_t us);
    // Simulated time the head has reached, microseconds.
    int64_t now_us() const;
    // Simulated time of the first successful open, -1 until then.
    int64_t start_us() const;
    // The simulated time at which the head next changes on its own, without a request:
    // now_us() while a ramp runs or waits, else the earliest timed event pending (a slip or
    // driver faults at a time, a sag step, requests that start to fail, the trace's sample
    // after a move), INT64_MAX when none is. A head at rest with nothing pending changes
    // only through a request, so whoever advances it need not look at it until then.
    int64_t next_event_us() const;

    // Register access as the controller of `axis` sees it, bypassing the seam (not recorded).
    // read_register has the side effects of a read; peek has none.
    uint32_t read_register(unsigned axis, uint8_t reg);
    void write_register(unsigned axis, uint8_t reg, uint32_t value);
    uint32_t peek(unsigned axis, uint8_t reg) const;

    // Mechanical truth.
    int64_t mechanical_position(unsigned axis) const;   // folded into [0, rev) if endless
    int64_t mechanical_unwrapped(unsigned axis) const;  // counting whole revolutions
    bool sensor_covered(unsigned axis) const;           // the sensor pin is low
    bool stalled(
        unsigned axis) const;  // the last step pulse was not followed (stall, end stop, slip)
    bool moving(unsigned axis) const;  // the ramp's velocity is not 0
    const std::vector<arc> &flag_arcs(unsigned axis) const;
    const axis_config &config(unsigned axis) const;
    // Step pulses issued by the controller and steps the mechanics did not follow.
    uint64_t steps_issued(unsigned axis) const;
    uint64_t steps_lost(unsigned axis) const;
    // Last speed ratio reported for the axis's channel, 0 until reported.
    uint32_t speed_ratio_of(unsigned axis) const;

    // Faults, effective at once.
    void inject_slip(unsigned axis, const slip_fault &slip);
    void set_stalled(unsigned axis, bool stalled);
    void set_sensor_fault(unsigned axis, sensor_fault fault);
    void set_edge_jitter(unsigned axis, uint32_t usteps, uint64_t seed);
    void set_fclk(unsigned axis, uint32_t hz);
    // Driver faults (driver_fault bits) present from now on, replacing the present ones; with
    // at_us in the future they set in then.
    void set_driver_faults(unsigned axis, uint32_t faults, int64_t at_us = -1);
    uint32_t driver_faults(unsigned axis) const;
    // The driver stage turns the motor (TOFF, enable line, no shutdown).
    bool driver_on(unsigned axis) const;
    void set_request_errno(int err);  // 0: requests succeed again
    void set_open_errno(int err);
    // Moves the mechanics without the controller (a hand on the head); the count stays.
    void shift_mechanics(unsigned axis, int64_t delta);

    // Trace as CSV "time_us,axis,count,mechanical,vactual,sensor,event".
    // False when the CSV file cannot be created; the trace is then off.
    bool start_trace(const trace_options &options);
    void stop_trace();  // flushes and closes the file
    const std::vector<trace_row> &rows() const;

    struct impl;

  private:
    impl *p_;
};

// Builds a head configuration from a key file (see examples/sim-default.conf); keys that are
// absent keep the default head's values. Problems (the file cannot be read; an unknown group
// or key; a value of the wrong type or out of range) are reported in `errors`, one line each,
// as "file:line: Group.Key: what", and the key in question keeps its default. Returns true
// when there was no problem.
bool load_config(const std::string &path, head_config &out, std::string &errors);

// The driver_fault bit of a fault's name as the key file writes it (otpw, ot, s2ga, s2gb, ola,
// olb, uv_cp); false for any other name.
bool driver_fault_named(const char *name, uint32_t &bit);

}  // namespace pantilt_sim
