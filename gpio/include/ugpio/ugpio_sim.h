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
    int driven;        /**< driven since the last reset; the level stays after close and free */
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
/**
 * Motor-enable levels. Each path that the motor-control library drives has its own enabling
 * level: a numbered line enables at 1 (the library drives it to 1 and holds it); the board's
 * named lines ("pan_motor_enable", "tilt_motor_enable") are active-low enables, pulled up
 * while nobody drives them, so the line that the library leaves at 0 enables its motor.
 */
/** @brief Level of line gpio: stuck level if broken, else last driven, else idle level. */
int ugpio_sim_level(unsigned int gpio);
/** @brief Level at which line gpio enables a motor: 0 for named lines, 1 for the others. */
int ugpio_sim_enable_level(unsigned int gpio);
/** @brief 1 while line gpio is at its enabling level, 0 otherwise or for no such line. */
int ugpio_sim_enabling(unsigned int gpio);
/**
 * @brief Break line gpio: its level stays at level (0 or 1) whatever is driven, and every
 * call still succeeds, as with a broken wire; -1 mends it. ugpio_sim_reset mends all lines.
 */
void ugpio_sim_break_line(unsigned int gpio, int level);
/** @brief A number that changes whenever a line's level may have changed. */
unsigned long ugpio_sim_generation(void);
/** @brief Make every later call of op fail with err (0 clears). Requests return NULL. */
void ugpio_sim_fail(enum ugpio_sim_op op, int err);
/** @brief Calls made since the last reset, as text such as "request 17 0" or "set_value 17 1". */
size_t ugpio_sim_call_count(void);
const char *ugpio_sim_call(size_t index);

#ifdef __cplusplus
}
#endif

#endif /* UGPIO_SIM_H */
