/* What the rooms of the web page share. Calls go one way, from the top of this list down:
 *   web.c           start and stop, the routes, the users file's reloads
 *   web_files.c     the page's own files
 *   web_picture.c   the camera's snapshot, fetched by the gateway
 *   web_presets.c   the preset store's routes (saving, going, removing)
 *   web_commands.c  moves, held arrows, Stop, homing
 *   web_diagnose.c  pantiltd's diagnosis
 *   web_events.c    the event stream, pantiltd's signals, the trace behind the CSV
 *   web_login.c     who asks: login, logout, the session of a request
 *   web_state.c     the head's state as JSON (axes in degrees of pantiltd's frame)
 *   web_answers.c   replies, headers, forms, the answer of a D-Bus call
 * and below them the stores of sessions (web_session.c) and of the trace (web_trace.c). */
#ifndef PANTILT_WEB_INTERNAL_H
#define PANTILT_WEB_INTERNAL_H

#include <json-glib/json-glib.h>
#include <libsoup/soup.h>

#include "head.h"
#include "http/http.h"
#include "log_limit.h"
#include "spaces.h"
#include "web.h"
#include "web_picture.h"
#include "web_session.h"
#include "web_trace.h"

G_BEGIN_DECLS

#define WEB_BODY_MAX ((goffset)16 * 1024)

struct web_jog {
    gint speed;  /* 0: no held move */
    guint timer; /* the dead-man */
    PantiltWeb *web;
    int axis;
};

struct PantiltWeb {
    PantiltWebConfig config;
    char *address, *assets_dir;
    SoupServer *server;
    guint port;
    PanTiltHead *head;
    PanTiltAxis *axis[2];
    gulong changed[3];
    gulong homing;            /* HomingFinished */
    gulong finding;           /* Finding */
    OnvifAuth *auth;
    WebSessions *sessions;
    LogLimit *login_log;      /* "logged in": one line per user and minute */
    WebTrace *trace;
    GList *streams;           /* SoupServerMessage of /api/events */
    struct web_jog jog[2];
    gint64 poll_us;           /* pantiltd's poll behind the latest change */
    guint heartbeat;          /* the poll time to the pages once a second */
    OnvifHttp *http;          /* the listener, its connections and their limits */
    GTlsCertificate *cert;    /* HTTPS, or NULL */
    GCancellable *cancel;     /* calls to pantiltd in flight of the event stream */
    PantiltWebCommanding commanding; /* the gateway, told of the page's commands */
    gpointer commanding_data;
    gboolean running;         /* pantiltd owns its name: the proxies' g-name-owner */
    gulong owner[3];
    /* The last frame and geometry pantiltd published, kept while it is gone: the proxies'
     * emptied caches are no axis. */
    OnvifAxisFrame frame[2];
    gboolean frame_known[2];
    WebTraceAxis geometry[2];
    gboolean geometry_known[2];
    const char *poll_property; /* what the heartbeat reads: PollTime, or UtcTime before it */
    char *device[5];          /* name, manufacturer, model, firmware, serial */
    char *stream_uri;
    WebPicture *picture;
};

/* Speeds of a command, in percent of the configured one. */
#define WEB_SPEED_MIN_PERCENT 1
#define WEB_SPEED_MAX_PERCENT 100
#define WEB_SPEED_DEFAULT_PERCENT 100

extern const char *const web_axis_words[2];

/* ---- web_answers.c ---- */
/* The headers of every answer: no script but the page's own, no framing, no caching. */
void web_common_headers(SoupServerMessage *msg);
void web_reply(SoupServerMessage *msg, guint status, const char *type, const char *body, gsize length);
/* Takes the node. */
void web_reply_json_node(SoupServerMessage *msg, guint status, JsonNode *node);
/* {"error": text} with a status. */
void web_reply_error(SoupServerMessage *msg, guint status, const char *text);
void web_reply_ok(SoupServerMessage *msg, guint status);
/* The node as compact text; takes the node. */
char *web_json_text(JsonNode *node, gsize *length);
/* The request's form (NULL without a body or above WEB_BODY_MAX). */
GHashTable *web_form_of(SoupServerMessage *msg);
/* "pan" 0, "tilt" 1, else -1. */
int web_axis_of_form(GHashTable *form);

/* A request waiting for pantiltd: paused until web_pending_done (or web_pending_answer). */
struct web_pending {
    PantiltWeb *web;
    SoupServerMessage *msg;
};
struct web_pending *web_pending_new(PantiltWeb *web, SoupServerMessage *msg);
/* The answer of a D-Bus command: 200, or 409 (400 for pantiltd's InvalidArgument) with its
 * reason; takes error. */
void web_pending_done(struct web_pending *p, gboolean ok, GError *error);
/* Resumes the request after its answer was set, and frees p. */
void web_pending_answered(struct web_pending *p);

/* The optional speed of a command's form: percent of base (missing: 100). FALSE after
 * answering 400. */
gboolean web_speed_of_form(GHashTable *form, guint base, SoupServerMessage *msg, guint *speed);

/* ---- web_state.c ---- */
guint32 web_rotation_of(PanTiltAxis *a);
/* Reads the frame and geometry pantiltd publishes into the page's copy (while it is there). */
void web_state_follow(PantiltWeb *web);
/* The axis frame as pantiltd last published it; before it ever did, the core's defaults. */
OnvifAxisFrame web_frame_of(const PantiltWeb *web, int axis);
double web_degrees_of(const PantiltWeb *web, int axis, gint32 pos);
/* The state message: both axes, the head's state, the time of the last poll, and a finding
 * when this change brought one. */
char *web_state_json(const PantiltWeb *web, const WebTraceRow *finding, const char *finding_kind,
                     gboolean initial, gsize *length);
/* A finding as the page shows it: {axis, t_us, kind, text, sentence, action, deg} (deg NaN:
 * null). */
void web_add_finding(JsonBuilder *b, const char *axis, gint64 t_us, const char *kind, const char *text,
                     double deg);

/* ---- web_login.c ---- */
/* NULL after answering 401/403; else the session, allowed the access class (and, when the
 * request changes something, of this page's origin with the session's CSRF token). */
WebSession *web_require(PantiltWeb *web, SoupServerMessage *msg, OnvifAccessClass access, gboolean changes);
void web_handle_login(PantiltWeb *web, SoupServerMessage *msg);
void web_handle_logout(PantiltWeb *web, SoupServerMessage *msg);
void web_handle_session(PantiltWeb *web, SoupServerMessage *msg);

/* ---- web_events.c ---- */
void web_broadcast(PantiltWeb *web, const char *event, const char *data);
/* {"text": text} as a notice to every page. */
void web_notice(PantiltWeb *web, const char *text);
void web_handle_events(PantiltWeb *web, SoupServerMessage *msg);
void web_handle_trace(PantiltWeb *web, SoupServerMessage *msg);
/* Follows pantiltd's proxies: their changes into the trace and to the pages. */
void web_events_start(PantiltWeb *web);
/* Ends the streams whose session has ended. */
void web_events_follow_sessions(PantiltWeb *web);
/* Ends every stream and lets go of the proxies' signals. */
void web_events_stop(PantiltWeb *web);

/* ---- web_picture.c ---- */
void web_handle_snapshot(PantiltWeb *web, SoupServerMessage *msg);

/* ---- web_diagnose.c ---- */
void web_handle_diagnose(PantiltWeb *web, SoupServerMessage *msg);

/* ---- web_commands.c ---- */
/* A command of the page on an axis: its held move (if any) ends, and the gateway is told. */
void web_take_axis(PantiltWeb *web, int a);
/* One Head.Move with both axes' intents, judged whole by pantiltd; answers p. */
void web_head_move(PantiltWeb *web, const OnvifIntent intents[2], struct web_pending *p);
void web_handle_move(PantiltWeb *web, SoupServerMessage *msg);
void web_handle_jog(PantiltWeb *web, SoupServerMessage *msg);
void web_handle_stop(PantiltWeb *web, SoupServerMessage *msg);
void web_handle_home(PantiltWeb *web, SoupServerMessage *msg);
/* Stops the held moves the page started (and waits for pantiltd's answer). */
void web_commands_stop(PantiltWeb *web);

/* ---- web_presets.c ---- */
void web_handle_presets(PantiltWeb *web, SoupServerMessage *msg);
void web_handle_preset_save(PantiltWeb *web, SoupServerMessage *msg);
void web_handle_preset_remove(PantiltWeb *web, SoupServerMessage *msg);
void web_handle_preset_go(PantiltWeb *web, SoupServerMessage *msg);
void web_handle_preset_rename(PantiltWeb *web, SoupServerMessage *msg);

/* ---- web_files.c ---- */
/* TRUE when the path is one of the page's files (answered). */
gboolean web_handle_asset(PantiltWeb *web, SoupServerMessage *msg, const char *path);

G_END_DECLS

#endif
