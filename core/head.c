#include "pantilt/head.h"

#include <stdio.h>
#include <string.h>

/* The key-file groups of each axis, as the library reads them. */
static const char *const axis_group[PT_AXES] = {"Pan", "Tilt"};
static const char *const backend_group[PT_AXES] = {"PanMotorBackend", "TiltMotorBackend"};

static int slot(int axis) {
    return axis == MCPT_AXIS_TILT ? 1 : 0;
}

const char *pt_axis_word(int axis) {
    return axis == MCPT_AXIS_TILT ? "tilt" : "pan";
}

int pt_axis_from_word(const char *word) {
    if (word == NULL) return -1;
    if (strcmp(word, "pan") == 0) return MCPT_AXIS_PAN;
    if (strcmp(word, "tilt") == 0) return MCPT_AXIS_TILT;
    return -1;
}

const char *pt_keyfile_axis_group(int axis) {
    return axis_group[slot(axis)];
}

const char *pt_keyfile_backend_group(int axis) {
    return backend_group[slot(axis)];
}

void pt_geometry_from_dev(const mcpt_dev *dev, struct pt_axis_geometry *g) {
    g->rotation_steps = dev->rotation_steps;
    g->max_pos = dev->max_pos;
    g->endless = dev->ends_joined != 0;
    g->flipped = dev->flip_coord != 0;
}

int pt_geometry_from_keyfile(GKeyFile *kf, int axis, struct pt_axis_geometry *g, char *msg,
                             size_t size) {
    const char *group = pt_keyfile_axis_group(axis);
    GError *error = NULL;
    gint steps = g_key_file_get_integer(kf, group, "RotationSteps", &error);
    int ok = error == NULL && steps > 0;
    g_clear_error(&error);
    g->max_pos = g_key_file_get_integer(kf, group, "MaxPos", &error);
    g_clear_error(&error);
    g->endless = g_key_file_get_boolean(kf, group, "EndsJoined", &error) != FALSE;
    g_clear_error(&error);
    g->flipped =
        g_key_file_get_boolean(kf, pt_keyfile_backend_group(axis), "FlipCoord", &error) != FALSE;
    g_clear_error(&error);
    g->rotation_steps = ok ? (uint32_t)steps : 0;
    if (!ok) {
        snprintf(msg, size, "the key file gives %s no positive RotationSteps", pt_axis_word(axis));
        return -1;
    }
    if (size > 0) msg[0] = '\0';
    return 0;
}
