// The key file's fault times count from the head's start, its first open, whatever the host's
// monotonic clock read then: on a host that has been up for hours, a fault "at 3 s" comes 3 s
// after the open, in virtual and in real time.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <ostream>
#include <string>

#include "pantilt_driver/seam.h"
#include "pantilt_sim/head.h"
#include "sim_fixture.h"

namespace {

using pantilt_driver::clock_mode;
using pantilt_sim::pan;
namespace f = pantilt_sim::driver_fault;

constexpr int64_t hours = int64_t{3600} * 1000000;
constexpr int64_t fault_at = 3000000;

struct clock_case {
    const char *name;
    clock_mode mode;
    double speedup;
    int64_t uptime_us;  // the host's monotonic clock when the head is built
};

// Named in the test's output by its name (its raw bytes hold padding).
void PrintTo(const clock_case &c, std::ostream *os) {
    *os << c.name;
}

class fault_times : public ::testing::TestWithParam<clock_case> {
  protected:
    void TearDown() override {
        if (fd >= 0) close(fd);
        h.reset();
        pantilt_driver::set_clock(clock_mode::virtual_);
    }
    // The seam's clock as a host up for uptime_us sees it, then the case's clock from there.
    static void boot(const clock_case &c) {
        pantilt_driver::set_clock(clock_mode::virtual_);
        const int64_t now = pantilt_driver::now_us();
        if (c.uptime_us > now) pantilt_driver::advance(c.uptime_us - now);
        pantilt_driver::set_clock(c.mode, c.speedup);
    }
    void make(const pantilt_sim::head_config &config) {
        h = std::make_unique<pantilt_sim::head>(sim_test::enable_tied_on(config));
        sim_test::power_driver(*h);
        h->install();
        pantilt_sim::trace_options t;
        t.keep_rows = true;
        t.period_us = 0;
        ASSERT_TRUE(h->start_trace(t));
    }
    void open_head() {
        fd = open("/dev/pantilt", O_RDWR);
        ASSERT_GE(fd, 0);
    }
    int64_t event_time(const char *name) const {
        for (const auto &r : h->rows())
            if (r.axis == pan && std::string(r.event) == name) return r.time_us;
        return -1;
    }
    std::unique_ptr<pantilt_sim::head> h;
    int fd = -1;
};

TEST_P(fault_times, a_driver_fault_comes_at_its_time_after_the_first_open) {
    const clock_case &c = GetParam();
    boot(c);
    pantilt_sim::head_config config = pantilt_sim::default_head();
    config.axes[pan].timed = {{f::ot, fault_at}};
    make(config);
    // The head waits a while before its host opens it: that time does not count.
    h->run_for(2 * fault_at);
    EXPECT_EQ(h->driver_faults(pan), 0u) << "no fault before the head started";
    EXPECT_EQ(h->start_us(), -1);
    open_head();
    const int64_t start = h->start_us();
    ASSERT_GE(start, c.uptime_us + 2 * fault_at);
    EXPECT_EQ(event_time("start"), start);
    EXPECT_EQ(h->driver_faults(pan), 0u) << "not at once";
    if (c.mode == clock_mode::virtual_) {
        h->run_for(start + fault_at - 1 - h->now_us());
        EXPECT_EQ(h->driver_faults(pan), 0u);
        h->run_for(1);
        EXPECT_EQ(h->driver_faults(pan), f::ot);
    } else {
        // Real time: wait (a few real seconds at most) until the fault is there.
        for (int i = 0; i < 400 && h->driver_faults(pan) == 0; ++i)
            h->run_for(100000);
        EXPECT_EQ(h->driver_faults(pan), f::ot);
    }
    EXPECT_EQ(event_time("driver_fault") - start, fault_at);
}

// Lost steps by the clock, in virtual time (their count is exact there).
class slip_times : public fault_times {};

TEST_P(slip_times, a_slip_comes_at_its_time_after_the_first_open) {
    const clock_case &c = GetParam();
    boot(c);
    pantilt_sim::head_config config = pantilt_sim::default_head();
    config.axes[pan].slips = {{500, pantilt_sim::trigger_kind::at_time, fault_at}};
    make(config);
    h->run_for(2 * fault_at);
    open_head();
    const int64_t start = h->start_us();
    h->write_register(pan, mcpt::reg::AMAX, 6432);
    h->write_register(pan, mcpt::reg::VMAX, 20000);
    h->write_register(pan, mcpt::reg::RAMPMODE, mcpt::reg::rampmode::velocity_pos);
    h->run_for(start + fault_at - 100000 - h->now_us());
    EXPECT_EQ(h->steps_lost(pan), 0u);
    h->run_for(500000);
    EXPECT_EQ(h->steps_lost(pan), 500u);
}

// Failing requests by the clock: they succeed until their time after the first open, then
// every request fails with the errno.
class request_times : public fault_times {};

TEST_P(request_times, requests_fail_from_their_time_after_the_first_open) {
    const clock_case &c = GetParam();
    boot(c);
    pantilt_sim::head_config config = pantilt_sim::default_head();
    config.request_errno = EIO;
    config.request_errno_at_us = fault_at;
    make(config);
    h->run_for(2 * fault_at);
    open_head();
    const int64_t start = h->start_us();
    uint32_t data = 0;
    EXPECT_EQ(h->reg_access(1, true, uint8_t{0x04}, data), 0);
    EXPECT_NE(data, 0u);
    h->run_for(start + fault_at - 1 - h->now_us());
    EXPECT_EQ(h->reg_access(2, true, uint8_t{0x04}, data), 0) << "not before its time";
    h->run_for(1);
    EXPECT_EQ(h->reg_access(1, true, uint8_t{0x04}, data), EIO);
    EXPECT_EQ(h->speed_ratio(2, 4096), EIO);
    h->set_request_errno(0);
    EXPECT_EQ(h->reg_access(1, true, uint8_t{0x04}, data), 0) << "cleared by hand";
}

// A limited axis driven into its end stop: one trace event per contact, none for a move that
// ends short of the stop.
TEST(end_stop_trace, a_contact_is_one_event) {
    pantilt_driver::set_clock(clock_mode::virtual_);
    pantilt_sim::head h(sim_test::enable_tied_on(pantilt_sim::default_head(0, 100000)));
    sim_test::power_driver(h);
    h.install();
    pantilt_sim::trace_options t;
    t.keep_rows = true;
    t.period_us = 0;
    ASSERT_TRUE(h.start_trace(t));
    const unsigned tilt = pantilt_sim::tilt;
    auto contacts = [&] {
        int n = 0;
        for (const auto &r : h.rows())
            if (r.axis == tilt && std::string(r.event) == "end_stop") ++n;
        return n;
    };
    h.write_register(tilt, mcpt::reg::AMAX, 6432);
    h.write_register(tilt, mcpt::reg::VMAX, 20000);
    // To just below the stop (mechanics and count start together at 100000).
    h.write_register(tilt, mcpt::reg::XACTUAL, 100000);
    h.write_register(tilt, mcpt::reg::RAMPMODE, mcpt::reg::rampmode::positioning);
    h.write_register(tilt, mcpt::reg::XTARGET, 115200);
    h.run_for(3000000);
    EXPECT_EQ(contacts(), 0) << "a move that ends at the stop's position does not push";
    h.write_register(tilt, mcpt::reg::RAMPMODE, mcpt::reg::rampmode::velocity_pos);
    h.run_for(2000000);
    EXPECT_EQ(contacts(), 1) << "pushing on is one contact";
    h.write_register(tilt, mcpt::reg::RAMPMODE, mcpt::reg::rampmode::velocity_neg);
    h.run_for(500000);
    h.write_register(tilt, mcpt::reg::RAMPMODE, mcpt::reg::rampmode::velocity_pos);
    h.run_for(3000000);
    EXPECT_EQ(contacts(), 2) << "back off and in again: a second contact";
}

INSTANTIATE_TEST_SUITE_P(
    clocks, request_times,
    ::testing::Values(clock_case{"virtual_just_booted", clock_mode::virtual_, 1.0, 1000000},
                      clock_case{"virtual_up_5_hours", clock_mode::virtual_, 1.0, 5 * hours}),
    [](const ::testing::TestParamInfo<clock_case> &i) { return std::string(i.param.name); });

INSTANTIATE_TEST_SUITE_P(
    clocks, fault_times,
    ::testing::Values(clock_case{"virtual_just_booted", clock_mode::virtual_, 1.0, 1000000},
                      clock_case{"virtual_up_5_hours", clock_mode::virtual_, 1.0, 5 * hours},
                      clock_case{"real_x10_up_5_hours", clock_mode::real, 10.0, 5 * hours}),
    [](const ::testing::TestParamInfo<clock_case> &i) { return std::string(i.param.name); });

INSTANTIATE_TEST_SUITE_P(
    clocks, slip_times,
    ::testing::Values(clock_case{"virtual_just_booted", clock_mode::virtual_, 1.0, 1000000},
                      clock_case{"virtual_up_5_hours", clock_mode::virtual_, 1.0, 5 * hours}),
    [](const ::testing::TestParamInfo<clock_case> &i) { return std::string(i.param.name); });

}  // namespace
