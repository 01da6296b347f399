// When the head next changes on its own: a head at rest with nothing pending never does, so
// that whoever serves it can sleep until a request comes.
#include <cstdint>

#include "controller/registers.h"
#include "pantilt_sim/head.h"
#include "sim_fixture.h"

namespace {

namespace reg = mcpt::reg;
using pantilt_sim::pan;
using pantilt_sim::tilt;
constexpr int64_t none = INT64_MAX;
constexpr int64_t start = 1000;  // the head's first open

// A head opened at `start`, its drivers on.
std::unique_ptr<pantilt_sim::head> opened(const pantilt_sim::head_config &c) {
    auto h = std::make_unique<pantilt_sim::head>(sim_test::enable_tied_on(c));
    sim_test::power_driver(*h);
    h->advance_to(start);
    EXPECT_EQ(h->open_device(), 0);
    return h;
}

TEST(next_event, timed_faults_are_the_only_events_of_a_head_at_rest) {
    namespace df = pantilt_sim::driver_fault;
    struct {
        const char *name;
        pantilt_sim::head_config config;
        int64_t next;  // after the open
    } cases[] = {
        {"nothing pending", pantilt_sim::default_head(), none},
        {"driver faults at a time", pantilt_sim::default_head(), start + 5000},
        {"lost steps at a time", pantilt_sim::default_head(), start + 7000},
        {"requests failing from a time", pantilt_sim::default_head(), start + 9000},
        {"requests failing from the start", pantilt_sim::default_head(), none},
        {"lost steps at a position", pantilt_sim::default_head(), none},
    };
    // A warning only: a shutdown would let the tilt's load turn it, a sag to come.
    cases[1].config.axes[tilt].timed = {{df::otpw, 5000}};
    cases[2].config.axes[pan].slips = {{300, pantilt_sim::trigger_kind::at_time, 7000}};
    cases[3].config.request_errno = EIO;
    cases[3].config.request_errno_at_us = 9000;
    cases[4].config.request_errno = EIO;
    cases[5].config.axes[pan].slips = {{300, pantilt_sim::trigger_kind::at_position, 5000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto h = opened(c.config);
        EXPECT_EQ(h->next_event_us(), c.next);
        if (c.next == none) continue;
        // Due: the event is taken, and nothing is left.
        h->advance_to(c.next);
        EXPECT_EQ(h->next_event_us(), none);
    }
}

TEST(next_event, a_running_ramp_changes_now_and_its_end_is_sampled_once) {
    auto h = opened(pantilt_sim::default_head());
    pantilt_sim::trace_options t;
    t.keep_rows = true;
    ASSERT_TRUE(h->start_trace(t));
    h->write_register(pan, reg::AMAX, 1000);
    h->write_register(pan, reg::VMAX, 20000);
    h->write_register(pan, reg::RAMPMODE, 1);  // velocity mode, positive
    EXPECT_EQ(h->next_event_us(), h->now_us()) << "a ramp about to start";
    h->advance_to(start + 20000);
    ASSERT_TRUE(h->moving(pan));
    EXPECT_EQ(h->next_event_us(), start + 20000) << "a ramp that runs";
    // Stopped at once: the trace's next sample records the end of the move.
    h->write_register(pan, reg::AMAX, 65535);
    h->write_register(pan, reg::VMAX, 0);
    for (int64_t t_us = start + 20000; h->next_event_us() == h->now_us() && t_us < start + 200000;
         t_us += 100)
        h->advance_to(t_us);
    ASSERT_FALSE(h->moving(pan));
    const int64_t sample = h->next_event_us();
    ASSERT_NE(sample, none) << "the end of the move is still to be sampled";
    const size_t rows = h->rows().size();
    h->advance_to(sample);
    ASSERT_EQ(h->rows().size(), rows + 1);
    EXPECT_EQ(h->rows().back().vactual, 0);
    EXPECT_EQ(h->next_event_us(), none);
}

}  // namespace
