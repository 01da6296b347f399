// Device requests of a homing run, split into the passes of its polling loop.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include "controller/registers.h"
#include "pantilt_driver/register_file.h"

namespace homing_test {

// One device request: a register write (value sent), a register read (value answered) or a
// speed-ratio report.
struct io {
    char kind;  // 'w', 'r' or 's'
    uint32_t channel;
    uint8_t reg;
    uint32_t value;
    bool operator==(const io &o) const {
        return kind == o.kind && channel == o.channel && reg == o.reg && value == o.value;
    }
};
void PrintTo(const io &a, std::ostream *os);

inline io wr(uint32_t channel, uint8_t reg, uint32_t value) {
    return {'w', channel, reg, value};
}
inline io rd(uint32_t channel, uint8_t reg, uint32_t reply = 0) {
    return {'r', channel, reg, reply};
}
inline io ratio(uint32_t channel, uint32_t value) {
    return {'s', channel, 0, value};
}

using pass = std::vector<io>;

// Requests since the last clear. With the virtual clock every pass of the loop lasts exactly
// its 10 ms sleep, so element k holds what was issued k passes after t0_us (element 0 also
// holds the preparation, the element after the last pass the ending).
std::vector<pass> passes(int64_t t0_us);
// The same, for one channel only.
std::vector<pass> passes(int64_t t0_us, uint32_t channel);

// Appends the requests of b to a.
pass operator+(pass a, const pass &b);
// n copies of p.
std::vector<pass> repeat(const pass &p, int n);
void append(std::vector<pass> &to, const std::vector<pass> &from);

// Scripts DRV_STATUS of a channel: for each phase, the pass in which it sees standstill
// (moving before it).
void standstill_in_pass(pantilt_driver::register_file &regs, uint32_t channel,
                        const std::vector<int> &passes_per_phase);

// A pass in which the axis is still moving: its phase only reads the standstill bit.
inline pass moving(uint32_t channel) {
    return {rd(channel, mcpt::reg::DRV_STATUS, 0)};
}
// A pass of a failed axis: stopped, counting from 0 where it stands, latch flags cleared.
inline pass stopped_at_zero(uint32_t channel) {
    namespace r = mcpt::reg;
    return {wr(channel, r::VMAX, 0), wr(channel, r::XACTUAL, 0), wr(channel, r::XTARGET, 0),
            rd(channel, r::RAMP_STAT, 0)};
}

}  // namespace homing_test
