// Arguments at and beyond the ends of their types: register numbers, speeds, distances,
// destinations and direction characters. None is range-checked; each gives the result that
// the wrapping and masking rules define, with the whole register traffic it causes.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <vector>

#include "../motion/axis_fixture.h"

using namespace test_support;
namespace reg = mcpt::reg;

namespace {

std::vector<reg_io> operator+(std::vector<reg_io> a, const std::vector<reg_io> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Arming at standstill: status read, switch mode, latch flags cleared.
std::vector<reg_io> armed(uint32_t ch, uint32_t sw_mode) {
    return {rd(ch, reg::DRV_STATUS, stst), wr(ch, reg::SW_MODE, sw_mode), rd(ch, reg::RAMP_STAT)};
}
constexpr uint32_t arm_down = 0x98;
constexpr uint32_t arm_up = 0x44;

class bad_argument : public axis_test {};

// Only the low 8 bits of a register number count, whatever its sign or size.
TEST_F(bad_argument, register_numbers_are_masked_to_eight_bits) {
    struct {
        int reg;
        uint8_t sent;
    } rows[] = {
        {0x7F, 0x7F},  {0x80, 0x80}, {0xC5, 0xC5}, {0xFF, 0xFF},    {0x100, 0x00},
        {0x121, 0x21}, {-1, 0xFF},   {-256, 0x00}, {INT_MIN, 0x00}, {INT_MAX, 0xFF},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.reg);
        clear_history();
        regs.at(tilt_ch, row.sent) = 0x12345678;
        uint32_t value = 0;
        EXPECT_EQ(mcpt_write_reg(pan, row.reg, 0xDEADBEEF), 0);
        EXPECT_EQ(mcpt_read_reg(tilt, row.reg, &value), 0);
        EXPECT_EQ(value, 0x12345678u);
        EXPECT_EQ(traffic(), (std::vector<reg_io>{wr(pan_ch, row.sent, 0xDEADBEEF),
                                                  rd(tilt_ch, row.sent, 0x12345678)}));
    }
}

// Speeds are scaled by (speed × 5324 mod 2^32) >> 12, whatever their size.
TEST_F(bad_argument, extreme_speeds) {
    struct {
        uint32_t speed;
        uint32_t vmax;
    } rows[] = {{0, 0}, {0x7FFFFFFF, 1048574}, {0x80000000, 0}, {0xFFFFFFFF, 1048574}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.speed);
        clear_history();
        set_position(pan_ch, 1000);
        EXPECT_EQ(mcpt_move_dist(pan, -225000, row.speed), 0);
        const std::vector<reg_io> move{
            wr(pan_ch, reg::RAMPMODE, 0), wr(pan_ch, reg::VMAX, row.vmax),
            rd(pan_ch, reg::XACTUAL, 1000),
            wr(pan_ch, reg::XTARGET, static_cast<uint32_t>(1000 - 225000))};
        EXPECT_EQ(traffic(), armed(pan_ch, arm_down) + move);
        // The passing of the flag is predicted from 16 microsteps/s on.
        EXPECT_EQ(state().expect_trigger[0], row.speed >= 16 ? 1 : 0);
    }
}

TEST_F(bad_argument, extreme_continuous_speeds) {
    struct {
        int32_t speed;
        std::vector<reg_io> traffic;
    } rows[] = {
        {0, {}},
        {INT32_MIN, std::vector<reg_io>{wr(tilt_ch, reg::VMAX, 0), wr(tilt_ch, reg::RAMPMODE, 2)} +
                        armed(tilt_ch, arm_down)},
        {INT32_MAX,
         std::vector<reg_io>{wr(tilt_ch, reg::VMAX, 1048574), wr(tilt_ch, reg::RAMPMODE, 1)} +
             armed(tilt_ch, arm_up)},
        {-1, std::vector<reg_io>{wr(tilt_ch, reg::VMAX, 1), wr(tilt_ch, reg::RAMPMODE, 2)} +
                 armed(tilt_ch, arm_down)},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.speed);
        clear_history();
        EXPECT_EQ(mcpt_move_cont(tilt, row.speed), 0);
        EXPECT_EQ(traffic(), row.traffic);
    }
}

// Distances wrap modulo 2^32; negating INT32_MIN on a mirrored axis gives INT32_MIN again.
TEST_F(bad_argument, extreme_distances) {
    struct {
        int32_t distance;
        int32_t flip;
        uint32_t sw_mode;
        uint32_t target;
    } rows[] = {
        {INT32_MIN, 0, arm_down, 0x800003E8},
        {INT32_MAX, 0, arm_up, 0x800003E7},
        {INT32_MIN, 1, arm_down, 0x800003E8},
        {INT32_MAX, 1, arm_down, 0x800003E9},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(testing::Message() << row.distance << (row.flip ? " mirrored" : ""));
        clear_history();
        pan->flip_coord = row.flip;
        set_position(pan_ch, 1000);
        EXPECT_EQ(mcpt_move_dist(pan, row.distance, 1000), 0);
        const std::vector<reg_io> move{wr(pan_ch, reg::RAMPMODE, 0), wr(pan_ch, reg::VMAX, 1299),
                                       rd(pan_ch, reg::XACTUAL, 1000),
                                       wr(pan_ch, reg::XTARGET, row.target)};
        EXPECT_EQ(traffic(), armed(pan_ch, row.sw_mode) + move);
        EXPECT_EQ(state().expect_trigger[0], 1) << "half the count range passes the flag";
    }
}

// A destination is not tested against the revolution: it is placed by the rule as it stands.
TEST_F(bad_argument, destinations_beyond_one_revolution) {
    struct {
        uint32_t destination;
        int direction;
        uint32_t target;
        uint32_t sw_mode;
    } rows[] = {
        {230400, 's', 0, arm_down},  // a whole revolution back: the start itself
        {300000, 's', 69600, arm_up},
        {300000, 'p', 300000, arm_up},
        {300000, 'n', 69600, arm_up},
        {0xFFFFFFFF, 's', 0xFFFC7BFF, arm_down},
        {0xFFFFFFFF, 'p', 0xFFFFFFFF, arm_down},  // -1 as a count: below the start
        {0xFFFFFFFF, 'n', 0xFFFC7BFF, arm_down},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(testing::Message() << row.destination << " " << char(row.direction));
        clear_history();
        set_position(tilt_ch, 0);
        EXPECT_EQ(mcpt_move_dest(tilt, row.destination, 1000, row.direction), 0);
        const std::vector<reg_io> reads{rd(tilt_ch, reg::XACTUAL, 0), rd(tilt_ch, reg::XACTUAL, 0)};
        const std::vector<reg_io> move{wr(tilt_ch, reg::VMAX, 1299), wr(tilt_ch, reg::RAMPMODE, 0),
                                       wr(tilt_ch, reg::XTARGET, row.target)};
        EXPECT_EQ(traffic(), reads + armed(tilt_ch, row.sw_mode) + move);
    }
}

// Mode words with neither known bit (0x7FFFFFF6 has every bit but those two) are refused and
// change nothing; with MCPT_POWER_MAX set the maximum current wins, whatever else the word
// holds, and the word is kept as given.
TEST_F(bad_argument, power_mode_words) {
    pan->default_current = 0x11F12;
    pan->max_current = 0x11F1F;
    struct {
        int32_t modes;
        int result;
        uint32_t current;  // 0: nothing written
    } rows[] = {
        {0, -5, 0},       {2, -5, 0},      {INT32_MIN, -5, 0},      {0x7FFFFFF6, -5, 0},
        {-1, 0, 0x11F1F}, {1, 0, 0x11F12}, {INT32_MAX, 0, 0x11F1F}, {0x101, 0, 0x11F12},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.modes);
        clear_history();
        pan->power_modes = 77;
        EXPECT_EQ(mcpt_set_power_modes(pan, row.modes), row.result);
        int32_t modes = 0;
        EXPECT_EQ(mcpt_get_power_modes(pan, &modes), 0);
        EXPECT_EQ(modes, row.result == 0 ? row.modes : 77);
        if (row.current == 0)
            EXPECT_TRUE(traffic().empty());
        else
            EXPECT_EQ(traffic(), (std::vector<reg_io>{wr(pan_ch, reg::IHOLD_IRUN, row.current)}));
    }
}

// Every character, including 0, and values beyond 255 and below 0: only the low 8 bits are
// compared, and only p and n have rules of their own. Revolution 1000, start 2100: the two
// destinations 50 and 400 tell the three rules apart.
TEST_F(bad_argument, every_direction_character) {
    pan->rotation_steps = 1000;
    struct targets {
        uint32_t at_50;
        uint32_t at_400;
        bool operator==(const targets &o) const { return at_50 == o.at_50 && at_400 == o.at_400; }
    };
    const targets forward{3050, 2400};
    const targets backward{2050, 1400};
    const targets shortest{2050, 2400};
    auto target_of = [&](uint32_t destination, int direction) {
        set_position(pan_ch, 2100);
        clear_history();
        mcpt_move_dest(pan, destination, 1000, direction);
        return regs.at(pan_ch, reg::XTARGET);
    };
    std::vector<int> directions;
    for (int c = 0; c < 0x400; ++c)
        directions.push_back(c);
    for (int c : {-1, -144, -146, INT_MIN, INT_MAX, 0x7FFFFF70, 0x7FFFFF6E})
        directions.push_back(c);
    for (int direction : directions) {
        const auto low = static_cast<uint8_t>(static_cast<unsigned>(direction) & 0xFF);
        const targets expected = low == 'p' ? forward : low == 'n' ? backward : shortest;
        const targets got{target_of(50, direction), target_of(400, direction)};
        EXPECT_TRUE(got == expected)
            << "direction " << direction << ": " << got.at_50 << ", " << got.at_400;
    }
}

}  // namespace
