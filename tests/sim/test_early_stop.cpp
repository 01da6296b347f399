// Early ramp termination: VMAX 0 in positioning mode stops with AMAX (A1 below V1), unless the
// ramp already brakes for its target; then it brakes on as planned and ends at XTARGET.
//
// All cases run at 12.8 MHz, where one ramp update is exactly 40 us, and with ramp values
// chosen so that every speed is a whole multiple of its rate: the distances are then sums of
// arithmetic series, in units of 2^-23 microsteps, and the final count is exact.
#include <algorithm>
#include <ostream>
#include <string>

#include "sim_fixture.h"

using namespace sim_test;

namespace {

constexpr uint32_t fclk = 12800000;
constexpr int64_t update = 40;  // us per ramp update at fclk
constexpr int64_t one_step = int64_t{1} << 23;

pantilt_sim::head_config bare_head() {
    pantilt_sim::head_config c = pantilt_sim::default_head();
    c.axes[pan].flags.clear();
    c.axes[pan].fclk_hz = fclk;
    return c;
}

// Sum of s - k*d for k = 1..n.
int64_t series(int64_t s, int64_t d, int64_t n) {
    return n * s - d * (n * (n + 1) / 2);
}

// Travel (2^-23 microsteps) of the updates after one at speed s8 (VMAX units x 256) while the
// ramp slows to 0 with rate `above` over v1_8 and `below` at and under it, the speeds being
// whole multiples of the rates.
int64_t stop_travel(int64_t s8, int64_t v1_8, int64_t above, int64_t below) {
    int64_t total = 0;
    if (v1_8 > 0 && s8 > v1_8) {
        const int64_t m = (s8 - v1_8) / above;
        total += series(s8, above, m);
        s8 = v1_8;
        return total + series(s8, below, s8 / below - 1);
    }
    const int64_t rate = v1_8 > 0 ? below : above;
    return total + series(s8, rate, s8 / rate - 1);
}

struct accel_case {
    const char *name;
    ramp r;
    int64_t updates;  // VMAX 0 written after this many updates
};

void PrintTo(const accel_case &c, std::ostream *os) {
    *os << c.name;
}

class early_stop : public sim, public ::testing::WithParamInterface<accel_case> {};

// VMAX 0 while the ramp accelerates or cruises: the speed falls by AMAX per update above V1 and
// by A1 at or below V1, whatever DMAX and D1 say.
TEST_P(early_stop, vmax_zero_before_braking_stops_with_the_acceleration_rates) {
    const accel_case &c = GetParam();
    make(bare_head());
    load_ramp(pan, c.r);
    wr(pan, reg::XTARGET, 100000000);
    h->run_for(c.updates * update);

    // Travel so far: A1 up to V1, AMAX up to VMAX, then VMAX.
    const int64_t v1_8 = int64_t{c.r.v1} << 8, vmax8 = int64_t{c.r.vmax} << 8;
    const int64_t a1 = c.r.a1, amax = c.r.amax;
    int64_t travel = 0, s8 = 0, k = c.updates;
    if (v1_8 > 0) {
        const int64_t n = std::min(k, (std::min(v1_8, vmax8)) / a1);
        travel += n * (n + 1) / 2 * a1;
        s8 = n * a1;
        k -= n;
    }
    if (k > 0 && s8 < vmax8) {
        const int64_t n = std::min(k, (vmax8 - s8) / amax);
        travel += n * s8 + amax * (n * (n + 1) / 2);
        s8 += n * amax;
        k -= n;
    }
    travel += k * s8;
    ASSERT_EQ(count(pan), travel / one_step) << "the ramp up differs from the closed form";

    wr(pan, reg::VMAX, 0);
    ASSERT_TRUE(run_until([&] { return h->peek(pan, reg::VACTUAL) == 0; }, update, 10000000));
    travel += stop_travel(s8, v1_8, amax, a1);
    EXPECT_EQ(count(pan), travel / one_step);
    const uint32_t stat = rd(pan, reg::RAMP_STAT);
    EXPECT_EQ(stat & reg::ramp_stat::position_reached, 0u);
    EXPECT_EQ(stat & reg::ramp_stat::event_pos_reached, 0u);

    // Restoring VMAX resumes the move to its target.
    wr(pan, reg::XTARGET, static_cast<uint32_t>(count(pan) + 20000));
    const int32_t target = count(pan) + 20000;
    wr(pan, reg::VMAX, c.r.vmax);
    ASSERT_TRUE(run_until([&] { return stst(pan); }, 1000, 20000000));
    EXPECT_EQ(count(pan), target);
    EXPECT_NE(rd(pan, reg::RAMP_STAT) & reg::ramp_stat::position_reached, 0u);
}

// Rates are multiples of 256 so that every speed is a whole multiple of them.
INSTANTIATE_TEST_SUITE_P(
    cases, early_stop,
    ::testing::Values(
        // V1 = 0: AMAX alone, stopped while accelerating and while cruising.
        accel_case{"accel_amax_above_dmax", {0, 0, 0, 2048, 60000, 512, 512, 10}, 300},
        accel_case{"accel_amax_below_dmax", {0, 0, 0, 512, 60000, 4096, 4096, 10}, 3000},
        accel_case{"cruise_amax_above_dmax", {0, 0, 0, 2048, 60000, 512, 512, 10}, 20000},
        accel_case{"cruise_amax_below_dmax", {0, 0, 0, 512, 60000, 4096, 4096, 10}, 40000},
        // V1 > 0: A1 below V1, AMAX above it.
        accel_case{"accel_below_v1_a1_above_d1", {0, 1024, 20000, 512, 60000, 512, 256, 10}, 2000},
        accel_case{"accel_below_v1_a1_below_d1", {0, 256, 20000, 512, 60000, 512, 2048, 10}, 8000},
        accel_case{"accel_above_v1", {0, 1024, 20000, 512, 60000, 4096, 256, 10}, 10000},
        accel_case{
            "cruise_above_v1_a1_above_d1", {0, 1024, 20000, 512, 60000, 256, 256, 10}, 40000},
        accel_case{
            "cruise_above_v1_a1_below_d1", {0, 256, 20000, 2048, 60000, 4096, 4096, 10}, 40000}),
    [](const ::testing::TestParamInfo<accel_case> &i) { return std::string(i.param.name); });

struct braking_case {
    const char *name;
    ramp r;
    int32_t distance;
};

void PrintTo(const braking_case &c, std::ostream *os) {
    *os << c.name;
}

class early_stop_braking : public sim, public ::testing::WithParamInterface<braking_case> {};

// VMAX 0 once the ramp brakes for its target: the move still ends exactly at XTARGET with
// position_reached, at every update of the deceleration.
TEST_P(early_stop_braking, vmax_zero_while_braking_for_the_target_ends_at_the_target) {
    const braking_case &c = GetParam();
    // The undisturbed move: its last update of rising or constant speed and its end.
    make(bare_head());
    load_ramp(pan, c.r);
    wr(pan, reg::XTARGET, static_cast<uint32_t>(c.distance));
    int64_t peak = 0, end = 0;
    uint32_t last_speed = 0;
    for (int64_t u = 1; u < 1000000 && end == 0; ++u) {
        h->run_for(update);
        const uint32_t v = h->peek(pan, reg::VACTUAL);
        if (v >= last_speed && v != 0) peak = u;
        if (v == 0) end = u;
        last_speed = v;
    }
    ASSERT_GT(end, peak + 10);
    ASSERT_EQ(count(pan), c.distance);

    int32_t worst_shortfall = 0;
    // Every fourth update of the deceleration, the first and the last among them.
    const int64_t stride = 4;
    for (int64_t u = peak + 1; u < end; u += stride) {
        make(bare_head());
        load_ramp(pan, c.r);
        wr(pan, reg::XTARGET, static_cast<uint32_t>(c.distance));
        h->run_for(u * update);
        wr(pan, reg::VMAX, 0);
        h->run_for((end - u + 100) * update);
        const int32_t shortfall = c.distance - count(pan);
        if (shortfall > worst_shortfall) worst_shortfall = shortfall;
        const uint32_t stat = rd(pan, reg::RAMP_STAT);
        EXPECT_EQ(shortfall, 0) << "VMAX 0 at update " << u << " of " << end;
        EXPECT_NE(stat & reg::ramp_stat::position_reached, 0u) << "at update " << u;
        EXPECT_NE(stat & reg::ramp_stat::event_pos_reached, 0u) << "at update " << u;
    }
    EXPECT_EQ(worst_shortfall, 0);
}

INSTANTIATE_TEST_SUITE_P(
    cases, early_stop_braking,
    ::testing::Values(
        // The library's homing ramp: VMAX below V1, so A1 (16598) and D1 (9895) alone.
        braking_case{"homing_ramp_a1_above_d1", homing_ramp, 150000},
        braking_case{"a1_below_d1", {0, 9895, 162689, 6432, 129980, 18553, 16598, 10}, 150000},
        braking_case{"v1_zero_amax_above_dmax", {0, 0, 0, 18553, 129980, 6432, 6432, 10}, 400000},
        braking_case{"v1_zero_amax_below_dmax", {0, 0, 0, 6432, 129980, 18553, 18553, 10}, 400000},
        braking_case{"v1_below_vmax_amax_above_dmax",
                     {0, 16598, 60000, 18553, 129980, 6432, 9895, 10},
                     400000}),
    [](const ::testing::TestParamInfo<braking_case> &i) { return std::string(i.param.name); });

}  // namespace

namespace {

class early_stop_latch : public sim {};

// The stretch that a stop short of the target would have skipped holds a flag edge: braking
// on to XTARGET passes it, and the latch armed for it records it.
TEST_F(early_stop_latch, the_flag_edge_in_the_final_braking_stretch_is_latched) {
    // Pan on its flag centre; the flag leaves the sensor at 9600 on the way up to 12000.
    make_default();
    load_ramp(pan, homing_ramp);
    wr(pan, reg::SW_MODE, 0x44);  // latch where the flag leaves the sensor
    rd(pan, reg::RAMP_STAT);
    wr(pan, reg::XTARGET, 12000);
    // Into the deceleration: VACTUAL falls while the count is still short of the edge.
    uint32_t peak = 0;
    ASSERT_TRUE(run_until(
        [&] {
            const uint32_t v = h->peek(pan, reg::VACTUAL);
            if (v > peak) peak = v;
            return v + 2000 < peak;
        },
        40, 2000000));
    ASSERT_LT(count(pan), 9000);
    wr(pan, reg::VMAX, 0);
    ASSERT_TRUE(run_until([&] { return stst(pan); }, 1000, 2000000));
    EXPECT_EQ(count(pan), 12000);
    const uint32_t stat = rd(pan, reg::RAMP_STAT);
    EXPECT_NE(stat & reg::ramp_stat::status_latch_l, 0u);
    EXPECT_NE(stat & reg::ramp_stat::position_reached, 0u);
    EXPECT_EQ(rd(pan, reg::XLATCH), 9600u);
}

}  // namespace
