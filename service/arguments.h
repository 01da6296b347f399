/* Checks of the arguments that clients send, before anything reaches the library. Each
 * returns TRUE when the argument is usable, else FALSE with the reason written into msg. */
#ifndef PANTILTD_ARGUMENTS_H
#define PANTILTD_ARGUMENTS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The library scales a speed by the axis speed factor as (speed x factor) >> 12 in 32 bits;
 * 8112/4096 is the largest factor the homing calibration accepts, so no faster speed is safe. */
#define PANTILTD_SPEED_FACTOR_MAX 8112u
#define PANTILTD_SPEED_MAX (UINT32_MAX / PANTILTD_SPEED_FACTOR_MAX)

int pantiltd_check_speed(uint32_t speed, char *msg, size_t size);
int pantiltd_check_velocity(int32_t speed, char *msg, size_t size);
int pantiltd_check_position(uint32_t position, uint32_t rotation_steps, char *msg, size_t size);
int pantiltd_check_distance(int32_t distance, char *msg, size_t size);
/* "p", "n", "s" or "" (shorter way); *dir receives the library's direction character. */
int pantiltd_check_direction(const char *text, int *dir, char *msg, size_t size);
/* "default" or "max"; *modes receives the library's mode bits. */
int pantiltd_check_power(const char *text, int32_t *modes, char *msg, size_t size);

#ifdef __cplusplus
}
#endif

#endif
