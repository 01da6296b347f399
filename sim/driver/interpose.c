/* libc entry points replaced by the driver seam. Built without _FILE_OFFSET_BITS, _TIME_BITS
 * and fortification so that each definition here is the plain symbol it names. A host built
 * with -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64 on a 32-bit target calls glibc's other names
 * (open64, __ioctl_time64, __nanosleep64, __clock_nanosleep_time64), and a fortified one the
 * checking variants (__open_2, __open64_2, __openat_2, __openat64_2): each is replaced too. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include "seam_bridge.h"

/* The definitions below stand in for libc's own, under libc's names and with their
 * parameters named for this file; dlsym results reach function pointers through uintptr_t
 * because ISO C has no cast from an object pointer to a function pointer.
 * NOLINTBEGIN(performance-no-int-to-ptr,readability-inconsistent-declaration-parameter-name) */

typedef int (*open_fn)(const char *, int, ...);
typedef int (*openat_fn)(int, const char *, int, ...);
typedef int (*ioctl_fn)(int, unsigned long, ...);
typedef int (*close_fn)(int);
typedef int (*flock_fn)(int, int);
typedef int (*usleep_fn)(useconds_t);
typedef int (*nanosleep_fn)(const struct timespec *, struct timespec *);
typedef int (*clock_nanosleep_fn)(clockid_t, int, const struct timespec *, struct timespec *);

/* The libc definition that this file stands in front of. */
#define NEXT(type, name) ((type)(uintptr_t)dlsym(RTLD_NEXT, name))

static int mode_arg(int flags, va_list ap) {
    return (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, int) : 0;
}

int open(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    int mode = mode_arg(flags, ap);
    va_end(ap);
    if (pantilt_seam_is_device_path(path)) return pantilt_seam_open(flags);
    return NEXT(open_fn, "open")(path, flags, mode);
}

int open64(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    int mode = mode_arg(flags, ap);
    va_end(ap);
    if (pantilt_seam_is_device_path(path)) return pantilt_seam_open(flags);
    return NEXT(open_fn, "open64")(path, flags, mode);
}

int __open_2(const char *path, int flags) {
    if (pantilt_seam_is_device_path(path)) return pantilt_seam_open(flags);
    return NEXT(open_fn, "open")(path, flags);
}

int __open64_2(const char *path, int flags) {
    if (pantilt_seam_is_device_path(path)) return pantilt_seam_open(flags);
    return NEXT(open_fn, "open64")(path, flags);
}

int __openat_2(int dirfd, const char *path, int flags) {
    if (pantilt_seam_is_device_path(path)) return pantilt_seam_open(flags);
    return NEXT(openat_fn, "openat")(dirfd, path, flags);
}

int __openat64_2(int dirfd, const char *path, int flags) {
    if (pantilt_seam_is_device_path(path)) return pantilt_seam_open(flags);
    return NEXT(openat_fn, "openat64")(dirfd, path, flags);
}

int openat(int dirfd, const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    int mode = mode_arg(flags, ap);
    va_end(ap);
    if (pantilt_seam_is_device_path(path)) return pantilt_seam_open(flags);
    return NEXT(openat_fn, "openat")(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    int mode = mode_arg(flags, ap);
    va_end(ap);
    if (pantilt_seam_is_device_path(path)) return pantilt_seam_open(flags);
    return NEXT(openat_fn, "openat64")(dirfd, path, flags, mode);
}

int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (pantilt_seam_is_device_fd(fd)) return pantilt_seam_ioctl(fd, request, arg);
    return NEXT(ioctl_fn, "ioctl")(fd, request, arg);
}

#if __SIZEOF_POINTER__ == 4
/* The same request under the 64-bit time ABI: the device's requests carry no time. */
int __ioctl_time64(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (pantilt_seam_is_device_fd(fd)) return pantilt_seam_ioctl(fd, request, arg);
    return NEXT(ioctl_fn, "__ioctl_time64")(fd, request, arg);
}
#endif

int close(int fd) {
    pantilt_seam_forget_fd(fd);
    return NEXT(close_fn, "close")(fd);
}

int flock(int fd, int operation) {
    if (pantilt_seam_is_device_fd(fd)) return pantilt_seam_flock(fd, operation);
    return NEXT(flock_fn, "flock")(fd, operation);
}

int usleep(useconds_t us) {
    int64_t real_us = pantilt_seam_sleep((int64_t)us);
    if (real_us <= 0) return 0;
    return NEXT(usleep_fn, "usleep")((useconds_t)real_us);
}

int nanosleep(const struct timespec *req, struct timespec *rem) {
    if (req == NULL || req->tv_nsec < 0 || req->tv_nsec >= 1000000000L || req->tv_sec < 0) {
        errno = EINVAL;
        return -1;
    }
    int64_t us = (int64_t)req->tv_sec * 1000000 + req->tv_nsec / 1000;
    int64_t real_us = pantilt_seam_sleep(us);
    if (real_us == us) return NEXT(nanosleep_fn, "nanosleep")(req, rem);
    if (real_us <= 0) {
        if (rem) rem->tv_sec = rem->tv_nsec = 0;
        return 0;
    }
    struct timespec scaled = {(time_t)(real_us / 1000000), (long)(real_us % 1000000) * 1000};
    return NEXT(nanosleep_fn, "nanosleep")(&scaled, rem);
}

/* A sleep's time as nanosleep accepts it. */
static int valid_request(int64_t sec, long nsec) {
    return sec >= 0 && nsec >= 0 && nsec < 1000000000L;
}

/* Relative sleeps on the clocks a host measures its waits with follow the simulated clock;
 * absolute deadlines and CPU-time clocks are the system's. */
static int simulated_clock(clockid_t clock, int flags) {
    return (flags & TIMER_ABSTIME) == 0 &&
           (clock == CLOCK_MONOTONIC || clock == CLOCK_REALTIME || clock == CLOCK_BOOTTIME);
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec *req,
                    struct timespec *rem) {
    if (req == NULL || !simulated_clock(clock, flags))
        return NEXT(clock_nanosleep_fn, "clock_nanosleep")(clock, flags, req, rem);
    if (!valid_request(req->tv_sec, req->tv_nsec)) return EINVAL;
    int64_t us = (int64_t)req->tv_sec * 1000000 + req->tv_nsec / 1000;
    int64_t real_us = pantilt_seam_sleep(us);
    if (real_us == us) return NEXT(clock_nanosleep_fn, "clock_nanosleep")(clock, flags, req, rem);
    if (real_us <= 0) {
        if (rem) rem->tv_sec = rem->tv_nsec = 0;
        return 0;
    }
    struct timespec scaled = {(time_t)(real_us / 1000000), (long)(real_us % 1000000) * 1000};
    return NEXT(clock_nanosleep_fn, "clock_nanosleep")(clock, flags, &scaled, rem);
}

#if __SIZEOF_POINTER__ == 4
/* glibc's struct __timespec64 on a little-endian 32-bit target. */
struct timespec_time64 {
    int64_t tv_sec;
    int32_t tv_nsec;
    int32_t pad;
};
/* The 64-bit time ABI's timespec: 16 bytes (C99 has no static assertion). */
typedef char timespec_time64_is_16_bytes[sizeof(struct timespec_time64) == 16 ? 1 : -1];

typedef int (*nanosleep64_fn)(const struct timespec_time64 *, struct timespec_time64 *);
typedef int (*clock_nanosleep64_fn)(clockid_t, int, const struct timespec_time64 *,
                                    struct timespec_time64 *);

/* 0 and the real sleep in *scaled, or 1 when no sleep is due (virtual time). */
static int scale_time64(const struct timespec_time64 *req, struct timespec_time64 *scaled,
                        int *unchanged) {
    int64_t us = req->tv_sec * 1000000 + req->tv_nsec / 1000;
    int64_t real_us = pantilt_seam_sleep(us);
    *unchanged = real_us == us;
    if (real_us <= 0) return 1;
    scaled->tv_sec = real_us / 1000000;
    scaled->tv_nsec = (int32_t)(real_us % 1000000) * 1000;
    scaled->pad = 0;
    return 0;
}

int __nanosleep64(const struct timespec_time64 *req, struct timespec_time64 *rem) {
    if (req == NULL || !valid_request(req->tv_sec, req->tv_nsec)) {
        errno = EINVAL;
        return -1;
    }
    struct timespec_time64 scaled;
    int unchanged = 0;
    if (scale_time64(req, &scaled, &unchanged)) {
        if (rem) rem->tv_sec = rem->tv_nsec = 0;
        return 0;
    }
    return NEXT(nanosleep64_fn, "__nanosleep64")(unchanged ? req : &scaled, rem);
}

int __clock_nanosleep_time64(clockid_t clock, int flags, const struct timespec_time64 *req,
                             struct timespec_time64 *rem) {
    if (req == NULL || !simulated_clock(clock, flags))
        return NEXT(clock_nanosleep64_fn, "__clock_nanosleep_time64")(clock, flags, req, rem);
    if (!valid_request(req->tv_sec, req->tv_nsec)) return EINVAL;
    struct timespec_time64 scaled;
    int unchanged = 0;
    if (scale_time64(req, &scaled, &unchanged)) {
        if (rem) rem->tv_sec = rem->tv_nsec = 0;
        return 0;
    }
    return NEXT(clock_nanosleep64_fn, "__clock_nanosleep_time64")(clock, flags,
                                                                  unchanged ? req : &scaled, rem);
}
#endif

/* A real sleep for the seam itself, whatever the time ABI of its callers. */
void pantilt_seam_real_sleep_us(int64_t us) {
    if (us <= 0) return;
    struct timespec ts = {(time_t)(us / 1000000), (long)(us % 1000000) * 1000};
    while (NEXT(nanosleep_fn, "nanosleep")(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int64_t g_get_monotonic_time(void) {
    return pantilt_seam_monotonic_us();
}
/* NOLINTEND(performance-no-int-to-ptr,readability-inconsistent-declaration-parameter-name) */
