#include <glib.h>
#include <syslog.h>

#include "axis/enable_line.h"
#include "axis/hex_key.h"
#include "axis/reg_table.h"
#include "axis/state.h"
#include "controller/registers.h"
#include "controller/transport.h"
#include "export.h"
#include "mcpt.h"

namespace mcpt {

namespace {

// Key-file names and fallback current of one axis. Axis 0 is pan, any other value tilt.
struct axis_profile {
    const char *group;
    const char *backend;
    const char *enable_line;
    uint32_t fallback_current;  // IHOLD 18, IRUN 31 (pan) or 21 (tilt), IHOLDDELAY 1
};
constexpr axis_profile profiles[2] = {
    {"Pan", "PanMotorBackend", "pan_motor_enable", 0x11F12},
    {"Tilt", "TiltMotorBackend", "tilt_motor_enable", 0x11512},
};
const axis_profile &profile_of(uint32_t axis) {
    return profiles[axis == pan ? 0 : 1];
}

// IHOLD 31, IRUN 31, IHOLDDELAY 1.
constexpr uint32_t fallback_max_current = 0x11F1F;

// Result of one setup: 0 until a configuration error or a failure of the named line.
struct config_read {
    GKeyFile *keyfile;
    int result;
};

// A failed read is logged with GLib's message and makes the result -1; setup goes on.
void note_failure(config_read &cfg, GError **error) {
    syslog(LOG_ERR, "Error getting config: \"%s\"", (*error)->message);
    g_clear_error(error);
    cfg.result = -1;
}

// The field takes what GLib returned, 0 or false when the read failed.
gint read_integer(config_read &cfg, const char *group, const char *key) {
    GError *error = nullptr;
    const gint v = g_key_file_get_integer(cfg.keyfile, group, key, &error);
    if (error != nullptr) note_failure(cfg, &error);
    return v;
}

gboolean read_boolean(config_read &cfg, const char *group, const char *key) {
    GError *error = nullptr;
    const gboolean v = g_key_file_get_boolean(cfg.keyfile, group, key, &error);
    if (error != nullptr) note_failure(cfg, &error);
    return v;
}

// A speed must be above 0: homing at 0 would wait for standstills that prove nothing. A
// value that reads but is 0 or below is a configuration error; the field keeps it.
gint read_speed(config_read &cfg, const char *group, const char *key) {
    GError *error = nullptr;
    const gint v = g_key_file_get_integer(cfg.keyfile, group, key, &error);
    if (error != nullptr) {
        note_failure(cfg, &error);
    } else if (v <= 0) {
        syslog(LOG_ERR, "Error getting config: %s.%s = %d, a speed must be above 0", group, key, v);
        cfg.result = -1;
    }
    return v;
}

uint32_t as_word(gint v) {
    return static_cast<uint32_t>(v);
}

// An absent EnablePin selects the named line silently; any other failure to read it is a
// configuration error and selects the named line as well.
int32_t read_enable_pin(config_read &cfg, const char *backend) {
    GError *error = nullptr;
    const gint pin = g_key_file_get_integer(cfg.keyfile, backend, "EnablePin", &error);
    if (error == nullptr) return pin;
    if (error->code == G_KEY_FILE_ERROR_KEY_NOT_FOUND)
        g_clear_error(&error);
    else
        note_failure(cfg, &error);
    return -1;
}

}  // namespace

}  // namespace mcpt

extern "C" MCPT_EXPORT int mcpt_setup(mcpt_dev *dev, GKeyFile *keyfile) {
    using namespace mcpt;
    const axis_profile &names = profile_of(dev->axis);
    // Without a key file there is nothing to configure: the record, the enable line and the
    // controller are left as they are.
    if (keyfile == nullptr) {
        syslog(LOG_ERR, "Error getting config: no key file for %s", names.group);
        return -1;
    }
    // Ready from the start: position readout works whatever the key file holds.
    dev->ready = 1;
    config_read cfg{keyfile, 0};

    dev->rotation_steps = as_word(read_integer(cfg, names.group, "RotationSteps"));
    dev->max_pos = read_integer(cfg, names.group, "MaxPos");
    dev->ref_pos = read_integer(cfg, names.group, "RefPos");
    dev->ends_joined = read_boolean(cfg, names.group, "EndsJoined");

    dev->enable_pin = read_enable_pin(cfg, names.backend);
    if (dev->enable_pin >= 0)
        enable_numbered_line(dev->axis, dev->enable_pin);
    else if (!enable_named_line(names.enable_line))
        cfg.result = -1;

    dev->reset_speed_homing = as_word(read_speed(cfg, names.backend, "ResetSpeedHoming"));
    dev->reset_speed = as_word(read_speed(cfg, names.backend, "ResetSpeed"));
    dev->flip_coord = read_boolean(cfg, names.backend, "FlipCoord");
    dev->max_pos_deviation = read_integer(cfg, names.backend, "MaximumPositionDeviation");
    // Only an endless axis has a flag length; the key is not looked at otherwise.
    dev->flag_length =
        dev->ends_joined ? as_word(read_integer(cfg, names.backend, "FlagLength")) : 0;

    // A missing or unreadable current is no error: the axis runs on the fallback.
    if (read_hex_key(keyfile, names.backend, "DefaultCurrent", &dev->default_current) != 1) {
        dev->default_current = names.fallback_current;
        syslog(LOG_WARNING, "Fallback setup of %s.DefaultCurrent = 0x%X", names.backend,
               dev->default_current);
    }
    dev->current = dev->default_current;
    if (read_hex_key(keyfile, names.backend, "MaxCurrent", &dev->max_current) != 1) {
        dev->max_current = fallback_max_current;
        syslog(LOG_WARNING, "Fallback setup of %s.MaxCurrent = 0x%X", names.backend,
               dev->max_current);
    }

    // The controller is loaded even after configuration errors: the position counter starts
    // at 0 and the ramp stands in positioning mode with VMAX 0.
    const int32_t axis = static_cast<int32_t>(dev->axis);
    apply_reg_table(dev->fd, axis, initial_config);
    reg_write(dev->fd, axis, reg::IHOLD_IRUN, dev->current);
    return cfg.result;
}
