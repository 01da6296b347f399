/* A continuous move belongs to the client that started it: when that client leaves the bus,
 * the axis is stopped. Any later command on the axis takes the move over. */
#ifndef PANTILTD_OWNERS_H
#define PANTILTD_OWNERS_H

#include "service.h"

/* Watches sender (a unique bus name; NULL: nobody to watch) as the owner of the axis's move. */
void pantiltd_owner_take(struct pantiltd *d, unsigned axis, const char *sender);
/* The axis's move belongs to nobody from now on. */
void pantiltd_owner_forget(struct pantiltd *d, unsigned axis);

#endif
