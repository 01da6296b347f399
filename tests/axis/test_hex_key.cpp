// Hexadecimal key values: what counts as a number, and what the caller's word holds after.
#include <gtest/gtest.h>

#include "axis/hex_key.h"
#include "axis_fixture.h"

using namespace axis_tests;

namespace {

constexpr uint32_t untouched = 0xDEADBEEF;

struct hex_case {
    const char *line;  // the key's line in group [g], as it stands in the file
    int result;
    uint32_t value;  // after a result of 1
};

TEST(read_hex_key, takes_the_leading_hexadecimal_number) {
    const hex_case cases[] = {
        {"k=0x11f12", 1, 0x11F12},
        {"k=0X11F12", 1, 0x11F12},
        {"k=11F12", 1, 0x11F12},
        {"k=11F12 hold 18 run 31", 1, 0x11F12},
        {"k=11F12x", 1, 0x11F12},
        {"k=\\s\\t11F12", 1, 0x11F12},  // blanks kept by the escapes, skipped by the parser
        {"k=0", 1, 0},
        {"k=0x", 1, 0},           // the 0 is the number, the x is trailing text
        {"k=-1", 1, 0xFFFFFFFF},  // the low 32 bits of the 64-bit result
        {"k=123456789A", 1, 0x3456789A},
        {"k=", 0, 0},
        {"k=G1F12", 0, 0},
        {"k=x11F12", 0, 0},
        {"k=\\s", 0, 0},
    };
    for (const hex_case &c : cases) {
        keyfile_ptr kf = keyfile_from(std::string("[g]\n") + c.line + "\n");
        uint32_t value = untouched;
        EXPECT_EQ(mcpt::read_hex_key(kf.get(), "g", "k", &value), c.result) << c.line;
        if (c.result == 1) {
            EXPECT_EQ(value, c.value) << c.line;
        }
    }
}

TEST(read_hex_key, leaves_the_word_alone_when_the_key_cannot_be_read) {
    keyfile_ptr kf = keyfile_from("[g]\nother=1F\n");
    struct {
        const char *group;
        const char *key;
    } cases[] = {{"g", "k"}, {"missing", "k"}, {"missing", "other"}};
    for (const auto &c : cases) {
        uint32_t value = untouched;
        EXPECT_EQ(mcpt::read_hex_key(kf.get(), c.group, c.key, &value), 0) << c.group << c.key;
        EXPECT_EQ(value, untouched) << c.group << "." << c.key;
    }
}

}  // namespace
