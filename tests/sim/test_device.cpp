// The head behind "/dev/pantilt": requests through the library's raw register access.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "controller/device_contract.h"
#include "controller/registers.h"
#include "device_fixture.h"
#include "mcpt.h"
#include "pantilt_sim/head.h"
#include "sim_fixture.h"

using namespace test_support;
namespace reg = mcpt::reg;
namespace rs = mcpt::reg::ramp_stat;
namespace dev = mcpt::device;
using pantilt_sim::pan;
using pantilt_sim::tilt;

namespace {

class device : public ::testing::Test {
  protected:
    void SetUp() override {
        pantilt_driver::set_clock(pantilt_driver::clock_mode::virtual_);
        h = std::make_unique<pantilt_sim::head>(
            sim_test::enable_tied_on(pantilt_sim::default_head(0, 80000)));
        h->install();
        ASSERT_EQ(mcpt_init(&devs), 2);
        p = devs[0];
        t = devs[1];
        pantilt_driver::clear_requests();
    }
    void TearDown() override {
        if (p != nullptr && p->fd >= 0) close(p->fd);
        h.reset();
    }
    static uint32_t read(mcpt_dev *d, int r) {
        uint32_t v = 0xDEADBEEF;
        EXPECT_EQ(mcpt_read_reg(d, r, &v), 0);
        return v;
    }

    std::unique_ptr<pantilt_sim::head> h;
    mcpt_dev **devs = nullptr;
    mcpt_dev *p = nullptr;
    mcpt_dev *t = nullptr;
};

TEST_F(device, registers_start_at_their_power_on_values) {
    // Pan stands on its flag (pin low), tilt off its flag (pin high); SW_MODE 0 takes both
    // inputs as active high, and the open right input reads high. GSTAT reports the reset
    // (and clears on that read), IOIN the chip version 0x11, the open REFR input and the
    // sensor's level on REFL; TSTEP is at its maximum at standstill; MSCURACT gives phase B
    // the full amplitude at MSCNT 0. The driver stage is off (TOFF 0): CS_ACTUAL 0.
    const uint32_t at_rest = rs::velocity_reached | rs::position_reached | rs::vzero;
    for (mcpt_dev *d : {p, t}) {
        for (int r = 0; r < 0x80; ++r) {
            uint32_t expect = 0;
            if (r == reg::PWMCONF) expect = 0x00050480;
            if (r == reg::DRV_STATUS) expect = reg::drv_status::stst;
            if (r == reg::RAMP_STAT)
                expect = at_rest | rs::status_stop_r | (d == t ? rs::status_stop_l : 0u);
            if (r == 0x01) expect = 1;                                 // GSTAT reset
            if (r == 0x04) expect = 0x11000002u | (d == t ? 1u : 0u);  // IOIN
            if (r == 0x12) expect = 0xFFFFF;                           // TSTEP
            if (r == 0x6B) expect = 248u << 16;                        // MSCURACT
            EXPECT_EQ(read(d, r), expect) << "register 0x" << std::hex << r;
        }
        EXPECT_EQ(read(d, 0x01), 0u) << "GSTAT reset clears on read";
    }
}

TEST_F(device, writes_keep_the_register_width_and_read_only_registers_ignore_them) {
    struct {
        uint8_t r;
        uint32_t back;
    } cases[] = {
        {reg::GCONF, 0x1FFFF},      {reg::IHOLD_IRUN, 0xF1F1F}, {reg::TPOWERDOWN, 0xFF},
        {reg::TPWMTHRS, 0xFFFFF},   {reg::RAMPMODE, 3},         {reg::VSTART, 0x3FFFF},
        {reg::A1, 0xFFFF},          {reg::V1, 0xFFFFF},         {reg::AMAX, 0xFFFF},
        {reg::VMAX, 0x7FFFFF},      {reg::DMAX, 0xFFFF},        {reg::D1, 0xFFFF},
        {reg::VSTOP, 0x3FFFF},      {reg::TZEROWAIT, 0xFFFF},   {reg::XTARGET, 0xFFFFFFFF},
        {reg::VDCMIN, 0x7FFFFF},    {reg::SW_MODE, 0xFFF},      {reg::CHOPCONF, 0xFFFFFFFF},
        {reg::PWMCONF, 0xFFFFFFFF}, {reg::XACTUAL, 0xFFFFFFFF},
    };
    for (const auto &c : cases) {
        mcpt_write_reg(t, c.r, 0xFFFFFFFF);
        EXPECT_EQ(read(t, c.r), c.back) << "register 0x" << std::hex << unsigned{c.r};
    }
    for (uint8_t r : {reg::VACTUAL, reg::RAMP_STAT, reg::XLATCH, reg::DRV_STATUS}) {
        const uint32_t before = h->peek(pan, r);
        mcpt_write_reg(p, r, 0x12345);
        EXPECT_EQ(h->peek(pan, r), before) << "register 0x" << std::hex << unsigned{r};
    }
}

TEST_F(device, code_0xa1_reads_the_count_and_writes_nothing) {
    mcpt_write_reg(p, reg::XACTUAL, 0xFFFF0000);
    uint32_t before[2][128], after[2][128];
    for (unsigned a : {0u, 1u})
        for (unsigned r = 0; r < 128; ++r)
            before[a][r] = h->peek(a, static_cast<uint8_t>(r));
    EXPECT_EQ(read(p, reg::XACTUAL_ALT), 0xFFFF0000u);
    EXPECT_EQ(read(t, reg::XACTUAL_ALT), 0u);
    for (unsigned a : {0u, 1u})
        for (unsigned r = 0; r < 128; ++r)
            after[a][r] = h->peek(a, static_cast<uint8_t>(r));
    EXPECT_EQ(0, memcmp(before, after, sizeof before));
    EXPECT_EQ(h->mechanical_position(pan), 0);
}

TEST_F(device, requests_take_effect_in_the_order_issued) {
    // The pan axis stands on its flag. A SW_MODE write that makes the input active latches,
    // and only the RAMP_STAT read after it clears the flag; XLATCH keeps the count.
    mcpt_write_reg(p, reg::XACTUAL, 77);
    uint32_t v = 0;
    mcpt_write_reg(p, reg::SW_MODE, 0x24);
    mcpt_read_reg(p, reg::RAMP_STAT, &v);
    mcpt_read_reg(p, reg::RAMP_STAT, &v);
    mcpt_write_reg(p, reg::SW_MODE, 0);
    mcpt_write_reg(p, reg::XACTUAL, 99);
    mcpt_read_reg(p, reg::RAMP_STAT, &v);
    mcpt_write_reg(p, reg::SW_MODE, 0x24);
    mcpt_read_reg(p, reg::XLATCH, &v);
    mcpt_read_reg(p, reg::RAMP_STAT, &v);
    // Standing still, away from XTARGET (0), with nothing to move it (AMAX 0).
    const uint32_t rest = rs::velocity_reached | rs::vzero;
    const uint32_t on_flag = rest | rs::status_stop_l | rs::status_stop_r;
    EXPECT_EQ(traffic(), (std::vector<reg_io>{
                             wr(1, reg::XACTUAL, 77),
                             wr(1, reg::SW_MODE, 0x24),
                             rd(1, reg::RAMP_STAT, on_flag | rs::status_latch_l),
                             rd(1, reg::RAMP_STAT, on_flag),
                             wr(1, reg::SW_MODE, 0),
                             wr(1, reg::XACTUAL, 99),
                             rd(1, reg::RAMP_STAT, rest | rs::status_stop_r),
                             wr(1, reg::SW_MODE, 0x24),
                             rd(1, reg::XLATCH, 99),
                             rd(1, reg::RAMP_STAT, on_flag | rs::status_latch_l),
                         }));
}

TEST_F(device, failing_requests_leave_the_record_and_the_controller_alone) {
    h->set_request_errno(EIO);
    mcpt_write_reg(p, reg::XTARGET, 1000);
    EXPECT_EQ(read(p, reg::PWMCONF), 0u) << "the library hands out the untouched data word";
    const auto &r = pantilt_driver::requests();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].result, -1);
    EXPECT_EQ(r[1].result, -1);
    dev::speed_ratio_cmd ratio{1, 3150};
    errno = 0;
    EXPECT_EQ(ioctl(p->fd, dev::ioc_speed_ratio, &ratio), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(h->speed_ratio_of(pan), 0u);
    h->set_request_errno(0);
    EXPECT_EQ(read(p, reg::XTARGET), 0u);
    EXPECT_EQ(read(p, reg::PWMCONF), 0x00050480u);
}

TEST_F(device, speed_ratio_is_kept_per_channel_and_unknown_channels_are_refused) {
    dev::speed_ratio_cmd ratio{2, 3150};
    EXPECT_EQ(ioctl(p->fd, dev::ioc_speed_ratio, &ratio), 0);
    ratio = {1, 3151};
    EXPECT_EQ(ioctl(p->fd, dev::ioc_speed_ratio, &ratio), 0);
    EXPECT_EQ(h->speed_ratio_of(tilt), 3150u);
    EXPECT_EQ(h->speed_ratio_of(pan), 3151u);
    ratio = {3, 1};
    errno = 0;
    EXPECT_EQ(ioctl(p->fd, dev::ioc_speed_ratio, &ratio), -1);
    EXPECT_EQ(errno, ENXIO);
    dev::reg_cmd cmd{dev::cmd_word::make(true, 3, reg::XACTUAL), 0, 0};
    errno = 0;
    EXPECT_EQ(ioctl(p->fd, dev::ioc_reg, &cmd), -1);
    EXPECT_EQ(errno, ENXIO);
}

TEST_F(device, an_open_error_makes_the_library_start_fail) {
    h->set_open_errno(ENODEV);
    mcpt_dev **other = nullptr;
    EXPECT_EQ(mcpt_init(&other), -1);
    EXPECT_EQ(other, nullptr);
    h->set_open_errno(0);
    EXPECT_EQ(mcpt_init(&other), 2);
}

TEST_F(device, the_seam_clock_drives_the_head_through_sleeps) {
    const reg_setting ramp[] = {{reg::A1, 16598},    {reg::V1, 162689},    {reg::AMAX, 6432},
                                {reg::DMAX, 18553},  {reg::D1, 9895},      {reg::VSTOP, 10},
                                {reg::VMAX, 129980}, {reg::XTARGET, 50000}};
    mcpt_write_reg(t, reg::CHOPCONF, sim_test::setup_chopconf);
    mcpt_write_reg(t, reg::IHOLD_IRUN, sim_test::setup_current[tilt]);
    for (const auto &s : ramp)
        mcpt_write_reg(t, s.reg, static_cast<uint32_t>(s.value));
    const int64_t t0 = h->now_us();
    usleep(100000);
    EXPECT_EQ(h->now_us() - t0, 100000);
    EXPECT_GT(read(t, reg::XACTUAL), 0u);
    usleep(1000000);
    EXPECT_EQ(read(t, reg::XACTUAL), 50000u);
    // 80000 + 50000 lies beyond the upper end stop, which holds the tilt.
    EXPECT_EQ(h->mechanical_position(tilt), 115264);
    EXPECT_TRUE(h->stalled(tilt));
}

}  // namespace
