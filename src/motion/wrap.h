// Position arithmetic. The controller counts XACTUAL in a 32-bit register that wraps, so
// positions are added and subtracted modulo 2^32 in unsigned types and only reinterpreted as
// signed at the edges.
#pragma once

#include <cstdint>

namespace mcpt {

// Reinterprets a register word as a signed count (two's complement, as the controller does).
constexpr int32_t as_position(uint32_t word) {
    return word <= 0x7FFFFFFFu ? static_cast<int32_t>(word)
                               : static_cast<int32_t>(word - 0x80000000u) - 0x7FFFFFFF - 1;
}
constexpr uint32_t as_word(int32_t position) {
    return static_cast<uint32_t>(position);
}

constexpr int32_t wrap_add(int32_t a, int32_t b) {
    return as_position(as_word(a) + as_word(b));
}
constexpr int32_t wrap_sub(int32_t a, int32_t b) {
    return as_position(as_word(a) - as_word(b));
}
constexpr int32_t wrap_negate(int32_t a) {
    return as_position(0u - as_word(a));
}
// |v| as an unsigned word: INT32_MIN has a magnitude of 2^31.
constexpr uint32_t magnitude(int32_t v) {
    return v < 0 ? 0u - as_word(v) : as_word(v);
}

static_assert(as_position(0xFFFFFFFFu) == -1 && as_position(0x80000000u) == INT32_MIN);
static_assert(wrap_add(INT32_MAX, 1) == INT32_MIN && wrap_sub(INT32_MIN, 1) == INT32_MAX);
static_assert(wrap_negate(INT32_MIN) == INT32_MIN && wrap_negate(-300) == 300);
static_assert(magnitude(INT32_MIN) == 0x80000000u && magnitude(-5) == 5u);

// Revolution lengths the folding can work with. 0 (no RotationSteps in the key file) and
// lengths of 2^31 or more (a negative RotationSteps) have no revolution within the signed
// count, and positions are then taken as they are.
constexpr bool has_revolution(uint32_t rotation_steps) {
    return rotation_steps != 0 && rotation_steps <= 0x7FFFFFFFu;
}

// A count split into whole revolutions and the position within one.
struct revolution_position {
    int32_t turns;
    uint32_t pos;
};

// turns * rotation_steps + pos == count and 0 <= pos < rotation_steps: the revolution is
// found by floor division, so a count far below 0 folds in one step. Without a usable
// revolution the count is kept as it is with 0 turns.
constexpr revolution_position fold_into_revolution(int32_t count, uint32_t rotation_steps) {
    if (!has_revolution(rotation_steps)) return {0, as_word(count)};
    const int64_t r = rotation_steps;
    int64_t turns = count / r;
    if (count % r < 0) --turns;
    return {static_cast<int32_t>(turns), static_cast<uint32_t>(count - turns * r)};
}

static_assert(fold_into_revolution(-1, 1000).turns == -1 &&
              fold_into_revolution(-1, 1000).pos == 999);
static_assert(fold_into_revolution(2005, 1000).turns == 2 &&
              fold_into_revolution(2005, 1000).pos == 5);
static_assert(fold_into_revolution(-2500, 1000).turns == -3 &&
              fold_into_revolution(-2500, 1000).pos == 500);
static_assert(fold_into_revolution(INT32_MIN, 1).turns == INT32_MIN);
static_assert(fold_into_revolution(-7, 0).turns == 0 &&
              fold_into_revolution(-7, 0).pos == 0xFFFFFFF9u);

}  // namespace mcpt
