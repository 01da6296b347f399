// Tilt homing: find the flag edge, back off and find it again at the slow speed, measure the
// speed on a run below it and return to it; the edge becomes the tilt flag position.
#include "controller/registers.h"
#include "homing/phase_machine.h"
#include "motion/wrap.h"

namespace mcpt::homing {

namespace {

namespace sw = reg::sw_mode;
namespace mode = reg::rampmode;

// Back off 4° above the edge, where the sensor must be free.
step seek(mcpt_dev &dev, int32_t) {
    if (!standstill(dev)) return step::stay;
    const uint32_t edge = read(dev, reg::XLATCH);
    write(dev, reg::SW_MODE, sw::latch_on_reach);
    write(dev, reg::RAMPMODE, mode::positioning);
    write(dev, reg::VMAX, scaled(dev, dev.reset_speed));
    write(dev, reg::XTARGET, edge + dev.rotation_steps / 90);
    return step::advance;
}

// Slow run down onto the flag; the controller stops at the edge and latches it.
step back_off(mcpt_dev &dev, int32_t) {
    if (!standstill(dev)) return step::stay;
    if (flag_at_sensor(dev)) return step::fail;
    write(dev, reg::VMAX, scaled(dev, dev.reset_speed_homing));
    write(dev, reg::SW_MODE, sw::seek_onto_flag);
    write(dev, reg::RAMPMODE, mode::velocity_neg);
    return step::advance;
}

// Measuring run below the edge at the raw homing speed.
step approach(mcpt_dev &dev, int32_t) {
    if (!standstill(dev)) return step::stay;
    const uint32_t edge = read(dev, reg::XLATCH);
    write(dev, reg::SW_MODE, sw::latch_on_reach);
    write(dev, reg::RAMPMODE, mode::positioning);
    write(dev, reg::VMAX, dev.reset_speed_homing);
    write(dev, reg::XTARGET, edge - measuring_run);
    return step::advance;
}

// Back up by the measuring run, onto the latched edge.
step measure(mcpt_dev &dev, int32_t pass) {
    take_speed_samples(dev, pass);
    if (!standstill(dev)) return step::stay;
    write(dev, reg::VMAX, scaled(dev, dev.reset_speed));
    const uint32_t here = read(dev, reg::XACTUAL);
    write(dev, reg::XTARGET, here + measuring_run);
    return step::advance;
}

step return_to_edge(mcpt_dev &dev, int32_t) {
    return standstill(dev) ? step::advance : step::stay;
}

// The flag edge becomes the tilt flag position.
step done(mcpt_dev &dev, int32_t) {
    hold_at_reference(dev, as_word(ref_flag_pos[tilt]));
    return step::stay;
}

using p = home_phase;
constexpr phase_table tilt_phases = {
    {p::start, seek_first_edge, 0, p::seek, false},
    {p::seek, seek, 200, p::back_off, false},
    {p::back_off, back_off, 90, p::approach, false},
    {p::approach, approach, 85, p::measure, false},
    {p::leave, not_in_machine, 0, p::failed, false},
    {p::measure, measure, 250, p::return_to_edge, false},
    {p::centre, not_in_machine, 0, p::failed, false},
    {p::return_to_edge, return_to_edge, 200, p::done, false},
    {p::done, done, 0, p::done, false},
    {p::failed, stop_where_it_stands, 0, p::failed, false},
};
static_assert(rows_in_phase_order(tilt_phases));

}  // namespace

outcome run_tilt_pass(mcpt_dev &dev) {
    return run_pass(tilt_phases, dev);
}

}  // namespace mcpt::homing
