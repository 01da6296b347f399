/* The objects on the bus: the head and one object per axis, as skeletons generated from the
 * interface description. Method calls are dispatched on the main loop, the thread that makes
 * every library call, so clients can never make calls overlap. */
#ifndef PANTILTD_BUS_H
#define PANTILTD_BUS_H

#include "service.h"

/* Creates the objects with the service's current state (before the head is on the bus). */
void pantiltd_bus_create(struct pantiltd *d);
/* Exports them on d->bus. */
gboolean pantiltd_bus_export(struct pantiltd *d, GError **error);
void pantiltd_bus_destroy(struct pantiltd *d);

#endif
