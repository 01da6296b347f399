// Cost of the position and status polls against the bare cost of the same register
// requests through the same device seam.
#include <benchmark/benchmark.h>

#include <sys/ioctl.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "axis/state.h"
#include "controller/device_contract.h"
#include "controller/registers.h"
#include "mcpt.h"
#include "pantilt_driver/register_file.h"
#include "pantilt_driver/seam.h"

namespace {

namespace dev = mcpt::device;
namespace reg = mcpt::reg;

constexpr uint32_t stst = reg::drv_status::stst;

// Both axes configured and standing still; the pan is endless and rests in its first turn.
// The device is opened once for the whole run (the seam serves a bounded number of opens);
// every benchmark sets the registers and the supervision block afresh.
struct head {
    pantilt_driver::register_file regs;
    mcpt_dev *pan = nullptr;
    mcpt_dev *tilt = nullptr;

    static head &configured() {
        static head h;
        h.reset();
        return h;
    }

  private:
    head() {
        pantilt_driver::install(&regs);
        pantilt_driver::set_clock(pantilt_driver::clock_mode::virtual_);
        mcpt_dev **devs = nullptr;
        if (mcpt_init(&devs) != 2) std::abort();
        pan = devs[0];
        tilt = devs[1];
    }
    void reset() {
        regs.reset();
        pantilt_driver::set_recording(false);
        mcpt::mcpt_state = {};
        for (mcpt_dev *d : {pan, tilt}) {
            d->rotation_steps = 230400;
            d->max_pos_deviation = 100;
            d->ready = 1;
            d->dir = 1;
        }
        pan->ends_joined = 1;
        regs.at(1, reg::DRV_STATUS) = stst;
        regs.at(2, reg::DRV_STATUS) = stst;
        regs.at(1, reg::XACTUAL) = 1234;
        regs.at(2, reg::XACTUAL) = 60000;
    }
};

// Requests one call makes, counted from the seam's log.
template <typename F>
double requests_of(F &&call) {
    pantilt_driver::set_recording(true);
    pantilt_driver::clear_requests();
    call();
    const auto n = static_cast<double>(pantilt_driver::requests().size());
    pantilt_driver::clear_requests();
    pantilt_driver::set_recording(false);
    return n;
}

// n register reads issued straight to the device, as the transport issues them.
void bare_requests(benchmark::State &state) {
    head &h = head::configured();
    const auto n = static_cast<int>(state.range(0));
    const uint8_t codes[] = {reg::XACTUAL_ALT, reg::RAMP_STAT, reg::XLATCH};
    for (auto _ : state) {
        for (int i = 0; i < n; ++i) {
            dev::reg_cmd cmd{};
            cmd.cmd = dev::cmd_word::make(true, 1, codes[i % 3]);
            ioctl(h.pan->fd, dev::ioc_reg, &cmd);
            benchmark::DoNotOptimize(cmd.data);
        }
    }
    state.counters["requests"] = n;
}
BENCHMARK(bare_requests)->Arg(1)->Arg(2)->Arg(3);

// Position poll without a latch: the position and RAMP_STAT.
void get_pos_no_latch(benchmark::State &state) {
    head &h = head::configured();
    int32_t pos = 0;
    state.counters["requests"] = requests_of([&] { mcpt_get_pos(h.tilt, &pos); });
    for (auto _ : state) {
        mcpt_get_pos(h.tilt, &pos);
        benchmark::DoNotOptimize(pos);
    }
}
BENCHMARK(get_pos_no_latch);

// Position poll that consumes a latch on its learned reference: one more read.
void get_pos_latch(benchmark::State &state) {
    head &h = head::configured();
    h.regs.at(2, reg::RAMP_STAT) = 0x4;
    h.regs.at(2, reg::XLATCH) = 57600;
    mcpt::mcpt_state.flag_window[1][0] = {57600, 57600, 57600};
    int32_t pos = 0;
    state.counters["requests"] = requests_of([&] { mcpt_get_pos(h.tilt, &pos); });
    for (auto _ : state) {
        mcpt_get_pos(h.tilt, &pos);
        benchmark::DoNotOptimize(pos);
    }
}
BENCHMARK(get_pos_latch);

// Status poll of a limited axis: DRV_STATUS only.
void get_stat_limited(benchmark::State &state) {
    head &h = head::configured();
    int32_t status = 0;
    int32_t motion = 0;
    state.counters["requests"] = requests_of([&] { mcpt_get_stat(h.tilt, &status, &motion); });
    for (auto _ : state) {
        mcpt_get_stat(h.tilt, &status, &motion);
        benchmark::DoNotOptimize(status);
        benchmark::DoNotOptimize(motion);
    }
}
BENCHMARK(get_stat_limited);

// Status poll of the endless pan at rest inside its first revolution: DRV_STATUS twice and
// the position.
void get_stat_endless_at_rest(benchmark::State &state) {
    head &h = head::configured();
    int32_t status = 0;
    int32_t motion = 0;
    state.counters["requests"] = requests_of([&] { mcpt_get_stat(h.pan, &status, &motion); });
    for (auto _ : state) {
        mcpt_get_stat(h.pan, &status, &motion);
        benchmark::DoNotOptimize(status);
        benchmark::DoNotOptimize(motion);
    }
}
BENCHMARK(get_stat_endless_at_rest);

}  // namespace

BENCHMARK_MAIN();
