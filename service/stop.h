/* Every way out of the service leaves both axes stopped. */
#ifndef PANTILTD_STOP_H
#define PANTILTD_STOP_H

#include "service.h"

/* Ramps both axes down (nothing while homing holds the library); with wait_standstill, polls
 * until both controllers report standstill (bounded). */
void pantiltd_stop_axes(struct pantiltd *d, gboolean wait_standstill);

#endif
