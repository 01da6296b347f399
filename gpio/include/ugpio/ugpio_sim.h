/**
 * @file ugpio_sim.h
 * @brief Control and inspection of the stand-in's simulated lines, for tests and the simulator.
 */
#ifndef UGPIO_SIM_H
#define UGPIO_SIM_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Lines 0..UGPIO_SIM_LINES-1 exist; named lines map onto numbers above 200. */
#define UGPIO_SIM_LINES 256

struct ugpio_sim_line {
    int requested;     /**< claimed and not freed */
    int open;          /**< value opened and not closed */
    int is_output;     /**< direction set to output */
    int value;         /**< level last driven */
    int request_count; /**< successful claims since the last reset */
    int free_count;    /**< releases since the last reset */
};

enum ugpio_sim_op {
    UGPIO_SIM_REQUEST,
    UGPIO_SIM_REQUEST_NAMED,
    UGPIO_SIM_FULL_OPEN,
    UGPIO_SIM_OPEN,
    UGPIO_SIM_DIRECTION_OUTPUT,
    UGPIO_SIM_SET_VALUE,
    UGPIO_SIM_OP_COUNT
};

/** @brief All lines released, levels 0, faults cleared, call log emptied; old handles are dead. */
void ugpio_sim_reset(void);
/** @brief State of line gpio. @return 0, or -1 for a line that does not exist */
int ugpio_sim_line_state(unsigned int gpio, struct ugpio_sim_line *out);
/** @brief Number of the named line, -1 when the board has no such name. */
int ugpio_sim_named_line(const char *name);
/** @brief Make every later call of op fail with err (0 clears). Requests return NULL. */
void ugpio_sim_fail(enum ugpio_sim_op op, int err);
/** @brief Calls made since the last reset, as text such as "request 17 0" or "set_value 17 1". */
size_t ugpio_sim_call_count(void);
const char *ugpio_sim_call(size_t index);

#ifdef __cplusplus
}
#endif

#endif /* UGPIO_SIM_H */
