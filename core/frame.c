#include "pantilt/frame.h"

#include <math.h>
#include <stdio.h>

#include "pantilt/head.h"

static int64_t fold(int64_t v, uint32_t r) {
    if (r == 0) return v;
    int64_t m = v % (int64_t)r;
    return m < 0 ? m + (int64_t)r : m;
}

void pt_frame_defaults(int axis, struct pt_frame *f) {
    int tilt = axis == MCPT_AXIS_TILT;
    f->rotation_steps = 0;
    f->max_pos = 0;
    f->endless = 0;
    f->flipped = 0;
    f->zero_position = tilt ? PT_FRAME_TILT_ZERO : PT_FRAME_PAN_ZERO;
    f->min_degrees = tilt ? -90.0 : -180.0;
    f->max_degrees = tilt ? 90.0 : 180.0;
}

void pt_frame_set_geometry(const mcpt_dev *dev, struct pt_frame *f) {
    f->rotation_steps = dev->rotation_steps;
    f->max_pos = dev->max_pos;
    f->endless = dev->ends_joined != 0;
    f->flipped = dev->flip_coord != 0;
}

static int read_number(GKeyFile *kf, const char *group, const char *key, double *out, char *msg,
                       size_t size) {
    if (!g_key_file_has_key(kf, group, key, NULL)) return 0;
    GError *error = NULL;
    double v = g_key_file_get_double(kf, group, key, &error);
    if (error != NULL || !isfinite(v)) {
        snprintf(msg, size, "[%s] %s is not a number", group, key);
        g_clear_error(&error);
        return -1;
    }
    *out = v;
    return 0;
}

int pt_frame_from_keyfile(GKeyFile *kf, int axis, struct pt_frame *f, char *msg, size_t size) {
    const char *group = pt_keyfile_axis_group(axis);
    pt_frame_defaults(axis, f);
    if (size > 0) msg[0] = '\0';
    GError *error = NULL;
    gint steps = g_key_file_get_integer(kf, group, "RotationSteps", &error);
    int ok = error == NULL && steps > 0;
    g_clear_error(&error);
    f->max_pos = g_key_file_get_integer(kf, group, "MaxPos", &error);
    g_clear_error(&error);
    f->endless = g_key_file_get_boolean(kf, group, "EndsJoined", &error) != FALSE;
    g_clear_error(&error);
    f->flipped =
        g_key_file_get_boolean(kf, pt_keyfile_backend_group(axis), "FlipCoord", &error) != FALSE;
    g_clear_error(&error);
    f->rotation_steps = ok ? (uint32_t)steps : 0;

    double zero = f->zero_position, low = f->min_degrees, high = f->max_degrees;
    if (read_number(kf, group, "ZeroPosition", &zero, msg, size) != 0 ||
        read_number(kf, group, "MinDegrees", &low, msg, size) != 0 ||
        read_number(kf, group, "MaxDegrees", &high, msg, size) != 0)
        return -2;
    if (zero != floor(zero) || zero < (double)INT32_MIN || zero > (double)INT32_MAX) {
        snprintf(msg, size, "[%s] ZeroPosition %g is no count (a whole number of microsteps)",
                 group, zero);
        return -2;
    }
    if (!(high > low)) {
        snprintf(msg, size, "[%s] MaxDegrees %g must be above MinDegrees %g", group, high, low);
        return -2;
    }
    f->zero_position = (int32_t)zero;
    f->min_degrees = low;
    f->max_degrees = high;
    if (!ok) {
        snprintf(msg, size, "the key file gives %s no positive RotationSteps", pt_axis_word(axis));
        return -1;
    }
    return 0;
}

/* The highest controller count of a limited axis: MaxPos, within one revolution. */
static int64_t count_high(const struct pt_frame *f) {
    int64_t high = f->max_pos;
    if (f->rotation_steps > 0 && high > (int64_t)f->rotation_steps - 1)
        high = (int64_t)f->rotation_steps - 1;
    return high;
}

int64_t pt_frame_host_of_count(const struct pt_frame *f, int64_t count) {
    int64_t host = f->flipped ? (int64_t)f->max_pos - count : count;
    return f->endless ? fold(host, f->rotation_steps) : host;
}

int64_t pt_frame_count_of_host(const struct pt_frame *f, int64_t host) {
    /* Mirroring is its own inverse. */
    return pt_frame_host_of_count(f, host);
}

int64_t pt_frame_host_distance(const struct pt_frame *f, int64_t count_distance) {
    return f->flipped ? -count_distance : count_distance;
}

uint32_t pt_frame_library_destination(const struct pt_frame *f, int64_t host) {
    uint32_t count = (uint32_t)pt_frame_count_of_host(f, host);
    return f->flipped ? (uint32_t)f->max_pos - count : count;
}

void pt_frame_host_range(const struct pt_frame *f, int64_t *low, int64_t *high) {
    if (f->endless) {
        *low = 0;
        *high = (int64_t)f->rotation_steps - 1;
        return;
    }
    int64_t top = count_high(f);
    *low = f->flipped ? (int64_t)f->max_pos - top : 0;
    *high = f->flipped ? (int64_t)f->max_pos : top;
}

int pt_frame_host_valid(const struct pt_frame *f, int64_t host) {
    int64_t low, high;
    pt_frame_host_range(f, &low, &high);
    return low <= high && host >= low && host <= high;
}

int64_t pt_frame_clamp(const struct pt_frame *f, int64_t host) {
    if (f->endless) return fold(host, f->rotation_steps);
    int64_t low, high;
    pt_frame_host_range(f, &low, &high);
    return host < low ? low : host > high ? high : host;
}

int64_t pt_frame_border(const struct pt_frame *f, int32_t velocity) {
    int64_t low, high;
    pt_frame_host_range(f, &low, &high);
    return velocity > 0 ? high : low;
}

double pt_frame_degrees_of_steps(const struct pt_frame *f, double steps) {
    return f->rotation_steps != 0 ? steps * 360.0 / (double)f->rotation_steps : 0.0;
}

double pt_frame_steps_of_degrees(const struct pt_frame *f, double degrees) {
    double steps = degrees * (double)f->rotation_steps / 360.0;
    return steps < 0 ? -floor(-steps + 0.5) : floor(steps + 0.5);
}

double pt_frame_degrees(const struct pt_frame *f, int64_t host) {
    if (f->rotation_steps == 0) return 0.0;
    int64_t d = host - f->zero_position;
    if (f->endless) {
        /* Into (-R/2, R/2]: one number for each place of an endless axis. */
        int64_t r = f->rotation_steps;
        d = fold(d, f->rotation_steps);
        if (d * 2 > r) d -= r;
    }
    return pt_frame_degrees_of_steps(f, (double)d);
}

double pt_frame_host_of_degrees(const struct pt_frame *f, double degrees) {
    return (double)f->zero_position + pt_frame_steps_of_degrees(f, degrees);
}

int pt_frame_host_of_degrees_checked(int axis, const struct pt_frame *f, double degrees,
                                     int64_t *host, char *msg, size_t size) {
    double h = pt_frame_host_of_degrees(f, degrees);
    if (size > 0) msg[0] = '\0';
    if (f->rotation_steps == 0 || !isfinite(h)) {
        snprintf(msg, size, "%s position %gdeg: no revolution configured (RotationSteps)",
                 pt_axis_word(axis), degrees);
        return -1;
    }
    if (f->endless) {
        /* Any number of turns names a place of an endless axis. */
        if (fabs(h) > 9.0e15) {
            snprintf(msg, size, "%s position %gdeg is out of range", pt_axis_word(axis), degrees);
            return -1;
        }
        *host = fold((int64_t)h, f->rotation_steps);
        return 0;
    }
    int64_t low, high;
    pt_frame_host_range(f, &low, &high);
    if (h < (double)low || h > (double)high) {
        snprintf(msg, size,
                 "%s position %gdeg is %.0f microsteps, outside the travel %.3f..%.3fdeg of the "
                 "limited axis",
                 pt_axis_word(axis), degrees, h, pt_frame_degrees(f, low),
                 pt_frame_degrees(f, high));
        return -1;
    }
    *host = (int64_t)h;
    return 0;
}

double pt_frame_generic_of_degrees(const struct pt_frame *f, double degrees) {
    return (degrees - f->min_degrees) * 2.0 / (f->max_degrees - f->min_degrees) - 1.0;
}

double pt_frame_degrees_of_generic(const struct pt_frame *f, double generic) {
    return f->min_degrees + (generic + 1.0) * (f->max_degrees - f->min_degrees) / 2.0;
}
