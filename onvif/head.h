/* The head behind pantiltd, as the gateway uses it: reads from the proxies' property caches
 * (kept current by pantiltd's change signals, so a status read costs no bus round trip) and
 * commands as asynchronous calls through the generated proxies. */
#ifndef ONVIF_HEAD_H
#define ONVIF_HEAD_H

#include <gio/gio.h>

G_BEGIN_DECLS

typedef enum { ONVIF_AXIS_PAN = 0, ONVIF_AXIS_TILT = 1 } OnvifAxis;

typedef struct {
    gint32 position;
    guint32 rotation;
    gboolean moving, error, homed;
    char *error_reason; /* "" without error */
} OnvifAxisStatus;

typedef struct {
    OnvifAxisStatus axis[2];
    char *state; /* the head's State: "ready", "homing", "unhomed", ... */
} OnvifHeadStatus;

typedef enum {
    ONVIF_STEP_ABSOLUTE,   /* position, speed, direction */
    ONVIF_STEP_RELATIVE,   /* distance, speed */
    ONVIF_STEP_CONTINUOUS, /* velocity */
    ONVIF_STEP_STOP,
} OnvifStepKind;

typedef struct {
    OnvifAxis axis;
    OnvifStepKind kind;
    guint32 position;
    gint32 distance;
    gint32 velocity;
    guint32 speed;
    const char *direction; /* "p", "n", "s" */
} OnvifStep;

/* error NULL: every step was accepted. */
typedef void (*OnvifHeadDone)(GError *error, gpointer user_data);

typedef struct OnvifHead OnvifHead;

/* connection NULL: a head that is never reachable (the fuzzer). */
OnvifHead *onvif_head_new(GDBusConnection *connection, GError **error);
void onvif_head_free(OnvifHead *head);

/* FALSE when pantiltd is not on the bus (status then untouched). */
gboolean onvif_head_read(OnvifHead *head, OnvifHeadStatus *status);
void onvif_head_status_clear(OnvifHeadStatus *status);

/* Runs the steps one after another; when one is refused, the axes that earlier steps set
 * moving are stopped and the refusal is reported: a request moves all its axes or none. */
void onvif_head_run(OnvifHead *head, const OnvifStep *steps, guint n_steps, OnvifHeadDone done,
                    gpointer user_data);
/* Homes both axes on their reference flags (pantiltd's GotoHome); done when it has begun or
 * been refused. */
void onvif_head_reference(OnvifHead *head, OnvifHeadDone done, gpointer user_data);
/* The generated proxies (PanTiltHead, PanTiltAxis), for the event source; NULL for a head
 * that is never reachable. */
GDBusProxy *onvif_head_head_proxy(OnvifHead *head);
GDBusProxy *onvif_head_axis_proxy(OnvifHead *head, OnvifAxis axis);
/* Stops both axes and waits for pantiltd's answer (exit paths). */
void onvif_head_stop_sync(OnvifHead *head);

G_END_DECLS

#endif
