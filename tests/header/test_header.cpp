// The public header as a C++ client sees it: C linkage, the record's field types and order,
// and the exported data through the shared library.
#include <gtest/gtest.h>

#include <cstddef>
#include <type_traits>

#include "mcpt.h"

namespace {

// Types must match exactly, with no conversion allowed, so a field that turned from int32_t to
// uint32_t fails although its size is the same.
template <typename Field, typename Want>
constexpr bool is = std::is_same_v<Field, Want>;

// Field types of the record, in their order.
static_assert(is<decltype(mcpt_dev::axis), uint32_t>);
static_assert(is<decltype(mcpt_dev::name), const char *>);
static_assert(is<decltype(mcpt_dev::fd), int32_t>);
static_assert(is<decltype(mcpt_dev::enable_pin), int32_t>);
static_assert(is<decltype(mcpt_dev::rotation_steps), uint32_t>);
static_assert(is<decltype(mcpt_dev::ref_pos), int32_t>);
static_assert(is<decltype(mcpt_dev::max_pos), int32_t>);
static_assert(is<decltype(mcpt_dev::reset_speed), uint32_t>);
static_assert(is<decltype(mcpt_dev::reset_speed_homing), uint32_t>);
static_assert(is<decltype(mcpt_dev::flag_length), uint32_t>);
static_assert(is<decltype(mcpt_dev::ends_joined), int32_t>);
static_assert(is<decltype(mcpt_dev::max_pos_deviation), int32_t>);
static_assert(is<decltype(mcpt_dev::flip_coord), int32_t>);
static_assert(is<decltype(mcpt_dev::speed_comp), uint32_t>);
static_assert(is<decltype(mcpt_dev::default_current), uint32_t>);
static_assert(is<decltype(mcpt_dev::max_current), uint32_t>);
static_assert(is<decltype(mcpt_dev::error), int32_t>);
static_assert(is<decltype(mcpt_dev::ready), int32_t>);
static_assert(is<decltype(mcpt_dev::dir), int32_t>);
static_assert(is<decltype(mcpt_dev::current), uint32_t>);
static_assert(is<decltype(mcpt_dev::power_modes), int32_t>);
// Standard layout makes offsetof well defined for the checks below and keeps the record laid out
// as C sees it. Being trivially copyable allows the plain copy of a record made in the test at the
// end.
static_assert(std::is_standard_layout_v<mcpt_dev> && std::is_trivially_copyable_v<mcpt_dev>);

// After the pointer, every field is the next 4-byte word.
constexpr size_t word_after_name(int n) {
    // Counting starts at fd, not at the start of the record, so the same word numbers hold for
    // 4-byte and 8-byte pointers. Word 18, power_modes, lies 72 bytes after fd.
    return offsetof(mcpt_dev, fd) + 4 * size_t(n);
}
// The 4-byte axis comes first. A pointer aligned to 4 follows it directly, while one aligned to 8
// leaves four bytes of padding and starts at 8.
static_assert(offsetof(mcpt_dev, name) == 4 || offsetof(mcpt_dev, name) == 8);
static_assert(offsetof(mcpt_dev, fd) == offsetof(mcpt_dev, name) + sizeof(const char *));
static_assert(offsetof(mcpt_dev, enable_pin) == word_after_name(1));
static_assert(offsetof(mcpt_dev, rotation_steps) == word_after_name(2));
static_assert(offsetof(mcpt_dev, ref_pos) == word_after_name(3));
static_assert(offsetof(mcpt_dev, max_pos) == word_after_name(4));
static_assert(offsetof(mcpt_dev, reset_speed) == word_after_name(5));
static_assert(offsetof(mcpt_dev, reset_speed_homing) == word_after_name(6));
static_assert(offsetof(mcpt_dev, flag_length) == word_after_name(7));
static_assert(offsetof(mcpt_dev, ends_joined) == word_after_name(8));
static_assert(offsetof(mcpt_dev, max_pos_deviation) == word_after_name(9));
static_assert(offsetof(mcpt_dev, flip_coord) == word_after_name(10));
static_assert(offsetof(mcpt_dev, speed_comp) == word_after_name(11));
static_assert(offsetof(mcpt_dev, default_current) == word_after_name(12));
static_assert(offsetof(mcpt_dev, max_current) == word_after_name(13));
static_assert(offsetof(mcpt_dev, error) == word_after_name(14));
static_assert(offsetof(mcpt_dev, ready) == word_after_name(15));
static_assert(offsetof(mcpt_dev, dir) == word_after_name(16));
static_assert(offsetof(mcpt_dev, current) == word_after_name(17));
// With 4-byte pointers fd is at 8, so this last field is at 80 and the fields end at 84.
static_assert(offsetof(mcpt_dev, power_modes) == word_after_name(18));

// The number is a single byte, yet the value after it is signed, so -1 can be stored as it is in
// the closing entry of initial_config.
static_assert(is<decltype(reg_setting::reg), uint8_t>);
static_assert(is<decltype(reg_setting::value), int32_t>);

// The operations, as the host calls them.
static_assert(is<decltype(&mcpt_init), int (*)(mcpt_dev ***)>);
// Taking the address gives the function's pointer type, so the return type and each parameter are
// compared without a call being made.
static_assert(is<decltype(&mcpt_setup), int (*)(mcpt_dev *, GKeyFile *)>);
static_assert(is<decltype(&mcpt_set_power_modes), int (*)(mcpt_dev *, int32_t)>);
static_assert(is<decltype(&mcpt_get_power_modes), int (*)(mcpt_dev *, int32_t *)>);
static_assert(is<decltype(&mcpt_read_reg), int (*)(mcpt_dev *, int, uint32_t *)>);
static_assert(is<decltype(&mcpt_write_reg), int (*)(mcpt_dev *, int, uint32_t)>);
static_assert(is<decltype(&mcpt_home_position), int (*)(mcpt_dev **)>);
static_assert(is<decltype(&mcpt_move_dist), int (*)(mcpt_dev *, int32_t, uint32_t)>);
static_assert(is<decltype(&mcpt_move_dest), int (*)(mcpt_dev *, uint32_t, uint32_t, int)>);
static_assert(is<decltype(&mcpt_move_cont), int (*)(mcpt_dev *, int32_t)>);
static_assert(is<decltype(&mcpt_move_stop), int (*)(mcpt_dev *)>);
static_assert(is<decltype(&mcpt_get_pos), int (*)(mcpt_dev *, int32_t *)>);
static_assert(is<decltype(&mcpt_get_stat), int (*)(mcpt_dev *, int32_t *, int32_t *)>);
// decltype of a bare array name keeps its bound instead of decaying to a pointer, so a change in
// the number of entries fails here too.
static_assert(is<decltype(mcpt_devs), mcpt_dev *[3]>);
static_assert(is<decltype(initial_config), reg_setting[27]>);
static_assert(is<decltype(pan_cfg), reg_setting[8]>);
static_assert(is<decltype(tilt_cfg), reg_setting[8]>);

static_assert(MCPT_POWER_DEFAULT == 1 && MCPT_POWER_MAX == 8 && MCPT_ERR_FAILED == -5);

// Linking these against the shared library proves the header's C linkage.
TEST(header, exported_data_and_operations_link_with_c_names) {
    // These stop the test on null because the second record is dereferenced and copied below.
    ASSERT_NE(mcpt_devs[0], nullptr);
    ASSERT_NE(mcpt_devs[1], nullptr);
    EXPECT_NE(mcpt_devs[0], mcpt_devs[1]);
    EXPECT_EQ(mcpt_devs[2], nullptr);
    EXPECT_EQ(initial_config[26].reg, 255);
    EXPECT_EQ(initial_config[26].value, -1);

    // Works on a copy, so the library's exported record keeps its own mode for whatever runs later
    // in the process.
    mcpt_dev record = *mcpt_devs[1];
    // 9 is above MCPT_POWER_MAX. Reading it back shows that the rejected call left the field alone
    // and that the getter returns what is stored, without a range check.
    record.power_modes = 9;
    EXPECT_EQ(mcpt_set_power_modes(&record, 4), MCPT_ERR_FAILED);
    // Starts at a value other than 9, so the 9 must come from the getter.
    int32_t modes = 0;
    EXPECT_EQ(mcpt_get_power_modes(&record, &modes), 0);
    EXPECT_EQ(modes, 9);
}

}  // namespace
