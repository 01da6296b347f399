// Moves and polls take no heap memory, whatever they find.
#include <gtest/gtest.h>

#include <glib.h>

#include <cstdint>

#include "allocation_counter.h"
#include "axis_fixture.h"

using namespace test_support;
namespace reg = mcpt::reg;

namespace {

class no_allocation : public axis_test {
  protected:
    void SetUp() override {
        axis_test::SetUp();
        pan->ends_joined = 1;
        // The request log grows on the heap; it stays off while allocations are counted.
        pantilt_driver::set_recording(false);
    }
    void TearDown() override {
        pantilt_driver::set_recording(true);
        axis_test::TearDown();
    }
};

TEST_F(no_allocation, the_counter_sees_allocations) {
    const size_t before = allocations();
    g_free(g_strdup("counted"));
    EXPECT_GT(allocations(), before);
}

TEST_F(no_allocation, moves_and_polls_allocate_nothing) {
    // Every latch is far off its learned position, so each poll logs as well.
    regs.at(pan_ch, reg::RAMP_STAT) = 0xC;
    regs.at(tilt_ch, reg::RAMP_STAT) = 0xC;
    regs.at(pan_ch, reg::XLATCH) = 221000;
    regs.at(tilt_ch, reg::XLATCH) = 28600;
    set_position(pan_ch, 221000 + 230400);
    set_position(tilt_ch, -5000);
    int32_t pos = 0;
    int32_t status = 0;
    int32_t motion = 0;

    const size_t before = allocations();
    for (int round = 0; round < 8; ++round) {
        for (mcpt_dev *d : {pan, tilt}) {
            mcpt_move_dist(d, -95000, 1000);
            mcpt_move_dest(d, 100, 1000, 'p');
            mcpt_move_dest(d, 100, 1000, 'x');
            mcpt_move_cont(d, -2000);
            mcpt_move_stop(d);
            mcpt_get_pos(d, &pos);
            mcpt_get_stat(d, &status, &motion);
        }
        // Alternate motion and standstill so that moves end, misses count and the pan folds.
        set_still(pan_ch, round % 2 == 1);
        set_still(tilt_ch, round % 2 == 1);
        set_position(pan_ch, 221000 + 230400);
        regs.at(pan_ch, reg::XLATCH) = round % 2 == 0 ? 221000 : 9000;
    }
    const size_t made = allocations() - before;
    EXPECT_EQ(made, 0u);
    EXPECT_GT(log_capture_count(), 0u) << "the polls did log";
}

}  // namespace
