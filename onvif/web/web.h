/* The head's web page: a listener of its own in the gateway, serving the page's files and a
 * small JSON API over pantiltd's proxies. Users log in with the gateway's users (the session
 * cookie is Secure, HttpOnly and SameSite=Strict); a User views, an Operator also moves. Every
 * request that moves or changes something carries the session's CSRF token. The head's state
 * is pushed to the page as Server-Sent Events from pantiltd's PropertiesChanged. */
#ifndef PANTILT_WEB_H
#define PANTILT_WEB_H

#include <gio/gio.h>

#include "auth/auth.h"
#include "config.h"
#include "pantilt-bus.h"
#include "state.h"

G_BEGIN_DECLS

typedef struct {
    const char *address;    /* listen address ("127.0.0.1", "::"); NULL: all */
    guint port;             /* 0: any free port (see pantilt_web_port) */
    const char *assets_dir; /* index.html, style.css and the script's modules */
    const char *tls_cert;   /* PEM files for HTTPS; without them only a loopback address is
                             * served, since the login cookie is Secure */
    const char *tls_key;
    guint jog_timeout_ms;   /* a held arrow's move stops this long after its last renewal */
    guint jog_speed;        /* microsteps/s of a held arrow */
    guint move_speed;       /* microsteps/s of a click on the dial or the gauge */
    guint session_seconds;  /* idle time after which a login ends */
    /* The gateway's preset store (NULL: no presets on the page). Degrees come from pantiltd's
     * axis frame. */
    OnvifState *presets;
    /* The gateway's settings: the device's name, manufacturer, model and serial, and the
     * camera's snapshot and stream URIs (NULL: none of them). Copied at the start. */
    const OnvifConfig *gateway;
    char *owned[4]; /* the strings that pantilt_web_config_load read */
} PantiltWebConfig;

/* Defaults: port 8081, held moves for 500 ms at 40000 microsteps/s, moves at 60000, the
 * sessions of 30 min. */
void pantilt_web_config_init(PantiltWebConfig *config);

/* The [Web] group of the gateway's key file: Enabled (default false), Listen (one address,
 * default 127.0.0.1), Port, Assets, Certificate, PrivateKey, HeldMoveTimeout (ms),
 * HeldMoveSpeed, MoveSpeed, SessionTimeout (s). FALSE with error for a bad value. The
 * strings it read are released by pantilt_web_config_clear. */
gboolean pantilt_web_config_load(PantiltWebConfig *config, const char *path, gboolean *enabled,
                                 GError **error);
void pantilt_web_config_clear(PantiltWebConfig *config);

typedef struct PantiltWeb PantiltWeb;

/* The gateway's page, as its key file's [Web] group sets it up: NULL without error when
 * [Web] Enabled is not true. */
PantiltWeb *pantilt_web_start_for_gateway(const char *config_path, OnvifState *presets, GDBusConnection *bus,
                                          OnvifAuth *auth, GError **error);

PantiltWeb *pantilt_web_start(const PantiltWebConfig *config, PanTiltHead *head, PanTiltAxis *pan,
                              PanTiltAxis *tilt, OnvifAuth *auth, GError **error);
/* Told of each command of the page on an axis (held arrows, moves, presets, Stop, homing) as
 * it goes to pantiltd: the gateway's ContinuousMove timer then lets go of the axis, which is
 * the page's now. */
typedef void (*PantiltWebCommanding)(int axis, gpointer user_data);
void pantilt_web_on_commanding(PantiltWeb *web, PantiltWebCommanding commanding, gpointer user_data);
/* The port it listens on (useful with port 0). */
guint pantilt_web_port(const PantiltWeb *web);
/* Stops every held move it started and closes the listener. */
void pantilt_web_stop(PantiltWeb *web);

G_END_DECLS

#endif
