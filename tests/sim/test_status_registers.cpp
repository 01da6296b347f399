// Registers a diagnosis reads: GSTAT, IFCNT, IOIN, TSTEP, MSCNT, MSCURACT, PWM_SCALE and
// DRV_STATUS, against the datasheet's definitions; writes to them change nothing.
#include <string>

#include "sim_fixture.h"

using namespace sim_test;

namespace {

constexpr uint8_t GSTAT = 0x01, IFCNT = 0x02, IOIN = 0x04, TSTEP = 0x12, MSCNT = 0x6A,
                  MSCURACT = 0x6B, PWM_SCALE = 0x71;
constexpr uint32_t gstat_reset = 1;

class status_registers : public sim {
  protected:
    void SetUp() override { make_default(); }
};

TEST_F(status_registers, gstat_reports_the_reset_until_read_and_ignores_writes) {
    EXPECT_EQ(h->peek(pan, GSTAT), gstat_reset);
    wr(pan, GSTAT, 0xFFFFFFFF);  // read-only on this chip: neither sets nor clears
    EXPECT_EQ(rd(pan, GSTAT), gstat_reset);
    EXPECT_EQ(rd(pan, GSTAT), 0u);
    wr(pan, GSTAT, 0xFFFFFFFF);
    EXPECT_EQ(rd(pan, GSTAT), 0u);
    EXPECT_EQ(rd(tilt, GSTAT), gstat_reset) << "each controller has its own flags";
}

// GSTAT drv_err and uv_cp, and the latches of the protections: test_protection_latches.cpp.
TEST_F(status_registers, warnings_and_open_load_set_no_gstat_flag) {
    rd(pan, GSTAT);
    namespace f = pantilt_sim::driver_fault;
    for (uint32_t fault : {f::otpw, f::ola, f::olb}) {
        h->set_driver_faults(pan, fault);
        EXPECT_EQ(rd(pan, GSTAT), 0u) << "fault " << fault << " shuts nothing down";
    }
}

TEST_F(status_registers, ioin_carries_the_version_and_the_input_levels) {
    // Pan stands on its flag centre (sensor low), tilt above its flag (sensor high); REFR is
    // open and reads high; the enable input is tied on (DRV_ENN low).
    EXPECT_EQ(rd(pan, IOIN), 0x11000002u);
    EXPECT_EQ(rd(tilt, IOIN), 0x11000003u);
    EXPECT_EQ(rd(pan, IOIN) >> 24, 0x11u);
    h->shift_mechanics(pan, 20000);
    EXPECT_EQ(rd(pan, IOIN) & 3u, 3u) << "the flag left the sensor";
    h->set_sensor_fault(tilt, pantilt_sim::sensor_fault::stuck_covered);
    EXPECT_EQ(rd(tilt, IOIN) & 1u, 0u);
}

struct tstep_case {
    uint32_t vmax;
    uint32_t chopconf;
    uint32_t tstep;  // 2^(24 - MRES) / VMAX, at most 2^20 - 1
};

TEST_F(status_registers, tstep_is_the_time_of_a_256th_microstep_and_full_at_standstill) {
    EXPECT_EQ(rd(pan, TSTEP), 0xFFFFFu);
    const tstep_case cases[] = {
        {129980, 0x02000002, (1u << 22) / 129980}, {16897, 0x02000002, (1u << 22) / 16897},
        {1000, 0x02000002, (1u << 22) / 1000},     {129980, 0x00000002, (1u << 24) / 129980},
        {4000, 0x08000002, (1u << 16) / 4000},     {3, 0x02000002, 0xFFFFF},
    };
    for (const auto &c : cases) {
        make_default();
        wr(pan, reg::CHOPCONF, c.chopconf);
        wr(pan, reg::AMAX, 60000);
        wr(pan, reg::VMAX, c.vmax);
        wr(pan, reg::RAMPMODE, reg::rampmode::velocity_pos);
        h->run_for(200000);
        ASSERT_EQ(h->peek(pan, reg::VACTUAL), c.vmax);
        EXPECT_EQ(rd(pan, TSTEP), c.tstep) << "VMAX " << c.vmax << " CHOPCONF " << c.chopconf;
        wr(pan, reg::VMAX, 0);
        h->run_for(200000);
        EXPECT_EQ(rd(pan, TSTEP), 0xFFFFFu);
    }
}

TEST_F(status_registers, ifcnt_counts_write_datagrams_modulo_256) {
    const uint32_t before = rd(pan, IFCNT);
    for (int i = 0; i < 300; ++i) {
        wr(pan, reg::VSTART, 0);
        rd(pan, reg::XACTUAL);
    }
    EXPECT_EQ(rd(pan, IFCNT), (before + 300) % 256);
    wr(pan, IFCNT, 0);
    EXPECT_EQ(rd(pan, IFCNT), (before + 301) % 256) << "a write to IFCNT only counts";
    EXPECT_EQ(rd(tilt, IFCNT), 2u) << "the fixture's two writes";
}

TEST_F(status_registers, mscnt_follows_the_microstep_position_in_the_sine_table) {
    // 64 microsteps per full step: each count moves the table by 4 of its 1024 entries.
    wr(pan, reg::AMAX, 6432);
    wr(pan, reg::DMAX, 6432);
    wr(pan, reg::VSTOP, 10);
    wr(pan, reg::VMAX, 20000);
    wr(pan, reg::XTARGET, 1000);
    ASSERT_TRUE(run_until([&] { return count(pan) == 1000 && stst(pan); }, 1000, 5000000));
    EXPECT_EQ(rd(pan, MSCNT), 1000u * 4 % 1024);
    wr(pan, reg::XTARGET, static_cast<uint32_t>(-77));
    ASSERT_TRUE(run_until([&] { return count(pan) == -77 && stst(pan); }, 1000, 5000000));
    EXPECT_EQ(rd(pan, MSCNT), (1024u * 8 - 77 * 4) % 1024);
    // Phase currents: a sine of amplitude 248 over the table, phase B leading.
    const uint32_t cur = rd(pan, MSCURACT);
    const double angle = 6.283185307179586 * rd(pan, MSCNT) / 1024.0;
    const auto a = static_cast<int32_t>(cur << 23) >> 23;
    const auto b = static_cast<int32_t>(cur << 7) >> 23;
    EXPECT_EQ(a, std::lround(248 * std::sin(angle)));
    EXPECT_EQ(b, std::lround(248 * std::cos(angle)));
}

TEST_F(status_registers, writes_to_read_only_registers_change_nothing) {
    wr(pan, reg::AMAX, 6432);
    wr(pan, reg::DMAX, 6432);
    wr(pan, reg::VSTOP, 10);
    wr(pan, reg::VMAX, 20000);
    wr(pan, reg::XTARGET, 333);
    h->run_for(2000000);
    for (uint8_t r : {GSTAT, IOIN, TSTEP, reg::VACTUAL, reg::RAMP_STAT, reg::XLATCH, MSCNT,
                      MSCURACT, reg::DRV_STATUS, PWM_SCALE}) {
        const uint32_t before = h->peek(pan, r);
        wr(pan, r, before ^ 0xFFFFFFFFu);
        EXPECT_EQ(h->peek(pan, r), before) << "register 0x" << std::hex << unsigned{r};
    }
    EXPECT_EQ(count(pan), 333);
    EXPECT_EQ(h->peek(pan, PWM_SCALE), 0u) << "the voltage PWM regulator is not modelled";
}

}  // namespace
