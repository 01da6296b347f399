/* Reading the gateway's key file. */
#include "config.h"

#include <math.h>
#include <string.h>

#include "values.h"

OnvifConfig *onvif_config_new_default(void) {
    OnvifConfig *c = g_new0(OnvifConfig, 1);
    const char *listen[] = {"0.0.0.0", "::", NULL};
    c->listen = g_strdupv((char **)listen);
    c->port = 8080;
    c->max_connections = 64;
    c->max_connections_per_peer = 16;
    c->request_timeout_s = 10;
    c->max_body = (gsize)64 * 1024;
    c->users_file = g_strdup("/etc/pantilt/onvif-users");
    c->users_owner = g_strdup("");
    c->state_file = g_strdup("/var/lib/pantilt-onvif/state");
    c->discovery = TRUE;
    c->manufacturer = g_strdup("Halvern");
    c->model = g_strdup("Pan/tilt head");
    c->serial = onvif_machine_serial("/etc/machine-id");
    c->hardware_id = g_strdup("pantilt");
    c->name = g_strdup("pantilt");
    c->location = g_strdup("");
    c->encoding = g_strdup("H264");
    c->width = 1920;
    c->height = 1080;
    c->frame_rate = 25;
    c->bitrate_kbps = 4096;
    c->stream_uri = g_strdup("rtsp://0.0.0.0/stream");
    c->snapshot_uri = g_strdup("http://0.0.0.0/snapshot.jpg");
    c->pan = (OnvifAxisConfig){.max_speed = 200000, .fov_degrees = 60.0};
    c->tilt = (OnvifAxisConfig){.max_speed = 200000, .fov_degrees = 34.0};
    c->default_speed = 1.0;
    c->default_timeout_us = (gint64)5 * G_USEC_PER_SEC;
    c->min_timeout_us = G_USEC_PER_SEC / 10;
    c->max_timeout_us = (gint64)60 * G_USEC_PER_SEC;
    c->max_presets = 32;
    c->events_max_subscriptions = 32;
    c->events_max_per_user = 8;
    c->events_max_push = 8;
    c->events_queue_limit = 64;
    c->events_max_termination_us = (gint64)3600 * G_USEC_PER_SEC;
    c->events_push_timeout_us = (gint64)5 * G_USEC_PER_SEC;
    return c;
}

void onvif_config_free(OnvifConfig *c) {
    if (c == NULL)
        return;
    g_strfreev(c->listen);
    g_free(c->users_file);
    g_free(c->users_owner);
    g_free(c->state_file);
    g_free(c->manufacturer);
    g_free(c->model);
    g_free(c->serial);
    g_free(c->hardware_id);
    g_free(c->name);
    g_free(c->location);
    g_free(c->encoding);
    g_free(c->stream_uri);
    g_free(c->snapshot_uri);
    g_free(c);
}

char *onvif_machine_serial(const char *machine_id_path) {
    char *id = NULL;
    if (!g_file_get_contents(machine_id_path, &id, NULL, NULL) || g_strstrip(id)[0] == '\0') {
        g_free(id);
        id = g_strdup(g_get_host_name());
    }
    /* An HMAC under a key of this program's: the id itself is the machine's secret-ish
     * identity (systemd asks that it not be exposed), its keyed hash is not. */
    static const char key[] = "pantilt-onvifd SerialNumber";
    char *hex = g_compute_hmac_for_string(G_CHECKSUM_SHA256, (const guchar *)key, sizeof key - 1, id, -1);
    g_free(id);
    char *serial = g_ascii_strup(hex, 16);
    g_free(hex);
    return serial;
}

/* Each reader leaves the default in place when the key is absent and fails on a bad value. */
static gboolean has(GKeyFile *kf, const char *group, const char *key) {
    /* A missing group also gives FALSE here, so a file may leave out whole sections. */
    return g_key_file_has_key(kf, group, key, NULL);
}

/* The old string is freed only once the new one is in hand. After a failure *out therefore still
   points to memory that onvif_config_free can release. An empty value counts as present and
   replaces the default. */
static gboolean read_string(GKeyFile *kf, const char *group, const char *key, char **out,
                            GError **error) {
    if (!has(kf, group, key))
        return TRUE;
    char *v = g_key_file_get_string(kf, group, key, error);
    if (v == NULL)
        return FALSE;
    g_free(*out);
    *out = v;
    return TRUE;
}

/* Both bounds are inclusive, and *out changes only on success. Port=70000, for example, is over
   65535 and fails with "[Network] Port is not a whole number in 0..65535". */
static gboolean read_uint(GKeyFile *kf, const char *group, const char *key, guint min,
                          guint max, guint *out, GError **error) {
    if (!has(kf, group, key))
        return TRUE;
    char *v = g_key_file_get_value(kf, group, key, error);
    if (v == NULL)
        return FALSE;
    guint64 n = 0;
    /* g_strstrip trims in place and returns the same pointer, so v can still be freed afterwards.
       The parser's own error is dropped in favour of one that names the group and key. */
    gboolean ok = g_ascii_string_to_unsigned(g_strstrip(v), 10, min, max, &n, NULL);
    g_free(v);
    if (!ok) {
        g_set_error(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE,
                    "[%s] %s is not a whole number in %u..%u", group, key, min, max);
        return FALSE;
    }
    *out = (guint)n;
    return TRUE;
}

static gboolean read_double(GKeyFile *kf, const char *group, const char *key, double min,
                            double max, double *out, GError **error) {
    if (!has(kf, group, key))
        return TRUE;
    char *v = g_key_file_get_value(kf, group, key, error);
    if (v == NULL)
        return FALSE;
    double d = 0;
    /* The bounds are inclusive. A NaN fails both comparisons, so it cannot get through whatever
       the parser makes of it. */
    gboolean ok = onvif_parse_float(v, &d) && d >= min && d <= max;
    g_free(v);
    if (!ok) {
        g_set_error(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE,
                    "[%s] %s is not a number in %g..%g", group, key, min, max);
        return FALSE;
    }
    *out = d;
    return TRUE;
}

static gboolean read_duration(GKeyFile *kf, const char *group, const char *key, gint64 *out,
                              GError **error) {
    if (!has(kf, group, key))
        return TRUE;
    char *v = g_key_file_get_value(kf, group, key, error);
    if (v == NULL)
        return FALSE;
    gint64 us = 0;
    /* Zero is refused here. The limits that tie the timeouts to each other need several keys and
       are checked at the end of read_all. */
    gboolean ok = onvif_parse_duration(g_strstrip(v), &us) && us > 0;
    g_free(v);
    if (!ok) {
        g_set_error(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE,
                    "[%s] %s is not a positive duration such as PT5S", group, key);
        return FALSE;
    }
    *out = us;
    return TRUE;
}

/* Keys of the axis frame that this file once held: the frame is pantiltd's now. Their
 * values are not read; each gets a message that says where it went. */
static void moved_keys(GKeyFile *kf, const char *path, const char *group) {
    static const char *const keys[] = {"ZeroPosition", "MinDegrees", "MaxDegrees"};
    for (size_t i = 0; i < G_N_ELEMENTS(keys); i++)
        if (has(kf, group, keys[i]))
            g_warning("%s: [%s] %s is not read here any more: the axis frame is pantiltd's; "
                      "set %s in [%s] of the head's key file (pantiltd's, default %s) and "
                      "remove it here",
                      path, group, keys[i], keys[i], group, "/etc/pantilt/pantilt.conf");
}

/* [Events]: the caps of the event service. */
static gboolean read_events(GKeyFile *kf, OnvifConfig *c, GError **error) {
    if (!read_uint(kf, "Events", "MaxSubscriptions", 1, 1000, &c->events_max_subscriptions, error) ||
        !read_uint(kf, "Events", "MaxSubscriptionsPerUser", 1, 1000, &c->events_max_per_user, error) ||
        !read_uint(kf, "Events", "MaxPushSubscriptions", 0, 1000, &c->events_max_push, error) ||
        !read_uint(kf, "Events", "QueueLimit", 1, 10000, &c->events_queue_limit, error) ||
        !read_duration(kf, "Events", "MaxTerminationTime", &c->events_max_termination_us, error) ||
        !read_duration(kf, "Events", "PushTimeout", &c->events_push_timeout_us, error))
        return FALSE;
    if (c->events_max_termination_us < G_USEC_PER_SEC) {
        g_set_error(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE,
                    "[Events] MaxTerminationTime must be at least PT1S");
        return FALSE;
    }
    return TRUE;
}

static gboolean read_all(GKeyFile *kf, const char *path, OnvifConfig *c, GError **error) {
    moved_keys(kf, path, "Pan");
    moved_keys(kf, path, "Tilt");
    if (has(kf, "Network", "Listen")) {
        gsize n = 0;
        char **v = g_key_file_get_string_list(kf, "Network", "Listen", &n, error);
        if (v == NULL)
            return FALSE;
        for (gsize i = 0; i < n; i++)
            g_strstrip(v[i]);
        g_strfreev(c->listen);
        c->listen = v;
    }
    guint body_kib = (guint)(c->max_body / 1024);
    if (!read_uint(kf, "Network", "Port", 0, 65535, &c->port, error) ||
        !read_uint(kf, "Network", "MaxConnections", 1, 10000, &c->max_connections, error) ||
        !read_uint(kf, "Network", "MaxConnectionsPerPeer", 1, 10000, &c->max_connections_per_peer,
                   error) ||
        !read_uint(kf, "Network", "RequestTimeout", 1, 3600, &c->request_timeout_s, error) ||
        !read_uint(kf, "Network", "MaxRequestKiB", 1, 1024, &body_kib, error) ||
        !read_string(kf, "Security", "UsersFile", &c->users_file, error) ||
        !read_string(kf, "Security", "UsersFileOwner", &c->users_owner, error) ||
        !read_string(kf, "PTZ", "StateFile", &c->state_file, error))
        return FALSE;
    c->max_body = (gsize)body_kib * 1024;
    if (has(kf, "Discovery", "Enabled")) {
        GError *e = NULL;
        c->discovery = g_key_file_get_boolean(kf, "Discovery", "Enabled", &e);
        if (e != NULL) {
            g_propagate_error(error, e);
            return FALSE;
        }
    }
    if (!read_string(kf, "Device", "Manufacturer", &c->manufacturer, error) ||
        !read_string(kf, "Device", "Model", &c->model, error) ||
        !read_string(kf, "Device", "SerialNumber", &c->serial, error) ||
        !read_string(kf, "Device", "HardwareId", &c->hardware_id, error) ||
        !read_string(kf, "Device", "Name", &c->name, error) ||
        !read_string(kf, "Device", "Location", &c->location, error) ||
        !read_string(kf, "Media", "Encoding", &c->encoding, error) ||
        !read_uint(kf, "Media", "Width", 1, 16384, &c->width, error) ||
        !read_uint(kf, "Media", "Height", 1, 16384, &c->height, error) ||
        !read_uint(kf, "Media", "FrameRate", 1, 1000, &c->frame_rate, error) ||
        !read_uint(kf, "Media", "BitrateKbps", 1, 1000000, &c->bitrate_kbps, error) ||
        !read_string(kf, "Media", "StreamUri", &c->stream_uri, error) ||
        !read_string(kf, "Media", "SnapshotUri", &c->snapshot_uri, error))
        return FALSE;
    if (strcmp(c->encoding, "H264") != 0 && strcmp(c->encoding, "JPEG") != 0 &&
        strcmp(c->encoding, "MPEG4") != 0) {
        g_set_error(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE,
                    "[Media] Encoding must be H264, JPEG or MPEG4");
        return FALSE;
    }
    if (!read_uint(kf, "Pan", "MaxSpeed", 1, 529458, &c->pan.max_speed, error) ||
        !read_uint(kf, "Tilt", "MaxSpeed", 1, 529458, &c->tilt.max_speed, error) ||
        !read_double(kf, "Media", "HorizontalFov", 0.1, 360.0, &c->pan.fov_degrees, error) ||
        !read_double(kf, "Media", "VerticalFov", 0.1, 180.0, &c->tilt.fov_degrees, error) ||
        !read_double(kf, "PTZ", "DefaultSpeed", 0.0, 1.0, &c->default_speed, error) ||
        !read_duration(kf, "PTZ", "DefaultTimeout", &c->default_timeout_us, error) ||
        !read_duration(kf, "PTZ", "MaxTimeout", &c->max_timeout_us, error) ||
        !read_uint(kf, "PTZ", "MaxPresets", 1, 1000, &c->max_presets, error) ||
        !read_events(kf, c, error))
        return FALSE;
    if (c->max_timeout_us < c->min_timeout_us || c->default_timeout_us < c->min_timeout_us ||
        c->default_timeout_us > c->max_timeout_us) {
        g_set_error(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE,
                    "[PTZ] DefaultTimeout must lie in PT0.1S..MaxTimeout");
        return FALSE;
    }
    return TRUE;
}

OnvifConfig *onvif_config_load(const char *path, GError **error) {
    GKeyFile *kf = g_key_file_new();
    OnvifConfig *c = NULL;
    if (g_key_file_load_from_file(kf, path, G_KEY_FILE_NONE, error)) {
        c = onvif_config_new_default();
        if (!read_all(kf, path, c, error)) {
            g_prefix_error(error, "%s: ", path);
            onvif_config_free(c);
            c = NULL;
        }
    } else {
        g_prefix_error(error, "%s: ", path);
    }
    g_key_file_free(kf);
    return c;
}
