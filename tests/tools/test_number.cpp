// Command-line numbers and the register map of the tool.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

#include "controller/registers.h"
#include "number.h"
#include "register_names.h"

namespace {

TEST(tool_number, parses_decimal_and_hex_with_sign_and_rejects_the_rest) {
    struct {
        const char *text;
        number_result result;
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
        {"0xFFFFFFFF", NUMBER_OK, 0xFFFFFFFFll},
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
        int64_t v = 123456789;
        EXPECT_EQ(number_parse(c.text, &v), c.result) << '"' << c.text << '"';
        if (c.result == NUMBER_OK) {
            EXPECT_EQ(v, c.value) << '"' << c.text << '"';
        }
    }
}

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

TEST(tool_registers, names_agree_with_the_library_register_map) {
    namespace r = mcpt::reg;
    struct {
        const char *name;
        uint8_t number;
    } cases[] = {
        {"GCONF", r::GCONF},
        {"IHOLD_IRUN", r::IHOLD_IRUN},
        {"TPOWERDOWN", r::TPOWERDOWN},
        {"TPWMTHRS", r::TPWMTHRS},
        {"TCOOLTHRS", r::TCOOLTHRS},
        {"THIGH", r::THIGH},
        {"RAMPMODE", r::RAMPMODE},
        {"XACTUAL", r::XACTUAL},
        {"VACTUAL", r::VACTUAL},
        {"VSTART", r::VSTART},
        {"A1", r::A1},
        {"V1", r::V1},
        {"AMAX", r::AMAX},
        {"VMAX", r::VMAX},
        {"DMAX", r::DMAX},
        {"D1", r::D1},
        {"VSTOP", r::VSTOP},
        {"TZEROWAIT", r::TZEROWAIT},
        {"XTARGET", r::XTARGET},
        {"VDCMIN", r::VDCMIN},
        {"SW_MODE", r::SW_MODE},
        {"RAMP_STAT", r::RAMP_STAT},
        {"XLATCH", r::XLATCH},
        {"MSLUT0", r::MSLUT0},
        {"MSLUTSEL", r::MSLUTSEL},
        {"MSLUTSTART", r::MSLUTSTART},
        {"CHOPCONF", r::CHOPCONF},
        {"COOLCONF", r::COOLCONF},
        {"DCCTRL", r::DCCTRL},
        {"DRV_STATUS", r::DRV_STATUS},
        {"PWMCONF", r::PWMCONF},
    };
    for (const auto &c : cases) {
        const register_name *byname = register_by_name(c.name);
        ASSERT_NE(byname, nullptr) << c.name;
        EXPECT_EQ(byname->number, c.number) << c.name;
        EXPECT_EQ(register_by_number(c.number), byname) << c.name;
    }
    EXPECT_EQ(register_by_name("drv_status"), register_by_name("DRV_STATUS"));
    EXPECT_EQ(register_by_name("XACTUALX"), nullptr);
    EXPECT_EQ(register_by_number(r::XACTUAL_ALT), nullptr);
}

TEST(tool_registers, map_is_in_address_order_without_duplicates) {
    unsigned count = 0;
    const register_name *map = register_map(&count);
    ASSERT_GT(count, 0u);
    std::set<std::string> names;
    for (unsigned i = 0; i < count; i++) {
        EXPECT_TRUE(names.insert(map[i].name).second) << map[i].name;
        if (i > 0) {
            EXPECT_LT(map[i - 1].number, map[i].number) << map[i].name;
        }
        // The dump must neither read write-only registers nor clear flags other than RAMP_STAT's.
        if (map[i].dumped) {
            EXPECT_TRUE(map[i].access & ACCESS_R) << map[i].name;
            if (map[i].access & ACCESS_CLEARS) {
                EXPECT_STREQ(map[i].name, "RAMP_STAT");
            }
        }
    }
}

TEST(tool_registers, signed_registers_read_as_signed_numbers) {
    const register_name *xactual = register_by_name("XACTUAL");
    const register_name *vactual = register_by_name("VACTUAL");
    const register_name *drv = register_by_name("DRV_STATUS");
    struct {
        const register_name *reg;
        uint32_t value;
        int64_t decimal;
    } cases[] = {
        {xactual, 0xFFFFFFFF, -1},        {xactual, 0x80000000, INT32_MIN},
        {xactual, 0x7FFFFFFF, INT32_MAX}, {vactual, 0x00FFFFFF, -1},
        {vactual, 0x00800000, -8388608},  {vactual, 0x007FFFFF, 8388607},
        {vactual, 0xFF000005, 5},  // bits above the 24-bit field are not part of the value
        {drv, 0x80000000, 0x80000000ll},  {nullptr, 0xFFFFFFFF, 0xFFFFFFFFll},
    };
    for (const auto &c : cases)
        EXPECT_EQ(register_decimal(c.reg, c.value), c.decimal)
            << (c.reg ? c.reg->name : "unnamed") << " 0x" << std::hex << c.value;
}

}  // namespace
