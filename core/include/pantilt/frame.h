/* The axis frame: the one place that converts an axis's positions between the controller's
 * count, host coordinates, degrees and the generic range -1..1, and that knows where the
 * axis may go.
 *
 * - Controller coordinates: the controller's count XACTUAL, signed, unfolded.
 * - Host coordinates: what the programs show and take. Without FlipCoord the controller's
 *   count; with FlipCoord mirrored about MaxPos (host = MaxPos - count). An endless axis
 *   (EndsJoined) folds host positions into one revolution, 0..RotationSteps-1, after
 *   mirroring (modulo RotationSteps), so that the same place has one host position whichever
 *   way the axis is mirrored.
 * - The travel of a limited axis: controller counts 0..MaxPos (capped at RotationSteps-1, a
 *   place within one revolution); in host coordinates 0..MaxPos mirrored or not.
 * - Degrees: (host - ZeroPosition) * 360 / RotationSteps, folded into (-180, 180] on an
 *   endless axis.
 * - Generic -1..1 spans MinDegrees..MaxDegrees linearly.
 *
 * The geometry comes from the key file as the library reads it ([Pan]/[Tilt] RotationSteps,
 * MaxPos, EndsJoined; [PanMotorBackend]/[TiltMotorBackend] FlipCoord); ZeroPosition,
 * MinDegrees and MaxDegrees are read from [Pan]/[Tilt] as well (keys the library does not
 * read). */
#ifndef PANTILT_CORE_FRAME_H
#define PANTILT_CORE_FRAME_H

#include <stddef.h>
#include <stdint.h>

#include <glib.h>
#include <mcpt.h>

#ifdef __cplusplus
extern "C" {
#endif

struct pt_frame {
    uint32_t rotation_steps; /**< microsteps per revolution; 0: none configured */
    int32_t max_pos;         /**< limited axis: top of its travel; mirrored: the mirror point */
    int endless;             /**< EndsJoined: positions repeat every revolution */
    int flipped;             /**< FlipCoord: host positions are mirrored about max_pos */
    int32_t zero_position;   /**< host position of 0 degrees */
    double min_degrees;      /**< degrees of generic -1 */
    double max_degrees;      /**< degrees of generic +1 */
};

/** The defaults of ZeroPosition, MinDegrees and MaxDegrees: the pan's 0 degrees at its flag
 * centre, -180..180; the tilt's at the flag edge of the default head (57600), -90..90. */
#define PT_FRAME_PAN_ZERO 0
#define PT_FRAME_TILT_ZERO 57600

/** @brief The frame of an axis with its defaults for the zero and the degree range, and
 * no geometry (rotation_steps 0). */
void pt_frame_defaults(int axis, struct pt_frame *f);
/** @brief Sets the geometry from a configured axis record (zero and degrees unchanged). */
void pt_frame_set_geometry(const mcpt_dev *dev, struct pt_frame *f);
/**
 * @brief The frame of an axis from a key file: the geometry as mcpt_setup reads it, the zero
 * and the degree range from [Pan]/[Tilt] ZeroPosition, MinDegrees, MaxDegrees (defaults when
 * missing).
 * @return 0; -1 with the reason in msg when RotationSteps is missing or not positive (the
 * frame then has rotation_steps 0), -2 when ZeroPosition, MinDegrees or MaxDegrees is not a
 * number or MaxDegrees is not above MinDegrees (those keys then keep their defaults).
 */
int pt_frame_from_keyfile(GKeyFile *kf, int axis, struct pt_frame *f, char *msg, size_t size);

/** @brief The limits of the travel in host coordinates: a limited axis its travel, an
 * endless axis one revolution 0..RotationSteps-1. */
void pt_frame_host_range(const struct pt_frame *f, int64_t *low, int64_t *high);
/** @brief Whether a host position is a place the axis takes (within pt_frame_host_range). */
int pt_frame_host_valid(const struct pt_frame *f, int64_t host);
/** @brief A host position clamped to the travel (an endless axis: folded into one
 * revolution). */
int64_t pt_frame_clamp(const struct pt_frame *f, int64_t host);

/** @brief The host position of a controller count (folded on an endless axis). */
int64_t pt_frame_host_of_count(const struct pt_frame *f, int64_t count);
/** @brief The controller count of a host position (within one revolution on an endless
 * axis). */
int64_t pt_frame_count_of_host(const struct pt_frame *f, int64_t host);
/** @brief The host distance of a controller distance, and back (the sign flips when
 * mirrored). */
int64_t pt_frame_host_distance(const struct pt_frame *f, int64_t count_distance);
/** @brief The destination to hand mcpt_move_dest for a host position: the library mirrors
 * it as MaxPos - destination, so a mirrored endless axis gets the value whose mirror lies
 * within one revolution. */
uint32_t pt_frame_library_destination(const struct pt_frame *f, int64_t host);
/** @brief The host border that a run of this signed velocity reaches on a limited axis. */
int64_t pt_frame_border(const struct pt_frame *f, int32_t velocity);

/** @brief Degrees of a host position (0 without a revolution). */
double pt_frame_degrees(const struct pt_frame *f, int64_t host);
/** @brief Degrees of a distance or speed in microsteps (no zero, no folding). */
double pt_frame_degrees_of_steps(const struct pt_frame *f, double steps);
/** @brief Microsteps of degrees of distance or speed, rounded to the nearest (halves away
 * from zero), as a double so that the caller range-checks before converting. */
double pt_frame_steps_of_degrees(const struct pt_frame *f, double degrees);
/** @brief The host position of degrees, rounded to the nearest, as a double (not folded nor
 * checked: pt_frame_host_of_degrees_checked does both). */
double pt_frame_host_of_degrees(const struct pt_frame *f, double degrees);
/** @brief The host position of degrees, folded into the revolution on an endless axis: 0, or
 * -1 with the reason in msg when it lies outside what the axis takes. */
int pt_frame_host_of_degrees_checked(int axis, const struct pt_frame *f, double degrees,
                                     int64_t *host, char *msg, size_t size);
/** @brief Generic -1..1 of degrees (not clamped). */
double pt_frame_generic_of_degrees(const struct pt_frame *f, double degrees);
/** @brief Degrees of generic -1..1 (not clamped). */
double pt_frame_degrees_of_generic(const struct pt_frame *f, double generic);

#ifdef __cplusplus
}
#endif

#endif
