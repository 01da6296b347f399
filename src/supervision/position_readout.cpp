// Position poll, and the check of latched flag edges against the learned flag position.
#include <syslog.h>

#include "axis/state.h"
#include "controller/registers.h"
#include "controller/transport.h"
#include "export.h"
#include "motion/routines.h"
#include "motion/wrap.h"

namespace mcpt {

namespace {

// Folded positions, both ends included.
struct band {
    uint32_t low;
    uint32_t high;
    constexpr bool holds(uint32_t p) const { return p >= low && p <= high; }
};
// A pan latch here, with the pan axis itself standing in it, is disregarded.
constexpr band pan_omission_band = {220801, 221399};
// A tilt latch here is read once more.
constexpr band tilt_reread_band = {28501, 29099};

// The reference follows a latch 100 or more away by 50 at a time; once it has wandered over
// more than 300 in all, the flag no longer vouches for the position.
constexpr int64_t drift_threshold = 100;
constexpr int32_t drift_step = 50;
constexpr int64_t compensation_limit = 300;
// Deviations beyond this multiple of the tolerance are logged as errors.
constexpr int64_t priority_factor = 4;

int32_t channel_axis(const mcpt_dev *dev) {
    return static_cast<int32_t>(dev->axis);
}

const char *axis_literal(const mcpt_dev *dev) {
    return dev->axis == pan ? "PAN" : "TILT";
}

uint32_t fold(const mcpt_dev *dev, uint32_t word) {
    return fold_into_revolution(as_position(word), dev->rotation_steps).pos;
}

constexpr int32_t narrow_for_log(int64_t v) {
    return v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v);
}

void log_first_latch_out_of_range(const mcpt_dev *dev, int32_t p) {
    const unsigned slot = axis_slot(dev->axis);
    const int low = ref_flag_low[slot];
    const int high = ref_flag_high[slot];
    const bool positive = window_slot(dev->dir) == 0;
    if (dev->axis == pan) {
        if (positive)
            syslog(LOG_WARNING, "PAN init pos %d out of range (%d..%d)\n", p, low, high);
        else
            syslog(LOG_WARNING, "PAN init neg %d out of range (%d..%d)\n", p, low, high);
    } else {
        if (positive)
            syslog(LOG_WARNING, "TILT init pos %d out of range (%d..%d)\n", p, low, high);
        else
            syslog(LOG_WARNING, "TILT init neg %d out of range (%d..%d)\n", p, low, high);
    }
}

// Compares the latched flag position p with the reference of the armed direction; data is
// the raw latch word for the log.
void check_flag_position(mcpt_dev *dev, int32_t p, uint32_t data) {
    const unsigned slot = axis_slot(dev->axis);
    flag_triple &w = mcpt_state.flag_window[slot][window_slot(dev->dir)];

    // The count is modular, so the deviation is the signed distance modulo 2^32.
    int32_t d = 0;
    if (w.ref == 0) {
        // Not learned yet: the first latch teaches the reference, wherever it lies.
        w = {p, p, p};
        if (p < ref_flag_low[slot] || p > ref_flag_high[slot]) {
            log_first_latch_out_of_range(dev, p);
            dev->error = 1;
        }
    } else {
        d = wrap_sub(p, w.ref);
        if (magnitude(d) >= drift_threshold) {
            w.ref = wrap_add(w.ref, d > 0 ? drift_step : -drift_step);
            d = wrap_sub(p, w.ref);
        }
        if (w.ref > w.max) w.max = w.ref;
        if (w.ref < w.min) w.min = w.ref;
    }

    const int64_t span = int64_t{w.max} - w.min;
    if (span > compensation_limit) {
        syslog(LOG_WARNING, "%s compensation limit reached: value=%d, dir=%d\n", axis_literal(dev),
               narrow_for_log(span), dev->dir);
        dev->error = 1;
    }

    const int64_t off = magnitude(d);
    const int64_t tolerated = dev->max_pos_deviation;
    if (off > tolerated) {
        const int priority = off > priority_factor * tolerated ? LOG_ERR : LOG_WARNING;
        syslog(priority, "%s position error: %d usteps off (data=%d, dir=%d)\n", axis_literal(dev),
               d, as_position(data), dev->dir);
        dev->error = 1;
    }
}

}  // namespace

}  // namespace mcpt

using namespace mcpt;

extern "C" MCPT_EXPORT int mcpt_get_pos(mcpt_dev *dev, int32_t *pos) {
    *pos = 0;
    if (dev->ready == 0) return 0;

    int32_t turns = 0;
    uint32_t here = 0;
    read_turns(dev, dev->axis, &turns, &here, 1);
    *pos = dev->flip_coord != 0 ? as_position(as_word(dev->max_pos) - here) : as_position(here);

    // Reading RAMP_STAT clears its latch flags: each latch is seen by one poll only.
    uint32_t ramp_stat = 0;
    reg_read(dev->fd, channel_axis(dev), reg::RAMP_STAT, &ramp_stat);
    if ((ramp_stat & reg::ramp_stat::latched) == 0) return 0;

    // The flag was met: whatever the checks below decide, the predicted crossing took place.
    const unsigned slot = axis_slot(dev->axis);
    if (mcpt_state.expect_trigger[slot] != 0) {
        mcpt_state.expect_trigger[slot] = 0;
        mcpt_state.missed_triggers[slot] = 0;
    }

    uint32_t data = 0;
    reg_read(dev->fd, channel_axis(dev), reg::XLATCH, &data);
    uint32_t p = fold(dev, data);

    if (dev->axis == pan) {
        if (pan_omission_band.holds(p)) {
            uint32_t x = 0;
            reg_read(dev->fd, channel_axis(dev), reg::XACTUAL, &x);
            if (pan_omission_band.holds(fold(dev, x))) {
                syslog(LOG_INFO, "PAN position diff omitted %d (dir=%d)\n", as_position(p),
                       dev->dir);
                return 0;
            }
        }
    } else if (tilt_reread_band.holds(p)) {
        const uint32_t first = data;
        reg_read(dev->fd, channel_axis(dev), reg::XLATCH, &data);
        p = fold(dev, data);
        syslog(LOG_INFO, "TILT re-read xlatch to 0x%x (first 0x%x), flag=%d\n", data, first,
               as_position(p));
    }

    check_flag_position(dev, as_position(p), data);
    return 0;
}
