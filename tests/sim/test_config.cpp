// The head's key file and the trace.
#include <glib.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include "sim_fixture.h"

using namespace sim_test;
using pantilt_sim::head_config;
using pantilt_sim::load_config;
using pantilt_sim::sensor_fault;
using pantilt_sim::trigger_kind;

namespace {

// The temporary stream is destroyed at the end of its statement, which flushes and closes the file
// before the path is handed to a loader. A repeated name overwrites the earlier file, so each test
// uses its own.
std::string write_file(const std::string &name, const std::string &text) {
    std::string path = ::testing::TempDir() + name;
    std::ofstream(path) << text;
    return path;
}

// Flags are compared edge by edge, but slips and timed faults by number only: two axes with one
// different slip each still compare equal. A new axis_config field must be added here, or the
// tests built on this function will not notice a difference in it.
bool same_axis(const pantilt_sim::axis_config &a, const pantilt_sim::axis_config &b) {
    if (a.flags.size() != b.flags.size()) return false;
    for (size_t i = 0; i < a.flags.size(); ++i)
        if (a.flags[i].begin != b.flags[i].begin || a.flags[i].end != b.flags[i].end) return false;
    return a.usteps_per_rev == b.usteps_per_rev && a.endless == b.endless &&
           a.stop_low == b.stop_low && a.stop_high == b.stop_high &&
           a.start_position == b.start_position && a.fclk_hz == b.fclk_hz && a.sensor == b.sensor &&
           a.edge_jitter == b.edge_jitter && a.jitter_seed == b.jitter_seed &&
           a.stalled == b.stalled && a.latch_on_mode_write == b.latch_on_mode_write &&
           a.slips.size() == b.slips.size() && a.full_steps == b.full_steps &&
           a.enable_lines == b.enable_lines && a.run_current_min == b.run_current_min &&
           a.hold_current_min == b.hold_current_min && a.sag_direction == b.sag_direction &&
           a.sag_period_us == b.sag_period_us && a.open_load_vmax == b.open_load_vmax &&
           a.driver_faults == b.driver_faults && a.timed.size() == b.timed.size();
}

// load_config writes over the head it is given and leaves absent keys as they were. Starting from
// altered values therefore shows that the example file itself supplies them, rather than the
// defaults showing through.
TEST(sim_config, example_file_describes_the_built_in_default_head) {
    head_config c = pantilt_sim::default_head();
    // Every key the file must give, set to something else first.
    c.axes[pan].start_position = 12345;
    // The values only need to differ from the default head's. One that happened to equal its
    // default would hide a key dropped from the example file.
    for (auto &a : c.axes) {
        a.full_steps = 1;
        a.enable_lines = {99};
        a.run_current_min = 31;
        a.hold_current_min = 31;
        a.sag_direction = 0;
        a.sag_period_us = 1;
        a.open_load_vmax = 1;
        a.driver_faults = pantilt_sim::driver_fault::all;
    }
    c.start_errno = 0;
    std::string errors;
    ASSERT_TRUE(load_config(MCPT_SOURCE_DIR "/examples/sim-default.conf", c, errors));
    EXPECT_EQ(errors, "");
    const head_config d = pantilt_sim::default_head();
    EXPECT_TRUE(same_axis(c.axes[pan], d.axes[pan]));
    EXPECT_TRUE(same_axis(c.axes[tilt], d.axes[tilt]));
    EXPECT_EQ(c.request_errno, 0);
    EXPECT_EQ(c.open_errno, 0);
    EXPECT_EQ(c.start_errno, ENODEV);
}

// Ties the simulated geometry to the library's example settings: changing the rotation, the joined
// ends or the pan flag length in one place without the other fails here.
TEST(sim_config, default_head_matches_the_library_key_file) {
    GKeyFile *k = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_file(k, MCPT_SOURCE_DIR "/examples/pantilt.conf",
                                          G_KEY_FILE_NONE, nullptr));
    const head_config d = pantilt_sim::default_head();
    // With no error pointer, a missing key reads as 0, which shows up as a mismatch against a
    // nonzero step count.
    EXPECT_EQ(g_key_file_get_integer(k, "Pan", "RotationSteps", nullptr),
              static_cast<int>(d.axes[pan].usteps_per_rev));
    EXPECT_EQ(g_key_file_get_integer(k, "Tilt", "RotationSteps", nullptr),
              static_cast<int>(d.axes[tilt].usteps_per_rev));
    EXPECT_EQ(g_key_file_get_boolean(k, "Pan", "EndsJoined", nullptr) != 0, d.axes[pan].endless);
    EXPECT_EQ(g_key_file_get_boolean(k, "Tilt", "EndsJoined", nullptr) != 0, d.axes[tilt].endless);
    // Pan: one flag of FlagLength, centred on mechanical 0 (the homed zero).
    ASSERT_EQ(d.axes[pan].flags.size(), 1u);
    const auto &f = d.axes[pan].flags[0];
    // The length must equal the key, and a sum of zero puts the centre at 0: a flag from -9600 to
    // 9600 meets the second condition.
    EXPECT_EQ(f.end - f.begin, g_key_file_get_integer(k, "PanMotorBackend", "FlagLength", nullptr));
    EXPECT_EQ(f.begin + f.end, 0);
    // Tilt: the flag edge at 57600, inside the travel, with room below for the measuring run
    // (10000 usteps) and the back-off above it (RotationSteps / 90).
    ASSERT_EQ(d.axes[tilt].flags.size(), 1u);
    EXPECT_EQ(d.axes[tilt].flags[0].end, 57600);
    EXPECT_LT(d.axes[tilt].flags[0].begin, d.axes[tilt].stop_low);
    // The lower stop must lie below 57600 - 10000 - 5120 = 42480, which leaves the measuring run
    // plus twice the 2560-ustep back-off.
    EXPECT_LT(d.axes[tilt].stop_low, 57600 - 10000 - 2560 * 2);
    // 230400 / 90 is 2560, so the upper stop must lie above 62720, twice the back-off beyond the
    // edge.
    EXPECT_GT(d.axes[tilt].stop_high, 57600 + 230400 / 90 * 2);
    g_key_file_free(k);
}

// Flag is a flat list taken in pairs, so -50;50;400;450 gives two flags. A slip is built from two
// keys: SlipSteps gives its size, and SlipAtPosition or SlipAtTimeUs gives both the kind of
// trigger and its value. The two axes use one kind each so that both are covered.
TEST(sim_config, keys_set_the_head_and_faults) {
    const std::string path = write_file("sim_full.conf", R"([SimPan]
RotationSteps=1000
Endless=true
Flag=-50;50;400;450
StartPosition=-30
ClockHz=16000000
Sensor=stuck_covered
EdgeJitter=3
JitterSeed=99
Stalled=true
SlipSteps=40
SlipAtPosition=300
LatchOnModeWrite=false
[SimTilt]
Endless=false
StopLow=-500
StopHigh=500
Flag=-10000;0
StartPosition=250
Sensor=flag_missing
SlipSteps=7
SlipAtTimeUs=5000
[SimDevice]
RequestErrno=EIO
OpenErrno=19
)");
    head_config c = pantilt_sim::default_head();
    std::string errors;
    ASSERT_TRUE(load_config(path, c, errors));
    EXPECT_EQ(errors, "");
    const auto &p = c.axes[pan];
    EXPECT_EQ(p.usteps_per_rev, 1000u);
    ASSERT_EQ(p.flags.size(), 2u);
    EXPECT_EQ(p.flags[1].begin, 400);
    EXPECT_EQ(p.flags[1].end, 450);
    EXPECT_EQ(p.start_position, -30);
    EXPECT_EQ(p.fclk_hz, 16000000u);
    EXPECT_EQ(p.sensor, sensor_fault::stuck_covered);
    EXPECT_EQ(p.edge_jitter, 3u);
    EXPECT_EQ(p.jitter_seed, 99u);
    EXPECT_TRUE(p.stalled);
    EXPECT_FALSE(p.latch_on_mode_write);
    ASSERT_EQ(p.slips.size(), 1u);
    EXPECT_EQ(p.slips[0].usteps, 40u);
    EXPECT_EQ(p.slips[0].when, trigger_kind::at_position);
    EXPECT_EQ(p.slips[0].at, 300);
    const auto &t = c.axes[tilt];
    EXPECT_FALSE(t.endless);
    EXPECT_EQ(t.stop_low, -500);
    EXPECT_EQ(t.stop_high, 500);
    EXPECT_EQ(t.usteps_per_rev, 230400u) << "absent keys keep the default";
    EXPECT_EQ(t.sensor, sensor_fault::flag_missing);
    ASSERT_EQ(t.slips.size(), 1u);
    EXPECT_EQ(t.slips[0].when, trigger_kind::at_time);
    EXPECT_EQ(t.slips[0].at, 5000);
    // One errno is given by name and the other as a plain number, so both spellings are covered.
    EXPECT_EQ(c.request_errno, EIO);
    EXPECT_EQ(c.open_errno, 19);
}

// Loading carries on past a bad value: every key listed below must appear in the one error text.
// The head is still filled in, with the default kept for each rejected pan value. Trailing text,
// as in "12 apples", makes a number invalid, and so does a flag whose end is below its begin.
TEST(sim_config, bad_values_are_reported_and_keep_their_defaults) {
    const std::string path = write_file("sim_bad.conf", R"([SimPan]
RotationSteps=0
Endless=maybe
Flag=10;5
ClockHz=fast
Sensor=wet
EdgeJitter=-1
StartPosition=12 apples
[SimTilt]
StopLow=900
StopHigh=100
[SimDevice]
RequestErrno=EWHAT
)");
    head_config c = pantilt_sim::default_head();
    std::string errors;
    EXPECT_FALSE(load_config(path, c, errors)) << "a file in error: the head does not start";
    for (const char *key : {"SimPan.RotationSteps", "SimPan.Endless", "SimPan.Flag",
                            "SimPan.ClockHz", "SimPan.Sensor", "SimPan.EdgeJitter",
                            "SimPan.StartPosition", "SimTilt.StopLow", "SimDevice.RequestErrno"})
        EXPECT_NE(errors.find(key), std::string::npos) << key << " in:\n" << errors;
    const head_config d = pantilt_sim::default_head();
    EXPECT_TRUE(same_axis(c.axes[pan], d.axes[pan]));
    // StopLow=900 and StopHigh=100 are reported as an error and also swapped, so the axis still
    // has a valid range of 100 to 900.
    EXPECT_EQ(c.axes[tilt].stop_low, 100) << "the two stops are taken the right way round";
    EXPECT_EQ(c.axes[tilt].stop_high, 900);
    EXPECT_EQ(c.request_errno, 0);
}

// Covers the keys of the driver stage, including lists that mix numbers with names and a list that
// is present but empty.
TEST(sim_config, driver_stage_keys_set_the_head) {
    const std::string path = write_file("sim_driver.conf", R"([SimPan]
RotationSteps=460800
FullSteps=3600
EnableLines=17;pan_motor_enable;5
RunCurrentMin=10
OpenLoadMaxVelocity=5000
DriverFaults=otpw;ola
[SimTilt]
EnableLines=
HoldCurrentMin=12
SagDirection=1
SagPeriodUs=5000
DriverFaultsAtTimeUs=2500000
DriverFaultsThen=ot;s2gb;uv_cp
[SimDevice]
StartErrno=EACCES
)");
    head_config c = pantilt_sim::default_head();
    std::string errors;
    ASSERT_TRUE(load_config(path, c, errors)) << errors;
    const auto &p = c.axes[pan];
    EXPECT_EQ(p.full_steps, 3600u);
    EXPECT_EQ(p.enable_lines, (std::vector<unsigned>{17, 201, 5}));
    EXPECT_EQ(p.run_current_min, 10u);
    EXPECT_EQ(p.open_load_vmax, 5000u);
    EXPECT_EQ(p.driver_faults, pantilt_sim::driver_fault::otpw | pantilt_sim::driver_fault::ola);
    // DriverFaults without DriverFaultsAtTimeUs creates no timed entry; those faults are held in
    // driver_faults instead.
    EXPECT_TRUE(p.timed.empty());
    const auto &t = c.axes[tilt];
    EXPECT_TRUE(t.enable_lines.empty()) << "an empty list ties the enable input on";
    // Tilt keeps its default 230400 usteps per turn, and 230400 / 64 = 3600. Pan reaches the same
    // number from its own FullSteps key, although its RotationSteps is 460800.
    EXPECT_EQ(t.full_steps, 3600u) << "RotationSteps / 64 without the key";
    EXPECT_EQ(t.hold_current_min, 12u);
    EXPECT_EQ(t.sag_direction, 1);
    EXPECT_EQ(t.sag_period_us, 5000);
    ASSERT_EQ(t.timed.size(), 1u);
    EXPECT_EQ(t.timed[0].at_us, 2500000);
    EXPECT_EQ(t.timed[0].faults, pantilt_sim::driver_fault::ot | pantilt_sim::driver_fault::s2gb |
                                     pantilt_sim::driver_fault::uv_cp);
    EXPECT_EQ(c.start_errno, EACCES);
}

// Follows the faults from the key file into a running head. otpw alone is a warning and leaves the
// driver on, while ot switches it off. The enable inputs are tied on and the driver is powered
// first, so that a fault is the only thing left that can turn the stage off.
TEST(sim_config, driver_faults_of_the_key_file_set_in_at_power_on_and_at_their_time) {
    const std::string path = write_file("sim_faults.conf", R"([SimPan]
DriverFaults=otpw
DriverFaultsAtTimeUs=1500000
DriverFaultsThen=otpw;ot
)");
    head_config c = pantilt_sim::default_head();
    std::string errors;
    ASSERT_TRUE(load_config(path, c, errors)) << errors;
    pantilt_sim::head h(enable_tied_on(c));
    power_driver(h);
    namespace f = pantilt_sim::driver_fault;
    EXPECT_EQ(h.driver_faults(pan), f::otpw);
    EXPECT_TRUE(h.driver_on(pan));
    // The time counts from the head's start, its first open, not from power-on.
    h.run_for(2000000);
    EXPECT_EQ(h.driver_faults(pan), f::otpw);
    // Opening the device starts the clock for timed faults. The 2 s already run exceed the 1.5 s
    // delay, so a count from power-on would have failed the check above.
    ASSERT_EQ(h.open_device(), 0);
    // Stops one microsecond short of 1500000, so the next step pins the change to its exact time.
    h.run_for(1499999);
    EXPECT_EQ(h.driver_faults(pan), f::otpw);
    h.run_for(1);
    EXPECT_EQ(h.driver_faults(pan), f::otpw | f::ot);
    EXPECT_FALSE(h.driver_on(pan));
    // The mask covers bits 25 and 26, and comparing with the whole mask requires both to be set.
    EXPECT_EQ(h.peek(pan, reg::DRV_STATUS) & 0x06000000u, 0x06000000u) << "otpw and ot";
    // Tilt was given no faults, so pan's must not spread to it.
    EXPECT_EQ(h.driver_faults(tilt), 0u);
}

// Each mistake is one line naming the file, the line and the key (or group).
TEST(sim_config, mistakes_name_the_file_line_and_key) {
    // Each text holds a single mistake, and the message starts with its line number, counted from
    // 1 with comments and blank lines included. An unknown group is reported once, at its header,
    // with nothing said about the keys inside it. FullSteps=7 is refused because 230400 / 7 leaves
    // a remainder.
    struct {
        const char *text;
        const char *message;  // after "path:"
    } cases[] = {
        {"[SimPan]\nClockHz=12900000\n[SimPam]\nStalled=true\n",
         "3: unknown group [SimPam] (SimPan, SimTilt or SimDevice)\n"},
        {"[SimPan]\n# a comment\nStaled=true\n", "3: SimPan.Staled: unknown key\n"},
        {"[SimDevice]\nRequestErrno=EIO\nOpenErno=EIO\n", "3: SimDevice.OpenErno: unknown key\n"},
        {"[SimTilt]\n\nClockHz=fast\n",
         "3: SimTilt.ClockHz: \"fast\" is not an integer in 1000000..100000000\n"},
        {"[SimPan]\nStalled=yes\n", "2: SimPan.Stalled: \"yes\" is not true or false\n"},
        {"[SimPan]\nSensor=wet\n",
         "2: SimPan.Sensor: \"wet\" is not none, stuck_covered, stuck_free or flag_missing\n"},
        {"[SimPan]\nFlag=1;2;3\n", "2: SimPan.Flag: expected begin;end pairs with begin < end\n"},
        {"[SimPan]\nEnableLines=17;no_such_line\n",
         "2: SimPan.EnableLines: expected GPIO line numbers (0..255) or board line names\n"},
        {"[SimPan]\nDriverFaults=ot;hot\n",
         "2: SimPan.DriverFaults: expected fault names: otpw, ot, s2ga, s2gb, ola, olb, uv_cp\n"},
        {"[SimTilt]\nDriverFaultsThen=ot\n",
         "2: SimTilt.DriverFaultsThen: DriverFaultsAtTimeUs and DriverFaultsThen go together\n"},
        {"[SimPan]\nFullSteps=7\n", "2: SimPan.FullSteps: does not divide RotationSteps\n"},
        {"[SimDevice]\nStartErrno=EWHAT\n",
         "2: SimDevice.StartErrno: \"EWHAT\" is not an errno name or number\n"},
    };
    int n = 0;
    for (const auto &c : cases) {
        // The counter gives every case its own file, and the path is part of the expected message.
        const std::string path = write_file("sim_mistake" + std::to_string(n++) + ".conf", c.text);
        // A fresh head for each case keeps values loaded by one from reaching the next.
        head_config h = pantilt_sim::default_head();
        std::string errors;
        EXPECT_FALSE(load_config(path, h, errors)) << c.text;
        // Comparing the whole string also proves that no second message follows from the same
        // mistake.
        EXPECT_EQ(errors, path + ":" + c.message) << c.text;
    }
}

// Only a refusal and some error text are required here; the wording is left open.
TEST(sim_config, a_missing_file_is_refused) {
    head_config c = pantilt_sim::default_head();
    std::string errors;
    EXPECT_FALSE(load_config(::testing::TempDir() + "no-such-head.conf", c, errors));
    EXPECT_NE(errors, "");
}

// Gives the trace tests a suite name of their own while keeping the sim helpers.
class sim_trace : public sim {};

// Runs one pan move across the flag and checks the written file row by row. The count starts at 0
// while the axis stands at mechanical -20000, so the two columns differ by a fixed offset for the
// whole move.
TEST_F(sim_trace, csv_rows_carry_the_count_mechanics_and_events) {
    make_default(-20000);
    load_ramp(pan, homing_ramp);
    wr(pan, reg::SW_MODE, mcpt::reg::sw_mode::latch_on_reach);
    // Reading RAMP_STAT clears latch flags left by the setup. The trace starts after this, so the
    // one latch counted below comes from the move.
    rd(pan, reg::RAMP_STAT);
    pantilt_sim::trace_options t;
    t.csv_path = ::testing::TempDir() + "sim_trace.csv";
    t.period_us = 10000;
    // Keeps the rows in memory as well, for the comparison with the file's line count at the end.
    t.keep_rows = true;
    ASSERT_TRUE(h->start_trace(t));
    wr(pan, reg::XTARGET, 60000);
    h->run_for(1500000);
    // The trace is ended before the file is opened for reading, so that all its rows are there.
    h->stop_trace();

    std::ifstream in(t.csv_path);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "time_us,axis,count,mechanical,vactual,sensor,event");
    size_t lines = 0, latches = 0, samples = 0;
    int64_t previous_sample = -1;
    while (std::getline(in, line)) {
        ++lines;
        std::stringstream s(line);
        // Declared inside the loop so that no text carries over from the previous row. An empty
        // last column leaves field[6] empty, which is how a periodic sample is told from an event.
        std::string field[7];
        for (auto &f : field)
            std::getline(s, f, ',');
        if (field[6] == "latch_l") {
            ++latches;
            // The flag arrives at mechanical -9600, 10400 usteps from the start at -20000.
            EXPECT_EQ(field[2], "10400");
            // The mechanical column is wrapped into one turn, so -9600 is written as 220800.
            EXPECT_EQ(field[3], std::to_string(230400 - 9600));
            EXPECT_EQ(field[5], "0") << "the pin is low on the flag";
        }
        if (field[6].empty()) {
            const int64_t at = std::stoll(field[0]);
            // The first sample has no predecessor. Event rows fall between samples at their own
            // times, so only samples are held to the 10 ms spacing.
            if (previous_sample >= 0) {
                EXPECT_EQ(at - previous_sample, 10000);
            }
            previous_sample = at;
            ++samples;
        }
    }
    // The header was read before the loop, so lines counts data rows only.
    EXPECT_EQ(lines, h->rows().size());
    EXPECT_EQ(latches, 1u);
    // The move takes about 0.8 s: a sample every 10 ms while moving, none once standing.
    EXPECT_GT(samples, 60u);
    // Sampling through the whole 1.5 s run would give about 150 rows, so this bound shows that it
    // ends with the move.
    EXPECT_LT(samples, 100u);
}

// The directory does not exist, so the file cannot be created and start_trace must return false.
TEST_F(sim_trace, an_unwritable_file_is_reported) {
    make_default();
    pantilt_sim::trace_options t;
    t.csv_path = "/nonexistent-dir/trace.csv";
    EXPECT_FALSE(h->start_trace(t));
}

}  // namespace
