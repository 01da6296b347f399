/* Runs a command's step on each axis it addresses. */
#ifndef PANTILT_EACH_AXIS_H
#define PANTILT_EACH_AXIS_H

#include "session/session.h"

/* step on every axis the command selects (both for AXIS_BOTH), inside an object named after
 * the axis with --json unless the step opens its own; stops at the first failure. */
int each_axis(struct session *s, const struct command *c,
              int (*step)(struct session *s, const struct command *c, int axis), int own_object);

#endif
