/* The service's own argument: the power mode word of SetPower. The moves are judged by the
 * core's move policy. */
#ifndef PANTILTD_ARGUMENTS_H
#define PANTILTD_ARGUMENTS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* "default" or "max"; *modes receives the library's mode bits. TRUE when usable, else FALSE
 * with the reason in msg. */
int pantiltd_check_power(const char *text, int32_t *modes, char *msg, size_t size);

#ifdef __cplusplus
}
#endif

#endif
