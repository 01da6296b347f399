/* The [Web] group of the gateway's key file. */
#include "web.h"

#include <string.h>

static gboolean read_uint(GKeyFile *kf, const char *key, guint min, guint max, guint *out,
                          GError **error) {
    if (!g_key_file_has_key(kf, "Web", key, NULL)) return TRUE;
    GError *e = NULL;
    gint64 v = g_key_file_get_int64(kf, "Web", key, &e);
    if (e != NULL || v < min || v > max) {
        g_set_error(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE,
                    "[Web] %s: a whole number %u .. %u is needed", key, min, max);
        g_clear_error(&e);
        return FALSE;
    }
    *out = (guint)v;
    return TRUE;
}

gboolean pantilt_web_config_load(PantiltWebConfig *c, const char *path, gboolean *enabled,
                                 GError **error) {
    *enabled = FALSE;
    GKeyFile *kf = g_key_file_new();
    if (!g_key_file_load_from_file(kf, path, G_KEY_FILE_NONE, error)) {
        g_key_file_free(kf);
        return FALSE;
    }
    if (!g_key_file_has_group(kf, "Web")) {
        g_key_file_free(kf);
        return TRUE;
    }
    GError *e = NULL;
    gboolean on = g_key_file_get_boolean(kf, "Web", "Enabled", &e);
    if (e != NULL && !g_error_matches(e, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_KEY_NOT_FOUND)) {
        g_propagate_prefixed_error(error, e, "[Web] Enabled: ");
        g_key_file_free(kf);
        return FALSE;
    }
    g_clear_error(&e);
    guint port = c->port, jog_ms = c->jog_timeout_ms, jog_speed = c->jog_speed,
          move_speed = c->move_speed, session = c->session_seconds;
    if (!read_uint(kf, "Port", 0, 65535, &port, error) ||
        !read_uint(kf, "HeldMoveTimeout", 50, 10000, &jog_ms, error) ||
        !read_uint(kf, "HeldMoveSpeed", 1, 529458, &jog_speed, error) ||
        !read_uint(kf, "MoveSpeed", 1, 529458, &move_speed, error) ||
        !read_uint(kf, "SessionTimeout", 60, 86400, &session, error)) {
        g_key_file_free(kf);
        return FALSE;
    }
    static const char *const keys[] = {"Listen", "Assets", "Certificate", "PrivateKey"};
    const char **fields[] = {&c->address, &c->assets_dir, &c->tls_cert, &c->tls_key};
    for (size_t i = 0; i < G_N_ELEMENTS(keys); i++) {
        char *v = g_key_file_get_string(kf, "Web", keys[i], NULL);
        if (v == NULL) continue;
        g_strstrip(v);
        g_free(c->owned[i]);
        c->owned[i] = v;
        *fields[i] = v[0] != '\0' ? v : NULL;
    }
    g_key_file_free(kf);
    if ((c->tls_cert == NULL) != (c->tls_key == NULL)) {
        g_set_error(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE,
                    "[Web] Certificate and PrivateKey go together");
        return FALSE;
    }
    c->port = port;
    c->jog_timeout_ms = jog_ms;
    c->jog_speed = jog_speed;
    c->move_speed = move_speed;
    c->session_seconds = session;
    *enabled = on;
    return TRUE;
}

void pantilt_web_config_clear(PantiltWebConfig *c) {
    for (size_t i = 0; i < G_N_ELEMENTS(c->owned); i++)
        g_clear_pointer(&c->owned[i], g_free);
}

PantiltWeb *pantilt_web_start_for_gateway(const char *config_path, OnvifState *presets, GDBusConnection *bus,
                                          OnvifAuth *auth, GError **error) {
    PantiltWebConfig c;
    pantilt_web_config_init(&c);
    gboolean enabled;
    if (!pantilt_web_config_load(&c, config_path, &enabled, error) || !enabled) {
        pantilt_web_config_clear(&c);
        return NULL;
    }
    c.presets = presets;
    OnvifConfig *gateway = onvif_config_load(config_path, error);
    if (gateway == NULL) {
        pantilt_web_config_clear(&c);
        return NULL;
    }
    c.gateway = gateway;
    PantiltWeb *web = NULL;
    PanTiltHead *head = pan_tilt_head_proxy_new_sync(bus, G_DBUS_PROXY_FLAGS_NONE, "org.halvern.PanTilt1",
                                                     "/org/halvern/PanTilt1", NULL, error);
    PanTiltAxis *pan = head == NULL ? NULL
                                    : pan_tilt_axis_proxy_new_sync(bus, G_DBUS_PROXY_FLAGS_NONE,
                                                                   "org.halvern.PanTilt1",
                                                                   "/org/halvern/PanTilt1/pan", NULL, error);
    PanTiltAxis *tilt = pan == NULL ? NULL
                                    : pan_tilt_axis_proxy_new_sync(bus, G_DBUS_PROXY_FLAGS_NONE,
                                                                   "org.halvern.PanTilt1",
                                                                   "/org/halvern/PanTilt1/tilt", NULL, error);
    if (tilt != NULL) web = pantilt_web_start(&c, head, pan, tilt, auth, error);
    if (head != NULL) g_object_unref(head);
    if (pan != NULL) g_object_unref(pan);
    if (tilt != NULL) g_object_unref(tilt);
    onvif_config_free(gateway);
    pantilt_web_config_clear(&c);
    return web;
}
