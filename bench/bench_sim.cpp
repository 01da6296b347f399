// The simulated head in virtual time: wall time of 13 s of homing-length passes of both axes
// (1300 passes of 10 ms, as the homing loop makes them), and the raw speed of the model.
//
// Each pass reads DRV_STATUS and XACTUAL of both axes through the device and sleeps 10 ms;
// an axis found standing still gets its next homing-like motion: a velocity-mode seek onto
// the flag at travel speed with a soft stop, a back-off, a slow approach and leave that latch
// the edges, a 10000-microstep measuring run at homing speed, and a run away from the flag.
// Counters: sim_s = simulated seconds per iteration, steps = step pulses of both axes,
// requests = device requests per iteration.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "configured_head.h"
#include "controller/registers.h"
#include "mcpt.h"
#include "pantilt_sim/head.h"

namespace {

namespace reg = mcpt::reg;
namespace sw = mcpt::reg::sw_mode;

constexpr uint32_t travel = 129980;  // 100000 usteps/s scaled by the default speed factor
constexpr uint32_t slow = 16897;     // 13000 usteps/s scaled
constexpr uint32_t measure = 13000;  // the unscaled measuring speed
constexpr int32_t degree = 230400 / 360;
constexpr int passes = 1300;

using bench_support::configured_head;

uint32_t read(mcpt_dev *d, uint8_t r) {
    uint32_t v = 0;
    mcpt_read_reg(d, r, &v);
    return v;
}

// One axis's homing-like motions, started one after the other at standstill.
struct motion_script {
    mcpt_dev *dev;
    int phase = 0;

    // Starts the next motion; returns the number of device requests made.
    int next() {
        const int32_t x = static_cast<int32_t>(read(dev, reg::XACTUAL));
        const int32_t latch = static_cast<int32_t>(read(dev, reg::XLATCH));
        read(dev, reg::RAMP_STAT);
        switch (phase) {
            case 0:  // seek onto the flag, soft stop at its edge
                mcpt_write_reg(dev, reg::SW_MODE, sw::seek_onto_flag);
                mcpt_write_reg(dev, reg::VMAX, travel);
                mcpt_write_reg(dev, reg::RAMPMODE, reg::rampmode::velocity_neg);
                break;
            case 1:  // back off beyond the edge
                mcpt_write_reg(dev, reg::SW_MODE, sw::latch_on_reach);
                mcpt_write_reg(dev, reg::RAMPMODE, reg::rampmode::positioning);
                mcpt_write_reg(dev, reg::XTARGET, static_cast<uint32_t>(latch + 4 * degree));
                break;
            case 2:  // slow approach over the edge
                mcpt_write_reg(dev, reg::VMAX, slow);
                mcpt_write_reg(dev, reg::XTARGET, static_cast<uint32_t>(x - 6 * degree));
                break;
            case 3:  // leave it again
                mcpt_write_reg(dev, reg::SW_MODE, sw::latch_on_leave);
                mcpt_write_reg(dev, reg::XTARGET, static_cast<uint32_t>(x + 4 * degree));
                break;
            case 4:  // measuring run
                mcpt_write_reg(dev, reg::VMAX, measure);
                mcpt_write_reg(dev, reg::XTARGET, static_cast<uint32_t>(latch - 10000));
                break;
            default:  // away from the flag for the next seek
                mcpt_write_reg(dev, reg::VMAX, travel);
                mcpt_write_reg(dev, reg::XTARGET, static_cast<uint32_t>(x + 30000));
                break;
        }
        const int writes = phase <= 1 ? 3 : 2;
        phase = (phase + 1) % 6;
        return 3 + writes;
    }
};

void load_ramp(mcpt_dev *d) {
    const reg_setting ramp[] = {{reg::A1, 16598},   {reg::V1, 162689}, {reg::AMAX, 6432},
                                {reg::DMAX, 18553}, {reg::D1, 9895},   {reg::VSTOP, 10}};
    for (const auto &s : ramp)
        mcpt_write_reg(d, s.reg, static_cast<uint32_t>(s.value));
}

void BM_homing_length_passes(benchmark::State &state) {
    double sim_s = 0, steps = 0, requests = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto head = std::make_unique<configured_head>(pantilt_sim::default_head(100000, 80000));
        mcpt_dev *pan = head->devs[0], *tilt = head->devs[1];
        load_ramp(pan);
        load_ramp(tilt);
        motion_script scripts[2] = {{pan}, {tilt}};
        const int64_t t0 = head->sim->now_us();
        state.ResumeTiming();

        int64_t issued = 0;
        for (int pass = 0; pass < passes; ++pass) {
            for (auto &s : scripts) {
                if ((read(s.dev, reg::DRV_STATUS) & reg::drv_status::stst) != 0) issued += s.next();
                read(s.dev, reg::XACTUAL);
                issued += 2;
            }
            usleep(10000);
        }

        state.PauseTiming();
        sim_s = static_cast<double>(head->sim->now_us() - t0) / 1e6;
        steps = static_cast<double>(head->sim->steps_issued(pantilt_sim::pan) +
                                    head->sim->steps_issued(pantilt_sim::tilt));
        requests = static_cast<double>(issued);
        head.reset();
        state.ResumeTiming();
    }
    state.counters["sim_s"] = sim_s;
    state.counters["steps"] = steps;
    state.counters["requests"] = requests;
}
BENCHMARK(BM_homing_length_passes)->Unit(benchmark::kMillisecond);

// One axis cruising in velocity mode: model time per simulated second of motion.
void BM_cruise_one_second(benchmark::State &state) {
    // Only the pan is powered; the tilt stands without load, so that it asks for nothing.
    pantilt_sim::head_config c = pantilt_sim::default_head(100000, 80000);
    c.axes[pantilt_sim::pan].enable_lines.clear();
    c.axes[pantilt_sim::tilt].hold_current_min = 0;
    pantilt_sim::head h(c);
    h.write_register(pantilt_sim::pan, reg::CHOPCONF, 0x02000002);
    h.write_register(pantilt_sim::pan, reg::IHOLD_IRUN, 0x11F12);
    h.write_register(pantilt_sim::pan, reg::AMAX, 6432);
    h.write_register(pantilt_sim::pan, reg::VMAX, travel);
    h.write_register(pantilt_sim::pan, reg::RAMPMODE, reg::rampmode::velocity_pos);
    for (auto _ : state)
        h.run_for(1000000);
    state.counters["updates_per_wall_s"] =
        benchmark::Counter(12900000.0 / 512, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_cruise_one_second)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
