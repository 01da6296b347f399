// Register tables: {register, value} rows ended by register 255.
#pragma once

#include <cstdint>

#include "mcpt.h"

namespace mcpt {

// Writes every row of table in order, up to and excluding the end row.
void apply_reg_table(int32_t fd, int32_t axis, const reg_setting *table);

}  // namespace mcpt
