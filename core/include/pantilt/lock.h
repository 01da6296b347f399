/* The head lock: one owner at a time. The lock is flock(LOCK_EX | LOCK_NB) on a descriptor of
 * the device that the owner opens itself, before mcpt_init, and keeps open for its lifetime;
 * the kernel drops it when the process ends, however it ends. */
#ifndef PANTILT_CORE_LOCK_H
#define PANTILT_CORE_LOCK_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Results of pt_head_lock besides a descriptor. */
enum pt_lock_error {
    PT_LOCK_NO_DEVICE = -1, /**< the device cannot be opened */
    PT_LOCK_IN_USE = -2     /**< another process holds the head */
};

/**
 * @brief Takes the head lock on PT_DEVICE_PATH.
 * @return the locked descriptor (>= 0), or PT_LOCK_NO_DEVICE / PT_LOCK_IN_USE with the reason
 * in msg ("the head is in use: ..." for a second owner). Nothing is written to the head.
 */
int pt_head_lock(char *msg, size_t size);
/** @brief The same on another device path (tests). */
int pt_head_lock_path(const char *path, char *msg, size_t size);
/** @brief Releases the lock and closes the descriptor (a negative fd is ignored). */
void pt_head_unlock(int fd);

#ifdef __cplusplus
}
#endif

#endif
