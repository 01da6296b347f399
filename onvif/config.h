/* The gateway's key file: where it listens, who may use it, what it tells clients about the
 * device, and how ONVIF's coordinates map onto the head's axes. */
#ifndef ONVIF_CONFIG_H
#define ONVIF_CONFIG_H

#include <glib.h>

G_BEGIN_DECLS

#define ONVIF_DEFAULT_CONFIG "/etc/pantilt/onvif.conf"

/* One axis as the gateway sees it: degrees about a zero position, the degree range a client
 * may reach, and the speed that ONVIF's speed 1.0 (and velocity ±1.0) stands for. */
typedef struct {
    gint64 zero_position;  /* microsteps where 0° lies (pan: the flag centre) */
    double min_degrees;    /* generic -1 maps here */
    double max_degrees;    /* generic +1 maps here */
    guint max_speed;       /* microsteps/s at speed 1.0 */
} OnvifAxisConfig;

typedef struct {
    char **listen;           /* addresses to listen on */
    guint port;              /* 0: any free port (tests) */
    guint max_connections;
    guint request_timeout_s; /* a connection must finish each request within this time */
    gsize max_body;          /* bytes; larger requests get 413 */
    char *users_file;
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
