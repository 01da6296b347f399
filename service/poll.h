/* The poll loop: reads both axes at the configured rate (which keeps the library's flag
 * supervision running), at the lower rest rate while nothing happens, and publishes what it
 * finds on the bus objects. */
#ifndef PANTILTD_POLL_H
#define PANTILTD_POLL_H

#include "service.h"

/* A second after the last command with both axes standing, the poll slows to the rest rate. */
#define PANTILTD_REST_AFTER_US 1000000

void pantiltd_poll_start(struct pantiltd *d);
/* A command that can move or change the head came: the poll goes back to the full rate at
 * once (its next poll a full period from now at the latest) and stays there for a second. */
void pantiltd_poll_wake(struct pantiltd *d);
/* Reads both axes and publishes them (nothing while homing holds the library). */
void pantiltd_poll_now(struct pantiltd *d);
/* After an accepted command on one axis: notes what was commanded, reads that axis again and
 * publishes it, so that the caller's next read already shows the command's effect. */
void pantiltd_poll_after_command(struct pantiltd *d, unsigned axis, enum pantiltd_command what);
/* Reads one axis again and publishes it (after a command that starts no motion). */
void pantiltd_poll_axis(struct pantiltd *d, unsigned axis);
/* Sets the bus objects' properties from the last reads and the service's state; the change
 * signals go out at once, each with the publish's UtcTime. Nothing changed: no signal. */
void pantiltd_publish(struct pantiltd *d);
const char *pantiltd_state_name(enum pantiltd_state s);
/* The core's link check of one axis; a change is logged and filed as a finding. FALSE while
 * the controller does not answer. */
gboolean pantiltd_link_check(struct pantiltd *d, unsigned axis);

#endif
