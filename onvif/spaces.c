/* ONVIF's spaces on the core's axis frame. */
#include "spaces.h"

#include <math.h>

gint64 onvif_frame_steps(const OnvifAxisFrame *f, double degrees) {
    return (gint64)pt_frame_steps_of_degrees(f, degrees);
}

double onvif_frame_degrees(const OnvifAxisFrame *f, gint64 position) {
    return pt_frame_degrees(f, position);
}

gboolean onvif_frame_position(int axis, const OnvifAxisFrame *f, double degrees, gint32 *position,
                              char *msg, gsize size) {
    int64_t host = 0;
    if (pt_frame_host_of_degrees_checked(axis, f, degrees, &host, msg, size) != 0)
        return FALSE;
    if (host < G_MININT32 || host > G_MAXINT32) {
        g_snprintf(msg, size, "%s position %gdeg is beyond 32 bits", axis == 0 ? "pan" : "tilt", degrees);
        return FALSE;
    }
    *position = (gint32)host;
    return TRUE;
}

gint32 onvif_frame_target(const OnvifAxisFrame *f, gint32 position) {
    return f->endless ? (gint32)pt_frame_clamp(f, position) : position;
}

double onvif_generic_to_degrees(const OnvifAxisFrame *f, double generic) {
    return pt_frame_degrees_of_generic(f, generic);
}

double onvif_degrees_to_generic(const OnvifAxisFrame *f, double degrees) {
    if (!(f->max_degrees > f->min_degrees))
        return 0.0;
    /* ONVIF's space is -1..1: a position beyond the range is reported at its edge. */
    double g = pt_frame_generic_of_degrees(f, degrees);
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
