/* The head behind pantiltd, as the gateway uses it: reads from the proxies' property caches
 * (kept current by pantiltd's change signals, so a status read costs no bus round trip), the
 * axis frame from its properties, and commands as asynchronous calls through the generated
 * proxies: one Head.Move for one or both axes, judged whole by pantiltd. */
#ifndef ONVIF_HEAD_H
#define ONVIF_HEAD_H

#include <gio/gio.h>

#include "pantilt-bus.h"
#include "spaces.h"

G_BEGIN_DECLS

typedef enum { ONVIF_AXIS_PAN = 0, ONVIF_AXIS_TILT = 1 } OnvifAxis;

typedef struct {
    gint32 position; /* host coordinates, the frame's */
    OnvifAxisFrame frame;
    gboolean moving, error, homed;
    char *error_reason; /* "" without error */
} OnvifAxisStatus;

typedef struct {
    OnvifAxisStatus axis[2];
    char *state; /* the head's State: "ready", "homing", "unhomed", "failed", ... */
} OnvifHeadStatus;

/* One axis's part of a Head.Move: NONE leaves the axis alone. */
typedef enum {
    ONVIF_INTENT_NONE,
    ONVIF_INTENT_ABSOLUTE,   /* position, speed, direction */
    ONVIF_INTENT_RELATIVE,   /* distance, speed (from the count pantiltd reads at the call) */
    ONVIF_INTENT_CONTINUOUS, /* velocity (a limited axis ends at its border) */
    ONVIF_INTENT_STOP,
} OnvifIntentKind;

typedef struct {
    OnvifIntentKind kind;
    gint32 position;
    gint32 distance;
    gint32 velocity;
    guint32 speed;
    const char *direction; /* "p", "n", "s"; NULL: "s" */
} OnvifIntent;

/* error NULL: the whole request was accepted. */
typedef void (*OnvifHeadDone)(GError *error, gpointer user_data);
/* Positions read from pantiltd at the call (error NULL), in host coordinates. */
typedef void (*OnvifHeadPositions)(GError *error, const gint32 position[2], gpointer user_data);

typedef struct OnvifHead OnvifHead;

/* connection NULL: a head that is never reachable (the fuzzer). */
OnvifHead *onvif_head_new(GDBusConnection *connection, GError **error);
void onvif_head_free(OnvifHead *head);

/* FALSE when pantiltd is not on the bus or has not published its frame (status then
 * zeroed). */
gboolean onvif_head_read(OnvifHead *head, OnvifHeadStatus *status);
void onvif_head_status_clear(OnvifHeadStatus *status);
/* The frame of an axis from a proxy's cache; FALSE while a property of it is missing. */
gboolean onvif_axis_frame_read(PanTiltAxis *axis, OnvifAxisFrame *frame);

/* One Head.Move with both axes' intents: accepted whole or refused whole (the error names the
 * refused axis). Both NONE: done at once without a call. */
void onvif_head_move(OnvifHead *head, const OnvifIntent intents[2], OnvifHeadDone done,
                     gpointer user_data);
/* Homes both axes on their reference flags (pantiltd's GotoHome); done when it has begun or
 * been refused. The result comes as pantiltd's State and HomingFinished, which is logged. */
void onvif_head_reference(OnvifHead *head, OnvifHeadDone done, gpointer user_data);
/* Both axes' Position as pantiltd holds it at the call, not the proxies' cache. */
void onvif_head_read_positions(OnvifHead *head, OnvifHeadPositions done, gpointer user_data);
/* For a client with proxies of its own (the web page): an intent as Head.Move's a{sv} (a
 * floating reference), and both axes' Position read from pantiltd over a connection. */
GVariant *onvif_intent_variant(const OnvifIntent *intent);
void onvif_read_positions(GDBusConnection *bus, OnvifHeadPositions done, gpointer user_data);
/* The generated proxies (PanTiltHead, PanTiltAxis), for the event source; NULL for a head
 * that is never reachable. */
GDBusProxy *onvif_head_head_proxy(OnvifHead *head);
GDBusProxy *onvif_head_axis_proxy(OnvifHead *head, OnvifAxis axis);
/* Stops both axes and waits for pantiltd's answer (exit paths). */
void onvif_head_stop_sync(OnvifHead *head);

G_END_DECLS

#endif
