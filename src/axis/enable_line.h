// Motor-enable GPIO line of an axis: a numbered line driven high and held, or the board's
// named line driven low and released.
#pragma once

#include <cstdint>

#include "axis/state.h"
#include "ugpio/ugpio.h"

namespace mcpt {

// Handles of the numbered lines, one per axis (axis_slot): held for the life of the process so
// that the line stays claimed and driven.
extern ugpio_t *held_enable_line[axis_count];

// Claims line pin (0 or more), makes it an output and drives it to 1. A line that cannot be
// claimed is logged and otherwise ignored: the motor may still be enabled by the line's default
// level. Results of the later calls are not examined.
void enable_numbered_line(uint32_t axis, int32_t pin);

// Claims the line the board calls name, drives it to 0 and releases it. Returns false after
// any failure, each logged with errno's text.
bool enable_named_line(const char *name);

}  // namespace mcpt
