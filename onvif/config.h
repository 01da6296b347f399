/* The gateway's key file: where it listens, who may use it, what it tells clients about the
 * device and its lens, and the speed that ONVIF's velocity 1.0 stands for. The axes' frame
 * (zero position, degree range) is pantiltd's, read from its properties. */
#ifndef ONVIF_CONFIG_H
#define ONVIF_CONFIG_H

#include <glib.h>

G_BEGIN_DECLS

#define ONVIF_DEFAULT_CONFIG "/etc/pantilt/onvif.conf"

/* What the gateway adds to an axis: the speed that ONVIF's speed 1.0 (and velocity ±1.0)
 * stands for, and the lens's field of view along it ([Media] HorizontalFov for the pan,
 * VerticalFov for the tilt), which the field-of-view translation space spans. */
typedef struct {
    guint max_speed;    /* microsteps/s at speed 1.0 */
    double fov_degrees; /* field of view along the axis */
} OnvifAxisConfig;

typedef struct {
    char **listen;           /* addresses to listen on */
    guint port;              /* 0: any free port (tests) */
    guint max_connections;
    guint max_connections_per_peer; /* from one IPv4 address or IPv6 /64 */
    guint request_timeout_s; /* a connection must finish each request within this time */
    gsize max_body;          /* bytes; larger requests get 413 */
    char *users_file;
    char *users_owner;       /* a users file that root creates goes to this user; "": its creator */
    char *state_file;
    gboolean discovery;
    /* Device information. */
    char *manufacturer, *model, *serial, *hardware_id, *name, *location;
    /* Media: the camera's stream, described here because it is outside this project. */
    char *encoding;
    guint width, height, frame_rate, bitrate_kbps;
    char *stream_uri;
    char *snapshot_uri;
    /* PTZ. */
    OnvifAxisConfig pan, tilt;
    double default_speed;        /* 0..1 */
    gint64 default_timeout_us;   /* ContinuousMove without Timeout */
    gint64 min_timeout_us;
    gint64 max_timeout_us;
    guint max_presets;
    /* Events ([Events]): subscriptions in all, per user and pushed, the messages a pull
     * point keeps, the longest life without a Renew, the time of one Notify. */
    guint events_max_subscriptions, events_max_per_user, events_max_push, events_queue_limit;
    gint64 events_max_termination_us, events_push_timeout_us;
} OnvifConfig;

/* Reads and checks the key file; a missing key takes its default, a bad one fails. */
OnvifConfig *onvif_config_load(const char *path, GError **error);
/* The defaults alone (tests, the fuzzer). */
OnvifConfig *onvif_config_new_default(void);
void onvif_config_free(OnvifConfig *config);
/* The default SerialNumber: stable for the machine, from its machine-id file (such as
 * /etc/machine-id) hashed with this program's own key, so that the raw id is not given away;
 * from the host name when the file is unreadable or empty. Never empty. */
char *onvif_machine_serial(const char *machine_id_path);

G_END_DECLS

#endif
