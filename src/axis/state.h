// Library state shared by homing, motion and supervision: the axis records and the
// supervision block. Static, unprotected; calls into the library do not overlap.
#pragma once

#include <cstdint>

#include "mcpt.h"

namespace mcpt {

constexpr unsigned axis_count = 2;
constexpr uint32_t pan = 0;
constexpr uint32_t tilt = 1;

// Index into the per-axis arrays. The records only ever carry 0 or 1; any other value is
// treated as pan, as the channel rule does, so no array is indexed out of range.
constexpr unsigned axis_slot(uint32_t axis) {
    return axis == tilt ? 1u : 0u;
}

// Reference flag, folded into one revolution: nominal position and the acceptance window.
constexpr int32_t ref_flag_pos[axis_count] = {9600, 57600};
constexpr int32_t ref_flag_low[axis_count] = {9100, 57100};
constexpr int32_t ref_flag_high[axis_count] = {10100, 58100};
static_assert(ref_flag_low[0] == ref_flag_pos[0] - 500 &&
              ref_flag_high[0] == ref_flag_pos[0] + 500);
static_assert(ref_flag_low[1] == ref_flag_pos[1] - 500 &&
              ref_flag_high[1] == ref_flag_pos[1] + 500);

// Learned flag position of one direction and the range it has wandered over; ref 0 = not learned.
struct flag_triple {
    int32_t ref;
    int32_t max;
    int32_t min;
};

// Index into flag_window[axis]: 0 for dir +1, 1 for any other dir.
constexpr unsigned window_slot(int32_t dir) {
    return dir == 1 ? 0u : 1u;
}

enum class home_phase : int32_t {
    start,
    seek,
    back_off,
    approach,
    leave,  // pan only
    measure,
    centre,          // pan
    return_to_edge,  // tilt
    done,
    failed,
};

struct supervision_block {
    int32_t expect_trigger[axis_count];
    int32_t missed_triggers[axis_count];
    flag_triple flag_window[axis_count][2];
    int32_t move_running[axis_count];
    int32_t move_commanded[axis_count];
    int32_t latch_armed[axis_count];

    // Homing.
    home_phase home_state[axis_count];
    int32_t home_timer[axis_count];
    int32_t home_latch;
    int32_t home_target;
    int32_t speed_start_pos[axis_count];
    int64_t speed_start_time[axis_count];
};

extern supervision_block mcpt_state;

}  // namespace mcpt
