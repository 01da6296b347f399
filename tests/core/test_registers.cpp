// The register map and its fields: tied to the library's register map and the datasheet.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

#include "controller/registers.h"
#include "pantilt/registers.h"

namespace {

// The numbers programs address, as the library knows them.
namespace r = mcpt::reg;
// Checked while compiling, so a number that drifts from the library's stops the build before a
// test can run.
static_assert(PT_REG_GCONF == r::GCONF && PT_REG_RAMPMODE == r::RAMPMODE &&
              PT_REG_XACTUAL == r::XACTUAL && PT_REG_VACTUAL == r::VACTUAL &&
              PT_REG_VMAX == r::VMAX && PT_REG_XTARGET == r::XTARGET &&
              PT_REG_SW_MODE == r::SW_MODE && PT_REG_RAMP_STAT == r::RAMP_STAT &&
              PT_REG_XLATCH == r::XLATCH && PT_REG_CHOPCONF == r::CHOPCONF &&
              PT_REG_DRV_STATUS == r::DRV_STATUS);

// Goes from number to name; the next test goes from name to number and back, so together they pin
// both lookups.
TEST(core_registers, the_numbered_registers_carry_their_map_names) {
    const struct {
        pt_reg number;
        const char *name;
    } cases[] = {
        {PT_REG_GCONF, "GCONF"},
        {PT_REG_GSTAT, "GSTAT"},
        {PT_REG_IOIN, "IOIN"},
        {PT_REG_RAMPMODE, "RAMPMODE"},
        {PT_REG_XACTUAL, "XACTUAL"},
        {PT_REG_VACTUAL, "VACTUAL"},
        {PT_REG_VMAX, "VMAX"},
        {PT_REG_XTARGET, "XTARGET"},
        {PT_REG_SW_MODE, "SW_MODE"},
        {PT_REG_RAMP_STAT, "RAMP_STAT"},
        {PT_REG_XLATCH, "XLATCH"},
        {PT_REG_CHOPCONF, "CHOPCONF"},
        {PT_REG_DRV_STATUS, "DRV_STATUS"},
    };
    for (const auto &c : cases) {
        const pt_register *reg = pt_register_by_number(static_cast<uint8_t>(c.number));
        // An ASSERT, since the next line dereferences the record.
        ASSERT_NE(reg, nullptr) << c.name;
        EXPECT_STREQ(reg->name, c.name);
    }
    // VERSION is the top byte of the register, so 0x11000000 decodes to 0x11.
    EXPECT_EQ(pt_field_value(PT_REG_IOIN, "VERSION", 0x11000000u), PT_TMC5130_VERSION);
}

// Each name must give the library's number, and that number must lead back to the same record. The
// pointers are compared, so an equal copy elsewhere would not pass.
TEST(core_registers, names_agree_with_the_library_register_map) {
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
        const pt_register *byname = pt_register_by_name(c.name);
        ASSERT_NE(byname, nullptr) << c.name;
        EXPECT_EQ(byname->number, c.number) << c.name;
        EXPECT_EQ(pt_register_by_number(c.number), byname) << c.name;
    }
    // Lookup by name ignores case. The loop has already found DRV_STATUS, so this equality cannot
    // come from two null results.
    EXPECT_EQ(pt_register_by_name("drv_status"), pt_register_by_name("DRV_STATUS"));
    // The whole name has to match: a known name with a letter added finds nothing.
    EXPECT_EQ(pt_register_by_name("XACTUALX"), nullptr);
    // The library has a second number for XACTUAL that the map leaves out, so looking it up gives
    // null rather than the XACTUAL record.
    EXPECT_EQ(pt_register_by_number(r::XACTUAL_ALT), nullptr);
}

TEST(core_registers, map_is_in_address_order_without_duplicates) {
    unsigned count = 0;
    const pt_register *map = pt_register_map(&count);
    // Without this an empty map would skip the loop and pass.
    ASSERT_GT(count, 0u);
    std::set<std::string> names;
    for (unsigned i = 0; i < count; i++) {
        // insert reports false in second when the name is already in the set, which catches a
        // repeated name anywhere in the map, not just beside its twin.
        EXPECT_TRUE(names.insert(map[i].name).second) << map[i].name;
        if (i > 0) {
            // Strictly less between neighbours proves both the order and that no number occurs
            // twice.
            EXPECT_LT(map[i - 1].number, map[i].number) << map[i].name;
        }
        // The dump must neither read write-only registers nor clear flags other than RAMP_STAT's.
        if (map[i].dumped) {
            EXPECT_TRUE(map[i].access & PT_ACCESS_R) << map[i].name;
            if (map[i].access & PT_ACCESS_CLEARS) {
                EXPECT_STREQ(map[i].name, "RAMP_STAT");
            }
        }
    }
}

// The result is 64 bits wide so that signed and unsigned readings of 32 bits both fit: 0xFFFFFFFF
// is -1 for XACTUAL but 4294967295 when no register is given. VACTUAL takes its sign from bit 23,
// so 0x00800000 is 8388608 - 16777216 = -8388608. DRV_STATUS has no sign, and its top bit simply
// counts as 2147483648.
TEST(core_registers, signed_registers_read_as_signed_numbers) {
    const pt_register *xactual = pt_register_by_name("XACTUAL");
    const pt_register *vactual = pt_register_by_name("VACTUAL");
    const pt_register *drv = pt_register_by_name("DRV_STATUS");
    struct {
        const pt_register *reg;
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
        EXPECT_EQ(pt_register_decimal(c.reg, c.value), c.decimal)
            << (c.reg ? c.reg->name : "unnamed") << " 0x" << std::hex << c.value;
}

// One pass finds overlaps by gathering the masks of the current register in used. That works only
// while the fields of a register stand together, which is why the grouping is checked in the same
// loop.
TEST(core_registers, every_field_lies_within_its_register_and_none_overlap) {
    unsigned count;
    const pt_field *f = pt_fields(&count);
    // Zero is the lowest register number, so the first order check holds for whichever register
    // comes first, and used is already empty for it.
    uint8_t last_reg = 0;
    uint32_t used = 0;
    for (unsigned i = 0; i < count; i++) {
        SCOPED_TRACE(f[i].name);
        // Inside this loop r is the register record, not the namespace alias used by the other
        // tests.
        const pt_register *r = pt_register_by_number(f[i].reg);
        ASSERT_NE(r, nullptr) << "field of a register the map does not name";
        ASSERT_GE(f[i].bits, 1u);
        // shift + bits is one past the field's highest bit: IRUN, with shift 8 and 5 bits, needs a
        // register of at least 13.
        EXPECT_LE(f[i].shift + f[i].bits, r->width) << r->name;
        EXPECT_GE(f[i].reg, last_reg) << "fields grouped by register in address order";
        // A new register starts with no bits taken; the same bit positions may be used again
        // there.
        if (f[i].reg != last_reg) used = 0;
        uint32_t mask = pt_field_mask(&f[i]);
        EXPECT_EQ(mask & used, 0u) << "overlaps another field of " << r->name;
        used |= mask;
        last_reg = f[i].reg;
        // If two fields of one register shared a name, the lookup could return only one of them
        // and this would fail for the other.
        EXPECT_EQ(pt_field_by_name(f[i].reg, f[i].name), &f[i]);
    }
    unsigned map_count;
    const pt_register *map = pt_register_map(&map_count);
    for (unsigned i = 0; i < map_count; i++) {
        EXPECT_GE(map[i].width, 1u) << map[i].name;
        EXPECT_LE(map[i].width, 32u) << map[i].name;
        // A signed register is a number over its full width, so the sign is its top bit; a signed
        // part of a register has to be a field instead.
        EXPECT_TRUE(map[i].sign_bits == 0 || map[i].sign_bits == map[i].width) << map[i].name;
    }
}

// Comparing whole masks fixes position and width at once: 0x001F0000 for cs_actual means five bits
// starting at bit 16, and a field one bit too wide or shifted by one gives another mask.
TEST(core_registers, fields_agree_with_the_library_bits_and_the_datasheet) {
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
        const pt_field *f = pt_field_by_name(c.reg, c.field);
        ASSERT_NE(f, nullptr) << c.field;
        EXPECT_EQ(pt_field_mask(f), c.mask) << c.field;
    }
}

// IRUN stands for the unsigned fields and CUR_A for the signed ones. In 0x00011F12 bits 8 to 12
// are all set, giving 31; putting 20 (0x14) there gives 0x00011412, with the bits around the field
// kept. CUR_A has nine bits, so its range is -256 to 255 and 0x1FF reads as -1.
TEST(core_registers, field_values_decode_and_encode_within_their_width) {
    const pt_field *irun = pt_field_by_name(0x10, "IRUN");
    const pt_field *cur_a = pt_field_by_name(0x6B, "CUR_A");
    ASSERT_NE(irun, nullptr);
    ASSERT_NE(cur_a, nullptr);
    EXPECT_EQ(pt_field_get(irun, 0x00011F12u), 31);
    EXPECT_EQ(pt_field_put(irun, 0x00011F12u, 20), 0x00011412u);
    EXPECT_EQ(pt_field_max(irun), 31);
    EXPECT_EQ(pt_field_min(irun), 0);
    EXPECT_EQ(pt_field_get(cur_a, 0x000001FFu), -1);
    // As 32 bits, -256 is 0xFFFFFF00. Only the low nine bits may be stored, leaving 0x100; the
    // copies of the sign above them would otherwise spill into the neighbouring fields.
    EXPECT_EQ(pt_field_put(cur_a, 0, static_cast<uint32_t>(-256)), 0x00000100u);
    EXPECT_EQ(pt_field_min(cur_a), -256);
    EXPECT_EQ(pt_field_max(cur_a), 255);
}

// The top bit of a code is dropped before the lookup: 0xA1 becomes 0x21, which is XACTUAL, and
// 0x6F, without that bit, is DRV_STATUS as it stands. 0x99 becomes 0x19 and 0x07 stays itself; the
// map has neither, so both give null.
TEST(core_registers, request_codes_address_the_low_seven_bits) {
    EXPECT_EQ(pt_register_of_code(0xA1), pt_register_by_name("XACTUAL"));
    EXPECT_EQ(pt_register_of_code(0x99), nullptr);
    EXPECT_EQ(pt_register_of_code(0x07), nullptr);
    EXPECT_EQ(pt_register_of_code(0x6F), pt_register_by_name("DRV_STATUS"));
}

}  // namespace
