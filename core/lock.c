#define _GNU_SOURCE
#include "pantilt/lock.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include "pantilt/head.h"

int pt_head_lock(char *msg, size_t size) {
    return pt_head_lock_path(PT_DEVICE_PATH, msg, size);
}

int pt_head_lock_path(const char *path, char *msg, size_t size) {
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        snprintf(msg, size, "cannot open the head: %s: %s", path, strerror(errno));
        return PT_LOCK_NO_DEVICE;
    }
    int rc;
    do
        rc = flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        int err = errno;
        close(fd);
        if (err == EWOULDBLOCK) {
            snprintf(msg, size,
                     "the head is in use: another program holds %s (pantiltd, or a "
                     "pantilt on the device)",
                     path);
            return PT_LOCK_IN_USE;
        }
        snprintf(msg, size, "cannot lock the head: %s: %s", path, strerror(err));
        return PT_LOCK_NO_DEVICE;
    }
    if (size > 0) msg[0] = '\0';
    return fd;
}

void pt_head_unlock(int fd) {
    if (fd < 0) return;
    flock(fd, LOCK_UN);
    close(fd);
}
