// The driver's protections and how they latch, each as the TMC5130A datasheet (rev. 1.14)
// states it:
//  - GSTAT (0x01, section 6.1, access R+C): drv_err "indicates that the driver has been shut
//    down due to overtemperature or short circuit detection since the last read access ...
//    the flag can only be reset when all error conditions are cleared"; uv_cp signals an
//    undervoltage of the charge pump, the driver being disabled meanwhile. A read clears a
//    flag whose cause has ended, and only such a flag: cleared by a read, not by writing 1.
//  - DRV_STATUS (0x6F, section 6.5) ot: "drivers become disabled until otpw is also cleared
//    due to cooling down of the IC".
//  - DRV_STATUS s2ga, s2gb: "the driver becomes disabled; the flags stay active, until the
//    driver is disabled by software (TOFF=0) or by the ENN input".
#include <string>

#include "sim_fixture.h"
#include "ugpio/ugpio_sim.h"

using namespace sim_test;

namespace {

namespace f = pantilt_sim::driver_fault;
constexpr uint8_t GSTAT = 0x01;
constexpr uint32_t drv_err = 1u << 1, uv_cp = 1u << 2;
constexpr uint32_t ds_ot = 1u << 25, ds_otpw = 1u << 26, ds_s2ga = 1u << 27, ds_s2gb = 1u << 28;

class protection : public sim {
  protected:
    void SetUp() override {
        ugpio_sim_reset();
        make_default();
        rd(pan, GSTAT);  // the reset flag of power-on
        start_turning();
    }
    void TearDown() override { ugpio_sim_reset(); }
    // The pan motor turns on in velocity mode, slowly, for as long as its driver runs.
    void start_turning() {
        wr(pan, reg::AMAX, 6432);
        wr(pan, reg::VMAX, 20000);
        wr(pan, reg::RAMPMODE, reg::rampmode::velocity_pos);
        h->run_for(200000);
    }
    // Whether the rotor follows the count over the next 50 ms.
    bool turns() {
        const int64_t before = h->mechanical_unwrapped(pan);
        h->run_for(50000);
        return h->mechanical_unwrapped(pan) != before;
    }
    uint32_t drv(uint32_t mask) { return h->peek(pan, reg::DRV_STATUS) & mask; }
    // The cause goes; a latched shutdown is then cleared by TOFF 0 and back.
    void end(bool latched) {
        h->set_driver_faults(pan, 0);
        if (!latched) return;
        wr(pan, reg::CHOPCONF, setup_chopconf & ~0xFu);
        h->run_for(1000);
        wr(pan, reg::CHOPCONF, setup_chopconf);
    }
};

// A flag stays until GSTAT is read after its cause has ended; reads while the cause lasts
// keep it, and a cause that came and went before any read is still reported once.
TEST_F(protection, gstat_flags_stay_until_read_after_their_cause_ended) {
    struct {
        const char *name;
        uint32_t fault, flag;
        bool latched;  // the condition ends only with the driver disabled and enabled again
    } cases[] = {
        {"overtemperature", f::ot, drv_err, false},
        {"short to ground A", f::s2ga, drv_err, true},
        {"short to ground B", f::s2gb, drv_err, true},
        {"charge-pump undervoltage", f::uv_cp, uv_cp, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        make_default();
        rd(pan, GSTAT);
        start_turning();
        h->set_driver_faults(pan, c.fault);
        h->run_for(1000);
        EXPECT_FALSE(turns()) << "the driver is disabled";
        EXPECT_EQ(rd(pan, GSTAT), c.flag);
        EXPECT_EQ(rd(pan, GSTAT), c.flag) << "a read while the cause lasts keeps the flag";
        end(c.latched);
        h->run_for(1000);
        EXPECT_TRUE(turns()) << "the driver runs again";
        EXPECT_EQ(rd(pan, GSTAT), c.flag) << "still set: not read since the cause ended";
        EXPECT_EQ(rd(pan, GSTAT), 0u) << "the read after the cause ended clears it";
        // Set and ended between two reads: reported by the next read, then gone.
        h->set_driver_faults(pan, c.fault);
        h->run_for(1000);
        end(c.latched);
        h->run_for(1000);
        EXPECT_EQ(rd(pan, GSTAT), c.flag);
        EXPECT_EQ(rd(pan, GSTAT), 0u);
        // Writing 1 does not clear a flag on this chip (R+C, not W1C).
        h->set_driver_faults(pan, c.fault);
        h->run_for(1000);
        end(c.latched);
        wr(pan, GSTAT, 0x7);
        EXPECT_EQ(rd(pan, GSTAT), c.flag) << "a write of 1 left it";
    }
}

// The overtemperature shutdown lasts while ot or otpw is present: the chip must cool below
// the pre-warning level before the driver comes back.
TEST_F(protection, an_overtemperature_shutdown_lasts_until_otpw_clears) {
    struct {
        uint32_t present;  // what the temperature sensors report, in turn
        bool turns;
        uint32_t flags;  // DRV_STATUS ot and otpw
    } steps[] = {
        {f::otpw, true, ds_otpw},                   // warm: a warning only
        {f::otpw | f::ot, false, ds_ot | ds_otpw},  // hot: shut down
        {f::otpw, false, ds_ot | ds_otpw},          // below the limit, above the warning: off
        {f::otpw | f::ot, false, ds_ot | ds_otpw},  // hot again
        {f::otpw, false, ds_ot | ds_otpw},
        {0, true, 0},                          // cooled below the warning level: on again
        {f::ot, false, ds_ot},                 // a jump straight to the limit
        {0, true, 0},                          // and straight back: on at once
    };
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
        const auto &s = steps[i];
        h->set_driver_faults(pan, s.present);
        h->run_for(1000);
        EXPECT_EQ(turns(), s.turns) << "step " << i;
        EXPECT_EQ(h->driver_on(pan), s.turns) << "step " << i;
        EXPECT_EQ(drv(ds_ot | ds_otpw), s.flags) << "step " << i;
    }
}

// A short to ground latches: the flags and the shutdown stay after the short has gone, until
// the driver is disabled, by TOFF 0 or by the enable input, and enabled again. A short still
// present when the driver comes back trips it again.
TEST_F(protection, a_short_to_ground_latches_until_the_driver_is_disabled_and_enabled) {
    struct {
        const char *name;
        uint32_t fault, flag;
        bool by_enable_line;
    } cases[] = {
        {"phase A, TOFF 0", f::s2ga, ds_s2ga, false},
        {"phase B, TOFF 0", f::s2gb, ds_s2gb, false},
        {"phase A, enable line", f::s2ga, ds_s2ga, true},
        {"both phases, enable line", f::s2ga | f::s2gb, ds_s2ga | ds_s2gb, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ugpio_sim_reset();
        // The default head's enable line 17, held at its enabling level.
        pantilt_sim::head_config config = pantilt_sim::default_head();
        h = std::make_unique<pantilt_sim::head>(config);
        power_driver(*h);
        ugpio_sim_break_line(17, 1);
        start_turning();
        ASSERT_TRUE(turns());
        const auto disable = [&] {
            if (c.by_enable_line)
                ugpio_sim_break_line(17, 0);
            else
                wr(pan, reg::CHOPCONF, setup_chopconf & ~0xFu);
            h->run_for(1000);
        };
        const auto enable = [&] {
            if (c.by_enable_line)
                ugpio_sim_break_line(17, 1);
            else
                wr(pan, reg::CHOPCONF, setup_chopconf);
            h->run_for(1000);
        };

        h->set_driver_faults(pan, c.fault);
        h->run_for(1000);
        EXPECT_FALSE(turns());
        EXPECT_EQ(drv(ds_s2ga | ds_s2gb), c.flag);
        h->set_driver_faults(pan, 0);  // the short is gone
        h->run_for(1000);
        EXPECT_FALSE(turns()) << "latched after the short has gone";
        EXPECT_EQ(drv(ds_s2ga | ds_s2gb), c.flag) << "the flags stay";
        // Disabled and enabled while the short lasts: it trips again.
        h->set_driver_faults(pan, c.fault);
        disable();
        EXPECT_EQ(drv(ds_s2ga | ds_s2gb), 0u) << "disabling resets the flags";
        enable();
        EXPECT_FALSE(turns()) << "a short still present trips again";
        EXPECT_EQ(drv(ds_s2ga | ds_s2gb), c.flag);
        // The short mended, then disabled and enabled: the driver runs.
        h->set_driver_faults(pan, 0);
        disable();
        EXPECT_FALSE(turns()) << "disabled";
        enable();
        EXPECT_TRUE(turns()) << "the recovery: disable and enable";
        EXPECT_EQ(drv(ds_s2ga | ds_s2gb), 0u);
        EXPECT_EQ(rd(pan, GSTAT) & drv_err, drv_err) << "the shutdown is still reported once";
        EXPECT_EQ(rd(pan, GSTAT) & drv_err, 0u);
    }
}

// A short while the driver is disabled is not seen (the bridges do not switch); it trips as
// soon as the driver is enabled.
TEST_F(protection, a_short_is_found_only_while_the_bridges_switch) {
    wr(pan, reg::CHOPCONF, setup_chopconf & ~0xFu);
    h->set_driver_faults(pan, f::s2gb);
    h->run_for(1000);
    EXPECT_EQ(drv(ds_s2gb), 0u);
    EXPECT_EQ(rd(pan, GSTAT), 0u);
    wr(pan, reg::CHOPCONF, setup_chopconf);
    h->run_for(1000);
    EXPECT_EQ(drv(ds_s2gb), ds_s2gb);
    EXPECT_EQ(rd(pan, GSTAT), drv_err);
    EXPECT_FALSE(turns());
}

}  // namespace
