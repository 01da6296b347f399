// The library's log lines, as the core files them under the axis they concern.
#include <gtest/gtest.h>

#include <string>
#include <syslog.h>
#include <vector>

#include "pantilt/head.h"
#include "pantilt/log_tap.h"

namespace {

// Copies out the lines held for one axis, oldest first, as the test of the full store relies on
// with front() and back().
std::vector<std::string> kept(int axis) {
    std::vector<std::string> v;
    char line[PT_FINDING_TEXT];
    for (unsigned i = 0; i < pt_findings_count(axis); i++) {
        pt_findings_get(axis, i, line, sizeof line);
        v.emplace_back(line);
    }
    return v;
}

// The findings belong to the process and not to a test object, so each test first drops the axis
// in hand (-1 means none) and the lines of both axes.
class core_findings : public testing::Test {
  protected:
    void SetUp() override {
        pt_findings_set_context(-1);
        pt_findings_clear(PT_AXIS_BOTH);
    }
};

// The order of precedence is: an axis named in the line, then the axis in hand, then the axis
// named by the line before. The last case shows the first two: with pan in hand the RESET TILT
// line still goes to tilt, and the next line goes to pan although tilt was named just before. Its
// lowercase "pan" does not count as a name, as the case title says.
TEST_F(core_findings, each_line_goes_to_the_axis_it_names_or_the_one_in_hand) {
    struct {
        const char *what;
        int context;
        std::vector<const char *> lines;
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
        {"GLib's words on a missing key: the group in quotes",
         -1,
         {"Error getting config: \"Key file does not have key \u201cMaxPos\u201d in group "
          "\u201cTilt\u201d\""},
         {},
         {"Error getting config: \"Key file does not have key \u201cMaxPos\u201d in group "
          "\u201cTilt\u201d\""}},
        {"a name inside a word is no name: XSPAN, ReTILT",
         1,
         {"XSPAN and the ReTILT"},
         {},
         {"XSPAN and the ReTILT"}},
        {"no axis named: the axis in hand wins",
         0,
         {"RESET TILT Speed measFreq 9000, speedCompValue: 2000", "failed to open pan at gpio = 7"},
         {"failed to open pan at gpio = 7"},
         {"RESET TILT Speed measFreq 9000, speedCompValue: 2000"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        pt_findings_clear(0);
        pt_findings_clear(1);
        // Set after clearing and before the lines, because a line is filed at the moment it is
        // logged.
        pt_findings_set_context(c.context);
        for (const char *l : c.lines)
            pt_log_line(LOG_WARNING, l);
        // Takes the axis out of hand again so that it cannot affect a later case.
        pt_findings_set_context(-1);
        EXPECT_EQ(kept(0), c.pan);
        EXPECT_EQ(kept(1), c.tilt);
    }
}

TEST_F(core_findings, the_newest_lines_are_kept_and_problems_counted_by_priority) {
    // This line is the oldest. The loop then logs PT_FINDING_LINES more, one line too many for the
    // store, so exactly this one must fall out and error 0 becomes the front.
    pt_log_line(LOG_INFO, "PAN position diff omitted 9000 (dir=1)\n");
    for (int i = 0; i < PT_FINDING_LINES; i++)
        pt_log_line(LOG_ERR, ("PAN position error: " + std::to_string(i)).c_str());
    ASSERT_EQ(pt_findings_count(0), static_cast<unsigned>(PT_FINDING_LINES));
    EXPECT_EQ(kept(0).front(), "PAN position error: 0");
    EXPECT_EQ(kept(0).back(), "PAN position error: " + std::to_string(PT_FINDING_LINES - 1));
    // Every line still held is an error, so the problem count equals the line count.
    EXPECT_EQ(pt_findings_problems(0), static_cast<unsigned>(PT_FINDING_LINES));
    pt_findings_clear(0);
    // The same line again, now alone after a clear: the count must be 0, which shows both that the
    // clear resets it and that LOG_INFO does not add to it.
    pt_log_line(LOG_INFO, "PAN position diff omitted 9000 (dir=1)\n");
    EXPECT_EQ(pt_findings_problems(0), 0u);
}

}  // namespace
