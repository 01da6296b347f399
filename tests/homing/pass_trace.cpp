/*
 * Cuts the driver's flat request record into 10 ms slices of virtual time, so a homing run can be
 * compared pass by pass. Both forms of passes share split, which rebuilds requests with the
 * helpers tests use for their expectations. Standstill replies are queued before the run; the
 * trace is read after it.
 */
#include "pass_trace.h"

#include <iomanip>

#include "controller/device_contract.h"
#include "controller/registers.h"
#include "pantilt_driver/seam.h"

namespace homing_test {

void PrintTo(const io &a, std::ostream *os) {
    if (a.kind == 's') {
        *os << "ratio(" << a.channel << ", " << a.value << ")";
        return;
    }
    *os << (a.kind == 'r' ? "rd(" : "wr(") << a.channel << ", 0x" << std::hex << std::setw(2)
        << std::setfill('0') << unsigned{a.reg} << ", 0x" << a.value << std::dec << ")";
}

namespace {
constexpr int64_t pass_us = 10000;

std::vector<pass> split(int64_t t0_us, uint32_t only_channel) {
    std::vector<pass> out;
    for (const auto &r : pantilt_driver::requests()) {
        // Channel 0 stands for no filter, which is how the one-argument passes gets both axes.
        if (only_channel != 0 && r.channel != only_channel) continue;
        io e{};
        if (r.number == mcpt::device::ioc_speed_ratio) {
            e = ratio(r.channel, r.data);
        } else {
            e = r.read ? rd(r.channel, r.reg, r.reply) : wr(r.channel, r.reg, r.data);
        }
        // A request 25000 µs after t0_us goes to element 2. A pass without requests stays as an
        // empty element, so indices remain pass numbers.
        const auto k = static_cast<size_t>((r.time_us - t0_us) / pass_us);
        if (out.size() <= k) out.resize(k + 1);
        out[k].push_back(e);
    }
    return out;
}
}  // namespace

std::vector<pass> passes(int64_t t0_us) {
    return split(t0_us, 0);
}
std::vector<pass> passes(int64_t t0_us, uint32_t channel) {
    return split(t0_us, channel);
}

pass operator+(pass a, const pass &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<pass> repeat(const pass &p, int n) {
    return std::vector<pass>(static_cast<size_t>(n), p);
}

void append(std::vector<pass> &to, const std::vector<pass> &from) {
    to.insert(to.end(), from.begin(), from.end());
}

void standstill_in_pass(pantilt_driver::register_file &regs, uint32_t channel,
                        const std::vector<int> &passes_per_phase) {
    for (int n : passes_per_phase) {
        // n counts from 1: 3 queues 0, 0, stst, while 1 queues only stst.
        for (int k = 1; k < n; ++k)
            regs.queue_reads(channel, mcpt::reg::DRV_STATUS, {0});
        regs.queue_reads(channel, mcpt::reg::DRV_STATUS, {mcpt::reg::drv_status::stst});
    }
}

}  // namespace homing_test
