/* Commissioning check of a head: controllers, driver status, homing, flag edge, patrol. */
#ifndef PANTILT_DIAGNOSE_H
#define PANTILT_DIAGNOSE_H

#include "command.h"
#include "session.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Runs every check, prints a table and a verdict: EXIT_OK for a good head,
 * EXIT_DIAGNOSE_FAULT when a check found a fault. Homes the head on its way. */
int diagnose_run(struct session *s, const struct command *c);

#ifdef __cplusplus
}
#endif

#endif
