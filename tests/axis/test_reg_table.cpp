// Register tables: written row by row up to the end row, and the table loaded at setup.
#include <gtest/gtest.h>

#include "axis/reg_table.h"
#include "axis_fixture.h"

using namespace test_support;
using namespace axis_tests;

namespace {

class reg_table : public axis_test {};

// Only the row 255, -1 ends the table: neither value -1 at register 0x27 nor register 0x00 stops
// it, and the row behind the end is not written. Axis 1 goes out as channel 2.
TEST_F(reg_table, writes_rows_in_order_up_to_the_end_row) {
    const reg_setting table[] = {{0x20, 1}, {0x27, -1}, {0x00, 7}, {255, -1}, {0x21, 5}};
    mcpt::apply_reg_table(pan->fd, 1, table);
    EXPECT_EQ(traffic(),
              (std::vector<reg_io>{wr(2, 0x20, 1), wr(2, 0x27, 0xFFFFFFFF), wr(2, 0x00, 7)}));
}

TEST_F(reg_table, empty_table_writes_nothing) {
    const reg_setting table[] = {{255, -1}, {0x21, 5}};
    mcpt::apply_reg_table(pan->fd, 0, table);
    EXPECT_TRUE(pantilt_driver::requests().empty());
}

// The 26 setup rows occupy indexes 0 to 25, which puts the end row at 26.
TEST_F(reg_table, initial_config_holds_the_setup_rows_and_the_end_row) {
    mcpt::apply_reg_table(pan->fd, 0, initial_config);
    EXPECT_EQ(traffic(), initial_rows(1));
    EXPECT_EQ(initial_config[26].reg, 255);
    EXPECT_EQ(initial_config[26].value, -1);
}

}  // namespace
