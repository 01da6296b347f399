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
