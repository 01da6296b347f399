#include <inttypes.h>
#include <stdio.h>

#include "command.h"

/* The key-file groups of an axis, as the library reads them. */
static const char *const axis_group[2] = {"Pan", "Tilt"};
static const char *const backend_group[2] = {"PanMotorBackend", "TiltMotorBackend"};
static const char *const axis_word[2] = {"pan", "tilt"};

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
    gboolean flip = g_key_file_get_boolean(kf, backend_group[axis], "FlipCoord", &error);
    g_clear_error(&error);
    gint max_pos = read_integer(kf, axis_group[axis], "MaxPos", &ok);

    uint32_t rotation = (uint32_t)steps;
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

int invocation_check_keyfile(const struct invocation *inv, GKeyFile *keyfile) {
    for (unsigned i = 0; i < inv->count; i++) {
        const struct command *c = &inv->commands[i];
        if (c->kind == CMD_MOVE_TO) {
            int rc = check_destination(keyfile, c);
            if (rc != EXIT_OK) return rc;
        }
    }
    return EXIT_OK;
}
