/* ONVIF's spaces on the axis frame. */
#include "spaces.h"

#include <math.h>

gint64 onvif_frame_steps(const OnvifAxisFrame *f, double degrees) {
    return (gint64)llround(degrees * (double)f->rotation_steps / 360.0);
}

double onvif_frame_degrees(const OnvifAxisFrame *f, gint64 position) {
    gint64 r = f->rotation_steps;
    gint64 d = position - f->zero_position;
    if (f->endless) {
        /* Within (-180°, 180°]: beyond half a revolution counts from the other side. */
        d %= r;
        if (d < 0)
            d += r;
        if (d > r / 2)
            d -= r;
    }
    return (double)d * 360.0 / (double)r;
}

gboolean onvif_frame_position(const OnvifAxisFrame *f, double degrees, gint32 *position) {
    if (!isfinite(degrees) || fabs(degrees) > 1e6)
        return FALSE;
    gint64 p = f->zero_position + onvif_frame_steps(f, degrees);
    if (f->endless) {
        gint64 r = f->rotation_steps;
        p %= r;
        if (p < 0)
            p += r;
    }
    if (p < G_MININT32 || p > G_MAXINT32)
        return FALSE;
    *position = (gint32)p;
    return TRUE;
}

gint32 onvif_frame_target(const OnvifAxisFrame *f, gint32 position) {
    if (!f->endless)
        return position;
    gint64 r = f->rotation_steps;
    gint64 p = position % r;
    return (gint32)(p < 0 ? p + r : p);
}

double onvif_generic_to_degrees(const OnvifAxisFrame *f, double generic) {
    return f->min_degrees + (generic + 1.0) / 2.0 * (f->max_degrees - f->min_degrees);
}

double onvif_degrees_to_generic(const OnvifAxisFrame *f, double degrees) {
    if (!(f->max_degrees > f->min_degrees))
        return 0.0;
    double g = 2.0 * (degrees - f->min_degrees) / (f->max_degrees - f->min_degrees) - 1.0;
    return g < -1.0 ? -1.0 : g > 1.0 ? 1.0 : g;
}

double onvif_generic_translation_degrees(const OnvifAxisFrame *f, double translation) {
    return translation * (f->max_degrees - f->min_degrees) / 2.0;
}

guint32 onvif_speed_steps(const OnvifAxisConfig *axis, double speed) {
    double s = fabs(speed) * axis->max_speed;
    if (s < 1.0)
        return 1;
    if (s > axis->max_speed)
        return axis->max_speed;
    return (guint32)lround(s);
}
