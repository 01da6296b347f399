/* Commands checked against the head's frame before the head is touched: degrees converted in
 * the axis frame, and every move judged by the move policy as far as it can be without the
 * head's position. */
#include <inttypes.h>
#include <stdio.h>

#include "grammar/command.h"
#include "pantilt/frame.h"
#include "pantilt/policy.h"

static int converted(const struct command *c, const char *what, double steps, double min,
                     double max, double degrees) {
    if (steps >= min && steps <= max) return EXIT_OK;
    fprintf(stderr, "pantilt: %s: %s %gdeg is %.0f microsteps on %s: out of range (%.0f..%.0f)\n",
            c->word, what, degrees, steps, pt_axis_word(c->axis), min, max);
    return EXIT_USAGE;
}

static int convert_degrees(struct command *c, const struct pt_frame *f) {
    int rc = EXIT_OK;
    if (c->deg & DEG_AMOUNT) {
        if (c->kind == CMD_MOVE_BY) {
            double steps = pt_frame_steps_of_degrees(f, c->amount_deg);
            rc = converted(c, "distance", steps, -(double)INT32_MAX, (double)INT32_MAX,
                           c->amount_deg);
            if (rc == EXIT_OK) c->distance = (int32_t)steps;
        } else {
            char msg[256];
            int64_t host = 0;
            if (pt_frame_host_of_degrees_checked(c->axis, f, c->amount_deg, &host, msg,
                                                 sizeof msg) != 0) {
                fprintf(stderr, "pantilt: %s: %s\n", c->word, msg);
                return EXIT_USAGE;
            }
            c->position = (uint32_t)host;
        }
    }
    if (rc == EXIT_OK && (c->deg & DEG_SPEED)) {
        double steps = pt_frame_steps_of_degrees(f, c->speed_deg);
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

int invocation_frame(GKeyFile *kf, struct pt_frame frame[2]) {
    for (int a = 0; a < 2; a++) {
        char msg[256];
        /* An axis without a revolution is refused where a command needs one. */
        if (pt_frame_from_keyfile(kf, a, &frame[a], msg, sizeof msg) == -2) {
            fprintf(stderr, "pantilt: %s\n", msg);
            return EXIT_CONFIG;
        }
    }
    return EXIT_OK;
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

int invocation_check(struct invocation *inv, const struct pt_frame frame[2], int judge_moves) {
    for (unsigned i = 0; i < inv->count; i++) {
        struct command *c = &inv->commands[i];
        int moves = c->kind == CMD_MOVE_BY || c->kind == CMD_MOVE_TO || c->kind == CMD_RUN;
        if (c->deg == 0 && !moves) continue;
        const struct pt_frame *g = &frame[c->axis == MCPT_AXIS_TILT ? 1 : 0];
        if (g->rotation_steps == 0 && (c->deg != 0 || judge_moves)) {
            fprintf(stderr,
                    c->deg != 0 ? "pantilt: %s: degrees need a positive RotationSteps for %s\n"
                                : "pantilt: %s: the key file gives %s no positive RotationSteps\n",
                    c->word, pt_axis_word(c->axis));
            return EXIT_CONFIG;
        }
        if (c->deg != 0) {
            int rc = convert_degrees(c, g);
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
