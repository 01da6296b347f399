// The seam keeps the last requests only, in the order issued, so that a program with the seam
// linked in can poll for as long as it likes.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "controller/registers.h"
#include "device_fixture.h"

namespace {

class request_log : public test_support::device_test {
  protected:
    void TearDown() override {
        pantilt_driver::set_request_log_capacity(pantilt_driver::default_request_log_capacity);
        device_test::TearDown();
    }
    // Writes XTARGET of the pan controller with the values first .. first + n - 1.
    void write_targets(uint32_t first, uint32_t n) {
        for (uint32_t v = first; v < first + n; ++v)
            mcpt_write_reg(pan, mcpt::reg::XTARGET, v);
    }
    static std::vector<uint32_t> logged_values() {
        std::vector<uint32_t> values;
        for (const auto &r : pantilt_driver::requests())
            values.push_back(r.data);
        return values;
    }
};

TEST_F(request_log, keeps_the_last_requests_in_order) {
    pantilt_driver::set_request_log_capacity(4);
    write_targets(1, 3);
    EXPECT_EQ(logged_values(), (std::vector<uint32_t>{1, 2, 3})) << "below the bound: all";
    write_targets(4, 3);
    EXPECT_EQ(logged_values(), (std::vector<uint32_t>{3, 4, 5, 6}));
    write_targets(7, 1);
    EXPECT_EQ(logged_values(), (std::vector<uint32_t>{4, 5, 6, 7})) << "read, then added to";
    write_targets(8, 9);
    EXPECT_EQ(logged_values(), (std::vector<uint32_t>{13, 14, 15, 16}));
    pantilt_driver::clear_requests();
    write_targets(20, 1);
    EXPECT_EQ(logged_values(), (std::vector<uint32_t>{20}));
}

// Polls far beyond the bound leave a log of the bound, not of every request.
TEST_F(request_log, polls_without_end_hold_the_default_bound) {
    int32_t status = 0;
    int32_t motion = 0;
    for (int i = 0; i < 200000; ++i)
        mcpt_get_stat(pan, &status, &motion);
    const auto &log = pantilt_driver::requests();
    ASSERT_EQ(log.size(), pantilt_driver::default_request_log_capacity);
    EXPECT_EQ(log.capacity(), pantilt_driver::default_request_log_capacity);
    EXPECT_EQ(log.back().reg, mcpt::reg::DRV_STATUS);
}

TEST_F(request_log, a_capacity_of_zero_keeps_one) {
    pantilt_driver::set_request_log_capacity(0);
    EXPECT_EQ(pantilt_driver::request_log_capacity(), 1u);
    write_targets(1, 5);
    EXPECT_EQ(logged_values(), (std::vector<uint32_t>{5}));
}

}  // namespace
