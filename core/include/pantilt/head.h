/* What every program that drives the head knows about it: the device, the default key file,
 * the axes' names and key-file groups, and each axis's geometry. */
#ifndef PANTILT_CORE_HEAD_H
#define PANTILT_CORE_HEAD_H

#include <stddef.h>
#include <stdint.h>

#include <glib.h>
#include <mcpt.h>

#ifdef __cplusplus
extern "C" {
#endif

/** The head's character device. */
#define PT_DEVICE_PATH "/dev/pantilt"
/** Key file of the head when none is given (-c/--config overrides). */
#define PT_DEFAULT_KEYFILE "/etc/pantilt/pantilt.conf"
/** Both axes, for arguments that take one axis or both. */
#define PT_AXIS_BOTH (-1)
#define PT_AXES 2

/** @brief "pan" or "tilt" (anything but MCPT_AXIS_TILT is pan). */
const char *pt_axis_word(int axis);
/** @brief The axis for "pan" or "tilt", or -1. */
int pt_axis_from_word(const char *word);
/** @brief The key-file group of the axis geometry: "Pan" or "Tilt". */
const char *pt_keyfile_axis_group(int axis);
/** @brief The key-file group of the axis's motor backend: "PanMotorBackend" or
 * "TiltMotorBackend". */
const char *pt_keyfile_backend_group(int axis);

/**
 * @brief The geometry that the move policy judges by, as the library reads it from the key
 * file (RotationSteps, MaxPos, EndsJoined, FlipCoord).
 */
struct pt_axis_geometry {
    uint32_t rotation_steps; /**< microsteps per revolution; 0: none configured */
    int32_t max_pos;         /**< limited axis: top of its travel; mirrored: the mirror point */
    int endless;             /**< EndsJoined: positions repeat every revolution */
    int flipped;             /**< FlipCoord: host positions are max_pos minus the controller's */
};

/** @brief The geometry of a configured axis record. */
void pt_geometry_from_dev(const mcpt_dev *dev, struct pt_axis_geometry *g);
/**
 * @brief The geometry of an axis from a key file, read as mcpt_setup reads it.
 * @return 0, or -1 with the reason in msg when RotationSteps is missing or not positive.
 * @note A missing MaxPos, EndsJoined or FlipCoord reads as 0 or false, as in the library.
 */
int pt_geometry_from_keyfile(GKeyFile *kf, int axis, struct pt_axis_geometry *g, char *msg,
                             size_t size);

#ifdef __cplusplus
}
#endif

#endif
