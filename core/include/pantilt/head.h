/* What every program that drives the head knows about it: the device, the default key file,
 * the axes' names and key-file groups (the geometry of an axis is its frame, pantilt/frame.h). */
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

#ifdef __cplusplus
}
#endif

#endif
