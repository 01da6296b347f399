// The homing phase machines. Each axis runs its own machine; the polling loop runs one
// handler of each per pass. A machine is a table indexed by phase: the handler, the number of
// passes the phase may take, and the phase that follows it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "axis/state.h"
#include "mcpt.h"

namespace mcpt::homing {

// What a handler asks of its machine at the end of its pass.
enum class step : uint8_t {
    stay,     // keep the phase (a time-out in this pass has already made it failed)
    advance,  // the phase is complete: enter the next one with its full countdown
    fail,
};

// pass: passes spent in the phase so far, this one included; 0 in phases without countdown.
using phase_handler = step (*)(mcpt_dev &dev, int32_t pass);

struct phase_row {
    home_phase phase;
    phase_handler handler;
    int32_t countdown;  // passes before the phase times out; 0 = no limit
    home_phase next;
    // The time-out fails the phase without running the handler, even at standstill.
    bool timeout_ends_pass;
};

constexpr size_t phase_count = static_cast<size_t>(home_phase::failed) + 1;
using phase_table = phase_row[phase_count];

// Tables must list every phase in enum order, so that a phase indexes its own row.
constexpr bool rows_in_phase_order(const phase_table &table) {
    for (size_t i = 0; i < phase_count; ++i)
        if (static_cast<size_t>(table[i].phase) != i) return false;
    return true;
}

// Outcome of one pass of a machine: that of the handler that ran.
enum class outcome : uint8_t { running, succeeded, failed };

// Runs the handler of the axis's current phase, after counting down its time-out.
outcome run_pass(const phase_table &table, mcpt_dev &dev);

// One pass of each axis's machine.
outcome run_pan_pass(mcpt_dev &dev);
outcome run_tilt_pass(mcpt_dev &dev);

// Length of the measuring run below the flag edge, travelled at the raw homing speed.
constexpr uint32_t measuring_run = 10000;

// Passes of the measuring phase at which the two speed samples are taken, 50 passes apart.
constexpr int32_t first_sample_pass = 3;
constexpr int32_t second_sample_pass = 53;

// Phases of the same shape on both axes.
step seek_first_edge(mcpt_dev &dev, int32_t pass);
step stop_where_it_stands(mcpt_dev &dev, int32_t pass);
step not_in_machine(mcpt_dev &dev, int32_t pass);

// Stops the axis at its reference and makes position the count there.
void hold_at_reference(const mcpt_dev &dev, uint32_t position);

// Samples position and time in the measuring run and calibrates the speed from two of them.
void take_speed_samples(mcpt_dev &dev, int32_t pass);

// Register access on the axis's own controller.
void write(const mcpt_dev &dev, uint8_t reg, uint32_t value);
uint32_t read(const mcpt_dev &dev, uint8_t reg);
// DRV_STATUS: no step pulse for 2^20 clock cycles.
bool standstill(const mcpt_dev &dev);
// RAMP_STAT: the flag covers the sensor (left input active at low level). The read also
// clears the latch flags.
bool flag_at_sensor(const mcpt_dev &dev);
// A speed in microsteps per second as the VMAX value that gives it.
uint32_t scaled(const mcpt_dev &dev, uint32_t speed);

// Centre of the pan flag: half a flag length below the midpoint of the two latched
// positions of its edge, the midpoint rounded toward minus infinity.
int32_t flag_centre(int32_t reached, int32_t left, uint32_t flag_length);

}  // namespace mcpt::homing
