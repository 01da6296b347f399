/* Degrees and microsteps: one revolution is 360 degrees and RotationSteps microsteps. */
#ifndef PANTILT_CORE_DEGREES_H
#define PANTILT_CORE_DEGREES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** @brief Degrees of a number of microsteps; 0 without a revolution (rotation_steps 0). */
double pt_degrees_of_steps(double steps, uint32_t rotation_steps);
/** @brief Microsteps of degrees, rounded to the nearest (halves away from zero), as a double
 * so that the caller range-checks before converting. */
double pt_steps_of_degrees(double degrees, uint32_t rotation_steps);

#ifdef __cplusplus
}
#endif

#endif
