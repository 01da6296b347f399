/* The head lock (the core's: an exclusive flock on a descriptor of the device) is taken
 * before the library opens the head and held until the service leaves. A second owner
 * (another pantiltd, on any bus, or a direct pantilt) is refused before it writes a register,
 * and the owner keeps its reference and its moves. */
#include "head.h"

#include "log.h"
#include "pantilt/frame.h"
#include "pantilt/head.h"
#include "pantilt/link.h"
#include "pantilt/lock.h"

int pantiltd_head_lock(struct pantiltd *d) {
    char msg[256];
    int fd = pt_head_lock(msg, sizeof msg);
    if (fd >= 0) {
        d->lock_fd = fd;
        return 0;
    }
    pantiltd_log(LOG_ERR, "%s", msg);
    return fd == PT_LOCK_IN_USE ? PANTILTD_EXIT_HELD : PANTILTD_EXIT_NO_DEVICE;
}

int pantiltd_head_open(struct pantiltd *d, GKeyFile *kf) {
    if (mcpt_init(&d->devs) < 0) {
        pantiltd_log(LOG_ERR, "cannot open the head (%s)", PT_DEVICE_PATH);
        d->devs = NULL;
        return PANTILTD_EXIT_NO_DEVICE;
    }
    if (kf == NULL) return 0;
    /* A controller that does not answer is no head: nothing is written to it. */
    int rc = 0;
    for (unsigned a = 0; a < PANTILTD_AXES; ++a)
        if (pt_link_check(d->devs[a], NULL) == PT_LINK_DEAD) {
            pantiltd_log(LOG_ERR,
                         "the %s controller does not answer: every register reads 0 (failing "
                         "device requests or a dead link)",
                         pantiltd_axis_words[a]);
            rc = PANTILTD_EXIT_NO_DEVICE;
        }
    if (rc != 0) return rc;
    for (unsigned a = 0; a < PANTILTD_AXES; ++a)
        if (mcpt_setup(d->devs[a], kf) != 0) rc = PANTILTD_EXIT_SETUP;
    if (rc != 0) {
        pantiltd_log(LOG_ERR, "the key file %s does not set up both axes", d->opt.config);
        return rc;
    }
    /* The frame: the geometry as the library has set it up, the zero and the degree range
     * from the same groups (keys the library does not read). */
    for (unsigned a = 0; a < PANTILTD_AXES; ++a) {
        char msg[PANTILTD_REASON_LEN];
        if (pt_frame_from_keyfile(kf, (int)a, &d->frame[a], msg, sizeof msg) == -2) {
            pantiltd_log(LOG_ERR, "%s: %s", d->opt.config, msg);
            rc = PANTILTD_EXIT_SETUP;
        }
        pt_frame_set_geometry(d->devs[a], &d->frame[a]);
    }
    return rc;
}

void pantiltd_head_release(struct pantiltd *d) {
    pt_head_unlock(d->lock_fd);
    d->lock_fd = -1;
}
