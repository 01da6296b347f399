/*
 * Calls the step for axis 0 and then axis 1, leaving out the one not addressed, and returns the
 * first code other than EXIT_OK.
 */
#include "commands/each_axis.h"

int each_axis(struct session *s, const struct command *c,
              int (*step)(struct session *s, const struct command *c, int axis), int own_object) {
    for (int a = 0; a < 2; a++) {
        if (c->axis != AXIS_BOTH && c->axis != a) continue;
        if (!own_object) session_axis_open(s, a);
        int rc = step(s, c, a);
        /* Closed before rc is tested, so a failed step leaves no JSON object open. */
        if (!own_object) session_axis_close(s);
        if (rc != EXIT_OK) return rc;
    }
    return EXIT_OK;
}
