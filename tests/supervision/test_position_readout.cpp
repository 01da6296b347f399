// Position poll: folding and mirroring, latch consumption, the two bands, learning and drift
// of the flag reference, compensation limit and deviation check.
#include <gtest/gtest.h>

#include <syslog.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "axis_fixture.h"
#include "motion/wrap.h"

using namespace test_support;
namespace reg = mcpt::reg;

// Found by argument lookup from inside the test macros.
namespace mcpt {
// Compares all three fields, so a test that expects a certain reference also fails when the
// recorded extremes are wrong.
bool operator==(const flag_triple &a, const flag_triple &b) {
    return a.ref == b.ref && a.max == b.max && a.min == b.min;
}
// Prints ref, max, min, the same order as the brace initialisers in the tests, so a failure
// message can be compared directly with the expected triple.
void PrintTo(const flag_triple &t, std::ostream *os) {
    *os << "{" << t.ref << ", " << t.max << ", " << t.min << "}";
}
}  // namespace mcpt

namespace {

using mcpt::flag_triple;

// Drives mcpt_get_pos against scripted registers. A test seeds the supervision state through
// window() or state(), stages an edge with latch(), calls poll(), then checks the register
// traffic, the log, the error flag and the reference triple. Both axes start with dir 1, so
// window(d, 1) is the entry in use unless a test changes dir.
class position_readout : public axis_test {
  protected:
    void SetUp() override {
        axis_test::SetUp();
        pan->dir = 1;
        tilt->dir = 1;
    }
    // Axis 1 is on channel 2; a null device or another axis value gives channel 1.
    static uint32_t channel(const mcpt_dev *d) { return d == nullptr || d->axis != 1 ? 1u : 2u; }
    // The controller has latched `word` at a flag edge; RAMP_STAT reports it to one read.
    void latch(const mcpt_dev *d, uint32_t word, uint32_t flags = 0x4) {
        // XLATCH is a standing value that each later read sees again, while the flags are queued
        // for a single read. A second poll therefore finds no latch flag although the word is
        // still there.
        regs.at(channel(d), reg::XLATCH) = word;
        regs.queue_reads(channel(d), reg::RAMP_STAT, {flags});
    }
    int32_t poll(mcpt_dev *d) {
        // The filler value makes a poll that returns 0 without writing the position fail the
        // caller's comparison, including where the expected position is 0.
        int32_t pos = 0x5A5A5A5A;
        EXPECT_EQ(mcpt_get_pos(d, &pos), 0);
        return pos;
    }
    // Returns a reference into the live supervision block, so tests use it both to plant a learned
    // reference before a poll and to inspect the result after it.
    flag_triple &window(const mcpt_dev *d, int32_t dir) {
        return state().flag_window[mcpt::axis_slot(d->axis)][mcpt::window_slot(dir)];
    }
};

// A position, a latch and an expected trigger are all staged, so a poll that skipped the ready
// check would show up as a nonzero result, as register traffic or as a cleared expectation.
TEST_F(position_readout, not_ready_reports_0_and_leaves_the_controller_alone) {
    pan->ready = 0;
    set_position(pan_ch, 5000);
    latch(pan, 9600);
    state().expect_trigger[0] = 1;
    EXPECT_EQ(poll(pan), 0);
    EXPECT_TRUE(traffic().empty());
    EXPECT_EQ(state().expect_trigger[0], 1);
}

// The count is folded into 0..rotation_steps-1 first and then mirrored as max_pos minus the folded
// value. For example -100 folds to 230300, which max_pos 0 mirrors to -230300. INT32_MIN folds to
// 74752, because 9321 revolutions are 2147558400 steps.
TEST_F(position_readout, reports_the_folded_and_mirrored_position) {
    struct {
        uint32_t rotation_steps;
        int32_t count;
        int32_t flip;
        int32_t max_pos;
        int32_t expected;
    } cases[] = {
        {230400, 500, 0, 0, 500},
        {230400, 230900, 0, 0, 500},
        {230400, -100, 0, 0, 230300},
        {230400, INT32_MIN, 0, 0, 74752},
        {230400, 500, 1, 230400, 229900},
        {230400, -100, 1, 0, -230300},
        {230400, 0, 1, INT32_MIN, INT32_MIN},
        {230400, 1, 1, INT32_MIN, INT32_MAX},  // the mirror wraps
        {0, -7, 0, 0, -7},                     // no revolution: unfolded
        {0, -7, 1, 100, 107},
    };
    for (const auto &c : cases) {
        clear_history();
        tilt->rotation_steps = c.rotation_steps;
        tilt->flip_coord = c.flip;
        tilt->max_pos = c.max_pos;
        set_position(tilt_ch, c.count);
        // Nothing latched: no entry of the supervision block changes, not even these.
        state().expect_trigger[1] = 1;
        // Nonzero seeds, so that clearing the counter is as visible as incrementing it.
        state().missed_triggers[1] = 2;
        const mcpt::supervision_block before = state();
        EXPECT_EQ(poll(tilt), c.expected) << c.count << " flip " << c.flip;
        // Without a latch flag the poll ends after two reads; XLATCH is not touched.
        EXPECT_EQ(traffic(), (std::vector<reg_io>{
                                 rd(tilt_ch, reg::XACTUAL_ALT, static_cast<uint32_t>(c.count)),
                                 rd(tilt_ch, reg::RAMP_STAT, 0)}));
        // A byte comparison of the whole block covers both axes and both directions at once.
        EXPECT_EQ(std::memcmp(&before, &state(), sizeof before), 0);
    }
}

// The flags are bits 2 and 3 of RAMP_STAT, and either one is enough. 0xFFFFFFF3 sets every other
// bit and must still count as no latch.
TEST_F(position_readout, only_the_two_latch_flags_count) {
    struct {
        uint32_t ramp_stat;
        bool latched;
    } cases[] = {{0x4, true}, {0x8, true}, {0xC, true}, {0xFFFFFFF3, false}, {0x3, false}};
    for (const auto &c : cases) {
        clear_history();
        // Forgets the reference taught by the previous case, so that a ref of 9600 below proves
        // this case's latch was processed.
        state() = {};
        latch(pan, 9600, c.ramp_stat);
        poll(pan);
        // The third access is the XLATCH read, which takes place when a latch flag was seen.
        EXPECT_EQ(traffic().size(), c.latched ? 3u : 2u) << std::hex << c.ramp_stat;
        EXPECT_EQ(window(pan, 1).ref, c.latched ? 9600 : 0) << std::hex << c.ramp_stat;
    }
}

TEST_F(position_readout, a_latch_is_consumed_by_one_poll) {
    set_position(pan_ch, 9700);
    latch(pan, 9600);
    poll(pan);
    EXPECT_EQ(traffic(), (std::vector<reg_io>{rd(pan_ch, reg::XACTUAL_ALT, 9700),
                                              rd(pan_ch, reg::RAMP_STAT, 0x4),
                                              rd(pan_ch, reg::XLATCH, 9600)}));
    clear_history();
    // A different word waits in XLATCH: if the second poll used it, the 600 steps to the reference
    // would move the window and log an error.
    regs.at(pan_ch, reg::XLATCH) = 9000;
    poll(pan);
    EXPECT_EQ(traffic(), (std::vector<reg_io>{rd(pan_ch, reg::XACTUAL_ALT, 9700),
                                              rd(pan_ch, reg::RAMP_STAT, 0)}));
    EXPECT_EQ(window(pan, 1), (flag_triple{9600, 9600, 9600}));
    EXPECT_TRUE(log_lines().empty());
}

// The accepted window is 500 to either side of 9600 for pan and of 57600 for tilt, limits
// included. A latch outside it is still learned, but is logged and sets the error flag. Words are
// folded first: 0xFFFFFF9C is -100 and becomes 230300. A dir of 0 is reported as "neg".
TEST_F(position_readout, first_latch_of_a_direction_teaches_the_reference) {
    struct {
        bool on_tilt;
        int32_t dir;
        uint32_t word;
        int32_t folded;
        const char *message;  // nullptr: inside the window, nothing logged
    } cases[] = {
        {false, 1, 9600, 9600, nullptr},
        {false, 1, 9100, 9100, nullptr},
        {false, 1, 10100, 10100, nullptr},
        {false, 1, 9099, 9099, "PAN init pos 9099 out of range (9100..10100)\n"},
        {false, 1, 10101, 10101, "PAN init pos 10101 out of range (9100..10100)\n"},
        {false, -1, 9099, 9099, "PAN init neg 9099 out of range (9100..10100)\n"},
        {false, 0, 10101, 10101, "PAN init neg 10101 out of range (9100..10100)\n"},
        {false, 1, 0xFFFFFF9C, 230300, "PAN init pos 230300 out of range (9100..10100)\n"},
        {false, -1, 9600 + 230400 * 2, 9600, nullptr},
        {true, 1, 57600, 57600, nullptr},
        {true, 1, 57099, 57099, "TILT init pos 57099 out of range (57100..58100)\n"},
        {true, -1, 58101, 58101, "TILT init neg 58101 out of range (57100..58100)\n"},
        {true, -1, 58100, 58100, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << (c.on_tilt ? "tilt" : "pan") << " dir " << c.dir << " word " << c.word);
        clear_history();
        state() = {};
        mcpt_dev *d = c.on_tilt ? tilt : pan;
        // The flag is set by out-of-range cases and has to be cleared before each case, or the
        // check for 0 would see the previous result.
        d->error = 0;
        d->dir = c.dir;
        latch(d, c.word);
        poll(d);
        EXPECT_EQ(window(d, c.dir), (flag_triple{c.folded, c.folded, c.folded}));
        const unsigned other = 1 - mcpt::window_slot(c.dir);
        EXPECT_EQ(state().flag_window[mcpt::axis_slot(d->axis)][other], (flag_triple{0, 0, 0}))
            << "the other direction is not taught";
        if (c.message != nullptr) {
            EXPECT_EQ(log_lines(), (std::vector<log_line>{{LOG_WARNING, c.message}}));
            EXPECT_EQ(d->error, 1);
        } else {
            EXPECT_TRUE(log_lines().empty());
            EXPECT_EQ(d->error, 0);
        }
    }
}

// A ref of 0 doubles as "not learned yet". After a latch that folds to 0, the next one at 9650 is
// taken over whole; against a learned reference of 0 it would have moved the window by just 50.
TEST_F(position_readout, a_reference_of_0_is_learned_afresh) {
    latch(pan, 230400);  // folds to exactly 0
    poll(pan);
    EXPECT_EQ(window(pan, 1), (flag_triple{0, 0, 0}));
    EXPECT_EQ(
        log_lines(),
        (std::vector<log_line>{{LOG_WARNING, "PAN init pos 0 out of range (9100..10100)\n"}}));
    clear_history();
    latch(pan, 9650);
    poll(pan);
    EXPECT_EQ(window(pan, 1), (flag_triple{9650, 9650, 9650}));
    EXPECT_TRUE(log_lines().empty());
}

// A latch at least 100 from the reference pulls it 50 closer; 99 leaves it alone. Max and min
// record how far it has travelled. For 9400 the reference first drops to 9550, so the reported
// deviation is -150 and not -200. The log's data field shows the raw word, hence 239800 for the
// same flag one revolution later.
TEST_F(position_readout, reference_drifts_by_50_toward_far_latches) {
    // Learned reference 9600; the deviation is measured against the moved reference.
    struct {
        uint32_t word;
        flag_triple after;
        std::vector<log_line> logs;
    } cases[] = {
        {9699, {9600, 9600, 9600}, {}},
        {9501, {9600, 9600, 9600}, {}},
        {9700, {9650, 9650, 9600}, {}},
        {9500, {9550, 9600, 9550}, {}},
        {9400,
         {9550, 9600, 9550},
         {{LOG_WARNING, "PAN position error: -150 usteps off (data=9400, dir=1)\n"}}},
        {9400 + 230400,
         {9550, 9600, 9550},
         {{LOG_WARNING, "PAN position error: -150 usteps off (data=239800, dir=1)\n"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.word);
        clear_history();
        pan->error = 0;
        // Planting a nonzero reference skips the learning step, so each case tests the drift
        // alone.
        window(pan, 1) = {9600, 9600, 9600};
        latch(pan, c.word);
        poll(pan);
        EXPECT_EQ(window(pan, 1), c.after);
        EXPECT_EQ(log_lines(), c.logs);
        EXPECT_EQ(pan->error, c.logs.empty() ? 0 : 1);
    }
}

TEST_F(position_readout, compensation_limit_after_300_of_drift) {
    // Tolerance wide enough that only the drift is judged.
    pan->max_pos_deviation = 1000;
    window(pan, 1) = {9600, 9600, 9600};
    // Each word lies 150 below the reference at that moment, so every poll moves it by 50: 9600,
    // 9550, 9500 and so on down to 9300 after six polls. The span of max minus min is then exactly
    // 300.
    const uint32_t latches[] = {9450, 9400, 9350, 9300, 9250, 9200};
    for (uint32_t w : latches) {
        latch(pan, w);
        poll(pan);
    }
    EXPECT_EQ(window(pan, 1), (flag_triple{9300, 9600, 9300}));
    EXPECT_TRUE(log_lines().empty()) << "a span of exactly 300 is tolerated";
    EXPECT_EQ(pan->error, 0);

    // One more step brings the reference to 9250 and the span to 350, the first value beyond the
    // limit.
    latch(pan, 9150);
    poll(pan);
    EXPECT_EQ(window(pan, 1), (flag_triple{9250, 9600, 9250}));
    EXPECT_EQ(log_lines(),
              (std::vector<log_line>{
                  {LOG_WARNING, "PAN compensation limit reached: value=350, dir=1\n"}}));
    EXPECT_EQ(pan->error, 1);

    // The span never shrinks: a latch right on the reference still reports it.
    clear_history();
    pan->error = 0;
    latch(pan, 9250);
    poll(pan);
    EXPECT_EQ(log_lines(),
              (std::vector<log_line>{
                  {LOG_WARNING, "PAN compensation limit reached: value=350, dir=1\n"}}));
    EXPECT_EQ(pan->error, 1);
}

// One poll can report both conditions, and their order in the log is fixed. The latch at 57100 is
// 200 below 57300, so the reference moves to 57250; the span becomes 57600 - 57250 = 350 and the
// remaining deviation -150.
TEST_F(position_readout, compensation_limit_comes_before_the_position_error) {
    tilt->dir = -1;
    window(tilt, -1) = {57300, 57600, 57300};
    latch(tilt, 57100);
    poll(tilt);
    EXPECT_EQ(window(tilt, -1), (flag_triple{57250, 57600, 57250}));
    EXPECT_EQ(log_lines(),
              (std::vector<log_line>{
                  {LOG_WARNING, "TILT compensation limit reached: value=350, dir=-1\n"},
                  {LOG_WARNING, "TILT position error: -150 usteps off (data=57100, dir=-1)\n"}}));
}

// Both limits are inclusive and are judged after the drift step. With tolerance 100, word 9750
// moves the reference to 9650 and is 100 off, which is silent; 10050 is 400 off and still a
// warning; 10051 is an error. With tolerance 0 both limits coincide, so a deviation of 1 is an
// error at once. INT32_MAX / 4 + 1 is the smallest tolerance whose fourfold value no longer fits
// in 32 bits.
TEST_F(position_readout, deviation_beyond_the_tolerance_and_four_times_it) {
    struct {
        int32_t tolerance;
        uint32_t word;
        int priority;  // -1: nothing logged
        const char *text;
    } cases[] = {
        {100, 9750, -1, nullptr},  // 100 after the drift step
        {100, 9751, LOG_WARNING, "PAN position error: 101 usteps off (data=9751, dir=1)\n"},
        {100, 10050, LOG_WARNING, "PAN position error: 400 usteps off (data=10050, dir=1)\n"},
        {100, 10051, LOG_ERR, "PAN position error: 401 usteps off (data=10051, dir=1)\n"},
        {100, 9449, LOG_WARNING, "PAN position error: -101 usteps off (data=9449, dir=1)\n"},
        {100, 9149, LOG_ERR, "PAN position error: -401 usteps off (data=9149, dir=1)\n"},
        {0, 9600, -1, nullptr},
        {0, 9601, LOG_ERR, "PAN position error: 1 usteps off (data=9601, dir=1)\n"},
        // No overflow in four times the tolerance.
        {INT32_MAX, 200000, -1, nullptr},
        {INT32_MAX / 4 + 1, 200000, -1, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.tolerance << " / " << c.word);
        clear_history();
        pan->error = 0;
        pan->max_pos_deviation = c.tolerance;
        window(pan, 1) = {9600, 9600, 9600};
        latch(pan, c.word);
        poll(pan);
        if (c.text == nullptr) {
            EXPECT_TRUE(log_lines().empty());
            EXPECT_EQ(pan->error, 0);
        } else {
            EXPECT_EQ(log_lines(), (std::vector<log_line>{{c.priority, c.text}}));
            EXPECT_EQ(pan->error, 1);
        }
    }
}

// Any latch clears the expectation, but the count of misses is reset only if a trigger was
// expected: the second case keeps its 2.
TEST_F(position_readout, a_latch_answers_an_expected_trigger) {
    struct {
        int32_t expect_before;
        int32_t missed_before;
        uint32_t word;
        int32_t here;
        int32_t missed_after;
    } cases[] = {
        {1, 2, 9600, 50000, 0},
        {0, 2, 9600, 50000, 2},
        {1, 3, 221000, 221000, 0},  // also when the omission band drops the latch
        {1, 3, 0, 50000, 0},        // and when the latch is far off
    };
    for (const auto &c : cases) {
        clear_history();
        state() = {};
        state().expect_trigger[0] = c.expect_before;
        state().missed_triggers[0] = c.missed_before;
        set_position(pan_ch, c.here);
        latch(pan, c.word);
        poll(pan);
        EXPECT_EQ(state().expect_trigger[0], 0);
        EXPECT_EQ(state().missed_triggers[0], c.missed_after);
    }
}

// A folded latch strictly between 220800 and 221400 makes the poll read the axis position again,
// from XACTUAL. The latch is dropped if that position, folded as well, lies in the same open
// interval. Otherwise it is handled like any other latch, here as a first one outside the learning
// window.
TEST_F(position_readout, pan_omission_band) {
    struct {
        uint32_t word;
        int32_t here;
        bool reads_here;
        bool omitted;
    } cases[] = {
        {221000, 221399, true, true},          {221000, 221400, true, false},
        {221000, 220800, true, false},         {220801, 220801, true, true},
        {221399, 221399 + 230400, true, true},  // the axis position is folded too
        {0xFFFFDCD7, 221000, true, true},       // -9001
        {220800, 221000, false, false},        {221400, 221000, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.word << " at " << c.here);
        clear_history();
        state() = {};
        set_position(pan_ch, c.here);
        latch(pan, c.word);
        // The word is converted to signed before folding, so 0xFFFFDCD7 counts as -9001 and folds
        // to 221399, the last value inside the band.
        const int32_t folded = static_cast<int32_t>(
            mcpt::fold_into_revolution(static_cast<int32_t>(c.word), 230400).pos);
        poll(pan);
        std::vector<reg_io> expected = {rd(pan_ch, reg::XACTUAL_ALT, static_cast<uint32_t>(c.here)),
                                        rd(pan_ch, reg::RAMP_STAT, 0x4),
                                        rd(pan_ch, reg::XLATCH, c.word)};
        if (c.reads_here)
            expected.push_back(rd(pan_ch, reg::XACTUAL, static_cast<uint32_t>(c.here)));
        EXPECT_EQ(traffic(), expected);
        if (c.omitted) {
            EXPECT_EQ(
                log_lines(),
                (std::vector<log_line>{{LOG_INFO, "PAN position diff omitted " +
                                                      std::to_string(folded) + " (dir=1)\n"}}));
            // A dropped latch must teach nothing; the reference stays unlearned.
            EXPECT_EQ(window(pan, 1), (flag_triple{0, 0, 0}));
            EXPECT_EQ(pan->error, 0);
        } else {
            EXPECT_EQ(window(pan, 1), (flag_triple{folded, folded, folded}));
            EXPECT_EQ(
                log_lines(),
                (std::vector<log_line>{{LOG_WARNING, "PAN init pos " + std::to_string(folded) +
                                                         " out of range (9100..10100)\n"}}));
        }
        // Cases that learn a far-off reference raise the error flag, which would spoil the check
        // for 0 in a later omitted case.
        pan->error = 0;
    }
}

// A folded first word from 28501 to 29099 is followed by a second XLATCH read whose value replaces
// it. The second word is final even when it lies in the band again, as 28600 does. It is folded
// for the flag position: 288000 gives 57600.
TEST_F(position_readout, tilt_is_read_again_in_its_band) {
    struct {
        uint32_t first;
        uint32_t second;  // 0: no second read
        std::vector<log_line> logs;
        flag_triple after;
    } cases[] = {
        {28501,
         57650,
         {{LOG_INFO, "TILT re-read xlatch to 0xe132 (first 0x6f55), flag=57650\n"}},
         {57650, 57650, 57650}},
        {29099,
         28600,
         {{LOG_INFO, "TILT re-read xlatch to 0x6fb8 (first 0x71ab), flag=28600\n"},
          {LOG_WARNING, "TILT init pos 28600 out of range (57100..58100)\n"}},
         {28600, 28600, 28600}},
        {28501,
         288000,
         {{LOG_INFO, "TILT re-read xlatch to 0x46500 (first 0x6f55), flag=57600\n"}},
         {57600, 57600, 57600}},
        {28500,
         0,
         {{LOG_WARNING, "TILT init pos 28500 out of range (57100..58100)\n"}},
         {28500, 28500, 28500}},
        {29100,
         0,
         {{LOG_WARNING, "TILT init pos 29100 out of range (57100..58100)\n"}},
         {29100, 29100, 29100}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        clear_history();
        state() = {};
        set_position(tilt_ch, 60000);
        // The words are queued one by one instead of through latch(), which would return the same
        // word to both reads.
        regs.queue_reads(tilt_ch, reg::XLATCH, {c.first});
        if (c.second != 0) regs.queue_reads(tilt_ch, reg::XLATCH, {c.second});
        regs.at(tilt_ch, reg::XLATCH) = 1;  // a third read would see this
        regs.queue_reads(tilt_ch, reg::RAMP_STAT, {0x8});
        poll(tilt);
        std::vector<reg_io> expected = {rd(tilt_ch, reg::XACTUAL_ALT, 60000),
                                        rd(tilt_ch, reg::RAMP_STAT, 0x8),
                                        rd(tilt_ch, reg::XLATCH, c.first)};
        if (c.second != 0) expected.push_back(rd(tilt_ch, reg::XLATCH, c.second));
        EXPECT_EQ(traffic(), expected);
        EXPECT_EQ(log_lines(), c.logs);
        EXPECT_EQ(window(tilt, 1), c.after);
    }
}

// The second word 288300 folds to 57900, which is 300 from the reference. The reference moves to
// 57650, leaving 250. The re-read message shows the folded value, the error message the raw second
// word.
TEST_F(position_readout, tilt_position_error_prints_the_second_latch_word) {
    window(tilt, 1) = {57600, 57600, 57600};
    regs.queue_reads(tilt_ch, reg::XLATCH, {28501, 57900 + 230400});
    regs.queue_reads(tilt_ch, reg::RAMP_STAT, {0x4});
    poll(tilt);
    EXPECT_EQ(log_lines(),
              (std::vector<log_line>{
                  {LOG_INFO, "TILT re-read xlatch to 0x4662c (first 0x6f55), flag=57900\n"},
                  {LOG_WARNING, "TILT position error: 250 usteps off (data=288300, dir=1)\n"}}));
    EXPECT_EQ(window(tilt, 1), (flag_triple{57650, 57650, 57600}));
}

// Three accesses mean the other axis's special case stayed out: the pan band would add an XACTUAL
// read, the tilt band a second XLATCH read.
TEST_F(position_readout, pan_band_is_not_applied_to_tilt_nor_tilt_band_to_pan) {
    latch(tilt, 221000);
    poll(tilt);
    EXPECT_EQ(traffic().size(), 3u);
    EXPECT_EQ(window(tilt, 1).ref, 221000);
    clear_history();
    latch(pan, 28600);
    poll(pan);
    EXPECT_EQ(traffic().size(), 3u);
    EXPECT_EQ(window(pan, 1).ref, 28600);
}

// With rotation_steps 0 the raw signed values are used, so position -7 and latch -5 pass through
// unchanged.
TEST_F(position_readout, without_revolution_positions_are_taken_unfolded) {
    pan->rotation_steps = 0;
    set_position(pan_ch, -7);
    latch(pan, 0xFFFFFFFB);
    EXPECT_EQ(poll(pan), -7);
    EXPECT_EQ(window(pan, 1), (flag_triple{-5, -5, -5}));
    EXPECT_EQ(
        log_lines(),
        (std::vector<log_line>{{LOG_WARNING, "PAN init pos -5 out of range (9100..10100)\n"}}));

    // The deviation is the distance the count has run, across its wrap.
    clear_history();
    pan->error = 0;
    // The latch at INT32_MIN + 10 is 21 counts past INT32_MAX - 10 when the counter wraps. That is
    // below the drift threshold and silent, whereas a difference taken without wrapping would be
    // almost 2^32.
    window(pan, 1) = {INT32_MAX - 10, INT32_MAX - 10, INT32_MAX - 10};
    latch(pan, 0x80000000u + 10);
    poll(pan);
    EXPECT_TRUE(log_lines().empty());
    EXPECT_EQ(window(pan, 1).ref, INT32_MAX - 10);
}

}  // namespace
