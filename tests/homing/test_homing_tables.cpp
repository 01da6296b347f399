// The exported ramp tables of homing and their scaled rewrite.
#include <gtest/gtest.h>

#include "controller/registers.h"
#include "homing/homing_tables.h"
#include "homing_fixture.h"

using namespace homing_test;
namespace reg = mcpt::reg;

namespace {

// A plain copy of one table entry with its own equality, so that whole tables can be compared as
// vectors.
struct row {
    unsigned reg;
    int32_t value;
    bool operator==(const row &o) const { return reg == o.reg && value == o.value; }
};

// Copies exactly n entries without looking for the end row, so n must not exceed the table.
// Counting the end row in lets a test check it too.
std::vector<row> rows_of(const reg_setting *table, size_t n) {
    std::vector<row> out;
    for (size_t i = 0; i < n; ++i)
        out.push_back({table[i].reg, table[i].value});
    return out;
}

TEST(homing_tables, hold_the_ramp_and_pwm_settings_of_each_axis) {
    const std::vector<row> common = {{0x13, 14},   {0x24, 16598}, {0x25, 162689},
                                     {0x26, 6432}, {0x28, 18553}, {0x2A, 9895}};
    std::vector<row> pan_rows = common, tilt_rows = common;
    pan_rows.push_back({0x70, 0x504E0});   // amplitude 224
    tilt_rows.push_back({0x70, 0x504A0});  // amplitude 160
    // The end row is the eighth entry, after six common rows and the one for 0x70, hence the 8
    // passed to rows_of.
    pan_rows.push_back({255, -1});
    tilt_rows.push_back({255, -1});
    EXPECT_EQ(rows_of(pan_cfg, 8), pan_rows);
    EXPECT_EQ(rows_of(tilt_cfg, 8), tilt_rows);
}

using scaled_table = test_support::device_test;

TEST_F(scaled_table, scales_only_the_accelerations_and_stops_at_the_end_row) {
    const reg_setting table[] = {
        {reg::TPWMTHRS, -1},     {reg::A1, 4096},   {reg::V1, 4096},
        {reg::AMAX, 0x00100000},  // × 8192 wraps to 0 at 32 bits
        {reg::VMAX, 4096},       {reg::DMAX, 1},    {reg::D1, 3000},
        {reg::TABLE_END, -1},    {reg::XACTUAL, 5},
    };
    // The factor counts in 4096ths, so 8192 doubles: 3000 becomes 6000. Argument 1 shows up as
    // channel 2 in the traffic. The first row also holds -1 and is still written, so the end is
    // found by register number, not by value.
    mcpt::apply_scaled_reg_table(pan->fd, 1, table, 8192);
    EXPECT_EQ(test_support::traffic(),
              (std::vector<test_support::reg_io>{
                  test_support::wr(2, reg::TPWMTHRS, 0xFFFFFFFF),
                  test_support::wr(2, reg::A1, 8192), test_support::wr(2, reg::V1, 4096),
                  test_support::wr(2, reg::AMAX, 0), test_support::wr(2, reg::VMAX, 4096),
                  test_support::wr(2, reg::DMAX, 2), test_support::wr(2, reg::D1, 6000)}));
}

// The tables live in writable data and are read afresh by every run.
TEST_F(homing, run_writes_the_tables_as_they_stand) {
    const int32_t stored = pan_cfg[1].value;
    pan_cfg[1].value = 1234;
    home();
    // Put back before the first assertion, because a failed ASSERT leaves the test at once and
    // would pass the changed table on to later tests.
    pan_cfg[1].value = stored;

    const auto ch1 = run_passes(1);
    ASSERT_FALSE(ch1.empty());
    ASSERT_GE(ch1[0].size(), 2u);
    EXPECT_EQ(ch1[0][0], wr(1, reg::TPWMTHRS, 14));
    EXPECT_EQ(ch1[0][1], wr(1, reg::A1, 1234));
}

}  // namespace
