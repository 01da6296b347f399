/* The head as the service holds it: locked for the whole run, opened, set up. */
#ifndef PANTILTD_HEAD_H
#define PANTILTD_HEAD_H

#include "service.h"

enum {
    PANTILTD_EXIT_USAGE = 1,
    PANTILTD_EXIT_BUS = 1,
    PANTILTD_EXIT_NO_DEVICE = 2,
    PANTILTD_EXIT_HELD = 3,
    PANTILTD_EXIT_SETUP = 4,
};

/* Takes the head lock, before anything else touches the head; 0 or an exit status. */
int pantiltd_head_lock(struct pantiltd *d);
/* Opens the head and, given a key file, checks that both controllers answer and sets both
 * axes up from it; 0 or an exit status. */
int pantiltd_head_open(struct pantiltd *d, GKeyFile *kf);
void pantiltd_head_release(struct pantiltd *d);

#endif
