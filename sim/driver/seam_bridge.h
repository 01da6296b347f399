/* Between the libc replacements (C) and the seam (C++). */
#ifndef PANTILT_SEAM_BRIDGE_H
#define PANTILT_SEAM_BRIDGE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int pantilt_seam_is_device_path(const char *path);
int pantilt_seam_open(int flags);
int pantilt_seam_is_device_fd(int fd);
int pantilt_seam_ioctl(int fd, unsigned long request, void *arg);
void pantilt_seam_forget_fd(int fd);
/* flock(2) on a device descriptor: the locks of the device's open descriptors. */
int pantilt_seam_flock(int fd, int operation);
/* Sleep of us simulated microseconds: returns how long to really sleep (0 in virtual time). */
int64_t pantilt_seam_sleep(int64_t us);
int64_t pantilt_seam_monotonic_us(void);
/* Really sleeps us microseconds (by libc's plain nanosleep, past the seam). */
void pantilt_seam_real_sleep_us(int64_t us);

#ifdef __cplusplus
}
#endif

#endif
