/* ONVIF's coordinate spaces on pantiltd's axis frame.
 *
 * The frame is pantiltd's (its Axis properties RotationSteps, MaxPos, EndsJoined, FlipCoord,
 * ZeroPosition, MinDegrees, MaxDegrees): degrees are (position - ZeroPosition) * 360 /
 * RotationSteps in host coordinates, folded into (-180, 180] on an endless axis, the same
 * number as pantiltd's PositionDegrees, the tool's --deg and the web page.
 *
 * Generic position: -1..1 spans MinDegrees..MaxDegrees. Generic translation: a difference of
 * generic positions (±1 is half the degree range). Field-of-view translation: a fraction of
 * the lens's field of view (±1 the whole of it), in degrees. Generic velocity: -1..1 of the
 * axis's MaxSpeed (the gateway's key file: ONVIF's velocity scale). Generic speed: 0..1 of
 * MaxSpeed. Spherical position: degrees directly. */
#ifndef ONVIF_SPACES_H
#define ONVIF_SPACES_H

#include <glib.h>

#include <pantilt/frame.h>

#include "config.h"

G_BEGIN_DECLS

#define ONVIF_SPACE_POSITION_GENERIC \
    "http://www.onvif.org/ver10/tptz/PanTiltSpaces/PositionGenericSpace"
#define ONVIF_SPACE_POSITION_DEGREES \
    "http://www.onvif.org/ver10/tptz/PanTiltSpaces/SphericalPositionSpaceDegrees"
#define ONVIF_SPACE_TRANSLATION_GENERIC \
    "http://www.onvif.org/ver10/tptz/PanTiltSpaces/TranslationGenericSpace"
#define ONVIF_SPACE_TRANSLATION_FOV \
    "http://www.onvif.org/ver10/tptz/PanTiltSpaces/TranslationSpaceFov"
#define ONVIF_SPACE_VELOCITY_GENERIC \
    "http://www.onvif.org/ver10/tptz/PanTiltSpaces/VelocityGenericSpace"
#define ONVIF_SPACE_SPEED_GENERIC "http://www.onvif.org/ver10/tptz/PanTiltSpaces/GenericSpeedSpace"

/* One axis frame as pantiltd publishes it, in the core's type: every conversion between
 * host counts, degrees and the generic range goes through the core's frame. */
typedef struct pt_frame OnvifAxisFrame;

/* Degrees of a host count (pantiltd's PositionDegrees of it). */
double onvif_frame_degrees(const OnvifAxisFrame *f, gint64 position);
/* The host count of degrees, within one revolution on an endless axis; FALSE with the
 * core's reason in msg when the limited axis's travel does not hold it. */
gboolean onvif_frame_position(int axis, const OnvifAxisFrame *f, double degrees, gint32 *position,
                              char *msg, gsize size);
/* A stored host count as a destination: within one revolution on an endless axis, unchanged
 * on a limited one (pantiltd judges it). */
gint32 onvif_frame_target(const OnvifAxisFrame *f, gint32 position);
/* A distance in degrees as whole microsteps. */
gint64 onvif_frame_steps(const OnvifAxisFrame *f, double degrees);

/* Generic -1..1 to degrees of the frame's range and back (the latter clamped to -1..1). */
double onvif_generic_to_degrees(const OnvifAxisFrame *f, double generic);
double onvif_degrees_to_generic(const OnvifAxisFrame *f, double degrees);
/* A generic translation as degrees. */
double onvif_generic_translation_degrees(const OnvifAxisFrame *f, double translation);

/* Speed 0..1 (or |velocity|) as microsteps/s, at least 1. */
guint32 onvif_speed_steps(const OnvifAxisConfig *axis, double speed);

G_END_DECLS

#endif
