// The homing call against the register-file driver: record selection, the start of both
// machines, a complete run pass by pass, and the ending with one axis failed.
#include <gtest/gtest.h>

#include <cstring>
#include <syslog.h>

#include "controller/registers.h"
#include "homing_fixture.h"

using namespace homing_test;
namespace reg = mcpt::reg;

namespace {

// A register table as written at the start of every run.
pass unscaled_table(uint32_t ch) {
    // Values before any factor is applied. The closing tables of a successful run scale A1, AMAX,
    // DMAX and D1 and leave the other three as they are here. PWMCONF is the one value that
    // differs between the channels.
    return {wr(ch, reg::TPWMTHRS, 14),
            wr(ch, reg::A1, 16598),
            wr(ch, reg::V1, 162689),
            wr(ch, reg::AMAX, 6432),
            wr(ch, reg::DMAX, 18553),
            wr(ch, reg::D1, 9895),
            wr(ch, reg::PWMCONF, ch == 1 ? 0x504E0u : 0x504A0u)};
}
pass unscaled_tables() {
    // Pan's table comes first here, whereas the scaled tables at the end of a run start with tilt.
    return unscaled_table(1) + unscaled_table(2);
}

// Start of a machine with the flag away from the sensor.
pass seek_onto_flag(uint32_t ch, uint32_t vmax) {
    // RAMPMODE comes last, after the speed and switch mode for the run are in place. Comparing
    // passes checks this order as well as the values.
    return {wr(ch, reg::SW_MODE, 0x64), rd(ch, reg::RAMP_STAT, 0), wr(ch, reg::VMAX, vmax),
            wr(ch, reg::SW_MODE, 0x825), wr(ch, reg::RAMPMODE, 2)};
}

using selection = homing;

TEST_F(selection, lists_without_both_axes_are_refused_untouched) {
    // A copy of pan under an axis number that is neither pan nor tilt: the list holding it has two
    // entries but still lacks pan.
    mcpt_dev other = *pan;
    other.axis = 7;
    mcpt_dev *only_null[] = {nullptr};
    mcpt_dev *only_pan[] = {pan, nullptr};
    mcpt_dev *only_tilt[] = {tilt, nullptr};
    mcpt_dev *other_and_tilt[] = {&other, tilt, nullptr};
    struct {
        const char *name;
        mcpt_dev **list;
    } cases[] = {
        {"only the end entry", only_null},   {"pan only", only_pan},      {"tilt only", only_tilt},
        {"axis 7 and tilt", other_and_tilt}, {"no list at all", nullptr},
    };

    // Values a homing start would reset. Were they at their defaults, a call that cleared the
    // state before refusing the list would go unnoticed.
    mcpt::mcpt_state.home_state[0] = mcpt::home_phase::done;
    mcpt::mcpt_state.expect_trigger[1] = 1;
    mcpt::mcpt_state.flag_window[0][1] = {9600, 9650, 9550};
    pan->error = 1;
    tilt->ready = 0;
    mcpt::supervision_block before;
    // Copied as bytes because the comparison is by bytes, padding included.
    std::memcpy(&before, &mcpt::mcpt_state, sizeof before);
    const mcpt_dev pan_before = *pan;
    const mcpt_dev tilt_before = *tilt;

    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        clear_history();
        EXPECT_EQ(home(c.list), -5);
        EXPECT_TRUE(pantilt_driver::requests().empty());
        EXPECT_EQ(std::memcmp(&before, &mcpt::mcpt_state, sizeof before), 0);
        EXPECT_EQ(std::memcmp(&pan_before, pan, sizeof pan_before), 0);
        EXPECT_EQ(std::memcmp(&tilt_before, tilt, sizeof tilt_before), 0);
        EXPECT_TRUE(test_support::log_lines().empty());
    }
}

TEST_F(selection, the_last_record_of_an_axis_is_homed) {
    // The earlier record differs in speed, so the first VMAX tells which one was used: 50000 would
    // give 64990 instead of 129980. Its error and ready values must survive the call.
    mcpt_dev earlier_pan = *pan;
    earlier_pan.reset_speed = 50000;
    earlier_pan.error = 7;
    earlier_pan.ready = 0;
    mcpt_dev *list[] = {tilt, &earlier_pan, pan, nullptr};

    EXPECT_EQ(home(list), -5);  // nothing answers standstill: both seeks time out

    const auto ch1 = run_passes(1);
    // Element 0 is read next, so an empty trace has to end the test here.
    ASSERT_GE(ch1.size(), 1u);
    EXPECT_EQ(ch1[0], unscaled_table(1) + seek_onto_flag(1, fast_at_init))
        << "pan runs at the later record's speed";
    EXPECT_EQ(pan->ready, 1);
    EXPECT_EQ(pan->error, 1);
    // The record passed over is not written to, although it names the same axis.
    EXPECT_EQ(earlier_pan.error, 7);
    EXPECT_EQ(earlier_pan.ready, 0);
}

using start = homing;

// The first run heads for the flag edge on the flag's positive side: off the flag in positive
// direction when the flag covers the sensor, onto it in negative direction otherwise.
TEST_F(start, seeks_the_edge_from_either_side_at_the_current_factor) {
    // Bit 0 of RAMP_STAT alone picks the direction: 0xFFFFFFFE sets every other bit and still
    // starts the same run as 0. The last row shows that the start uses the factor held in the
    // record, not a fixed 5324.
    struct {
        uint32_t ramp_stat;
        uint32_t speed_comp;
        uint32_t vmax;
        uint32_t sw_mode;
        uint32_t rampmode;
    } cases[] = {
        {0x0, 5324, fast_at_init, 0x825, 2},
        {0x1, 5324, fast_at_init, 0x892, 1},
        {0x1 | 0xC, 5324, fast_at_init, 0x892, 1},  // latch flags do not matter
        {0xFFFFFFFE, 5324, fast_at_init, 0x825, 2},
        {0x0, 6000, 146484, 0x825, 2},  // factor of an earlier homing: 100000 × 6000 / 4096
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "RAMP_STAT 0x" << std::hex << c.ramp_stat << std::dec
                                        << ", factor " << c.speed_comp);
        for (uint32_t ch : {1u, 2u})
            regs.queue_reads(ch, reg::RAMP_STAT, {c.ramp_stat});
        pan->speed_comp = c.speed_comp;
        tilt->speed_comp = c.speed_comp;

        // The result does not matter: no standstill is scripted, so the seeks time out, and only
        // the first pass is examined.
        home();

        const auto all = run_passes();
        ASSERT_FALSE(all.empty());
        auto seek = [&](uint32_t ch) {
            return pass{wr(ch, reg::SW_MODE, 0x64), rd(ch, reg::RAMP_STAT, c.ramp_stat),
                        wr(ch, reg::VMAX, c.vmax), wr(ch, reg::SW_MODE, c.sw_mode),
                        wr(ch, reg::RAMPMODE, c.rampmode)};
        };
        // Both tables are written before either axis starts, then pan starts before tilt.
        EXPECT_EQ(all[0], unscaled_tables() + seek(1) + seek(2));
        restart();
    }
}

// Pan moves 2 passes in seek, 1 in back_off, 1 in approach, 1 in leave, 55 in measure, 1 in
// centre; tilt starts on its flag and ends first, so its done phase repeats until pan ends.
TEST_F(homing, complete_run_pass_by_pass) {
    // One number per phase, in the order seek, back_off, approach, leave, measure, centre. Each
    // counts the moving passes plus the one that sees standstill, so 3 means two moving passes.
    // They add up to 67; with the start and the done pass that makes 69 elements.
    standstill_in_pass(regs, 1, {3, 2, 2, 2, 56, 2});
    regs.queue_reads(1, reg::RAMP_STAT, {0, 0});
    // The seek's latch only places the back-off target. The slow latches 9650 and 9590 are the
    // ones the centre is computed from.
    regs.queue_reads(1, reg::XLATCH, {10000, 9650, 9590});
    // Read in this order: at the start of approach, at the start of leave, then as the two speed
    // samples.
    regs.queue_reads(1, reg::XACTUAL, {12560, 9000, 8000, 2800});
    // Tilt has five phases, as it goes from approach straight to measure without a leave phase.
    // The 54 lets measure end in the pass right after its second sample.
    standstill_in_pass(regs, 2, {2, 3, 1, 54, 3});
    regs.queue_reads(2, reg::RAMP_STAT, {1, 0});
    regs.queue_reads(2, reg::XLATCH, {57700, 57650});
    regs.queue_reads(2, reg::XACTUAL, {57000, 52200, 47650});
    // Leftovers of an earlier failure and of supervision, which a successful run has to clear.
    pan->error = 1;
    tilt->error = 1;
    pan->ready = tilt->ready = 0;
    mcpt::mcpt_state.expect_trigger[0] = mcpt::mcpt_state.missed_triggers[1] = 3;
    mcpt::mcpt_state.flag_window[1][0] = {57600, 57650, 57550};

    // Pan: 5200 µsteps in 500 ms is 10400 µsteps/s; factor 13000 × 4096 / 10400 = 5120,
    // ratio 10400 × 4096 / 13000 = 3276.
    std::vector<pass> p;
    p.push_back({wr(1, reg::SW_MODE, 0x64), rd(1, reg::RAMP_STAT, 0),
                 wr(1, reg::VMAX, fast_at_init), wr(1, reg::SW_MODE, 0x825),
                 wr(1, reg::RAMPMODE, 2)});
    append(p, repeat(moving(1), 2));
    // The pass that sees standstill also starts the next phase. The back-off target lies 2560 past
    // the latch: 10000 + 2560 = 12560.
    p.push_back({rd(1, reg::DRV_STATUS, stst), rd(1, reg::XLATCH, 10000), wr(1, reg::SW_MODE, 0x24),
                 wr(1, reg::RAMPMODE, 0), wr(1, reg::VMAX, fast_at_init),
                 wr(1, reg::XTARGET, 12560)});
    append(p, repeat(moving(1), 1));
    // Approach runs at the slow speed to a target taken from the present count: 12560 - 3840 =
    // 8720.
    p.push_back({rd(1, reg::DRV_STATUS, stst), rd(1, reg::RAMP_STAT, 0),
                 wr(1, reg::VMAX, slow_at_init), wr(1, reg::SW_MODE, 0x24), wr(1, reg::RAMPMODE, 0),
                 rd(1, reg::XACTUAL, 12560), wr(1, reg::XTARGET, 8720)});
    append(p, repeat(moving(1), 1));
    // Leave goes back the other way, 2560 up from the present count: 9000 + 2560 = 11560. Its
    // latch gives a second reading of the edge.
    p.push_back({rd(1, reg::DRV_STATUS, stst), rd(1, reg::XLATCH, 9650),
                 wr(1, reg::VMAX, slow_at_init), wr(1, reg::SW_MODE, 0x44), wr(1, reg::RAMPMODE, 0),
                 rd(1, reg::XACTUAL, 9000), wr(1, reg::XTARGET, 11560)});
    append(p, repeat(moving(1), 1));
    // The measuring run uses VMAX 13000, the raw homing speed without the factor, because the
    // factor is what it is to find.
    p.push_back({rd(1, reg::DRV_STATUS, stst), rd(1, reg::XLATCH, 9590), wr(1, reg::SW_MODE, 0x24),
                 wr(1, reg::RAMPMODE, 0), wr(1, reg::VMAX, 13000),
                 wr(1, reg::XTARGET, 0xFFFFFE66)});  // 9590 - 10000
    append(p, repeat(moving(1), 2));
    // The first sample is taken in the third pass of measure and the second 50 passes later, which
    // makes the 500 ms between them.
    p.push_back({rd(1, reg::XACTUAL, 8000), rd(1, reg::DRV_STATUS, 0)});
    append(p, repeat(moving(1), 49));
    p.push_back({rd(1, reg::XACTUAL, 2800), ratio(1, 3276), rd(1, reg::DRV_STATUS, 0)});
    append(p, repeat(moving(1), 2));
    // Centre: 9650 + (9590 - 9650) / 2 - 19200 / 2 = 20, at the new factor.
    p.push_back({rd(1, reg::DRV_STATUS, stst), wr(1, reg::VMAX, 125000), wr(1, reg::XTARGET, 20)});
    append(p, repeat(moving(1), 1));
    p.push_back({rd(1, reg::DRV_STATUS, stst)});
    // The count is set to 0 where the axis stands, and the target with it, so the axis has no
    // distance left to travel.
    p.push_back({rd(1, reg::RAMP_STAT, 0), wr(1, reg::VMAX, 0), wr(1, reg::XACTUAL, 0),
                 wr(1, reg::XTARGET, 0)});
    ASSERT_EQ(p.size(), 69u);

    // Tilt: 4800 µsteps in 500 ms is 9600 µsteps/s; factor 5546, ratio 3024.
    std::vector<pass> t;
    // Starting on the flag, tilt seeks upward off it, so it needs the opposite direction and
    // switch mode from pan.
    t.push_back({wr(2, reg::SW_MODE, 0x64), rd(2, reg::RAMP_STAT, 1),
                 wr(2, reg::VMAX, fast_at_init), wr(2, reg::SW_MODE, 0x892),
                 wr(2, reg::RAMPMODE, 1)});
    append(t, repeat(moving(2), 1));
    t.push_back({rd(2, reg::DRV_STATUS, stst), rd(2, reg::XLATCH, 57700), wr(2, reg::SW_MODE, 0x24),
                 wr(2, reg::RAMPMODE, 0), wr(2, reg::VMAX, fast_at_init),
                 wr(2, reg::XTARGET, 60260)});
    append(t, repeat(moving(2), 2));
    // The back-off left tilt above its flag, so approach heads down onto it, now at the slow
    // speed.
    t.push_back({rd(2, reg::DRV_STATUS, stst), rd(2, reg::RAMP_STAT, 0),
                 wr(2, reg::VMAX, slow_at_init), wr(2, reg::SW_MODE, 0x825),
                 wr(2, reg::RAMPMODE, 2)});
    t.push_back({rd(2, reg::DRV_STATUS, stst), rd(2, reg::XLATCH, 57650), wr(2, reg::SW_MODE, 0x24),
                 wr(2, reg::RAMPMODE, 0), wr(2, reg::VMAX, 13000), wr(2, reg::XTARGET, 47650)});
    append(t, repeat(moving(2), 2));
    t.push_back({rd(2, reg::XACTUAL, 57000), rd(2, reg::DRV_STATUS, 0)});
    append(t, repeat(moving(2), 49));
    t.push_back({rd(2, reg::XACTUAL, 52200), ratio(2, 3024), rd(2, reg::DRV_STATUS, 0)});
    // VMAX is 100000 × 5546 / 4096 = 135400, and the target is the edge latched in approach,
    // 57650.
    t.push_back({rd(2, reg::DRV_STATUS, stst), wr(2, reg::VMAX, 135400), rd(2, reg::XACTUAL, 47650),
                 wr(2, reg::XTARGET, 57650)});
    append(t, repeat(moving(2), 2));
    t.push_back({rd(2, reg::DRV_STATUS, stst)});
    // Tilt reaches done in pass 64 and pan in pass 68, so tilt writes its reference five times. It
    // counts from 57600 at its edge, not from 0.
    append(t, repeat({rd(2, reg::RAMP_STAT, 0), wr(2, reg::VMAX, 0), wr(2, reg::XACTUAL, 57600),
                      wr(2, reg::XTARGET, 57600)},
                     5));
    ASSERT_EQ(t.size(), p.size());

    std::vector<pass> expected;
    // Within a pass pan's requests come before tilt's, so the lists are joined in that order.
    for (size_t k = 0; k < p.size(); ++k)
        expected.push_back(p[k] + t[k]);
    // The tables are issued before the first sleep and therefore share element 0 with the two
    // starts.
    expected[0] = unscaled_tables() + expected[0];
    // Both homed: accelerations scaled by each axis's factor, tilt first.
    expected.push_back({wr(2, reg::TPWMTHRS, 14), wr(2, reg::A1, 22473), wr(2, reg::V1, 162689),
                        wr(2, reg::AMAX, 8708), wr(2, reg::DMAX, 25120), wr(2, reg::D1, 13397),
                        wr(2, reg::PWMCONF, 0x504A0), wr(1, reg::TPWMTHRS, 14),
                        wr(1, reg::A1, 20747), wr(1, reg::V1, 162689), wr(1, reg::AMAX, 8040),
                        wr(1, reg::DMAX, 23191), wr(1, reg::D1, 12368),
                        wr(1, reg::PWMCONF, 0x504E0)});

    EXPECT_EQ(home(), 0);

    const auto actual = run_passes();
    // A differing length ends the test here, as the loop below would otherwise index past the
    // shorter trace.
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t k = 0; k < expected.size(); ++k)
        EXPECT_EQ(actual[k], expected[k]) << "pass " << k;

    EXPECT_EQ(pan->speed_comp, 5120u);
    EXPECT_EQ(tilt->speed_comp, 5546u);
    EXPECT_EQ(mcpt::mcpt_state.home_target, 20);
    // The latch kept is the one from approach, 9650, not the later 9590 from leave.
    EXPECT_EQ(mcpt::mcpt_state.home_latch, 9650);
    // Tilt's second sample falls in pass 59 and pan's in pass 62, which is why the TILT line comes
    // first.
    EXPECT_EQ(test_support::log_lines(),
              (std::vector<test_support::log_line>{
                  {LOG_INFO, "RESET TILT Speed measFreq 9600, speedCompValue: 5546"},
                  {LOG_INFO, "RESET PAN Speed measFreq 10400, speedCompValue: 5120"},
                  {LOG_INFO, "Reset done, PAN: RESET_SUCCESS TILT: RESET_SUCCESS"}}));
    for (const mcpt_dev *d : {pan, tilt}) {
        EXPECT_EQ(d->error, 0) << d->name;
        EXPECT_EQ(d->ready, 1) << d->name;
    }
    const mcpt::supervision_block &s = mcpt::mcpt_state;
    // Supervision starts afresh after homing: expected and missed triggers and the windows for
    // both directions are all zero, including those set above.
    for (unsigned a = 0; a < 2; ++a) {
        EXPECT_EQ(s.expect_trigger[a], 0);
        EXPECT_EQ(s.missed_triggers[a], 0);
        for (const auto &w : s.flag_window[a])
            EXPECT_TRUE(w.ref == 0 && w.max == 0 && w.min == 0);
    }
}

// Pan never sees standstill in its seek; tilt homes and holds its reference until pan has
// failed. Nothing is written after the loop.
TEST_F(homing, failed_axis_leaves_the_other_homed_and_no_table_written) {
    // The phases add up to 58 passes, so tilt sees its last standstill in pass 58 and is done from
    // pass 59.
    standstill_in_pass(regs, 2, {1, 1, 1, 54, 1});
    regs.queue_reads(2, reg::XACTUAL, {50000, 45200});  // 9600 µsteps/s: factor 5546
    tilt->error = 1;
    // Set on the axis that will fail, to show that its window is cleared as well.
    mcpt::mcpt_state.flag_window[0][0] = {9600, 9700, 9500};

    EXPECT_EQ(home(), -5);

    const auto ch1 = run_passes(1);
    const auto ch2 = run_passes(2);
    // Pan: start, 350 passes of seek, then its failed phase once.
    ASSERT_EQ(ch1.size(), 352u);
    // Pass 350 still belongs to the seek and only reads the standstill bit. The stop follows one
    // pass later.
    EXPECT_EQ(ch1[350], moving(1));
    EXPECT_EQ(ch1[351], stopped_at_zero(1));
    // Tilt: done from pass 59 on, rewriting its reference each pass until the loop ends.
    ASSERT_EQ(ch2.size(), 352u);
    const pass hold = {rd(2, reg::RAMP_STAT, 0), wr(2, reg::VMAX, 0), wr(2, reg::XACTUAL, 57600),
                       wr(2, reg::XTARGET, 57600)};
    // Checks the boundary from the other side, so that reaching done a pass too early fails as
    // well.
    EXPECT_NE(ch2[58], hold);
    for (size_t k = 59; k < ch2.size(); ++k)
        EXPECT_EQ(ch2[k], hold) << "pass " << k;
    // A run with both axes homed has one more element, holding the scaled tables. With one axis
    // failed that element is absent.
    EXPECT_EQ(run_passes().size(), 352u) << "nothing issued after the last pass";

    EXPECT_EQ(pan->error, 1);
    EXPECT_EQ(tilt->error, 0);
    // ready is set for the failed axis too, so it is error that tells the two outcomes apart.
    EXPECT_EQ(pan->ready, 1);
    EXPECT_EQ(tilt->ready, 1);
    // Pan never got as far as measuring, so its factor is still the one it started with.
    EXPECT_EQ(pan->speed_comp, 5324u);
    EXPECT_EQ(tilt->speed_comp, 5546u);
    const auto &w = mcpt::mcpt_state.flag_window[0][0];
    EXPECT_TRUE(w.ref == 0 && w.max == 0 && w.min == 0);
    EXPECT_EQ(test_support::log_lines(),
              (std::vector<test_support::log_line>{
                  {LOG_INFO, "RESET TILT Speed measFreq 9600, speedCompValue: 5546"},
                  {LOG_INFO, "Reset done, PAN: RESET_FAIL TILT: RESET_SUCCESS"}}));
}

}  // namespace
