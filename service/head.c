/* The head lock: an exclusive flock on a descriptor of the device that the service opens
 * itself, taken before the library opens the head and held until the service leaves. A
 * second owner (another pantiltd, on any bus, or a direct pantilt) is refused before it
 * writes a register, and the owner keeps its reference and its moves. */
#include "head.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include "log.h"

#define DEVICE_PATH "/dev/pantilt"

int pantiltd_head_lock(struct pantiltd *d) {
    int fd = open(DEVICE_PATH, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        pantiltd_log(LOG_ERR, "cannot open the head (%s): %s", DEVICE_PATH, strerror(errno));
        return PANTILTD_EXIT_NO_DEVICE;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        close(fd);
        if (err == EWOULDBLOCK)
            pantiltd_log(LOG_ERR,
                         "the head (%s) is held by another program (pantiltd or pantilt); "
                         "nothing was written to it",
                         DEVICE_PATH);
        else
            pantiltd_log(LOG_ERR, "cannot lock the head (%s): %s", DEVICE_PATH, strerror(err));
        return PANTILTD_EXIT_HELD;
    }
    d->lock_fd = fd;
    return 0;
}

int pantiltd_head_open(struct pantiltd *d, GKeyFile *kf) {
    if (mcpt_init(&d->devs) < 0) {
        pantiltd_log(LOG_ERR, "cannot open the head (%s)", DEVICE_PATH);
        d->devs = NULL;
        return PANTILTD_EXIT_NO_DEVICE;
    }
    if (kf == NULL) return 0;
    int rc = 0;
    for (unsigned a = 0; a < PANTILTD_AXES; ++a)
        if (mcpt_setup(d->devs[a], kf) != 0) rc = PANTILTD_EXIT_SETUP;
    if (rc != 0) pantiltd_log(LOG_ERR, "the key file %s does not set up both axes", d->opt.config);
    return rc;
}

void pantiltd_head_release(struct pantiltd *d) {
    if (d->lock_fd >= 0) close(d->lock_fd);
    d->lock_fd = -1;
}
