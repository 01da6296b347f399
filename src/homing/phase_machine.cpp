#include "homing/phase_machine.h"

#include <glib.h>

#include "axis/speed_scale.h"
#include "controller/registers.h"
#include "controller/transport.h"
#include "homing/calibrate_speed.h"
#include "motion/wrap.h"

namespace mcpt::homing {

namespace sw = reg::sw_mode;

void write(const mcpt_dev &dev, uint8_t reg, uint32_t value) {
    reg_write(dev.fd, static_cast<int32_t>(dev.axis), reg, value);
}

uint32_t read(const mcpt_dev &dev, uint8_t reg) {
    uint32_t value = 0;
    reg_read(dev.fd, static_cast<int32_t>(dev.axis), reg, &value);
    return value;
}

bool standstill(const mcpt_dev &dev) {
    return (read(dev, reg::DRV_STATUS) & reg::drv_status::stst) != 0;
}

bool flag_at_sensor(const mcpt_dev &dev) {
    return (read(dev, reg::RAMP_STAT) & reg::ramp_stat::status_stop_l) != 0;
}

uint32_t scaled(const mcpt_dev &dev, uint32_t speed) {
    return scale_by_speed_comp(speed, dev.speed_comp);
}

outcome run_pass(const phase_table &table, mcpt_dev &dev) {
    const unsigned slot = axis_slot(dev.axis);
    home_phase &phase = mcpt_state.home_state[slot];
    int32_t &timer = mcpt_state.home_timer[slot];
    const size_t index = static_cast<size_t>(phase);
    const phase_row &row = table[index < phase_count ? index : phase_count - 1];

    const outcome result = row.phase == home_phase::done     ? outcome::succeeded
                           : row.phase == home_phase::failed ? outcome::failed
                                                             : outcome::running;
    int32_t pass = 0;
    if (row.countdown > 0) {
        --timer;
        pass = row.countdown - timer;
        if (timer <= 0) {
            // Timed out; a standstill seen in this same pass still leads on.
            phase = home_phase::failed;
            if (row.timeout_ends_pass) return result;
        }
    }

    switch (row.handler(dev, pass)) {
        case step::stay:
            break;
        case step::advance:
            phase = row.next;
            timer = table[static_cast<size_t>(row.next)].countdown;
            break;
        case step::fail:
            phase = home_phase::failed;
            break;
    }
    return result;
}

// Run toward the first flag edge in velocity mode: onto the flag in negative direction, or
// off it in positive direction when the flag already covers the sensor. Either way the
// controller soft-stops at the edge on the flag's positive side and latches it.
step seek_first_edge(mcpt_dev &dev, int32_t) {
    write(dev, reg::SW_MODE, sw::latch_both_edges);
    const bool on_flag = flag_at_sensor(dev);
    write(dev, reg::VMAX, scaled(dev, dev.reset_speed));
    if (on_flag) {
        write(dev, reg::SW_MODE, sw::seek_off_flag);
        write(dev, reg::RAMPMODE, reg::rampmode::velocity_pos);
    } else {
        write(dev, reg::SW_MODE, sw::seek_onto_flag);
        write(dev, reg::RAMPMODE, reg::rampmode::velocity_neg);
    }
    return step::advance;
}

// A failed axis is stopped and counts from 0 where it stands, in every pass until the end.
step stop_where_it_stands(mcpt_dev &dev, int32_t) {
    write(dev, reg::VMAX, 0);
    write(dev, reg::XACTUAL, 0);
    write(dev, reg::XTARGET, 0);
    (void)read(dev, reg::RAMP_STAT);
    return step::stay;
}

step not_in_machine(mcpt_dev &, int32_t) {
    return step::fail;
}

void hold_at_reference(const mcpt_dev &dev, uint32_t position) {
    (void)read(dev, reg::RAMP_STAT);
    write(dev, reg::VMAX, 0);
    write(dev, reg::XACTUAL, position);
    write(dev, reg::XTARGET, position);
}

void take_speed_samples(mcpt_dev &dev, int32_t pass) {
    const unsigned slot = axis_slot(dev.axis);
    if (mcpt_state.home_timer[slot] <= 0) return;
    if (pass == first_sample_pass) {
        mcpt_state.speed_start_pos[slot] = as_position(read(dev, reg::XACTUAL));
        mcpt_state.speed_start_time[slot] = g_get_monotonic_time();
    } else if (pass == second_sample_pass) {
        const int32_t x1 = as_position(read(dev, reg::XACTUAL));
        const int64_t t1 = g_get_monotonic_time();
        calibrate_speed(&dev, mcpt_state.speed_start_time[slot], t1,
                        mcpt_state.speed_start_pos[slot], x1);
    }
}

}  // namespace mcpt::homing
