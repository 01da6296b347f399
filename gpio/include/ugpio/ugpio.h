/**
 * @file ugpio.h
 * @brief GPIO line access as the motor-control library uses it.
 *
 * The interface of the platform's GPIO library. On a host without one, the stand-in of this
 * project implements it over simulated lines (see ugpio_sim.h).
 *
 * Failures: a request returns NULL, every other call a negative value; errno tells why.
 */
#ifndef UGPIO_H
#define UGPIO_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ugpio ugpio_t;

/** @brief Claim the line numbered gpio. flags 0: default settings. @return handle or NULL */
ugpio_t *ugpio_request(unsigned int gpio, unsigned int flags);
/** @brief Claim the line that the board names name. @return handle or NULL */
ugpio_t *ugpio_request_one_named(const char *name, unsigned int flags);
/** @brief Make the line usable (export and open its value). @return 0 or negative */
int ugpio_full_open(ugpio_t *h);
/** @brief Open the value of a line claimed by name. @return 0 or negative */
int ugpio_open(ugpio_t *h);
/** @brief Drive the line as an output, starting at value. @return 0 or negative */
int ugpio_direction_output(ugpio_t *h, int value);
/** @brief Set an output line to 0 or 1. @return 0 or negative */
int ugpio_set_value(ugpio_t *h, int value);
/** @brief Close the line's value; the line keeps its level. */
void ugpio_close(ugpio_t *h);
/** @brief Release the claim and the handle. */
void ugpio_free(ugpio_t *h);

#ifdef __cplusplus
}
#endif

#endif /* UGPIO_H */
