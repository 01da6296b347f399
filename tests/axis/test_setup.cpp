// Axis configuration from the key file: fields, log lines, enable line and controller traffic.
#include <gtest/gtest.h>

#include <syslog.h>

#include <cerrno>
#include <ostream>

#include "axis/enable_line.h"
#include "axis/state.h"
#include "axis_fixture.h"
#include "ugpio/ugpio_sim.h"

using namespace test_support;
using namespace axis_tests;

namespace {

// Every value differs from its neighbours and the currents from the fallbacks, so that a
// field read from the wrong key or a fallback taken by mistake shows.
constexpr const char *complete_keyfile = R"(
[Pan]
RotationSteps=230400
MaxPos=200000
RefPos=-1200
EndsJoined=true

[PanMotorBackend]
EnablePin=17
ResetSpeedHoming=13000
ResetSpeed=100000
FlipCoord=false
MaximumPositionDeviation=100
FlagLength=19200
DefaultCurrent=0x10A05
MaxCurrent=0x11C1D

[Tilt]
RotationSteps=115200
MaxPos=57000
RefPos=57600
EndsJoined=false

[TiltMotorBackend]
EnablePin=23
ResetSpeedHoming=12000
ResetSpeed=90000
FlipCoord=true
MaximumPositionDeviation=150
DefaultCurrent=0x10B06
MaxCurrent=0x11D1E
)";

// The configured part of a record after setup from complete_keyfile.
struct config {
    // -1 when the key is absent or unreadable; a negative number in the file is kept as read, so
    // -3 stays -3. 0 is a valid numbered line, not "none".
    int32_t enable_pin;
    uint32_t rotation_steps;
    int32_t ref_pos;
    int32_t max_pos;
    uint32_t reset_speed;
    uint32_t reset_speed_homing;
    // Stays 0 unless ends_joined is 1, even when the key file holds a FlagLength, because setup
    // reads that key only for an endless axis.
    uint32_t flag_length;
    int32_t ends_joined;
    int32_t max_pos_deviation;
    int32_t flip_coord;
    uint32_t default_current;
    uint32_t max_current;
    // Follows default_current after setup, so a row that changes one in its adjust function has to
    // change the other as well.
    uint32_t current;
    // A field added to the struct has to be added here too, or a wrong value in it passes
    // unnoticed. PrintTo, config_of and the positional constants below need the same care.
    bool operator==(const config &o) const {
        return enable_pin == o.enable_pin && rotation_steps == o.rotation_steps &&
               ref_pos == o.ref_pos && max_pos == o.max_pos && reset_speed == o.reset_speed &&
               reset_speed_homing == o.reset_speed_homing && flag_length == o.flag_length &&
               ends_joined == o.ends_joined && max_pos_deviation == o.max_pos_deviation &&
               flip_coord == o.flip_coord && default_current == o.default_current &&
               max_current == o.max_current && current == o.current;
    }
};

// GoogleTest finds this by argument-dependent lookup and uses it when a comparison fails. The
// currents are printed in hexadecimal to match the way the key file writes them, and the stream is
// put back to decimal at the end.
[[maybe_unused]] void PrintTo(const config &c, std::ostream *os) {
    *os << std::hex << "{enable_pin " << std::dec << c.enable_pin << ", rotation_steps "
        << c.rotation_steps << ", ref_pos " << c.ref_pos << ", max_pos " << c.max_pos
        << ", reset_speed " << c.reset_speed << ", reset_speed_homing " << c.reset_speed_homing
        << ", flag_length " << c.flag_length << ", ends_joined " << c.ends_joined
        << ", max_pos_deviation " << c.max_pos_deviation << ", flip_coord " << c.flip_coord
        << std::hex << ", default_current 0x" << c.default_current << ", max_current 0x"
        << c.max_current << ", current 0x" << c.current << std::dec << "}";
}

// Copies just the fields that come from the key file, plus the resulting current. Measured and
// supervision fields stay out, so setup_state has to check those on its own.
config config_of(const mcpt_dev &d) {
    // The initialisers are matched by position, not by name, and neighbours such as reset_speed
    // and reset_speed_homing share a type. A swapped pair would compile and only show up as a
    // mismatch in the tests.
    return {
        d.enable_pin,         d.rotation_steps, d.ref_pos,     d.max_pos,           d.reset_speed,
        d.reset_speed_homing, d.flag_length,    d.ends_joined, d.max_pos_deviation, d.flip_coord,
        d.default_current,    d.max_current,    d.current};
}

// In the order of config, which is not the order of the key file: RefPos comes before MaxPos, and
// ResetSpeed (100000) before ResetSpeedHoming (13000). The last value repeats DefaultCurrent
// because setup makes it the active current.
constexpr config pan_complete = {17, 230400, -1200, 200000,  100000,  13000,  19200,
                                 1,  100,    0,     0x10A05, 0x11C1D, 0x10A05};
// The flag length is 0 because Tilt has EndsJoined=false, and flip_coord is 1 from FlipCoord=true.
constexpr config tilt_complete = {23, 115200, 57600, 57000,   90000,   12000,  0,
                                  0,  150,    1,     0x10B06, 0x11D1E, 0x10B06};

// A log line expected from setup: a literal text, or the configuration-error line carrying
// GLib's own message for reading group.key from the edited key file.
struct want_log {
    int priority;
    std::string text;
    // Null selects the literal text above. Otherwise text is ignored and the test asks GLib for
    // the message at run time, which keeps GLib's wording out of the table.
    const char *group = nullptr;
    const char *key = nullptr;
    // Tells glib_message to read the key as a boolean. It must match the way setup reads the key,
    // since GLib words a failed integer and a failed boolean differently.
    bool boolean = false;
};
// The text is left empty on purpose: it can only be built once the row's edits have been applied
// to a key file.
want_log config_error(const char *group, const char *key, bool boolean = false) {
    return {LOG_ERR, "", group, key, boolean};
}
want_log warning(std::string text) {
    return {LOG_WARNING, std::move(text)};
}
want_log error(std::string text) {
    return {LOG_ERR, std::move(text)};
}

// Armed through ugpio_sim_fail before setup runs; err is the errno value the failing call reports,
// such as ENODEV, whose text then appears in the expected log line.
struct gpio_fault {
    ugpio_sim_op op;
    int err;
};

// One row of the table. The edits are applied to a fresh copy of complete_keyfile, and the logs
// and GPIO calls are full, ordered lists, so an extra or misplaced entry fails the case just as a
// missing one does.
struct setup_case {
    const char *name;
    uint32_t axis;
    std::vector<edit> edits;
    int result;
    std::vector<want_log> logs;
    // A plain function pointer, so the lambdas in the table cannot capture anything. It receives a
    // copy of pan_complete or tilt_complete and states only what the edits change.
    void (*adjust)(config &);  // from the complete configuration to the expected one
    std::vector<std::string> gpio;
    // Defaults to empty so that rows without a simulated failure can leave it out.
    std::vector<gpio_fault> faults = {};
};

// Without this GoogleTest would print the parameter as raw bytes.
[[maybe_unused]] void PrintTo(const setup_case &c, std::ostream *os) {
    *os << c.name;
}

// These objects are initialised at run time in the order they are written. They have to stay above
// setup_cases, whose rows copy them while the table is being built.
const std::vector<std::string> pan_pin = numbered_line_calls(17);
const std::vector<std::string> tilt_pin = numbered_line_calls(23);
const std::vector<std::string> pan_named = named_line_calls("pan_motor_enable");
const std::vector<std::string> tilt_named = named_line_calls("tilt_motor_enable");
// The number the simulator gives the named line. The row named_line_open_fails needs it because
// open and free are recorded by number, while the request is recorded by name.
const unsigned pan_line = named_line("pan_motor_enable");

void unchanged(config &) {}

// Example: current_with_trailing_text replaces Tilt's DefaultCurrent with "11F12 hold 18 run 31".
// Reading stops at the first space, giving 0x11F12, so the row expects result 0, no log line, and
// both default_current and current changed from 0x10B06 to 0x11F12.
const setup_case setup_cases[] = {
    {"complete_pan", 0, {}, 0, {}, unchanged, pan_pin},
    {"complete_tilt", 1, {}, 0, {}, unchanged, tilt_pin},

    // Integer and boolean keys: a missing key is a configuration error and leaves 0 or false.
    {"no_rotation_steps",
     0,
     {{"Pan", "RotationSteps", nullptr}},
     -1,
     {config_error("Pan", "RotationSteps")},
     [](config &c) { c.rotation_steps = 0; },
     pan_pin},
    {"no_max_pos",
     0,
     {{"Pan", "MaxPos", nullptr}},
     -1,
     {config_error("Pan", "MaxPos")},
     [](config &c) { c.max_pos = 0; },
     pan_pin},
    {"no_ref_pos",
     1,
     {{"Tilt", "RefPos", nullptr}},
     -1,
     {config_error("Tilt", "RefPos")},
     [](config &c) { c.ref_pos = 0; },
     tilt_pin},
    // Not endless without the key: the flag length present in the file is not read.
    {"no_ends_joined",
     0,
     {{"Pan", "EndsJoined", nullptr}},
     -1,
     {config_error("Pan", "EndsJoined", true)},
     [](config &c) { c.ends_joined = 0, c.flag_length = 0; },
     pan_pin},
    {"no_reset_speed_homing",
     0,
     {{"PanMotorBackend", "ResetSpeedHoming", nullptr}},
     -1,
     {config_error("PanMotorBackend", "ResetSpeedHoming")},
     [](config &c) { c.reset_speed_homing = 0; },
     pan_pin},
    {"no_reset_speed",
     1,
     {{"TiltMotorBackend", "ResetSpeed", nullptr}},
     -1,
     {config_error("TiltMotorBackend", "ResetSpeed")},
     [](config &c) { c.reset_speed = 0; },
     tilt_pin},
    {"no_flip_coord",
     1,
     {{"TiltMotorBackend", "FlipCoord", nullptr}},
     -1,
     {config_error("TiltMotorBackend", "FlipCoord", true)},
     [](config &c) { c.flip_coord = 0; },
     tilt_pin},
    {"no_maximum_position_deviation",
     0,
     {{"PanMotorBackend", "MaximumPositionDeviation", nullptr}},
     -1,
     {config_error("PanMotorBackend", "MaximumPositionDeviation")},
     [](config &c) { c.max_pos_deviation = 0; },
     pan_pin},
    {"rotation_steps_not_an_integer",
     0,
     {{"Pan", "RotationSteps", "many"}},
     -1,
     {config_error("Pan", "RotationSteps")},
     [](config &c) { c.rotation_steps = 0; },
     pan_pin},
    {"flip_coord_not_a_boolean",
     1,
     {{"TiltMotorBackend", "FlipCoord", "maybe"}},
     -1,
     {config_error("TiltMotorBackend", "FlipCoord", true)},
     [](config &c) { c.flip_coord = 0; },
     tilt_pin},
    {"every_axis_key_missing",
     1,
     {{"Tilt", nullptr, nullptr}},
     -1,
     {config_error("Tilt", "RotationSteps"), config_error("Tilt", "MaxPos"),
      config_error("Tilt", "RefPos"), config_error("Tilt", "EndsJoined", true)},
     [](config &c) { c.rotation_steps = 0, c.max_pos = 0, c.ref_pos = 0, c.ends_joined = 0; },
     tilt_pin},

    // Flag length: read and required only on an endless axis.
    {"not_endless_ignores_flag_length",
     0,
     {{"Pan", "EndsJoined", "false"}},
     0,
     {},
     [](config &c) { c.ends_joined = 0, c.flag_length = 0; },
     pan_pin},
    {"endless_without_flag_length",
     1,
     {{"Tilt", "EndsJoined", "true"}},
     -1,
     {config_error("TiltMotorBackend", "FlagLength")},
     [](config &c) { c.ends_joined = 1; },
     tilt_pin},
    {"endless_with_flag_length",
     1,
     {{"Tilt", "EndsJoined", "true"}, {"TiltMotorBackend", "FlagLength", "4800"}},
     0,
     {},
     [](config &c) { c.ends_joined = 1, c.flag_length = 4800; },
     tilt_pin},

    // Enable line: a negative or absent pin selects the named line silently; an unreadable
    // one selects it too, as a configuration error.
    {"no_enable_pin",
     0,
     {{"PanMotorBackend", "EnablePin", nullptr}},
     0,
     {},
     [](config &c) { c.enable_pin = -1; },
     pan_named},
    {"negative_enable_pin",
     1,
     {{"TiltMotorBackend", "EnablePin", "-3"}},
     0,
     {},
     [](config &c) { c.enable_pin = -3; },
     tilt_named},
    {"enable_pin_not_an_integer",
     0,
     {{"PanMotorBackend", "EnablePin", "GPIO17"}},
     -1,
     {config_error("PanMotorBackend", "EnablePin")},
     [](config &c) { c.enable_pin = -1; },
     pan_named},
    {"enable_pin_zero_is_a_line",
     0,
     {{"PanMotorBackend", "EnablePin", "0"}},
     0,
     {},
     [](config &c) { c.enable_pin = 0; },
     numbered_line_calls(0)},

    // The whole backend group missing: every later integer and boolean key of it is an error,
    // the named line is used and both currents fall back.
    {"no_backend_group",
     0,
     {{"PanMotorBackend", nullptr, nullptr}},
     -1,
     {config_error("PanMotorBackend", "EnablePin"),
      config_error("PanMotorBackend", "ResetSpeedHoming"),
      config_error("PanMotorBackend", "ResetSpeed"),
      config_error("PanMotorBackend", "FlipCoord", true),
      config_error("PanMotorBackend", "MaximumPositionDeviation"),
      config_error("PanMotorBackend", "FlagLength"),
      warning("Fallback setup of PanMotorBackend.DefaultCurrent = 0x11F12"),
      warning("Fallback setup of PanMotorBackend.MaxCurrent = 0x11F1F")},
     [](config &c) {
         // Replaces the whole record by position. The values from [Pan] survive, including
         // ends_joined = 1, which is why FlagLength is still looked up and adds the sixth error.
         // The last value is the fallback default current, 0x11F12, not the fallback maximum.
         c = {-1, 230400, -1200, 200000, 0, 0, 0, 1, 0, 0, 0x11F12, 0x11F1F, 0x11F12};
     },
     pan_named},

    // Currents are hexadecimal text; anything that does not begin with a number falls back
    // with a warning and is no error. Tilt's fallback differs from 0x11F12.
    {"current_with_prefix_in_lower_case",
     1,
     {{"TiltMotorBackend", "DefaultCurrent", "0x11f12"}},
     0,
     {},
     [](config &c) { c.default_current = c.current = 0x11F12; },
     tilt_pin},
    {"current_without_prefix",
     1,
     {{"TiltMotorBackend", "DefaultCurrent", "11F12"}},
     0,
     {},
     [](config &c) { c.default_current = c.current = 0x11F12; },
     tilt_pin},
    {"current_with_trailing_text",
     1,
     {{"TiltMotorBackend", "DefaultCurrent", "11F12 hold 18 run 31"}},
     0,
     {},
     [](config &c) { c.default_current = c.current = 0x11F12; },
     tilt_pin},
    {"current_empty",
     1,
     {{"TiltMotorBackend", "DefaultCurrent", ""}},
     0,
     {warning("Fallback setup of TiltMotorBackend.DefaultCurrent = 0x11512")},
     [](config &c) { c.default_current = c.current = 0x11512; },
     tilt_pin},
    {"current_not_hexadecimal",
     0,
     {{"PanMotorBackend", "DefaultCurrent", "G1F12"}},
     0,
     {warning("Fallback setup of PanMotorBackend.DefaultCurrent = 0x11F12")},
     [](config &c) { c.default_current = c.current = 0x11F12; },
     pan_pin},
    {"no_default_current",
     1,
     {{"TiltMotorBackend", "DefaultCurrent", nullptr}},
     0,
     {warning("Fallback setup of TiltMotorBackend.DefaultCurrent = 0x11512")},
     [](config &c) { c.default_current = c.current = 0x11512; },
     tilt_pin},
    {"no_max_current",
     0,
     {{"PanMotorBackend", "MaxCurrent", nullptr}},
     0,
     {warning("Fallback setup of PanMotorBackend.MaxCurrent = 0x11F1F")},
     [](config &c) { c.max_current = 0x11F1F; },
     pan_pin},

    // A numbered line that cannot be claimed is logged, with the same text on tilt, and does
    // not change the result. Later calls on a claimed line are not examined.
    {"numbered_line_unavailable",
     1,
     {},
     0,
     {error("failed to open pan at gpio = 23")},
     unchanged,
     {"request 23 0"},
     {{UGPIO_SIM_REQUEST, EBUSY}}},
    {"numbered_line_calls_not_examined",
     0,
     {},
     0,
     {},
     unchanged,
     pan_pin,
     {{UGPIO_SIM_FULL_OPEN, EACCES},
      {UGPIO_SIM_DIRECTION_OUTPUT, EIO},
      {UGPIO_SIM_SET_VALUE, EIO}}},

    // Each failure of the named line is logged with errno's text and makes the result -1.
    {"named_line_request_fails",
     0,
     {{"PanMotorBackend", "EnablePin", nullptr}},
     -1,
     {error("Error: ugpio_request_one_named (pan_motor_enable): No such device")},
     [](config &c) { c.enable_pin = -1; },
     {"request_named pan_motor_enable 0"},
     {{UGPIO_SIM_REQUEST_NAMED, ENODEV}}},
    {"named_line_open_fails",
     0,
     {{"PanMotorBackend", "EnablePin", nullptr}},
     -1,
     {error("Error: ugpio_open (gpio pan_motor_enable), Permission denied")},
     [](config &c) { c.enable_pin = -1; },
     {"request_named pan_motor_enable 0", "open " + std::to_string(pan_line),
      "free " + std::to_string(pan_line)},
     {{UGPIO_SIM_OPEN, EACCES}}},
    {"named_line_set_fails",
     1,
     {{"TiltMotorBackend", "EnablePin", nullptr}},
     -1,
     {error("Error: ugpio_set_value (gpio tilt_motor_enable, value=0), Input/output error")},
     [](config &c) { c.enable_pin = -1; },
     tilt_named,
     {{UGPIO_SIM_SET_VALUE, EIO}}},
};

// axis_test supplies the devices, registers and logs, and WithParamInterface supplies GetParam().
class setup : public axis_tests::axis_test, public ::testing::WithParamInterface<setup_case> {};

TEST_P(setup, reads_keys_drives_enable_line_and_loads_controller) {
    const setup_case &c = GetParam();
    keyfile_ptr kf = keyfile_from(complete_keyfile);
    // Edits and faults both have to be in place before mcpt_setup, which reads the keys and drives
    // the enable line in the same call.
    apply_edits(kf.get(), c.edits);
    for (const gpio_fault &f : c.faults)
        ugpio_sim_fail(f.op, f.err);
    mcpt_dev *d = devs[c.axis];

    EXPECT_EQ(mcpt_setup(d, kf.get()), c.result);

    // Taken as a copy, so adjust can change it without touching the constants shared by the other
    // cases.
    config want = c.axis == 0 ? pan_complete : tilt_complete;
    c.adjust(want);
    EXPECT_EQ(config_of(*d), want);
    // Expected in every row, including those with result -1: a configuration error is reported but
    // does not keep the axis from becoming ready.
    EXPECT_EQ(d->ready, 1);
    std::vector<log_line> logs;
    // Turns the row's expectations into concrete log lines. For no_max_pos, glib_message reads
    // Pan.MaxPos from the same edited key file, and its message is put in quotes after "Error
    // getting config: ".
    for (const want_log &l : c.logs) {
        if (l.group == nullptr) {
            logs.push_back({l.priority, l.text});
            continue;
        }
        const std::string message = glib_message(kf.get(), l.group, l.key, l.boolean);
        // Catches a row that expects an error for a key that reads without one. It stops the test
        // there, because the expected line would have no message to compare.
        ASSERT_FALSE(message.empty()) << l.group << "." << l.key << " reads without error";
        logs.push_back({LOG_ERR, "Error getting config: \"" + message + "\""});
    }
    EXPECT_EQ(log_lines(), logs);
    EXPECT_EQ(gpio_calls(), c.gpio);
    // Configuration errors never stop the controller from being loaded.
    EXPECT_EQ(traffic(), setup_traffic(c.axis == 0 ? 1 : 2, want.current));
}

// The name becomes part of the test's name, so it may hold only letters, digits and underscores,
// and two rows must not share one.
INSTANTIATE_TEST_SUITE_P(cases, setup, ::testing::ValuesIn(setup_cases),
                         [](const auto &p) { return std::string(p.param.name); });

// For tests that need a prepared state or more than one call, which a row of setup_cases cannot
// express.
class setup_state : public axis_tests::axis_test {};

TEST_F(setup_state, leaves_measured_and_supervision_fields_alone) {
    keyfile_ptr kf = keyfile_from(complete_keyfile);
    // Each value differs from what a cleared record would hold, so a setup that resets or
    // overwrites one of these fields is noticed. Index 1 in mcpt_state belongs to tilt.
    tilt->speed_comp = 4500;
    tilt->error = 1;
    tilt->dir = -1;
    tilt->power_modes = 8;
    mcpt::mcpt_state.missed_triggers[1] = 3;
    mcpt::mcpt_state.flag_window[1][0] = {57600, 57620, 57590};
    mcpt::mcpt_state.expect_trigger[1] = 1;

    EXPECT_EQ(mcpt_setup(tilt, kf.get()), 0);

    EXPECT_EQ(tilt->speed_comp, 4500u);
    EXPECT_EQ(tilt->error, 1);
    EXPECT_EQ(tilt->dir, -1);
    EXPECT_EQ(tilt->power_modes, 8);
    // The mode word 8 set above asks for the maximum current, 0x11D1E, yet the default is
    // expected. After setup the current and power_modes may therefore disagree until the modes are
    // set again.
    EXPECT_EQ(tilt->current, 0x10B06u) << "setup writes the default current whatever the modes";
    EXPECT_EQ(mcpt::mcpt_state.missed_triggers[1], 3);
    EXPECT_EQ(mcpt::mcpt_state.flag_window[1][0].max, 57620);
    EXPECT_EQ(mcpt::mcpt_state.expect_trigger[1], 1);
    EXPECT_EQ(pan->ready, 0) << "only the record handed in is touched";
    EXPECT_EQ(pan->rotation_steps, 0u);
    // mcpt_state is a global object, so it is cleared here to keep these values out of later
    // tests. The checks above are EXPECTs, which do not return early, so a failed one still
    // reaches this line.
    mcpt::mcpt_state = {};
}

TEST_F(setup_state, numbered_line_stays_driven_and_held) {
    keyfile_ptr kf = keyfile_from(complete_keyfile);
    ASSERT_EQ(mcpt_setup(pan, kf.get()), 0);
    ugpio_sim_line line{};
    ASSERT_EQ(ugpio_sim_line_state(17, &line), 0);
    EXPECT_EQ(line.requested, 1);
    EXPECT_EQ(line.open, 1);
    EXPECT_EQ(line.is_output, 1);
    // A numbered line ends high, whereas a named line ends low and released.
    EXPECT_EQ(line.value, 1);
    EXPECT_EQ(line.free_count, 0);
    // The handle is kept after setup returns, in the slot of the axis. Together with the free
    // count of 0 this shows that the line remains claimed.
    EXPECT_NE(mcpt::held_enable_line[0], nullptr);
}

TEST_F(setup_state, named_line_is_driven_low_and_released) {
    keyfile_ptr kf = keyfile_from(complete_keyfile);
    apply_edits(kf.get(), {{"TiltMotorBackend", "EnablePin", nullptr}});
    // The line was left high by an earlier user.
    ugpio_t *before = ugpio_request_one_named("tilt_motor_enable", 0);
    ASSERT_NE(before, nullptr);
    ASSERT_EQ(ugpio_open(before), 0);
    ASSERT_EQ(ugpio_set_value(before, 1), 0);
    ugpio_close(before);
    // The line has to be given back here, or the request made by setup would find it in use.
    ugpio_free(before);

    ASSERT_EQ(mcpt_setup(tilt, kf.get()), 0);
    ugpio_sim_line line{};
    ASSERT_EQ(ugpio_sim_line_state(named_line("tilt_motor_enable"), &line), 0);
    // Proves that setup drove the line: it stood at 1 before the call, so a 0 cannot be left over
    // from the start.
    EXPECT_EQ(line.value, 0);
    EXPECT_EQ(line.requested, 0);
    EXPECT_EQ(line.open, 0);
    // One request from this test and one from setup; the two frees below pair with them.
    EXPECT_EQ(line.request_count, 2);
    EXPECT_EQ(line.free_count, 2);
    // No handle is kept for a named line, since setup has already freed it.
    EXPECT_EQ(mcpt::held_enable_line[1], nullptr);
}

// A second setup re-reads every key and reloads the controller: the position counter is back
// at 0 and the default current replaces the maximum one. The numbered line is still held from
// the first call, so claiming it again fails and is logged; it stays high.
TEST_F(setup_state, second_setup_reloads_and_finds_its_line_held) {
    keyfile_ptr kf = keyfile_from(complete_keyfile);
    ASSERT_EQ(mcpt_setup(pan, kf.get()), 0);
    ugpio_t *held = mcpt::held_enable_line[0];
    // Switches the active current to the maximum, 0x11C1D, so that its return to 0x10A05 below can
    // only come from the second setup.
    ASSERT_EQ(mcpt_set_power_modes(pan, MCPT_POWER_MAX), 0);
    // Nonzero starting values, so that the zeros checked below are known to come from the reload.
    regs.at(1, 0x21) = 5000;
    regs.at(1, 0x27) = 80000;
    apply_edits(kf.get(), {{"Pan", "RotationSteps", "115200"}});
    // Has to come after the first setup and the mode change, so that the traffic and log compared
    // below belong to the second setup alone. GPIO calls are separated by their count instead.
    clear_history();
    const size_t calls_before = ugpio_sim_call_count();

    EXPECT_EQ(mcpt_setup(pan, kf.get()), 0);

    EXPECT_EQ(pan->rotation_steps, 115200u);
    EXPECT_EQ(pan->current, 0x10A05u);
    // The mode word survives the reload although the current does not.
    EXPECT_EQ(pan->power_modes, MCPT_POWER_MAX);
    EXPECT_EQ(traffic(), setup_traffic(1, 0x10A05));
    EXPECT_EQ(regs.at(1, 0x21), 0u);
    EXPECT_EQ(regs.at(1, 0x27), 0u);
    EXPECT_EQ(log_lines(), (std::vector<log_line>{{LOG_ERR, "failed to open pan at gpio = 17"}}));
    EXPECT_EQ(gpio_calls(calls_before), (std::vector<std::string>{"request 17 0"}));
    EXPECT_EQ(mcpt::held_enable_line[0], held);
    ugpio_sim_line line{};
    ASSERT_EQ(ugpio_sim_line_state(17, &line), 0);
    EXPECT_EQ(line.requested, 1);
    EXPECT_EQ(line.value, 1);
}

// The table is the library's writable data and is read at every setup.
TEST_F(setup_state, loads_the_table_as_it_stands) {
    keyfile_ptr kf = keyfile_from(complete_keyfile);
    const reg_setting saved = initial_config[1];
    initial_config[1].value = 5;  // TPOWERDOWN
    EXPECT_EQ(mcpt_setup(pan, kf.get()), 0);
    // Restored right after the call and before the checks, because the table is shared with every
    // later test in the program.
    initial_config[1] = saved;
    auto want = setup_traffic(1, 0x10A05);
    // Entry 1 of the table is the second transfer of the load, so only that element of the
    // expected traffic changes.
    want[1] = wr(1, 0x11, 5);
    EXPECT_EQ(traffic(), want);
}

// Failed controller writes are not examined: the whole table still goes out, result 0.
TEST_F(setup_state, refused_writes_do_not_change_the_result) {
    keyfile_ptr kf = keyfile_from(complete_keyfile);
    // Makes the simulated controller refuse the transfers with EIO.
    regs.fail_errno = EIO;
    EXPECT_EQ(mcpt_setup(tilt, kf.get()), 0);
    const auto &requests = pantilt_driver::requests();
    ASSERT_EQ(requests.size(), 27u);
    // Confirms that the fault really took effect; without this the test would also pass if the
    // writes had succeeded.
    for (const auto &r : requests)
        EXPECT_EQ(r.result, -1);
    // Refused writes are recorded like accepted ones, so the sequence is compared with that of a
    // normal load for channel 2.
    EXPECT_EQ(traffic(), setup_traffic(2, 0x10B06));
    // The refusals are not logged either, so a caller cannot learn of them from the result or from
    // the log.
    EXPECT_TRUE(log_lines().empty());
}

}  // namespace
