// Register transport and library start against the register-file driver.
#include <gtest/gtest.h>

#include <cerrno>
#include <syslog.h>

#include "axis/state.h"
#include "controller/device_contract.h"
#include "controller/registers.h"
#include "device_fixture.h"

using namespace test_support;
namespace dev = mcpt::device;

namespace {

class transport : public device_test {};

// The second lowest byte of a command word is the register number, and the lowest is 0x80 with the
// channel shifted left by one and bit 0 set for a read. A pan write gives 0x80 + 1*2 = 0x82, a
// tilt read 0x80 + 2*2 + 1 = 0x85, a pan read 0x83.
TEST_F(transport, command_words_carry_channel_register_and_fixed_fields) {
    uint32_t v = 0;
    mcpt_write_reg(pan, mcpt::reg::XACTUAL, 0x12345678);
    mcpt_read_reg(tilt, mcpt::reg::DRV_STATUS, &v);
    mcpt_read_reg(pan, mcpt::reg::XACTUAL_ALT, &v);
    const auto &r = pantilt_driver::requests();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].number, 0xC00C4C01u);
    EXPECT_EQ(r[0].cmd, 0x00142182u);
    EXPECT_EQ(r[0].data, 0x12345678u);
    EXPECT_EQ(r[1].cmd, 0x00146F85u);
    EXPECT_EQ(r[2].cmd, 0x0014A183u);
    for (const auto &q : r) {
        EXPECT_EQ(q.reserved, 0u);
        EXPECT_EQ(q.cmd >> 24, 0u);
        if (q.read) {
            EXPECT_EQ(q.data, 0u) << "a read sends data 0";
        }
    }
}

TEST_F(transport, register_number_is_masked_to_eight_bits) {
    uint32_t v = 0;
    // 0x121 & 0xFF is 0x21. Unmasked, bit 8 of the register number would spill into the fixed byte
    // above it and turn 0x14 into 0x15.
    mcpt_write_reg(pan, 0x121, 7);
    mcpt_read_reg(pan, 0x16F, &v);
    EXPECT_EQ(traffic(), (std::vector<reg_io>{wr(1, 0x21, 7), rd(1, 0x6F, 0)}));
}

TEST_F(transport, channel_is_two_for_tilt_and_one_for_any_other_axis) {
    struct {
        uint32_t axis;
        uint32_t channel;
    } cases[] = {{0, 1}, {1, 2}, {5, 1}, {0xFFFFFFFF, 1}};
    for (const auto &c : cases) {
        // Without this, traffic()[0] would still be the write of the first case.
        clear_history();
        // The copy keeps the descriptor that init opened, so the write reaches the driver while
        // the shared pan record keeps its axis.
        mcpt_dev d = *pan;
        d.axis = c.axis;
        mcpt_write_reg(&d, 0x20, 1);
        ASSERT_EQ(traffic().size(), 1u);
        EXPECT_EQ(traffic()[0].channel, c.channel) << "axis " << c.axis;
    }
}

TEST_F(transport, read_returns_register_content_and_zero_when_the_driver_refuses) {
    regs.at(2, 0x36) = 0xFFFFFF9C;  // XLATCH -100
    uint32_t v = 1;
    EXPECT_EQ(mcpt_read_reg(tilt, 0x36, &v), 0);
    EXPECT_EQ(v, 0xFFFFFF9Cu);
    regs.fail_errno = EIO;
    // Preset to a nonzero value, so the 0 seen below must have been stored by the failed read. The
    // return value is 0 either way, so a caller cannot tell a refused read from a register holding
    // 0.
    v = 1;
    EXPECT_EQ(mcpt_read_reg(tilt, 0x36, &v), 0);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(mcpt_write_reg(tilt, 0x36, 3), 0);
    // The refusal shows only in the driver's own record; the write call returned 0.
    EXPECT_EQ(pantilt_driver::requests().back().result, -1);
}

TEST_F(transport, raw_access_works_before_setup) {
    uint32_t v = 0;
    EXPECT_EQ(mcpt_write_reg(pan, 0x2D, 500), 0);
    EXPECT_EQ(mcpt_read_reg(pan, 0x2D, &v), 0);
    EXPECT_EQ(v, 500u);
    EXPECT_EQ(regs.at(1, 0x2D), 500u);
}

class library_start : public device_test {};

TEST_F(library_start, init_hands_out_both_records) {
    mcpt_dev **got = nullptr;
    ASSERT_EQ(mcpt_init(&got), 2);
    EXPECT_EQ(got, mcpt_devs);
    // The array ends with a null pointer, so a host can walk it without knowing the count.
    EXPECT_EQ(got[2], nullptr);
    for (uint32_t i = 0; i < 2; ++i) {
        const mcpt_dev *d = got[i];
        EXPECT_EQ(d->axis, i);
        EXPECT_STREQ(d->name, i == 0 ? "Pan" : "Tilt");
        EXPECT_GE(d->fd, 0);
        // Both axes share one descriptor; closing it for one record would cut off the other.
        EXPECT_EQ(d->fd, got[0]->fd);
        EXPECT_EQ(d->speed_comp, 5324u);
        EXPECT_EQ(d->enable_pin, 0);
        EXPECT_EQ(d->error, 0);
        EXPECT_EQ(d->ready, 0);
        EXPECT_EQ(d->dir, 0);
        EXPECT_EQ(d->current, 0u);
        EXPECT_EQ(d->power_modes, 0);
    }
    EXPECT_TRUE(pantilt_driver::requests().empty()) << "init sends nothing to the controllers";
    EXPECT_EQ(log_capture_count(), 0u);
}

TEST_F(library_start, missing_device_logs_once_and_leaves_the_host_variable) {
    // With no driver installed the open fails.
    pantilt_driver::install(nullptr);
    // A marker address, compared and never dereferenced.
    mcpt_dev **host = reinterpret_cast<mcpt_dev **>(0x1234);
    EXPECT_EQ(mcpt_init(&host), -1);
    EXPECT_EQ(host, reinterpret_cast<mcpt_dev **>(0x1234));
    EXPECT_EQ(mcpt_devs[0]->fd, -1);
    // Only the first record gets -1. The second holds 0, which is a valid descriptor number, so
    // failure must be read from the return value of mcpt_init.
    EXPECT_EQ(mcpt_devs[1]->fd, 0);
    EXPECT_EQ(mcpt_devs[0]->name, nullptr);
    EXPECT_EQ(
        log_lines(),
        (std::vector<log_line>{{LOG_ERR, "/dev/pantilt open failed, No such file or directory!"}}));
}

TEST_F(library_start, second_init_resets_records_but_keeps_supervision_state) {
    pan->ready = 1;
    pan->error = 1;
    pan->speed_comp = 6000;
    tilt->dir = -1;
    mcpt::mcpt_state.missed_triggers[1] = 2;
    mcpt::mcpt_state.flag_window[0][0] = {9600, 9650, 9550};
    mcpt_dev **got = nullptr;
    ASSERT_EQ(mcpt_init(&got), 2);
    EXPECT_EQ(pan->ready, 0);
    EXPECT_EQ(pan->error, 0);
    EXPECT_EQ(pan->speed_comp, 5324u);
    EXPECT_EQ(tilt->dir, 0);
    EXPECT_EQ(mcpt::mcpt_state.missed_triggers[1], 2);
    EXPECT_EQ(mcpt::mcpt_state.flag_window[0][0].max, 9650);
    // This state is global and survives mcpt_init, as just shown, so it is cleared by hand to keep
    // it out of later tests.
    mcpt::mcpt_state = {};
}

}  // namespace
