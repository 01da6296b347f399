// The diagnosis: the register checks on a scripted controller, a snapshot of a running owner,
// and the form on the bus read back into the same report.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device_fixture.h"
#include "pantilt/diagnosis.h"
#include "pantilt/link.h"
#include "pantilt/registers.h"

using namespace test_support;

namespace {

class core_diagnosis : public device_test {};

TEST_F(core_diagnosis, the_link_check_tells_a_dead_link_and_another_chip) {
    const struct {
        const char *what;
        uint32_t ioin, drv_status;
        pt_link link;
    } cases[] = {
        {"a TMC5130", 0x11000000u, 0x80000000u, PT_LINK_OK},
        {"every register 0", 0, 0, PT_LINK_DEAD},
        {"another version", 0x30000001u, 0, PT_LINK_WRONG_CHIP},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        regs.reset();
        regs.at(1, PT_REG_IOIN) = c.ioin;
        regs.at(1, PT_REG_DRV_STATUS) = c.drv_status;
        pt_link_report lc{};
        EXPECT_EQ(pt_link_check(pan, &lc), c.link);
        EXPECT_EQ(lc.version, c.ioin >> 24);
    }
}

// The poll's link test: the same verdict on a dead link as the full check, in one read of
// DRV_STATUS while the controller answers; the whole sequence of reads in each case.
TEST_F(core_diagnosis, the_one_read_link_test_reads_the_rest_only_when_drv_status_is_0) {
    const uint32_t stst = 0x80000000u, ot = 1u << 25;
    const struct {
        const char *what;
        uint32_t ioin, drv_status, gconf;
        int dead;
        std::vector<reg_io> reads;
    } cases[] = {
        {"a TMC5130 at rest", 0x11000000u, stst, 0, 0, {rd(1, PT_REG_DRV_STATUS, stst)}},
        {"one with a fault", 0x11000000u, stst | ot, 0, 0,
         {rd(1, PT_REG_DRV_STATUS, stst | ot)}},
        {"every register 0", 0, 0, 0, 1,
         {rd(1, PT_REG_DRV_STATUS), rd(1, PT_REG_IOIN), rd(1, PT_REG_DRV_STATUS),
          rd(1, PT_REG_GCONF), rd(1, PT_REG_CHOPCONF)}},
        {"DRV_STATUS 0, another register not", 0, 0, 4, 0,
         {rd(1, PT_REG_DRV_STATUS), rd(1, PT_REG_IOIN), rd(1, PT_REG_DRV_STATUS),
          rd(1, PT_REG_GCONF, 4), rd(1, PT_REG_CHOPCONF)}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        regs.reset();
        regs.at(1, PT_REG_IOIN) = c.ioin;
        regs.at(1, PT_REG_DRV_STATUS) = c.drv_status;
        regs.at(1, PT_REG_GCONF) = c.gconf;
        clear_history();
        uint32_t status = 1;
        EXPECT_EQ(pt_link_dead(pan, &status), c.dead);
        EXPECT_EQ(status, c.drv_status);
        EXPECT_EQ(traffic(), c.reads);
        EXPECT_EQ(pt_link_dead(pan, &status) != 0, pt_link_check(pan, nullptr) == PT_LINK_DEAD)
            << "the full check's verdict";
    }
}

TEST(driver_faults, the_fault_bits_of_drv_status_by_their_names) {
    const struct {
        uint32_t drv_status;
        uint32_t faults;
        const char *names;
    } cases[] = {
        {0x80000000u, 0, ""},                            // stst only
        {1u << 25, 1u << 25, "ot"},
        {3u << 25, 3u << 25, "ot, otpw"},
        {0x1Eu << 24 | 0x80000000u, 0xFu << 25, "ot, otpw, s2ga, s2gb"},
        {3u << 29, 0, ""},                               // open load: an indication
        {0x001F03FFu, 0, ""},                            // CS_ACTUAL and SG_RESULT
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.names);
        EXPECT_EQ(pt_driver_faults(c.drv_status), c.faults);
        char names[64];
        pt_driver_fault_names(pt_driver_faults(c.drv_status), names, sizeof names);
        EXPECT_STREQ(names, c.names);
    }
    char small[5];
    pt_driver_fault_names(3u << 25, small, sizeof small);
    EXPECT_STREQ(small, "ot") << "cut to size, never a partial name beyond it";
}

TEST_F(core_diagnosis, a_snapshot_survives_the_bus_unchanged) {
    regs.at(1, PT_REG_IOIN) = regs.at(2, PT_REG_IOIN) = 0x11000000u;
    regs.at(1, PT_REG_DRV_STATUS) = 0x80000000u | (1u << 26);  // standstill, otpw
    regs.at(2, PT_REG_DRV_STATUS) = 0x80000000u;
    regs.at(2, PT_REG_GSTAT) = 0x2;  // drv_err
    pan->speed_comp = 5324;
    pt_diagnosis d;
    pt_diag_init(&d, PT_DIAG_SNAPSHOT);
    pt_diag_registers(&d, 0, pan);
    pt_diag_registers(&d, 1, tilt);
    pt_diag_owner_state(&d, 0, pan, 1, 0, "", "pantiltd");
    pt_diag_owner_state(&d, 1, tilt, 0, 1, "PAN position error: 2000 usteps off", "pantiltd");
    EXPECT_EQ(d.r[0][PT_CHECK_DRIVER].level, PT_DIAG_WARNING);
    EXPECT_STREQ(d.r[0][PT_CHECK_DRIVER].text, "overtemperature pre-warning");
    EXPECT_STREQ(d.r[0][PT_CHECK_HOMING].text, "homed by pantiltd, speed_comp=5324 ratio=1.300");
    EXPECT_EQ(d.r[1][PT_CHECK_GSTAT].level, PT_DIAG_FAULT);
    EXPECT_EQ(d.r[1][PT_CHECK_HOMING].level, PT_DIAG_FAULT);
    EXPECT_EQ(pt_diag_faults(&d), 3);

    pt_diagnosis back;
    pt_diag_init(&back, 0);
    for (int a = 0; a < 2; a++) {
        GVariant *v = g_variant_ref_sink(pt_diag_to_variant(&d, a));
        EXPECT_STREQ(g_variant_get_type_string(v), "a(sss)");
        EXPECT_EQ(g_variant_n_children(v), 5u);
        EXPECT_EQ(pt_diag_from_variant(&back, a, v), 0);
        g_variant_unref(v);
    }
    EXPECT_EQ(back.checks, static_cast<unsigned>(PT_DIAG_SNAPSHOT));
    for (int a = 0; a < 2; a++)
        for (unsigned c = 0; c < PT_CHECK_COUNT; c++) {
            if (!(d.checks & PT_DIAG_BIT(c))) continue;
            EXPECT_EQ(back.r[a][c].level, d.r[a][c].level)
                << pt_diag_check_name(static_cast<pt_diag_check>(c));
            EXPECT_STREQ(back.r[a][c].text, d.r[a][c].text);
        }
    GVariant *wrong = g_variant_ref_sink(g_variant_new_string("x"));
    EXPECT_EQ(pt_diag_from_variant(&back, 0, wrong), -1);
    g_variant_unref(wrong);
}

}  // namespace
