/* home, move, run, stop, wait. */
#include "commands/commands.h"
#include "commands/each_axis.h"

int command_home(struct session *s, const struct command *c) {
    (void)c;
    return session_home(s);
}

/* Any kind other than CMD_MOVE_BY is taken as a move to a position. Only the relative form uses
   recovery, and only the absolute one a direction. */
int command_move(struct session *s, const struct command *c) {
    if (c->kind == CMD_MOVE_BY)
        return session_move_by(s, c->axis, c->distance, c->speed, c->recovery);
    return session_move_to(s, c->axis, c->position, c->direction, c->speed);
}

/* Opens the axis object itself, as it does not go through each_axis, and closes it before
   returning the code, on failure too. */
int command_run(struct session *s, const struct command *c) {
    session_axis_open(s, c->axis);
    int rc = session_run_at(s, c->axis, c->velocity);
    session_axis_close(s);
    return rc;
}

static int stop_step(struct session *s, const struct command *c, int axis) {
    (void)c;
    return session_stop(s, axis);
}

int command_stop(struct session *s, const struct command *c) {
    return each_axis(s, c, stop_step, 0);
}

/* AXIS_BOTH is passed on as it is, because session_wait accepts it. */
int command_wait(struct session *s, const struct command *c) {
    return session_wait(s, c->axis, c->seconds);
}
