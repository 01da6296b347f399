/*
 * Converts between steps and degrees for a given number of steps per revolution; zero steps per
 * revolution give 0 both ways.
 */
#include "pantilt/degrees.h"

double pt_degrees_of_steps(double steps, uint32_t rotation_steps) {
    return rotation_steps != 0 ? steps * 360.0 / (double)rotation_steps : 0.0;
}

double pt_steps_of_degrees(double degrees, uint32_t rotation_steps) {
    double steps = degrees * (double)rotation_steps / 360.0;
    /* Rounds to whole steps, halves away from zero: -2.5 becomes -3. */
    return steps < 0 ? -(double)(int64_t)(-steps + 0.5) : (double)(int64_t)(steps + 0.5);
}
