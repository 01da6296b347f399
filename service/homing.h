/* Homing blocks the library's caller for up to about 13 s, so it runs on a worker thread. While it runs
 * the main thread makes no library call: the poll loop pauses, reads answer from the last
 * poll with the state "homing", and every command is refused as busy. */
#ifndef PANTILTD_HOMING_H
#define PANTILTD_HOMING_H

#include "service.h"

/* Starts homing both axes and returns; its end sets State ("ready" or "failed") and emits
 * HomingFinished. FALSE if homing runs already. */
gboolean pantiltd_homing_start(struct pantiltd *d);

#endif
