/*
 * Sets the library up against a simulated register file for each test and turns the driver's
 * request log into short lists to compare. SetUp installs the registers before mcpt_init, whose
 * accesses need them, and clears the history afterwards, so a test starts with empty logs. Both
 * list functions read that one log and pick their entries by request number.
 */
#include "device_fixture.h"

#include <unistd.h>

#include <iomanip>

#include "controller/device_contract.h"
#include "ugpio/ugpio_sim.h"

namespace test_support {

void PrintTo(const reg_io &a, std::ostream *os) {
    *os << (a.read ? "rd(" : "wr(") << a.channel << ", 0x" << std::hex << std::setw(2)
        << std::setfill('0') << unsigned{a.reg} << ", 0x" << a.value << std::dec << ")";
}

std::vector<reg_io> traffic() {
    std::vector<reg_io> out;
    for (const auto &r : pantilt_driver::requests()) {
        if (r.number != mcpt::device::ioc_reg) continue;
        out.push_back({r.read, r.channel, r.reg, r.read ? r.reply : r.data});
    }
    return out;
}

std::vector<std::pair<uint32_t, uint32_t>> ratio_requests() {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const auto &r : pantilt_driver::requests())
        if (r.number == mcpt::device::ioc_speed_ratio) out.emplace_back(r.channel, r.data);
    return out;
}

void device_test::SetUp() {
    regs.reset();
    pantilt_driver::install(&regs);
    pantilt_driver::set_clock(pantilt_driver::clock_mode::virtual_);
    ugpio_sim_reset();
    // On failure this leaves SetUp with pan still null, which TearDown allows for.
    ASSERT_EQ(mcpt_init(&devs), 2);
    pan = devs[0];
    tilt = devs[1];
    clear_history();
}

void device_test::TearDown() {
    // The library keeps its descriptor for the life of the process; a test process runs many
    // lives, so the fixture closes it.
    if (pan != nullptr && pan->fd >= 0) close(pan->fd);
    // The driver holds a pointer to regs, which is destroyed with the fixture.
    pantilt_driver::install(nullptr);
}

void device_test::clear_history() {
    pantilt_driver::clear_requests();
    log_capture_clear();
}

}  // namespace test_support
