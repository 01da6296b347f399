/*
 * Turns the degree arguments of parsed commands into microsteps and checks move destinations
 * against the axis settings in the key file. invocation_check_keyfile walks the commands in order;
 * for each one it converts degrees first and checks the destination second, because the conversion
 * is what fills in the position. The first failure ends the walk with a message on stderr and its
 * exit code, and commands before it keep their converted values.
 */
#include <inttypes.h>
#include <stdio.h>

#include "command.h"

/* The key-file groups of an axis, as the library reads them. */
static const char *const axis_group[2] = {"Pan", "Tilt"};
static const char *const backend_group[2] = {"PanMotorBackend", "TiltMotorBackend"};
static const char *const axis_word[2] = {"pan", "tilt"};

/* A missing group or key, or a value that is no integer, gives 0 with *ok cleared. Since 0 can
   also be a real value, the caller has to look at *ok to tell them apart. */
static gint read_integer(GKeyFile *kf, const char *group, const char *key, int *ok) {
    GError *error = NULL;
    gint v = g_key_file_get_integer(kf, group, key, &error);
    *ok = error == NULL;
    g_clear_error(&error);
    return v;
}

/* A destination lies within one revolution once the library has mirrored it. */
static int check_destination(GKeyFile *kf, const struct command *c) {
    int axis = c->axis;
    int ok;
    gint steps = read_integer(kf, axis_group[axis], "RotationSteps", &ok);
    if (!ok || steps <= 0) {
        fprintf(stderr, "pantilt: move: the key file gives %s no positive RotationSteps\n",
                axis_word[axis]);
        return EXIT_CONFIG;
    }
    GError *error = NULL;
    /* The error is dropped on purpose of the default: without a readable FlipCoord the axis counts
       as not mirrored. */
    gboolean flip = g_key_file_get_boolean(kf, backend_group[axis], "FlipCoord", &error);
    g_clear_error(&error);
    gint max_pos = read_integer(kf, axis_group[axis], "MaxPos", &ok);

    uint32_t rotation = (uint32_t)steps;
    /* The subtraction is unsigned, so a position above MaxPos wraps to a huge number and fails the
       one comparison below. With MaxPos and RotationSteps both 230400, position 1 becomes 230399
       and passes, while position 0 becomes 230400 and is refused. */
    uint32_t in_controller = flip ? (uint32_t)max_pos - c->position : c->position;
    if (in_controller < rotation) return EXIT_OK;
    if (flip)
        fprintf(stderr,
                "pantilt: move: %s position %" PRIu32 " out of range (%" PRId64 "..%" PRId32
                ", mirrored)\n",
                axis_word[axis], c->position, (int64_t)max_pos - (int64_t)rotation + 1,
                (int32_t)max_pos);
    else
        fprintf(stderr, "pantilt: move: %s position %" PRIu32 " out of range (0..%" PRIu32 ")\n",
                axis_word[axis], c->position, rotation - 1u);
    return EXIT_USAGE;
}

/* Microsteps for degrees: rounded to the nearest, kept as a double until range-checked. */
static double to_steps(double degrees, uint32_t rotation_steps) {
    double steps = degrees * (double)rotation_steps / 360.0;
    /* The cast cuts toward zero, so a negative value is rounded as its magnitude and negated
       again: -2.5 gives -3, just as 2.5 gives 3. */
    return steps < 0 ? -(double)(int64_t)(-steps + 0.5) : (double)(int64_t)(steps + 0.5);
}

static int converted(const struct command *c, const char *what, double steps, double min,
                     double max, double degrees) {
    /* Both bounds are inclusive. Callers narrow steps to an integer only after EXIT_OK, so the
       cast never meets a value its type cannot hold. */
    if (steps >= min && steps <= max) return EXIT_OK;
    fprintf(stderr, "pantilt: %s: %s %gdeg is %.0f microsteps on %s: out of range (%.0f..%.0f)\n",
            c->word, what, degrees, steps, axis_word[c->axis], min, max);
    return EXIT_USAGE;
}

int command_convert_degrees(struct command *c, uint32_t rotation_steps) {
    int rc = EXIT_OK;
    if (c->deg & DEG_AMOUNT) {
        double steps = to_steps(c->amount_deg, rotation_steps);
        if (c->kind == CMD_MOVE_BY) {
            /* The lower bound is -INT32_MAX, not INT32_MIN, so the distance can be negated without
               overflow. */
            rc = converted(c, "distance", steps, -(double)INT32_MAX, (double)INT32_MAX,
                           c->amount_deg);
            if (rc == EXIT_OK) c->distance = (int32_t)steps;
        } else {
            rc = converted(c, "position", steps, 0, (double)UINT32_MAX, c->amount_deg);
            if (rc == EXIT_OK) c->position = (uint32_t)steps;
        }
    }
    if (rc == EXIT_OK && (c->deg & DEG_SPEED)) {
        double steps = to_steps(c->speed_deg, rotation_steps);
        if (c->kind == CMD_RUN) {
            /* A slow speed can round to nothing: 0.0005 degrees at 230400 steps a revolution is
               0.32 microsteps, hence 0. The sign gives a run its direction, so zero cannot be
               excluded by the range check and is refused here. */
            if (steps == 0) {
                fprintf(stderr, "pantilt: run: speed %gdeg is 0 microsteps/s on %s\n", c->speed_deg,
                        axis_word[c->axis]);
                return EXIT_USAGE;
            }
            rc = converted(c, "speed", steps, -(double)SPEED_MAX, (double)SPEED_MAX, c->speed_deg);
            if (rc == EXIT_OK) c->velocity = (int32_t)steps;
        } else {
            rc = converted(c, "speed", steps, 1, (double)SPEED_MAX, c->speed_deg);
            if (rc == EXIT_OK) c->speed = (uint32_t)steps;
        }
    }
    /* Clearing the flags marks the command as being in microsteps, so a second call changes
       nothing. After a failure they stay set. */
    if (rc == EXIT_OK) c->deg = 0;
    return rc;
}

int invocation_check_keyfile(struct invocation *inv, GKeyFile *keyfile) {
    for (unsigned i = 0; i < inv->count; i++) {
        struct command *c = &inv->commands[i];
        /* Commands given in microsteps skip this, so RotationSteps is not demanded for them here. */
        if (c->deg != 0) {
            int ok;
            gint steps = read_integer(keyfile, axis_group[c->axis], "RotationSteps", &ok);
            if (!ok || steps <= 0) {
                fprintf(stderr,
                        "pantilt: %s: degrees need a positive RotationSteps for %s in the key "
                        "file\n",
                        c->word, axis_word[c->axis]);
                return EXIT_CONFIG;
            }
            int rc = command_convert_degrees(c, (uint32_t)steps);
            if (rc != EXIT_OK) return rc;
        }
        if (c->kind == CMD_MOVE_TO) {
            int rc = check_destination(keyfile, c);
            if (rc != EXIT_OK) return rc;
        }
    }
    return EXIT_OK;
}
