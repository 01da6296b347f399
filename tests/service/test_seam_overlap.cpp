// The driver seam counts device requests that arrive while another is still being served:
// the library expects its calls not to overlap, and the service tests rely on this count.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "mcpt.h"
#include "pantilt_driver/seam.h"

namespace {

// Holds the first register request until released, so that a second one meets it in flight.
class holding_backend : public pantilt_driver::backend {
  public:
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    int reg_access(uint32_t, bool, uint8_t, uint32_t &data) override {
        data = 0;
        if (!entered.exchange(true))
            while (!release.load())
                std::this_thread::yield();
        return 0;
    }
};

TEST(seam_overlap, requests_one_after_another_do_not_count) {
    holding_backend b;
    b.entered = true;  // never hold
    pantilt_driver::install(&b);
    mcpt_dev **devs = nullptr;
    ASSERT_EQ(mcpt_init(&devs), 2);
    const unsigned long before = pantilt_driver::overlapping_requests();
    uint32_t v = 0;
    for (int i = 0; i < 100; ++i)
        mcpt_read_reg(devs[i % 2], 0x21, &v);
    EXPECT_EQ(pantilt_driver::overlapping_requests(), before);
    pantilt_driver::install(nullptr);
}

TEST(seam_overlap, a_request_meeting_another_in_flight_is_counted) {
#ifdef SEAM_OVERLAP_EMULATED
    GTEST_SKIP() << "threads crash under the target's user-mode emulator";
#endif
    holding_backend b;
    pantilt_driver::install(&b);
    mcpt_dev **devs = nullptr;
    ASSERT_EQ(mcpt_init(&devs), 2);
    const unsigned long before = pantilt_driver::overlapping_requests();
    std::thread first([&] {
        uint32_t v = 0;
        mcpt_read_reg(devs[0], 0x21, &v);
    });
    while (!b.entered.load())
        std::this_thread::yield();
    std::thread second([&] {
        uint32_t v = 0;
        mcpt_read_reg(devs[1], 0x21, &v);
    });
    // The second request is in flight as soon as it waits for the first (bounded wait).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pantilt_driver::overlapping_requests() == before &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    b.release = true;
    first.join();
    second.join();
    EXPECT_EQ(pantilt_driver::overlapping_requests(), before + 1);
    pantilt_driver::install(nullptr);
}

}  // namespace
