/* Mapping between ONVIF's spaces and the head's microsteps. */
#include "spaces.h"

#include <math.h>

double onvif_generic_to_degrees(const OnvifAxisConfig *axis, double generic) {
    return axis->min_degrees + (generic + 1.0) / 2.0 * (axis->max_degrees - axis->min_degrees);
}

double onvif_degrees_to_generic(const OnvifAxisConfig *axis, double degrees) {
    double g = 2.0 * (degrees - axis->min_degrees) / (axis->max_degrees - axis->min_degrees) - 1.0;
    return g < -1.0 ? -1.0 : g > 1.0 ? 1.0 : g;
}

gint64 onvif_degrees_to_steps(guint32 rotation, double degrees) {
    return (gint64)llround(degrees * (double)rotation / 360.0);
}

guint32 onvif_pan_position(const OnvifAxisConfig *axis, guint32 rotation, double degrees) {
    gint64 r = rotation;
    gint64 p = (axis->zero_position + onvif_degrees_to_steps(rotation, degrees)) % r;
    return (guint32)(p < 0 ? p + r : p);
}

double onvif_pan_degrees(const OnvifAxisConfig *axis, guint32 rotation, gint64 position) {
    gint64 r = rotation;
    gint64 d = (position - axis->zero_position) % r;
    if (d < 0)
        d += r;
    /* Within (-180°, 180°]: beyond half a revolution counts from the other side. */
    if (d > r / 2)
        d -= r;
    return (double)d * 360.0 / (double)r;
}

gboolean onvif_tilt_position(const OnvifAxisConfig *axis, guint32 rotation, double degrees,
                             guint32 *position) {
    gint64 p = axis->zero_position + onvif_degrees_to_steps(rotation, degrees);
    if (p < 0 || p > G_MAXINT32)
        return FALSE;
    *position = (guint32)p;
    return TRUE;
}

double onvif_tilt_degrees(const OnvifAxisConfig *axis, guint32 rotation, gint64 position) {
    return (double)(position - axis->zero_position) * 360.0 / (double)rotation;
}

guint32 onvif_speed_steps(const OnvifAxisConfig *axis, double speed) {
    double s = fabs(speed) * axis->max_speed;
    if (s < 1.0)
        return 1;
    if (s > axis->max_speed)
        return axis->max_speed;
    return (guint32)lround(s);
}
