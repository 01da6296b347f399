// Pan homing: find the flag edge, latch it once from each side at the slow speed, measure
// the speed on a run below it, and stop at the flag centre, which becomes 0.
#include "controller/registers.h"
#include "homing/phase_machine.h"
#include "motion/wrap.h"

namespace mcpt::homing {

int32_t flag_centre(int32_t reached, int32_t left, uint32_t flag_length) {
    const uint32_t span = as_word(wrap_sub(left, reached));
    // Halve the signed span, rounding toward minus infinity.
    const uint32_t half_span = (span >> 1) | (span & 0x80000000u);
    return as_position(as_word(reached) + half_span - flag_length / 2);
}

namespace {

namespace sw = reg::sw_mode;
namespace mode = reg::rampmode;

uint32_t degrees(const mcpt_dev &dev, uint32_t count) {
    return dev.rotation_steps / 360 * count;
}

// Back off 4° beyond the edge, where the sensor must be free.
step seek(mcpt_dev &dev, int32_t) {
    if (!standstill(dev)) return step::stay;
    const uint32_t edge = read(dev, reg::XLATCH);
    write(dev, reg::SW_MODE, sw::latch_on_reach);
    write(dev, reg::RAMPMODE, mode::positioning);
    write(dev, reg::VMAX, scaled(dev, dev.reset_speed));
    write(dev, reg::XTARGET, edge + degrees(dev, 4));
    return step::advance;
}

// Slow approach 6° back over the edge, latching where the flag reaches the sensor.
step back_off(mcpt_dev &dev, int32_t) {
    if (!standstill(dev)) return step::stay;
    if (flag_at_sensor(dev)) return step::fail;
    write(dev, reg::VMAX, scaled(dev, dev.reset_speed_homing));
    write(dev, reg::SW_MODE, sw::latch_on_reach);
    write(dev, reg::RAMPMODE, mode::positioning);
    const uint32_t here = read(dev, reg::XACTUAL);
    write(dev, reg::XTARGET, here - degrees(dev, 6));
    return step::advance;
}

// Slow move 4° forward again, latching where the flag leaves the sensor.
step approach(mcpt_dev &dev, int32_t) {
    if (!standstill(dev)) return step::stay;
    mcpt_state.home_latch = as_position(read(dev, reg::XLATCH));
    write(dev, reg::VMAX, scaled(dev, dev.reset_speed_homing));
    write(dev, reg::SW_MODE, sw::latch_on_leave);
    write(dev, reg::RAMPMODE, mode::positioning);
    const uint32_t here = read(dev, reg::XACTUAL);
    write(dev, reg::XTARGET, here + degrees(dev, 4));
    return step::advance;
}

// Measuring run below the edge at the raw homing speed; the centre lies between the two
// latches, where the sensor's hysteresis cancels.
step leave(mcpt_dev &dev, int32_t) {
    if (!standstill(dev)) return step::stay;
    const uint32_t edge = read(dev, reg::XLATCH);
    write(dev, reg::SW_MODE, sw::latch_on_reach);
    write(dev, reg::RAMPMODE, mode::positioning);
    write(dev, reg::VMAX, dev.reset_speed_homing);
    write(dev, reg::XTARGET, edge - measuring_run);
    mcpt_state.home_target = flag_centre(mcpt_state.home_latch, as_position(edge), dev.flag_length);
    return step::advance;
}

step measure(mcpt_dev &dev, int32_t pass) {
    take_speed_samples(dev, pass);
    if (!standstill(dev)) return step::stay;
    write(dev, reg::VMAX, scaled(dev, dev.reset_speed));
    write(dev, reg::XTARGET, as_word(mcpt_state.home_target));
    return step::advance;
}

step centre(mcpt_dev &dev, int32_t) {
    return standstill(dev) ? step::advance : step::stay;
}

// The flag centre becomes 0.
step done(mcpt_dev &dev, int32_t) {
    hold_at_reference(dev, 0);
    return step::stay;
}

using p = home_phase;
constexpr phase_table pan_phases = {
    {p::start, seek_first_edge, 0, p::seek, false},
    {p::seek, seek, 350, p::back_off, false},
    // Backing off takes no longer than its time-out: a standstill in the last pass is too late.
    {p::back_off, back_off, 150, p::approach, true},
    {p::approach, approach, 60, p::leave, false},
    {p::leave, leave, 200, p::measure, false},
    {p::measure, measure, 300, p::centre, false},
    {p::centre, centre, 200, p::done, false},
    {p::return_to_edge, not_in_machine, 0, p::failed, false},
    {p::done, done, 0, p::done, false},
    {p::failed, stop_where_it_stands, 0, p::failed, false},
};
static_assert(rows_in_phase_order(pan_phases));

}  // namespace

outcome run_pan_pass(mcpt_dev &dev) {
    return run_pass(pan_phases, dev);
}

}  // namespace mcpt::homing
