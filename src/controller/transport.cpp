/*
 * Turns each register access into one ioctl whose record carries the command word (read or write,
 * channel, register) and the data word. The exported calls only unpack the device record and share
 * this path with homing and moves.
 */
#include "controller/transport.h"

#include <sys/ioctl.h>

#include "controller/device_contract.h"
#include "export.h"
#include "mcpt.h"

namespace mcpt {

namespace {

void issue(int32_t fd, device::reg_cmd *cmd) {
    // Results are not examined: the driver either completes the request or leaves the record.
    (void)ioctl(fd, device::ioc_reg, cmd);
}

}  // namespace

void reg_write(int32_t fd, int32_t axis, uint8_t reg, uint32_t value) {
    device::reg_cmd cmd{};
    cmd.cmd = device::cmd_word::make(false, device::channel_of(static_cast<uint32_t>(axis)), reg);
    cmd.data = value;
    issue(fd, &cmd);
}

void reg_read(int32_t fd, int32_t axis, uint8_t reg, uint32_t *value) {
    // Zeroed so that an unanswered read is defined: standstill() then finds its bit clear and
    // homing keeps waiting until the phase times out.
    device::reg_cmd cmd{};
    cmd.cmd = device::cmd_word::make(true, device::channel_of(static_cast<uint32_t>(axis)), reg);
    issue(fd, &cmd);
    *value = cmd.data;
}

}  // namespace mcpt

extern "C" {

MCPT_EXPORT int mcpt_read_reg(mcpt_dev *dev, int reg, uint32_t *value) {
    uint32_t word = 0;
    // Only the low byte selects the register: 0x121 reaches 0x21.
    mcpt::reg_read(dev->fd, static_cast<int32_t>(dev->axis), static_cast<uint8_t>(reg & 0xFF),
                   &word);
    *value = word;
    return 0;
}

MCPT_EXPORT int mcpt_write_reg(mcpt_dev *dev, int reg, uint32_t value) {
    mcpt::reg_write(dev->fd, static_cast<int32_t>(dev->axis), static_cast<uint8_t>(reg & 0xFF),
                    value);
    // Reports 0 whatever the driver answered, as reg_write returns nothing.
    return 0;
}

}  // extern "C"
