/*
 * Answers a read from the first source that has a value: the queue, then the hook, then the stored
 * register. Writes go straight to the store and touch neither queue nor hook, so a register
 * written while values are queued reads back only once they are used up.
 */
#include "pantilt_driver/register_file.h"

#include <cerrno>

namespace pantilt_driver {

void register_file::reset() {
    for (auto &channel : regs_)
        channel.fill(0);
    queued_.clear();
    read_hook = nullptr;
    fail_errno = 0;
    open_errno = 0;
    ratio.fill(0);
}

void register_file::queue_reads(uint32_t channel, uint8_t reg,
                                std::initializer_list<uint32_t> values) {
    auto &q = queued_[{channel, reg}];
    q.insert(q.end(), values.begin(), values.end());
}

int register_file::reg_access(uint32_t channel, bool read, uint8_t reg, uint32_t &data) {
    // Checked before the queue, so a read that fails consumes no scripted value.
    if (fail_errno != 0) return fail_errno;
    if (channel != 1 && channel != 2) return ENXIO;
    if (!read) {
        regs_[slot(channel)][reg] = data;
        return 0;
    }
    auto it = queued_.find({channel, reg});
    if (it != queued_.end() && !it->second.empty()) {
        data = it->second.front();
        it->second.pop_front();
        return 0;
    }
    uint32_t value = 0;
    // When the hook returns false, whatever it put in value is dropped and the stored register
    // answers.
    if (read_hook && read_hook(channel, reg, value)) {
        data = value;
        return 0;
    }
    // The driver answers the alternative position code with the position itself.
    data = regs_[slot(channel)][reg == 0xA1 ? 0x21 : reg];
    return 0;
}

int register_file::speed_ratio(uint32_t channel, uint32_t r) {
    if (fail_errno != 0) return fail_errno;
    if (channel != 1 && channel != 2) return ENXIO;
    ratio[channel] = r;
    return 0;
}

}  // namespace pantilt_driver
