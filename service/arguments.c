/* Argument checks of the bus methods. */
#include "arguments.h"

#include <glib.h>
#include <stdio.h>
#include <string.h>

#include "mcpt.h"

_Static_assert(PANTILTD_SPEED_MAX == 529458u, "largest speed that cannot overflow the scaling");

int pantiltd_check_speed(uint32_t speed, char *msg, size_t size) {
    if (speed >= 1 && speed <= PANTILTD_SPEED_MAX) return 1;
    snprintf(msg, size, "speed %u out of range (1..%u microsteps/s)", speed, PANTILTD_SPEED_MAX);
    return 0;
}

int pantiltd_check_velocity(int32_t speed, char *msg, size_t size) {
    if (speed == 0) {
        snprintf(msg, size, "speed 0 changes nothing (use Stop)");
        return 0;
    }
    int64_t magnitude = speed < 0 ? -(int64_t)speed : (int64_t)speed;
    if (magnitude <= (int64_t)PANTILTD_SPEED_MAX) return 1;
    snprintf(msg, size, "speed %d out of range (-%u..%u microsteps/s, not 0)", speed,
             PANTILTD_SPEED_MAX, PANTILTD_SPEED_MAX);
    return 0;
}

int pantiltd_check_position(uint32_t position, uint32_t rotation_steps, char *msg, size_t size) {
    if (rotation_steps == 0) {
        snprintf(msg, size, "the axis has no revolution configured (RotationSteps)");
        return 0;
    }
    if (position < rotation_steps) return 1;
    snprintf(msg, size, "position %u out of range (0..%u)", position, rotation_steps - 1);
    return 0;
}

int pantiltd_check_distance(int32_t distance, char *msg, size_t size) {
    /* A mirrored axis negates the distance: the most negative value has no opposite. */
    if (distance != INT32_MIN) return 1;
    snprintf(msg, size, "distance %d out of range (-%d..%d)", distance, INT32_MAX, INT32_MAX);
    return 0;
}

int pantiltd_check_direction(const char *text, int *dir, char *msg, size_t size) {
    if (text[0] == '\0' || strcmp(text, "s") == 0) {
        *dir = 's';
        return 1;
    }
    if (strcmp(text, "p") == 0 || strcmp(text, "n") == 0) {
        *dir = (unsigned char)text[0];
        return 1;
    }
    gchar *shown = g_strescape(text, NULL);
    snprintf(msg, size, "direction \"%.40s\" is none of \"p\", \"n\", \"s\" or \"\"", shown);
    g_free(shown);
    return 0;
}

int pantiltd_check_power(const char *text, int32_t *modes, char *msg, size_t size) {
    if (strcmp(text, "default") == 0) {
        *modes = MCPT_POWER_DEFAULT;
        return 1;
    }
    if (strcmp(text, "max") == 0) {
        *modes = MCPT_POWER_MAX;
        return 1;
    }
    gchar *shown = g_strescape(text, NULL);
    snprintf(msg, size, "power mode \"%.40s\" is neither \"default\" nor \"max\"", shown);
    g_free(shown);
    return 0;
}
