/* ONVIF's coordinate spaces and the head's microsteps.
 *
 * Generic position: -1..1 spans an axis's degree range (pan -180..180° about the flag centre,
 * tilt the range of its travel from the key file). Generic translation: a difference of
 * generic positions, -1..1 (pan ±1 is ±180°, tilt ±1 is half its range). Generic velocity:
 * -1..1 of the axis's MaxSpeed. Generic speed: 0..1 of MaxSpeed. Spherical position: degrees
 * directly. */
#ifndef ONVIF_SPACES_H
#define ONVIF_SPACES_H

#include <glib.h>

#include "config.h"

G_BEGIN_DECLS

#define ONVIF_SPACE_POSITION_GENERIC \
    "http://www.onvif.org/ver10/tptz/PanTiltSpaces/PositionGenericSpace"
#define ONVIF_SPACE_POSITION_DEGREES \
    "http://www.onvif.org/ver10/tptz/PanTiltSpaces/SphericalPositionSpaceDegrees"
#define ONVIF_SPACE_TRANSLATION_GENERIC \
    "http://www.onvif.org/ver10/tptz/PanTiltSpaces/TranslationGenericSpace"
#define ONVIF_SPACE_VELOCITY_GENERIC \
    "http://www.onvif.org/ver10/tptz/PanTiltSpaces/VelocityGenericSpace"
#define ONVIF_SPACE_SPEED_GENERIC "http://www.onvif.org/ver10/tptz/PanTiltSpaces/GenericSpeedSpace"

/* Generic -1..1 to degrees in [min, max] and back (the latter clamped to -1..1). */
double onvif_generic_to_degrees(const OnvifAxisConfig *axis, double generic);
double onvif_degrees_to_generic(const OnvifAxisConfig *axis, double degrees);

/* Degrees to the axis position in microsteps and back. The pan axis is endless: its
 * position is taken within one revolution and its degrees within (-180, 180]. */
guint32 onvif_pan_position(const OnvifAxisConfig *axis, guint32 rotation, double degrees);
double onvif_pan_degrees(const OnvifAxisConfig *axis, guint32 rotation, gint64 position);
/* FALSE when the tilt position would be negative or beyond 2^31. */
gboolean onvif_tilt_position(const OnvifAxisConfig *axis, guint32 rotation, double degrees,
                             guint32 *position);
double onvif_tilt_degrees(const OnvifAxisConfig *axis, guint32 rotation, gint64 position);

/* A distance in degrees as whole microsteps. */
gint64 onvif_degrees_to_steps(guint32 rotation, double degrees);

/* Speed 0..1 (or |velocity|) as microsteps/s, at least 1. */
guint32 onvif_speed_steps(const OnvifAxisConfig *axis, double speed);

G_END_DECLS

#endif
