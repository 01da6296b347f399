// The findings' advice: one table of kinds, each with a sentence and the action that clears
// it; every kind pantiltd files is in it (a kind added to the service without advice fails
// here), and the library's lines get their kind by the core's one rule.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pantilt/advice.h"

namespace {

std::set<std::string> table_kinds() {
    size_t n = 0;
    const pt_advice *t = pt_finding_advice_table(&n);
    std::set<std::string> kinds;
    for (size_t i = 0; i < n; i++) kinds.insert(t[i].kind);
    return kinds;
}

TEST(Advice, EveryKindHasASentenceAndAnAction) {
    size_t n = 0;
    const pt_advice *t = pt_finding_advice_table(&n);
    ASSERT_GT(n, 0u);
    EXPECT_EQ(table_kinds().size(), n) << "a kind is listed twice";
    for (size_t i = 0; i < n; i++) {
        SCOPED_TRACE(t[i].kind);
        ASSERT_NE(t[i].sentence, nullptr);
        EXPECT_GT(std::string(t[i].sentence).size(), 20u);
        EXPECT_EQ(pt_finding_advice(t[i].kind), &t[i]);
        std::string word = pt_advice_action_word(t[i].action);
        EXPECT_TRUE(word == "home" || word == "diagnose" || word == "none") << word;
        // the sentence names what clears it in the action's own words
        if (t[i].action == PT_ACTION_HOME) {
            EXPECT_NE(std::string(t[i].sentence).find("home"), std::string::npos);
        }
        if (t[i].action == PT_ACTION_DIAGNOSE) {
            EXPECT_NE(std::string(t[i].sentence).find("diagnosis"), std::string::npos);
        }
    }
    EXPECT_STREQ(pt_finding_advice(PT_FINDING_LOST_STEPS)->sentence,
                 "lost steps: the position is not trusted; home to clear");
    EXPECT_EQ(pt_finding_advice(PT_FINDING_LOST_STEPS)->action, PT_ACTION_HOME);
    // an unknown kind, or none, gets the advice of "other"
    EXPECT_EQ(pt_finding_advice("no-such-kind"), pt_finding_advice(PT_FINDING_OTHER));
    EXPECT_EQ(pt_finding_advice(nullptr), pt_finding_advice(PT_FINDING_OTHER));
}

TEST(Advice, TheLibrarysLinesGetTheirKind) {
    const struct {
        const char *line, *kind;
    } cases[] = {
        {"PAN position error: 3001 usteps off (data=12601, dir=-1)", PT_FINDING_LOST_STEPS},
        {"PAN init neg 12600 out of range (9100..10100)", PT_FINDING_LOST_STEPS},
        {"TILT init pos 1 out of range (2..3)", PT_FINDING_LOST_STEPS},
        {"PAN compensation limit reached: value=9, dir=1", PT_FINDING_LOST_STEPS},
        {"Missing PAN sensor triggers, possible motor failure!", PT_FINDING_MISSED_TRIGGERS},
        {"TILT driver error: overtemperature", PT_FINDING_DRIVER_FAULT},
        {"controller does not answer", PT_FINDING_LINK},
        {"RESET PAN failed: no homing speed (ResetSpeed 0, ResetSpeedHoming 0)", PT_FINDING_HOMING},
        {"Could not calculate correct speed compensation value", PT_FINDING_HOMING},
        {"homing failed: the reference flag was not found in time", PT_FINDING_HOMING},
        {"Fallback setup of PanMotorBackend.MaxCurrent = 0x1F", PT_FINDING_OTHER},
        {"", PT_FINDING_OTHER},
    };
    std::set<std::string> kinds = table_kinds();
    for (const auto &c : cases) {
        EXPECT_STREQ(pt_finding_kind_of_line(c.line), c.kind) << c.line;
        EXPECT_EQ(kinds.count(c.kind), 1u) << c.kind;
    }
    EXPECT_STREQ(pt_finding_kind_of_line(nullptr), PT_FINDING_OTHER);
}

std::string read_source(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The arguments of each call of fn in text, split at the commas outside parentheses.
std::vector<std::vector<std::string>> calls_of(const std::string &text, const std::string &fn) {
    std::vector<std::vector<std::string>> calls;
    for (size_t at = text.find(fn + "("); at != std::string::npos; at = text.find(fn + "(", at + 1)) {
        std::vector<std::string> args(1);
        int depth = 0;
        bool quoted = false;
        for (size_t i = at + fn.size() + 1; i < text.size(); i++) {
            char c = text[i];
            if (c == '"' && text[i - 1] != '\\') quoted = !quoted;
            if (!quoted && c == '(') depth++;
            if (!quoted && c == ')' && depth-- == 0) break;
            if (!quoted && c == ',' && depth == 0) {
                args.emplace_back();
                continue;
            }
            args.back() += c;
        }
        for (std::string &a : args) {
            a.erase(0, a.find_first_not_of(" \t\n"));
            a.erase(a.find_last_not_of(" \t\n") + 1);
        }
        calls.push_back(args);
    }
    return calls;
}

// The words in double quotes of a text.
std::vector<std::string> quoted_words(const std::string &text) {
    std::vector<std::string> words;
    for (size_t open = text.find('"'); open != std::string::npos; open = text.find('"', open + 1)) {
        size_t close = text.find('"', open + 1);
        if (close == std::string::npos) break;
        words.push_back(text.substr(open + 1, close - open - 1));
        open = close;
    }
    return words;
}

// pantiltd files findings in its sources: each call names its kind as a word, or takes the
// core's rule for a library's line. Every word named there must have advice.
TEST(Advice, EveryKindPantiltdFilesHasAdvice) {
    std::set<std::string> kinds = table_kinds();
    std::set<std::string> named;
    int calls = 0;
    for (const auto &entry : std::filesystem::directory_iterator(std::string(MCPT_SOURCE_DIR) + "/service")) {
        if (entry.path().extension() != ".c") continue;
        std::string file = entry.path().filename().string();
        for (const auto &args : calls_of(read_source(entry.path().string()), "pantiltd_finding")) {
            if (args.size() != 4 || args[2] == "const char *kind") continue;  // the definition
            calls++;
            const std::string &kind = args[2];
            if (kind.size() >= 2 && kind.front() == '"' && kind.back() == '"') {
                std::string word = kind.substr(1, kind.size() - 2);
                named.insert(word);
                EXPECT_EQ(kinds.count(word), 1u) << file << ": kind \"" << word << "\" has no advice";
            } else {
                EXPECT_EQ(kind.rfind("pt_finding_kind_of_line(", 0), 0u)
                    << file << ": a finding's kind that is neither a word nor the core's rule: " << kind;
            }
        }
    }
    // the scan sees the calls (a changed call form would leave it blind)
    EXPECT_GE(calls, 3);
    EXPECT_FALSE(named.empty());
    // the kinds the bus interface documents for the Finding signal
    std::string xml = read_source(std::string(MCPT_SOURCE_DIR) + "/service/org.halvern.PanTilt1.xml");
    size_t at = xml.find("<signal name=\"Finding\">");
    ASSERT_NE(at, std::string::npos);
    size_t comment = xml.rfind("<!--", at);
    ASSERT_NE(comment, std::string::npos);
    int documented = 0;
    for (const std::string &k : quoted_words(xml.substr(comment, at - comment))) {
        if (k == "pan" || k == "tilt") continue;
        documented++;
        EXPECT_EQ(kinds.count(k), 1u) << "the interface documents kind \"" << k << "\" without advice";
    }
    EXPECT_EQ(documented, static_cast<int>(kinds.size())) << "the interface's list and the table differ";
}

}  // namespace
