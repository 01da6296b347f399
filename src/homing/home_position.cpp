// Joint homing of both axes: one polling loop steps the pan machine, then the tilt machine,
// then sleeps 10 ms, until both have ended.
#include <syslog.h>
#include <unistd.h>

#include "axis/reg_table.h"
#include "axis/state.h"
#include "export.h"
#include "homing/homing_tables.h"
#include "homing/phase_machine.h"

namespace {

using mcpt::homing::outcome;

constexpr useconds_t pass_period_us = 10000;

struct homed_axes {
    mcpt_dev *pan;
    mcpt_dev *tilt;
};

// The last record of each axis counts; records of any other axis are skipped. A missing
// list is taken as an empty one.
bool select_records(mcpt_dev **devs, homed_axes &axes) {
    axes = {nullptr, nullptr};
    if (devs == nullptr) return false;
    for (mcpt_dev **entry = devs; *entry != nullptr; ++entry) {
        if ((*entry)->axis == mcpt::pan) axes.pan = *entry;
        if ((*entry)->axis == mcpt::tilt) axes.tilt = *entry;
    }
    return axes.pan != nullptr && axes.tilt != nullptr;
}

// Homing crosses the flags on purpose: no trigger is expected, none is counted as missed.
void quiet_trigger_supervision(unsigned slot) {
    mcpt::mcpt_state.expect_trigger[slot] = 0;
    mcpt::mcpt_state.missed_triggers[slot] = 0;
}

// At a speed of 0 the axis never moves, every phase would take its standstill for the end of
// a run and the axis would report a reference it never found. Such an axis (also one never
// set up) fails before it moves; the other axis homes all the same.
mcpt::home_phase first_phase(const mcpt_dev &dev) {
    if (dev.reset_speed != 0 && dev.reset_speed_homing != 0) return mcpt::home_phase::start;
    syslog(LOG_ERR, "RESET %s failed: no homing speed (ResetSpeed %u, ResetSpeedHoming %u)",
           dev.axis == mcpt::pan ? "PAN" : "TILT", dev.reset_speed, dev.reset_speed_homing);
    return mcpt::home_phase::failed;
}

void prepare(const homed_axes &axes) {
    mcpt::apply_reg_table(axes.pan->fd, 0, pan_cfg);
    mcpt::apply_reg_table(axes.tilt->fd, 1, tilt_cfg);
    for (unsigned slot = 0; slot < mcpt::axis_count; ++slot)
        quiet_trigger_supervision(slot);
    mcpt::mcpt_state.home_state[mcpt::axis_slot(mcpt::pan)] = first_phase(*axes.pan);
    mcpt::mcpt_state.home_state[mcpt::axis_slot(mcpt::tilt)] = first_phase(*axes.tilt);
}

bool has_ended(outcome o) {
    return o != outcome::running;
}

const char *result_text(outcome o) {
    return o == outcome::succeeded ? "RESET_SUCCESS" : "RESET_FAIL";
}

void clear_flag_windows() {
    for (auto &axis_windows : mcpt::mcpt_state.flag_window)
        for (auto &window : axis_windows)
            window = {0, 0, 0};
}

void report(mcpt_dev &dev, outcome o) {
    dev.error = o == outcome::failed ? 1 : 0;
    dev.ready = 1;
}

}  // namespace

extern "C" MCPT_EXPORT int mcpt_home_position(mcpt_dev **devs) {
    homed_axes axes{};
    if (!select_records(devs, axes)) return MCPT_ERR_FAILED;
    prepare(axes);

    outcome pan_outcome = outcome::running;
    outcome tilt_outcome = outcome::running;
    do {
        quiet_trigger_supervision(mcpt::axis_slot(mcpt::pan));
        pan_outcome = mcpt::homing::run_pan_pass(*axes.pan);
        quiet_trigger_supervision(mcpt::axis_slot(mcpt::tilt));
        tilt_outcome = mcpt::homing::run_tilt_pass(*axes.tilt);
        usleep(pass_period_us);
    } while (!has_ended(pan_outcome) || !has_ended(tilt_outcome));

    // Only a run in which both axes homed leaves the accelerations scaled to the new factors.
    const bool homed = pan_outcome == outcome::succeeded && tilt_outcome == outcome::succeeded;
    if (homed) {
        mcpt::apply_scaled_reg_table(axes.tilt->fd, 1, tilt_cfg, axes.tilt->speed_comp);
        mcpt::apply_scaled_reg_table(axes.pan->fd, 0, pan_cfg, axes.pan->speed_comp);
    }
    clear_flag_windows();
    syslog(LOG_INFO, "Reset done, PAN: %s TILT: %s", result_text(pan_outcome),
           result_text(tilt_outcome));
    report(*axes.pan, pan_outcome);
    report(*axes.tilt, tilt_outcome);
    return homed ? 0 : MCPT_ERR_FAILED;
}
