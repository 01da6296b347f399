// Command-line numbers and the register map of the tool.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>

#include "controller/registers.h"
#include "number.h"
#include "register_fields.h"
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
        {drv, 0x80000000, 0x80000000LL},  {nullptr, 0xFFFFFFFF, 0xFFFFFFFFLL},
    };
    for (const auto &c : cases)
        EXPECT_EQ(register_decimal(c.reg, c.value), c.decimal)
            << (c.reg ? c.reg->name : "unnamed") << " 0x" << std::hex << c.value;
}

}  // namespace

TEST(tool_registers, every_field_lies_within_its_register_and_none_overlap) {
    unsigned count;
    const register_field *f = register_fields(&count);
    uint8_t last_reg = 0;
    uint32_t used = 0;
    for (unsigned i = 0; i < count; i++) {
        SCOPED_TRACE(f[i].name);
        const register_name *r = register_by_number(f[i].reg);
        ASSERT_NE(r, nullptr) << "field of a register the map does not name";
        ASSERT_GE(f[i].bits, 1u);
        EXPECT_LE(f[i].shift + f[i].bits, r->width) << r->name;
        EXPECT_GE(f[i].reg, last_reg) << "fields grouped by register in address order";
        if (f[i].reg != last_reg) used = 0;
        uint32_t mask = register_field_mask(&f[i]);
        EXPECT_EQ(mask & used, 0u) << "overlaps another field of " << r->name;
        used |= mask;
        last_reg = f[i].reg;
        EXPECT_EQ(register_field_by_name(f[i].reg, f[i].name), &f[i]);
    }
    unsigned map_count;
    const register_name *map = register_map(&map_count);
    for (unsigned i = 0; i < map_count; i++) {
        EXPECT_GE(map[i].width, 1u) << map[i].name;
        EXPECT_LE(map[i].width, 32u) << map[i].name;
        EXPECT_TRUE(map[i].sign_bits == 0 || map[i].sign_bits == map[i].width) << map[i].name;
    }
}

TEST(tool_registers, fields_agree_with_the_library_bits_and_the_datasheet) {
    namespace r = mcpt::reg;
    struct {
        uint8_t reg;
        const char *field;
        uint32_t mask;
    } cases[] = {
        {r::SW_MODE, "stop_l_enable", r::sw_mode::stop_l_enable},
        {r::SW_MODE, "stop_r_enable", r::sw_mode::stop_r_enable},
        {r::SW_MODE, "pol_stop_l", r::sw_mode::pol_stop_l},
        {r::SW_MODE, "pol_stop_r", r::sw_mode::pol_stop_r},
        {r::SW_MODE, "swap_lr", r::sw_mode::swap_lr},
        {r::SW_MODE, "latch_l_active", r::sw_mode::latch_l_active},
        {r::SW_MODE, "latch_l_inactive", r::sw_mode::latch_l_inactive},
        {r::SW_MODE, "latch_r_active", r::sw_mode::latch_r_active},
        {r::SW_MODE, "latch_r_inactive", r::sw_mode::latch_r_inactive},
        {r::SW_MODE, "en_latch_encoder", r::sw_mode::en_latch_encoder},
        {r::SW_MODE, "sg_stop", r::sw_mode::sg_stop},
        {r::SW_MODE, "en_softstop", r::sw_mode::en_softstop},
        {r::RAMP_STAT, "status_stop_l", r::ramp_stat::status_stop_l},
        {r::RAMP_STAT, "status_stop_r", r::ramp_stat::status_stop_r},
        {r::RAMP_STAT, "status_latch_l", r::ramp_stat::status_latch_l},
        {r::RAMP_STAT, "status_latch_r", r::ramp_stat::status_latch_r},
        {r::RAMP_STAT, "event_stop_l", r::ramp_stat::event_stop_l},
        {r::RAMP_STAT, "event_stop_r", r::ramp_stat::event_stop_r},
        {r::RAMP_STAT, "event_stop_sg", r::ramp_stat::event_stop_sg},
        {r::RAMP_STAT, "event_pos_reached", r::ramp_stat::event_pos_reached},
        {r::RAMP_STAT, "velocity_reached", r::ramp_stat::velocity_reached},
        {r::RAMP_STAT, "position_reached", r::ramp_stat::position_reached},
        {r::RAMP_STAT, "vzero", r::ramp_stat::vzero},
        {r::RAMP_STAT, "t_zerowait_active", r::ramp_stat::t_zerowait_active},
        {r::RAMP_STAT, "second_move", r::ramp_stat::second_move},
        {r::RAMP_STAT, "status_sg", r::ramp_stat::status_sg},
        {r::DRV_STATUS, "stst", r::drv_status::stst},
        // Datasheet positions of the fields a diagnosis reads.
        {0x01, "reset", 1u << 0},
        {0x01, "drv_err", 1u << 1},
        {0x01, "uv_cp", 1u << 2},
        {0x04, "VERSION", 0xFF000000u},
        {r::IHOLD_IRUN, "IHOLD", 0x0000001Fu},
        {r::IHOLD_IRUN, "IRUN", 0x00001F00u},
        {r::IHOLD_IRUN, "IHOLDDELAY", 0x000F0000u},
        {r::CHOPCONF, "toff", 0x0000000Fu},
        {r::CHOPCONF, "mres", 0x0F000000u},
        {r::GCONF, "shaft", 1u << 4},
        {r::DRV_STATUS, "olb", 1u << 30},
        {r::DRV_STATUS, "ola", 1u << 29},
        {r::DRV_STATUS, "s2gb", 1u << 28},
        {r::DRV_STATUS, "s2ga", 1u << 27},
        {r::DRV_STATUS, "otpw", 1u << 26},
        {r::DRV_STATUS, "ot", 1u << 25},
        {r::DRV_STATUS, "cs_actual", 0x001F0000u},
    };
    for (const auto &c : cases) {
        const register_field *f = register_field_by_name(c.reg, c.field);
        ASSERT_NE(f, nullptr) << c.field;
        EXPECT_EQ(register_field_mask(f), c.mask) << c.field;
    }
}

TEST(tool_registers, field_values_decode_and_encode_within_their_width) {
    const register_field *irun = register_field_by_name(0x10, "IRUN");
    const register_field *cur_a = register_field_by_name(0x6B, "CUR_A");
    ASSERT_NE(irun, nullptr);
    ASSERT_NE(cur_a, nullptr);
    EXPECT_EQ(register_field_get(irun, 0x00011F12u), 31);
    EXPECT_EQ(register_field_put(irun, 0x00011F12u, 20), 0x00011412u);
    EXPECT_EQ(register_field_max(irun), 31);
    EXPECT_EQ(register_field_min(irun), 0);
    EXPECT_EQ(register_field_get(cur_a, 0x000001FFu), -1);
    EXPECT_EQ(register_field_put(cur_a, 0, static_cast<uint32_t>(-256)), 0x00000100u);
    EXPECT_EQ(register_field_min(cur_a), -256);
    EXPECT_EQ(register_field_max(cur_a), 255);
}

TEST(tool_registers, request_codes_address_the_low_seven_bits) {
    EXPECT_EQ(register_of_code(0xA1), register_by_name("XACTUAL"));
    EXPECT_EQ(register_of_code(0x99), nullptr);
    EXPECT_EQ(register_of_code(0x07), nullptr);
    EXPECT_EQ(register_of_code(0x6F), register_by_name("DRV_STATUS"));
}

TEST(tool_registers, the_bash_completion_offers_every_register_name) {
    std::FILE *f = std::fopen(PANTILT_COMPLETION_FILE, "r");
    ASSERT_NE(f, nullptr) << PANTILT_COMPLETION_FILE;
    std::string text;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
        text.append(buf, n);
    std::fclose(f);
    const std::string key = "local registers=\"";
    size_t at = text.find(key);
    ASSERT_NE(at, std::string::npos);
    size_t end = text.find('"', at + key.size());
    std::set<std::string> offered;
    std::istringstream words(text.substr(at + key.size(), end - at - key.size()));
    for (std::string w; words >> w;)
        offered.insert(w);
    std::set<std::string> known;
    unsigned count;
    const register_name *map = register_map(&count);
    for (unsigned i = 0; i < count; i++)
        known.insert(map[i].name);
    EXPECT_EQ(offered, known);
}
