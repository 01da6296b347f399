// flock(2) on the device: what one owner holds and when another is refused. Each open of the
// device is its own owner (an open file description); the in-process seam and the head server
// both judge by these rules.
#pragma once

#include <sys/file.h>

#include <cerrno>
#include <cstdint>

namespace pantilt_driver {

enum class held_lock : uint8_t { none, shared, exclusive };

// The lock an flock(2) operation asks for (LOCK_NB aside); false for an invalid operation.
inline bool lock_wanted(int operation, held_lock &want) {
    switch (operation & ~LOCK_NB) {
        case LOCK_SH:
            want = held_lock::shared;
            return true;
        case LOCK_EX:
            want = held_lock::exclusive;
            return true;
        case LOCK_UN:
            want = held_lock::none;
            return true;
        default:
            return false;
    }
}

// Whether another owner's lock keeps `want` from being granted.
inline bool lock_conflicts(held_lock want, held_lock other) {
    if (want == held_lock::none || other == held_lock::none) return false;
    return want == held_lock::exclusive || other == held_lock::exclusive;
}

}  // namespace pantilt_driver
