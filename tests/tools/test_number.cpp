// Command-line numbers, and the completion against the register map.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>

#include "grammar/command.h"
#include "grammar/number.h"
#include "pantilt/registers.h"

namespace {

TEST(tool_number, parses_decimal_and_hex_with_sign_and_rejects_the_rest) {
    struct {
        const char *text;
        number_result result;
        // Compared just for NUMBER_OK; the 0 beside the other results is filler. The limits are
        // uneven: 9223372036854775808 is too large, but with a minus sign it is INT64_MIN and
        // accepted, in hex as well.
        int64_t value;
    } cases[] = {
        {"0", NUMBER_OK, 0},
        {"12000", NUMBER_OK, 12000},
        {"+7", NUMBER_OK, 7},
        {"-20000", NUMBER_OK, -20000},
        {"010", NUMBER_OK, 10},  // decimal, never octal
        {"0x21", NUMBER_OK, 0x21},
        {"0XfF", NUMBER_OK, 255},
        {"-0x10", NUMBER_OK, -16},
        {"0xFFFFFFFF", NUMBER_OK, 0xFFFFFFFFLL},
        {"9223372036854775807", NUMBER_OK, INT64_MAX},
        {"-9223372036854775808", NUMBER_OK, INT64_MIN},
        {"-0x8000000000000000", NUMBER_OK, INT64_MIN},
        {"9223372036854775808", NUMBER_TOO_LARGE, 0},
        {"0x10000000000000000", NUMBER_TOO_LARGE, 0},
        {"99999999999999999999999", NUMBER_TOO_LARGE, 0},
        {"", NUMBER_MALFORMED, 0},
        {"-", NUMBER_MALFORMED, 0},
        {"0x", NUMBER_MALFORMED, 0},
        {"12ab", NUMBER_MALFORMED, 0},
        {"0x1g", NUMBER_MALFORMED, 0},
        {"1.5", NUMBER_MALFORMED, 0},
        {" 5", NUMBER_MALFORMED, 0},
        {"5 ", NUMBER_MALFORMED, 0},
        {"--5", NUMBER_MALFORMED, 0},
        {"pan", NUMBER_MALFORMED, 0},
    };
    for (const auto &c : cases) {
        // A value that no case expects, so a parse that reports success without storing a number
        // is noticed.
        int64_t v = 123456789;
        EXPECT_EQ(number_parse(c.text, &v), c.result) << '"' << c.text << '"';
        if (c.result == NUMBER_OK) {
            EXPECT_EQ(v, c.value) << '"' << c.text << '"';
        }
    }
}

// Looks no further than an optional sign and the character after it. So 12ab passes here although
// number_parse calls it malformed, while -5 is told apart from an option such as -v.
TEST(tool_number, a_token_looks_like_a_number_when_it_starts_with_a_digit) {
    EXPECT_TRUE(number_looks_like("5"));
    EXPECT_TRUE(number_looks_like("-5"));
    EXPECT_TRUE(number_looks_like("+0x"));
    EXPECT_TRUE(number_looks_like("12ab"));
    EXPECT_FALSE(number_looks_like("-v"));
    EXPECT_FALSE(number_looks_like("p"));
    EXPECT_FALSE(number_looks_like(""));
    EXPECT_FALSE(number_looks_like("-"));
}

// The words of one list of the completion file ("local NAME=\"...\"").
std::set<std::string> completion_list(const char *name) {
    // Stays empty when the file cannot be opened or has no such list; the comparisons in the tests
    // below then fail instead of passing unnoticed.
    std::set<std::string> offered;
    std::FILE *f = std::fopen(PANTILT_COMPLETION_FILE, "r");
    if (f == nullptr) return offered;
    std::string text;
    char buf[4096];
    // Appends by the number of bytes read, as the buffer is not zero-terminated.
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
        text.append(buf, n);
    std::fclose(f);
    // The equals sign and quote belong to the key, so a list whose name merely begins with the
    // same letters is not taken.
    const std::string key = std::string("local ") + name + "=\"";
    size_t at = text.find(key);
    if (at == std::string::npos) return offered;
    // The list runs up to the next quote, and so may span several lines; the stream below splits
    // it at spaces and line feeds alike.
    size_t end = text.find('"', at + key.size());
    std::istringstream words(text.substr(at + key.size(), end - at - key.size()));
    for (std::string w; words >> w;)
        offered.insert(w);
    return offered;
}

TEST(tool_completion, the_bash_completion_offers_every_register_and_field) {
    std::set<std::string> offered = completion_list("registers");
    std::set<std::string> known;
    unsigned count;
    const pt_register *map = pt_register_map(&count);
    for (unsigned i = 0; i < count; i++)
        known.insert(map[i].name);
    // Equality works both ways: a register missing from the completion fails, and so does an
    // offered word the map does not know.
    EXPECT_EQ(offered, known);
    std::set<std::string> fields;
    const pt_field *f = pt_fields(&count);
    // Fields are offered with their register's name in front, joined by a dot, so the number in
    // the field table is turned into that name first.
    for (unsigned i = 0; i < count; i++)
        fields.insert(std::string(pt_register_by_number(f[i].reg)->name) + "." + f[i].name);
    EXPECT_EQ(completion_list("fields"), fields);
}

TEST(tool_completion, the_bash_completion_offers_every_command_and_option) {
    std::set<std::string> commands;
    unsigned count;
    const command_def *table = command_table(&count);
    for (unsigned i = 0; i < count; i++)
        commands.insert(table[i].name);
    // Compared as whole sets, so a command dropped from the table must leave the completion file
    // too.
    EXPECT_EQ(completion_list("commands"), commands);
    // Checked one way: the options listed here must be offered, but further ones in the file do
    // not fail the test. Those with an equals sign must be offered with it.
    std::set<std::string> options = completion_list("options");
    for (const char *o :
         {"-c", "--config=", "--json", "--deg", "--trace=", "--service", "--bus-address=", "-v",
          "--verbose", "-q", "--quiet", "-h", "--help", "-V", "--version", "--"})
        EXPECT_EQ(options.count(o), 1u) << o;
}

}  // namespace
