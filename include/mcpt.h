/**
 * @file mcpt.h
 * @brief Motor control of the pan/tilt head: two TMC5130 axes behind "/dev/pantilt".
 *
 * All state is static and unprotected: calls must not overlap. Every operation
 * runs to completion on the caller's thread; moves return at once and are
 * followed by polling mcpt_get_stat() and mcpt_get_pos().
 *
 * Order of use: mcpt_init(), mcpt_setup() for each axis, mcpt_home_position(),
 * then any mix of moves and polls. Out-pointers must not be null. Homing loads the
 * ramp tables: a controller not homed since power-on does not move.
 *
 * The header includes <glib.h> (for GKeyFile): compile with GLib's flags, for example
 * `pkg-config --cflags --libs motorcontrol_pan_tilt_halvern`, which pulls in glib-2.0.
 */
#ifndef MCPT_H
#define MCPT_H

#include <stdint.h>
#include <glib.h>

#ifdef __cplusplus
extern "C" {
#endif

/** @name Library version
 * The release this header belongs to; the shared library's SONAME carries the major number.
 */
/**@{*/
#define MCPT_VERSION_MAJOR 1 /**< incompatible interface changes */
#define MCPT_VERSION_MINOR 0 /**< compatible additions */
#define MCPT_VERSION_PATCH 0 /**< fixes */
/**@}*/

/** @name Axis indices */
/**@{*/
#define MCPT_AXIS_PAN 0  /**< value of mcpt_dev::axis for the pan axis */
#define MCPT_AXIS_TILT 1 /**< value of mcpt_dev::axis for the tilt axis */
/**@}*/

/** @name Power mode bits (mcpt_set_power_modes) */
/**@{*/
#define MCPT_POWER_DEFAULT 1 /**< select default_current */
#define MCPT_POWER_MAX 8     /**< select max_current; wins over MCPT_POWER_DEFAULT */
/**@}*/

/** @name Outputs of mcpt_get_stat */
/**@{*/
#define MCPT_STATUS_OK 1         /**< the axis is not in error */
#define MCPT_STATUS_ERROR 2      /**< mcpt_dev::error is set */
#define MCPT_MOTION_STANDSTILL 1 /**< the motor stands still */
#define MCPT_MOTION_MOVING 2     /**< the motor is moving */
/**@}*/

/** Result of mcpt_home_position and mcpt_set_power_modes on failure. */
#define MCPT_ERR_FAILED (-5)

/**
 * @brief Axis record. Two exist, in static storage, reached through mcpt_devs.
 *
 * The host reads the fields; only the library writes them.
 */
typedef struct mcpt_dev {
    uint32_t axis;               /**< 0 pan, 1 tilt */
    const char *name;            /**< "Pan" or "Tilt" */
    int32_t fd;                  /**< descriptor of "/dev/pantilt", shared by both records */
    int32_t enable_pin;          /**< GPIO number of the motor-enable line, -1 for the named line */
    uint32_t rotation_steps;     /**< microsteps per revolution */
    int32_t ref_pos;             /**< RefPos from the key file, stored for the host */
    int32_t max_pos;             /**< mirror point of flip_coord */
    uint32_t reset_speed;        /**< homing travel speed, microsteps/s */
    uint32_t reset_speed_homing; /**< slow homing speed, microsteps/s */
    uint32_t flag_length;        /**< reference flag length in microsteps, 0 unless ends_joined */
    int32_t ends_joined;         /**< endless axis */
    int32_t max_pos_deviation;   /**< tolerated deviation of a latched flag position */
    int32_t flip_coord;          /**< mirrored coordinates */
    uint32_t speed_comp;         /**< speed factor, 4096 = 1.0 */
    uint32_t default_current;    /**< IHOLD_IRUN word for normal operation */
    uint32_t max_current;        /**< IHOLD_IRUN word for maximum current */
    int32_t error;               /**< 1 = axis in error */
    int32_t ready;               /**< 1 once set up, and after homing */
    int32_t dir;                 /**< direction the reference latch was last armed for, 0 never */
    uint32_t current;            /**< IHOLD_IRUN word last written */
    int32_t power_modes;         /**< mode bits last accepted */
} mcpt_dev;

/** @brief One register table entry; a table ends with reg 255. */
typedef struct reg_setting {
    uint8_t reg;   /**< controller register number */
    int32_t value; /**< value to write */
} reg_setting;

/** Pan record, tilt record, NULL. */
extern mcpt_dev *mcpt_devs[3];

/** Registers loaded into each controller by mcpt_setup (26 rows and the end entry). */
extern reg_setting initial_config[27];
/** Ramp and chopper table of the pan axis, loaded by homing; accelerations scaled after a
 *  successful run. */
extern reg_setting pan_cfg[8];
/** Ramp and chopper table of the tilt axis, loaded by homing; accelerations scaled after a
 *  successful run. */
extern reg_setting tilt_cfg[8];

/**
 * @brief Open the device and hand out the axis records.
 * @param devs receives the address of mcpt_devs on success.
 * @return 2 (the number of axes), or -1 when "/dev/pantilt" cannot be opened
 *         (logged; *devs untouched).
 */
int mcpt_init(mcpt_dev ***devs);

/**
 * @brief Configure one axis from the host's key file, drive its enable line,
 *        load its controller's initial registers and default current.
 * @param dev axis record from mcpt_devs, after mcpt_init().
 * @param keyfile the host's key file (groups "Pan"/"Tilt" and "PanMotorBackend"/
 *        "TiltMotorBackend"); only read.
 * @return 0, or -1 after any configuration error (configuration always runs to its end).
 */
int mcpt_setup(mcpt_dev *dev, GKeyFile *keyfile);

/**
 * @brief Choose the motor current by mode bits.
 * @param dev axis record.
 * @param modes MCPT_POWER_MAX and/or MCPT_POWER_DEFAULT.
 * @return 0, or -5 when neither MCPT_POWER_MAX nor MCPT_POWER_DEFAULT is set (nothing written).
 */
int mcpt_set_power_modes(mcpt_dev *dev, int32_t modes);
/**
 * @brief Report the mode bits last accepted.
 * @param dev axis record.
 * @param modes receives the bits.
 * @return 0
 */
int mcpt_get_power_modes(mcpt_dev *dev, int32_t *modes);

/**
 * @brief Raw register read.
 * @param dev axis record: selects the controller.
 * @param reg register number; only the low 8 bits count.
 * @param value receives the register's 32 bits.
 * @return 0
 */
int mcpt_read_reg(mcpt_dev *dev, int reg, uint32_t *value);
/**
 * @brief Raw register write.
 * @param dev axis record: selects the controller.
 * @param reg register number; only the low 8 bits count.
 * @param value the 32 bits to write.
 * @return 0
 */
int mcpt_write_reg(mcpt_dev *dev, int reg, uint32_t value);

/**
 * @brief Home both axes onto their flags and measure their speed. Blocks for up to about 13 s.
 * @param devs NULL-terminated list holding a pan and a tilt record (normally mcpt_devs).
 * @return 0 when both axes homed, -5 otherwise.
 */
int mcpt_home_position(mcpt_dev **devs);

/**
 * @brief Move by a distance.
 * @param dev axis record.
 * @param distance signed distance in microsteps (negated on a mirrored axis).
 * @param speed microsteps/s.
 * @return 0
 */
int mcpt_move_dist(mcpt_dev *dev, int32_t distance, uint32_t speed);
/**
 * @brief Move to a position within one revolution.
 * @param dev axis record.
 * @param destination position in microsteps, 0 to one revolution.
 * @param speed microsteps/s.
 * @param direction 'p' never lowers the position, 'n' never raises it, anything else takes the
 *        shorter way (only the low 8 bits count).
 * @return 0
 */
int mcpt_move_dest(mcpt_dev *dev, uint32_t destination, uint32_t speed, int direction);
/**
 * @brief Run at a signed speed until stopped.
 * @param dev axis record.
 * @param speed microsteps/s, the sign gives the direction; 0 changes nothing.
 * @return 0
 */
int mcpt_move_cont(mcpt_dev *dev, int32_t speed);
/**
 * @brief Ramp down to standstill.
 * @param dev axis record.
 * @return 0
 */
int mcpt_move_stop(mcpt_dev *dev);

/**
 * @brief Position within one revolution (mirrored with flip_coord); checks a latched flag edge.
 * @param dev axis record.
 * @param pos receives the position; 0 until mcpt_setup() has run.
 * @return 0; findings show in dev->error and the log.
 */
int mcpt_get_pos(mcpt_dev *dev, int32_t *pos);
/**
 * @brief Status (MCPT_STATUS_*) and motion (MCPT_MOTION_*); counts missed flag triggers.
 * @param dev axis record.
 * @param status receives MCPT_STATUS_OK or MCPT_STATUS_ERROR.
 * @param motion receives MCPT_MOTION_STANDSTILL or MCPT_MOTION_MOVING.
 * @return 0
 */
int mcpt_get_stat(mcpt_dev *dev, int32_t *status, int32_t *motion);

#ifdef __cplusplus
}
#endif

/* The record is shared with the host: on the 32-bit target every field lies 4 bytes apart. */
#if UINTPTR_MAX == 0xFFFFFFFFu
#include <stddef.h>
#ifdef __cplusplus
#define MCPT_LAYOUT(cond, tag) static_assert(cond, #tag)
#else
#define MCPT_LAYOUT(cond, tag) typedef char mcpt_layout_##tag[(cond) ? 1 : -1]
#endif
MCPT_LAYOUT(offsetof(mcpt_dev, axis) == 0, axis);
MCPT_LAYOUT(offsetof(mcpt_dev, name) == 4, name);
MCPT_LAYOUT(offsetof(mcpt_dev, fd) == 8, fd);
MCPT_LAYOUT(offsetof(mcpt_dev, enable_pin) == 12, enable_pin);
MCPT_LAYOUT(offsetof(mcpt_dev, rotation_steps) == 16, rotation_steps);
MCPT_LAYOUT(offsetof(mcpt_dev, ref_pos) == 20, ref_pos);
MCPT_LAYOUT(offsetof(mcpt_dev, max_pos) == 24, max_pos);
MCPT_LAYOUT(offsetof(mcpt_dev, reset_speed) == 28, reset_speed);
MCPT_LAYOUT(offsetof(mcpt_dev, reset_speed_homing) == 32, reset_speed_homing);
MCPT_LAYOUT(offsetof(mcpt_dev, flag_length) == 36, flag_length);
MCPT_LAYOUT(offsetof(mcpt_dev, ends_joined) == 40, ends_joined);
MCPT_LAYOUT(offsetof(mcpt_dev, max_pos_deviation) == 44, max_pos_deviation);
MCPT_LAYOUT(offsetof(mcpt_dev, flip_coord) == 48, flip_coord);
MCPT_LAYOUT(offsetof(mcpt_dev, speed_comp) == 52, speed_comp);
MCPT_LAYOUT(offsetof(mcpt_dev, default_current) == 56, default_current);
MCPT_LAYOUT(offsetof(mcpt_dev, max_current) == 60, max_current);
MCPT_LAYOUT(offsetof(mcpt_dev, error) == 64, error);
MCPT_LAYOUT(offsetof(mcpt_dev, ready) == 68, ready);
MCPT_LAYOUT(offsetof(mcpt_dev, dir) == 72, dir);
MCPT_LAYOUT(offsetof(mcpt_dev, current) == 76, current);
MCPT_LAYOUT(offsetof(mcpt_dev, power_modes) == 80, power_modes);
MCPT_LAYOUT(sizeof(mcpt_dev) == 84, mcpt_dev_size);
MCPT_LAYOUT(sizeof(reg_setting) == 8, reg_setting_size);
#undef MCPT_LAYOUT
#endif

#endif /* MCPT_H */
