/*
 * Predicts a move's duration and acceleration distance from its ramp registers, and supplies the
 * helpers that power, load and step a simulated head. The prediction is arithmetic alone and
 * touches no head. The stepping helpers advance simulated time through run_for, so a test sees the
 * head only at step boundaries, and step_us must be positive for their loops to end.
 */
#include "sim_fixture.h"

namespace sim_test {

ramp_times closed_form(const ramp &r, double distance, double fclk) {
    const double vs = usteps_per_s(r.vstart, fclk), v1 = usteps_per_s(r.v1, fclk);
    const double vm = usteps_per_s(r.vmax, fclk), vst = usteps_per_s(r.vstop, fclk);
    const double a1 = usteps_per_s2(r.a1, fclk), am = usteps_per_s2(r.amax, fclk);
    const double dm = usteps_per_s2(r.dmax, fclk), d1 = usteps_per_s2(r.d1, fclk);
    double t = 0, s_acc = 0, s_dec = 0;
    // With homing_ramp, V1 (162689) lies above VMAX (129980), so A1 and D1 alone shape the two
    // slopes.
    if (r.v1 == 0 || r.v1 >= r.vmax) {
        // One phase each way: AMAX/DMAX without V1, A1/D1 when V1 lies above VMAX.
        const double a = r.v1 == 0 ? am : a1, d = r.v1 == 0 ? dm : d1;
        t = (vm - vs) / a + (vm - vst) / d;
        s_acc = (vm * vm - vs * vs) / (2 * a);
        s_dec = (vm * vm - vst * vst) / (2 * d);
    } else {
        t = (v1 - vs) / a1 + (vm - v1) / am + (vm - v1) / dm + (v1 - vst) / d1;
        s_acc = (v1 * v1 - vs * vs) / (2 * a1) + (vm * vm - v1 * v1) / (2 * am);
        s_dec = (vm * vm - v1 * v1) / (2 * dm) + (v1 * v1 - vst * vst) / (2 * d1);
    }
    // The distance left after both slopes is run at VMAX. A move too short to reach VMAX would
    // make this term negative, so the result holds only for longer moves.
    return {t + (distance - s_acc - s_dec) / vm, s_acc};
}

void power_driver(pantilt_sim::head &h) {
    for (unsigned a : {pan, tilt}) {
        h.write_register(a, reg::CHOPCONF, setup_chopconf);
        h.write_register(a, reg::IHOLD_IRUN, setup_current[a]);
    }
}

pantilt_sim::head_config enable_tied_on(pantilt_sim::head_config c) {
    for (auto &a : c.axes)
        a.enable_lines.clear();
    return c;
}

void sim::load_ramp(unsigned axis, const ramp &r) {
    wr(axis, reg::VSTART, r.vstart);
    wr(axis, reg::A1, r.a1);
    wr(axis, reg::V1, r.v1);
    wr(axis, reg::AMAX, r.amax);
    wr(axis, reg::VMAX, r.vmax);
    wr(axis, reg::DMAX, r.dmax);
    wr(axis, reg::D1, r.d1);
    wr(axis, reg::VSTOP, r.vstop);
}

bool sim::run_until(const std::function<bool()> &done, int64_t step_us, int64_t limit_us) {
    for (int64_t t = 0; t < limit_us; t += step_us) {
        if (done()) return true;
        h->run_for(step_us);
    }
    // Checked once more because the last step may have met the condition.
    return done();
}

std::vector<int32_t> sim::collect_latches(unsigned axis, int64_t us, int64_t step_us,
                                          uint32_t *flags_seen) {
    // One entry at most per step: latches closer together than step_us merge. flags_seen is only
    // OR-ed into, so the caller must set it to zero first.
    std::vector<int32_t> latches;
    for (int64_t t = 0; t < us; t += step_us) {
        h->run_for(step_us);
        const uint32_t stat = rd(axis, reg::RAMP_STAT);
        if ((stat & reg::ramp_stat::latched) != 0) {
            latches.push_back(static_cast<int32_t>(rd(axis, reg::XLATCH)));
            if (flags_seen != nullptr) *flags_seen |= stat & reg::ramp_stat::latched;
        }
    }
    return latches;
}

}  // namespace sim_test
