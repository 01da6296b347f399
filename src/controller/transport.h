// Register access: every controller request of the library goes through these two.
#pragma once

#include <cstdint>

namespace mcpt {

// One PANTILT_IOC_REG request writing value to reg of the axis's controller.
void reg_write(int32_t fd, int32_t axis, uint8_t reg, uint32_t value);
// One PANTILT_IOC_REG request; *value receives the record's data word, 0 if the driver
// did not touch it.
void reg_read(int32_t fd, int32_t axis, uint8_t reg, uint32_t *value);

}  // namespace mcpt
