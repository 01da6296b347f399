// The library's log lines, as the tool files them under the axis they concern.
#include <gtest/gtest.h>

#include <string>
#include <syslog.h>
#include <vector>

#include "findings.h"

namespace {

// Copies the lines held for one axis, 0 for pan and 1 for tilt, in the order of their index.
std::vector<std::string> kept(int axis) {
    std::vector<std::string> v;
    for (unsigned i = 0; i < findings_count(axis); i++)
        v.emplace_back(findings_text(axis, i));
    return v;
}

class tool_findings : public testing::Test {
  protected:
    // The findings live outside the fixture and would carry over from test to test, so verbosity,
    // context and both axes are put back here.
    void SetUp() override {
        findings_set_verbosity(VERBOSITY_QUIET);
        findings_set_context(-1);
        findings_clear(0);
        findings_clear(1);
    }
};

TEST_F(tool_findings, each_line_goes_to_the_axis_it_names_or_the_one_in_hand) {
    struct {
        const char *what;
        // The axis in hand while the lines are logged; -1 stands for none.
        int context;
        // Logged one after the other, as a line that names no axis is filed by what came before
        // it.
        std::vector<const char *> lines;
        // What each axis must hold afterwards. In the last case context 0 does not pull the TILT
        // line over to pan; it decides just for the second line, which would otherwise follow the
        // first to tilt.
        std::vector<std::string> pan, tilt;
    } cases[] = {
        {"record name",
         -1,
         {"Missing Tilt sensor triggers, possible motor failure!"},
         {},
         {"Missing Tilt sensor triggers, possible motor failure!"}},
        {"axis literal, trailing line feed dropped",
         -1,
         {"PAN position error: 500 usteps off (data=10100, dir=1)\n"},
         {"PAN position error: 500 usteps off (data=10100, dir=1)"},
         {}},
        {"key-file group",
         -1,
         {"Fallback setup of TiltMotorBackend.MaxCurrent = 0x11F1F"},
         {},
         {"Fallback setup of TiltMotorBackend.MaxCurrent = 0x11F1F"}},
        {"both axes named: kept for both",
         -1,
         {"Reset done, PAN: RESET_FAIL TILT: RESET_SUCCESS"},
         {"Reset done, PAN: RESET_FAIL TILT: RESET_SUCCESS"},
         {"Reset done, PAN: RESET_FAIL TILT: RESET_SUCCESS"}},
        {"no axis named: the one the line before named",
         -1,
         {"RESET TILT Speed measFreq 9000, speedCompValue: 2000",
          "Could not calculate correct speed compensation value"},
         {},
         {"RESET TILT Speed measFreq 9000, speedCompValue: 2000",
          "Could not calculate correct speed compensation value"}},
        {"no axis named: the axis in hand wins",
         0,
         {"RESET TILT Speed measFreq 9000, speedCompValue: 2000", "failed to open pan at gpio = 7"},
         {"failed to open pan at gpio = 7"},
         {"RESET TILT Speed measFreq 9000, speedCompValue: 2000"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Both axes are emptied before each case, as the lists are compared whole: a line filed
        // under the wrong axis as well as the right one fails too.
        findings_clear(0);
        findings_clear(1);
        findings_set_context(c.context);
        for (const char *l : c.lines)
            findings_log(LOG_WARNING, l);
        // Taken back so that the axis in hand does not reach into the next case or test.
        findings_set_context(-1);
        EXPECT_EQ(kept(0), c.pan);
        EXPECT_EQ(kept(1), c.tilt);
    }
}

TEST_F(tool_findings, the_newest_lines_are_kept_and_problems_counted_by_priority) {
    // One line more than fits in all: this one comes first and has to give way to the
    // FINDING_LINES errors that follow.
    findings_log(LOG_INFO, "PAN position diff omitted 9000 (dir=1)\n");
    for (int i = 0; i < FINDING_LINES; i++)
        findings_log(LOG_ERR, ("PAN position error: " + std::to_string(i)).c_str());
    ASSERT_EQ(findings_count(0), static_cast<unsigned>(FINDING_LINES));
    // Index 0 is the oldest line still kept. It is error 0, so the info line has been pushed out
    // and no error with it.
    EXPECT_EQ(std::string(findings_text(0, 0)), "PAN position error: 0");
    EXPECT_EQ(std::string(findings_text(0, FINDING_LINES - 1)),
              "PAN position error: " + std::to_string(FINDING_LINES - 1));
    // The errors count as problems and the info line does not, or this would be one more.
    EXPECT_EQ(findings_problems(0), static_cast<unsigned>(FINDING_LINES));
    findings_clear(0);
    findings_log(LOG_INFO, "PAN position diff omitted 9000 (dir=1)\n");
    // Clearing has also put the problem count back to 0, and an info line does not raise it.
    EXPECT_EQ(findings_problems(0), 0u);
}

TEST_F(tool_findings, stderr_shows_what_the_verbosity_asks_for) {
    struct {
        int verbosity;
        // Quiet shows neither line, default the warning, verbose both. The info line is logged
        // without a line feed and the warning with one, yet both come out with exactly one.
        std::string err;
    } cases[] = {
        {VERBOSITY_QUIET, ""},
        {VERBOSITY_DEFAULT,
         "pantilt: library warning: PAN compensation limit reached: value=400, dir=1\n"},
        {VERBOSITY_VERBOSE,
         "pantilt: library info: Reset done, PAN: RESET_SUCCESS TILT: RESET_SUCCESS\n"
         "pantilt: library warning: PAN compensation limit reached: value=400, dir=1\n"},
    };
    for (const auto &c : cases) {
        findings_set_verbosity(c.verbosity);
        // Capturing starts afresh for each verbosity, so a case sees its own two lines alone.
        testing::internal::CaptureStderr();
        findings_log(LOG_INFO, "Reset done, PAN: RESET_SUCCESS TILT: RESET_SUCCESS");
        findings_log(LOG_WARNING, "PAN compensation limit reached: value=400, dir=1\n");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    }
}

}  // namespace
