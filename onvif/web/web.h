/* The head's web page: a listener of its own in the gateway, serving the page's files and a
 * small JSON API over pantiltd's proxies. Users log in with the gateway's users (the session
 * cookie is Secure, HttpOnly and SameSite=Strict); a User views, an Operator also moves. Every
 * request that moves or changes something carries the session's CSRF token. The head's state
 * is pushed to the page as Server-Sent Events from pantiltd's PropertiesChanged. */
#ifndef PANTILT_WEB_H
#define PANTILT_WEB_H

#include <gio/gio.h>

#include "auth/auth.h"
#include "pantilt-bus.h"

G_BEGIN_DECLS

typedef struct {
    const char *address;    /* listen address ("127.0.0.1", "::"); NULL: all */
    guint port;             /* 0: any free port (see pantilt_web_port) */
    const char *assets_dir; /* index.html, app.js, style.css */
    const char *tls_cert;   /* PEM files for HTTPS, or NULL for plain HTTP (loopback) */
    const char *tls_key;
    guint jog_timeout_ms;   /* a held arrow's move stops this long after its last renewal */
    guint jog_speed;        /* microsteps/s of a held arrow */
    guint move_speed;       /* microsteps/s of a click on the dial or the gauge */
    double tilt_min_deg, tilt_max_deg; /* the tilt gauge's travel */
    gboolean pan_endless;   /* the downloaded trace says so to `pantilt plot` */
    guint session_seconds;  /* idle time after which a login ends */
} PantiltWebConfig;

/* Defaults: port 8080, jog 500 ms at 40000 microsteps/s, moves at 60000, tilt 0..180 degrees,
 * sessions of 30 min. */
void pantilt_web_config_init(PantiltWebConfig *config);

typedef struct PantiltWeb PantiltWeb;

PantiltWeb *pantilt_web_start(const PantiltWebConfig *config, PanTiltHead *head, PanTiltAxis *pan,
                              PanTiltAxis *tilt, OnvifAuth *auth, GError **error);
/* The port it listens on (useful with port 0). */
guint pantilt_web_port(const PantiltWeb *web);
/* Stops every held move it started and closes the listener. */
void pantilt_web_stop(PantiltWeb *web);

G_END_DECLS

#endif
