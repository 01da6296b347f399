/* libc entry points replaced by the driver seam. Built without _FILE_OFFSET_BITS and
 * fortification so that each definition here is the plain symbol it names. */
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

int64_t g_get_monotonic_time(void) {
    return pantilt_seam_monotonic_us();
}
/* NOLINTEND(performance-no-int-to-ptr,readability-inconsistent-declaration-parameter-name) */
