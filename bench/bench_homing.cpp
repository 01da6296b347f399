// Homing of the simulated default head in virtual time: the wall time of one homing run, and
// its simulated duration against the motion it commands.
//
// Counters (simulated seconds): homing = duration of the call; <axis>_motion = time the axis
// was actually moving; <axis>_moves = number of separate motions; <axis>_bound = motion plus,
// per motion, the controller's standstill delay (2^20 clock cycles) and one 10 ms pass to see
// it. The call can last no less than the longer motion and should last no more than the
// larger bound plus the pass that ends the loop.
#include <benchmark/benchmark.h>


#include <cstdint>
#include <memory>
#include <string>

#include "configured_head.h"
#include "mcpt.h"
#include "pantilt_driver/seam.h"
#include "pantilt_sim/head.h"

namespace {

using bench_support::configured_head;

struct axis_motion {
    double motion_s = 0;
    int moves = 0;
};

// From trace rows sampled every 100 µs while the axis moves.
axis_motion motion_of(const std::vector<pantilt_sim::trace_row> &rows, unsigned axis) {
    axis_motion m;
    const pantilt_sim::trace_row *last = nullptr;
    for (const auto &row : rows) {
        if (row.axis != axis) continue;
        if (last != nullptr && last->vactual != 0)
            m.motion_s += static_cast<double>(row.time_us - last->time_us) / 1e6;
        if (row.vactual != 0 && (last == nullptr || last->vactual == 0)) ++m.moves;
        last = &row;
    }
    return m;
}

void BM_home_default_head(benchmark::State &state) {
    const auto config = pantilt_sim::default_head(state.range(0), state.range(1));

    // One traced run for the simulated figures.
    {
        configured_head h(config);
        h.sim->start_trace({"", 100, true});
        const int64_t t0 = pantilt_driver::now_us();
        if (mcpt_home_position(h.devs) != 0) state.SkipWithError("homing failed");
        const double homing_s = static_cast<double>(pantilt_driver::now_us() - t0) / 1e6;
        h.sim->stop_trace();
        state.counters["homing_s"] = homing_s;
        const char *names[] = {"pan", "tilt"};
        for (unsigned axis : {0u, 1u}) {
            const axis_motion m = motion_of(h.sim->rows(), axis);
            const double stst_delay_s = 1048576.0 / h.sim->config(axis).fclk_hz;
            const std::string name = names[axis];
            state.counters[name + "_motion_s"] = m.motion_s;
            state.counters[name + "_moves"] = m.moves;
            state.counters[name + "_bound_s"] = m.motion_s + m.moves * (stst_delay_s + 0.01);
        }
    }

    for (auto _ : state) {
        state.PauseTiming();
        {
            auto h = std::make_unique<configured_head>(config);
            state.ResumeTiming();
            benchmark::DoNotOptimize(mcpt_home_position(h->devs));
            state.PauseTiming();
        }
        state.ResumeTiming();
    }
}
// Mechanical start positions {pan, tilt}: the default head's, pan just past either flag edge,
// pan opposite its flag with tilt low on its flag.
BENCHMARK(BM_home_default_head)
    ->Args({0, 80000})
    ->Args({9600, 57600})
    ->Args({-9601, 115000})
    ->Args({115200, 2000})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
