/* An intent of Head.Move as the bus carries it: a dict a{sv} with "kind" and the keys that
 * kind takes, read into the core's move. */
#ifndef PANTILTD_INTENT_H
#define PANTILTD_INTENT_H

#include <glib.h>

#include "pantilt/policy.h"

/* Reads dict into *m. Returns 1 with the move, 0 for an empty dict (the axis is left alone),
 * -1 with the reason in msg for a key or value that does not belong. A speed left out is
 * PT_SPEED_DEFAULT, a direction left out the shorter way. */
int pantiltd_intent_parse(GVariant *dict, struct pt_move *m, char *msg, size_t size);

#endif
