/* Commands checked against the head's geometry before the head is touched: degrees converted
 * with the axis's revolution, and every move judged by the move policy as far as it can be
 * without the head's position. */
#include <inttypes.h>
#include <stdio.h>

#include "grammar/command.h"
#include "pantilt/degrees.h"
#include "pantilt/policy.h"

static int converted(const struct command *c, const char *what, double steps, double min,
                     double max, double degrees) {
    if (steps >= min && steps <= max) return EXIT_OK;
    fprintf(stderr, "pantilt: %s: %s %gdeg is %.0f microsteps on %s: out of range (%.0f..%.0f)\n",
            c->word, what, degrees, steps, pt_axis_word(c->axis), min, max);
    return EXIT_USAGE;
}

static int convert_degrees(struct command *c, uint32_t rotation_steps) {
    int rc = EXIT_OK;
    if (c->deg & DEG_AMOUNT) {
        double steps = pt_steps_of_degrees(c->amount_deg, rotation_steps);
        if (c->kind == CMD_MOVE_BY) {
            rc = converted(c, "distance", steps, -(double)INT32_MAX, (double)INT32_MAX,
                           c->amount_deg);
            if (rc == EXIT_OK) c->distance = (int32_t)steps;
        } else {
            rc = converted(c, "position", steps, 0, (double)UINT32_MAX, c->amount_deg);
            if (rc == EXIT_OK) c->position = (uint32_t)steps;
        }
    }
    if (rc == EXIT_OK && (c->deg & DEG_SPEED)) {
        double steps = pt_steps_of_degrees(c->speed_deg, rotation_steps);
        if (c->kind == CMD_RUN) {
            if (steps == 0) {
                fprintf(stderr, "pantilt: run: speed %gdeg is 0 microsteps/s on %s\n", c->speed_deg,
                        pt_axis_word(c->axis));
                return EXIT_USAGE;
            }
            rc = converted(c, "speed", steps, -(double)PT_SPEED_MAX, (double)PT_SPEED_MAX,
                           c->speed_deg);
            if (rc == EXIT_OK) c->velocity = (int32_t)steps;
        } else {
            rc = converted(c, "speed", steps, 1, (double)PT_SPEED_MAX, c->speed_deg);
            if (rc == EXIT_OK) c->speed = (uint32_t)steps;
        }
    }
    if (rc == EXIT_OK) c->deg = 0;
    return rc;
}

void invocation_geometry(GKeyFile *kf, struct pt_axis_geometry geometry[2]) {
    for (int a = 0; a < 2; a++) {
        char msg[160];
        /* An axis without a revolution is refused where a command needs one. */
        pt_geometry_from_keyfile(kf, a, &geometry[a], msg, sizeof msg);
    }
}

struct pt_move command_policy_move(const struct command *c) {
    struct pt_move m = {PT_MOVE_TO, 0, 's', 0, 0, 0, 0};
    m.kind = c->kind == CMD_MOVE_BY ? PT_MOVE_BY : c->kind == CMD_RUN ? PT_MOVE_RUN : PT_MOVE_TO;
    m.position = c->position;
    m.direction = c->direction;
    m.distance = c->distance;
    m.speed = c->speed;
    m.velocity = c->velocity;
    m.recovery = c->recovery;
    return m;
}

int invocation_check(struct invocation *inv, const struct pt_axis_geometry geometry[2],
                     int judge_moves) {
    for (unsigned i = 0; i < inv->count; i++) {
        struct command *c = &inv->commands[i];
        int moves = c->kind == CMD_MOVE_BY || c->kind == CMD_MOVE_TO || c->kind == CMD_RUN;
        if (c->deg == 0 && !moves) continue;
        const struct pt_axis_geometry *g = &geometry[c->axis == MCPT_AXIS_TILT ? 1 : 0];
        if (g->rotation_steps == 0 && (c->deg != 0 || judge_moves)) {
            fprintf(stderr,
                    c->deg != 0 ? "pantilt: %s: degrees need a positive RotationSteps for %s\n"
                                : "pantilt: %s: the key file gives %s no positive RotationSteps\n",
                    c->word, pt_axis_word(c->axis));
            return EXIT_CONFIG;
        }
        if (c->deg != 0) {
            int rc = convert_degrees(c, g->rotation_steps);
            if (rc != EXIT_OK) return rc;
        }
        if (!moves || !judge_moves) continue;
        char msg[256];
        struct pt_move m = command_policy_move(c);
        if (pt_move_judge(c->axis, g, &m, NULL, msg, sizeof msg) != PT_VERDICT_OK) {
            fprintf(stderr, "pantilt: %s: %s\n", c->word, msg);
            return EXIT_USAGE;
        }
    }
    return EXIT_OK;
}
