/* The PTZ service: one node (the head's pan and tilt axes), one configuration, presets and a
 * home position. Every move is checked against its space here, mapped through pantiltd's axis
 * frame to host counts, and sent as one Head.Move with both axes' intents, which pantiltd
 * judges whole on the counts it reads at the call, as for every other client; its refusals
 * come back as SOAP faults. */
#include <math.h>
#include <string.h>

#include "events/events.h"
#include "operations.h"
#include "spaces.h"
#include "values.h"

/* Appends a number as XML wants it. main sets the user's locale, under which printf could write a
   decimal comma; g_ascii_formatd keeps the point. Up to nine significant digits are written, so
   0.5 stays "0.5". */
static void fmt(GString *b, double v) {
    char buf[G_ASCII_DTOSTR_BUF_SIZE];
    /* Negative zero compares equal to 0.0 and is replaced, as it would otherwise be printed as
       "-0". */
    g_ascii_formatd(buf, sizeof buf, "%.9g", v == 0.0 ? 0.0 : v);
    g_string_append(b, buf);
}

static void write_range(GString *b, const char *element, double min, double max) {
    g_string_append_printf(b, "<tt:%s><tt:Min>", element);
    fmt(b, min);
    g_string_append(b, "</tt:Min><tt:Max>");
    fmt(b, max);
    g_string_append_printf(b, "</tt:Max></tt:%s>", element);
}

/* Writes a space with its URI and the limits of both axes. The URI is not escaped, so it has to be
   one of the constants and not text from a client. */
static void write_space2d(GString *b, const char *element, const char *uri, double xmin,
                          double xmax, double ymin, double ymax) {
    g_string_append_printf(b, "<tt:%s><tt:URI>%s</tt:URI>", element, uri);
    write_range(b, "XRange", xmin, xmax);
    write_range(b, "YRange", ymin, ymax);
    g_string_append_printf(b, "</tt:%s>", element);
}

/* The node's spaces. The degree space spans pantiltd's frame, listed while pantiltd is on
 * the bus. */
static void write_spaces(OnvifCall *call) {
    GString *b = call->body;
    OnvifHeadStatus st;
    gboolean have_frame = onvif_head_read(call->gateway->head, &st);
    write_space2d(b, "AbsolutePanTiltPositionSpace", ONVIF_SPACE_POSITION_GENERIC, -1, 1, -1, 1);
    if (have_frame) {
        const OnvifAxisFrame *pan = &st.axis[0].frame, *tilt = &st.axis[1].frame;
        write_space2d(b, "AbsolutePanTiltPositionSpace", ONVIF_SPACE_POSITION_DEGREES, pan->min_degrees,
                      pan->max_degrees, tilt->min_degrees, tilt->max_degrees);
        onvif_head_status_clear(&st);
    }
    write_space2d(b, "RelativePanTiltTranslationSpace", ONVIF_SPACE_TRANSLATION_GENERIC, -1, 1, -1, 1);
    write_space2d(b, "RelativePanTiltTranslationSpace", ONVIF_SPACE_TRANSLATION_FOV, -1, 1, -1, 1);
    write_space2d(b, "ContinuousPanTiltVelocitySpace", ONVIF_SPACE_VELOCITY_GENERIC, -1, 1, -1, 1);
    g_string_append(b, "<tt:PanTiltSpeedSpace><tt:URI>" ONVIF_SPACE_SPEED_GENERIC "</tt:URI>");
    write_range(b, "XRange", 0, 1);
    g_string_append(b, "</tt:PanTiltSpeedSpace>");
}

/* Describes the head as a PTZ node under the element name the caller wants. FixedHomePosition is
   false because SetHomePosition can change it, and the auxiliary command listed is the one that
   onvif_ptz_send_auxiliary_command compares with. */
static void write_node(OnvifCall *call, const char *element) {
    GString *b = call->body;
    g_string_append_printf(b, "<%s token=\"" ONVIF_TOKEN_PTZ_NODE "\" FixedHomePosition=\"false\" "
                              "GeoMove=\"false\"><tt:Name>" ONVIF_TOKEN_PTZ_NODE "</tt:Name>"
                              "<tt:SupportedPTZSpaces>",
                           element);
    write_spaces(call);
    g_string_append_printf(b, "</tt:SupportedPTZSpaces><tt:MaximumNumberOfPresets>%u"
                              "</tt:MaximumNumberOfPresets><tt:HomeSupported>true</tt:HomeSupported>"
                              "<tt:AuxiliaryCommands>" ONVIF_AUX_REFERENCE "</tt:AuxiliaryCommands>"
                              "</%s>",
                           call->gateway->config->max_presets, element);
}

/* Writes the single PTZ configuration, which the Media profile embeds too, hence the element
   parameter. The defaults given are those the handlers apply: read_speed uses default_speed for
   both axes and ContinuousMove uses default_timeout_us. */
void onvif_write_ptz_configuration(OnvifCall *call, const char *element) {
    const OnvifConfig *c = call->gateway->config;
    GString *b = call->body;
    /* The spelling "PantTilt" in the absolute position element is the ONVIF schema's own and has
       to stay, or clients will not find the element. */
    g_string_append_printf(b, "<%s token=\"" ONVIF_TOKEN_PTZ_CONFIG "\"><tt:Name>" ONVIF_TOKEN_PTZ_CONFIG
                              "</tt:Name><tt:UseCount>1</tt:UseCount>"
                              "<tt:NodeToken>" ONVIF_TOKEN_PTZ_NODE "</tt:NodeToken>"
                              "<tt:DefaultAbsolutePantTiltPositionSpace>" ONVIF_SPACE_POSITION_GENERIC
                              "</tt:DefaultAbsolutePantTiltPositionSpace>"
                              "<tt:DefaultRelativePanTiltTranslationSpace>" ONVIF_SPACE_TRANSLATION_GENERIC
                              "</tt:DefaultRelativePanTiltTranslationSpace>"
                              "<tt:DefaultContinuousPanTiltVelocitySpace>" ONVIF_SPACE_VELOCITY_GENERIC
                              "</tt:DefaultContinuousPanTiltVelocitySpace>"
                              "<tt:DefaultPTZSpeed><tt:PanTilt x=\"",
                           element);
    fmt(b, c->default_speed);
    g_string_append(b, "\" y=\"");
    fmt(b, c->default_speed);
    char *timeout = onvif_format_duration(c->default_timeout_us);
    g_string_append_printf(b, "\" space=\"" ONVIF_SPACE_SPEED_GENERIC "\"/></tt:DefaultPTZSpeed>"
                              "<tt:DefaultPTZTimeout>%s</tt:DefaultPTZTimeout>"
                              "<tt:PanTiltLimits><tt:Range><tt:URI>" ONVIF_SPACE_POSITION_GENERIC
                              "</tt:URI>",
                           timeout);
    g_free(timeout);
    /* The limits are in the generic space, where -1 and 1 stand for the ends of the configured
       range, so they are the same whatever the degrees in the key file. */
    write_range(b, "XRange", -1, 1);
    write_range(b, "YRange", -1, 1);
    g_string_append_printf(b, "</tt:Range></tt:PanTiltLimits></%s>", element);
}

/* ---- Request arguments ---- */

static gboolean check_profile(OnvifCall *call) {
    return onvif_call_check_profile(call, ONVIF_NS_TPTZ);
}

/* A token argument that must name the one node or configuration. */
static gboolean check_token(OnvifCall *call, const char *element, const char *expected,
                            const char *missing_subcode) {
    char *token = onvif_child_text(call->op, ONVIF_NS_TPTZ, element);
    if (token == NULL) {
        onvif_call_fail(call, "env:Sender", "ter:InvalidArgs", NULL, "%s is missing", element);
        return FALSE;
    }
    /* The text is trimmed in place before it is compared, and token is freed only after the fault,
       whose message quotes it. */
    gboolean ok = strcmp(g_strstrip(token), expected) == 0;
    if (!ok)
        onvif_call_fail(call, "env:Sender", "ter:InvalidArgVal", missing_subcode,
                        "there is no %s \"%s\"", element, token);
    g_free(token);
    return ok;
}

typedef struct {
    gboolean present;
    double x, y;
    int space; /* the index of its space in the list allowed (0: the default) */
} PanTilt;

/* Reads tt:PanTilt of a vector element. spaces: the URIs allowed (the first is the default),
 * whose index goes to out->space. */
static gboolean read_pantilt(OnvifCall *call, xmlNodePtr vector, const char *const *spaces,
                             const char *invalid, PanTilt *out) {
    memset(out, 0, sizeof *out);
    xmlNodePtr pt = onvif_child(vector, ONVIF_NS_TT, "PanTilt");
    if (pt == NULL)
        return TRUE;
    char *xs = onvif_attribute(pt, "x"), *ys = onvif_attribute(pt, "y");
    char *space = onvif_attribute(pt, "space");
    gboolean ok = onvif_parse_float(xs, &out->x) && onvif_parse_float(ys, &out->y);
    gboolean space_ok = TRUE;
    if (space != NULL) {
        g_strstrip(space);
        space_ok = FALSE;
        for (int i = 0; spaces[i] != NULL; i++) {
            if (strcmp(space, spaces[i]) == 0) {
                space_ok = TRUE;
                out->space = i;
            }
        }
    }
    if (!space_ok)
        onvif_call_fail(call, "env:Sender", "ter:InvalidArgVal", "ter:SpaceNotSupported",
                        "the space \"%s\" is not supported here", space);
    else if (!ok)
        onvif_call_fail(call, "env:Sender", "ter:InvalidArgVal", invalid,
                        "PanTilt x=\"%s\" y=\"%s\" is not a pair of finite numbers",
                        xs != NULL ? xs : "", ys != NULL ? ys : "");
    g_free(xs);
    g_free(ys);
    g_free(space);
    out->present = ok && space_ok;
    return ok && space_ok;
}

/* The x of a vector's tt:Zoom: TRUE with *zoom 0 when there is none, FALSE with the fault
 * sent when it is no finite number. */
static gboolean read_zoom(OnvifCall *call, xmlNodePtr vector, const char *invalid, double *zoom) {
    *zoom = 0;
    xmlNodePtr z = onvif_child(vector, ONVIF_NS_TT, "Zoom");
    if (z == NULL)
        return TRUE;
    char *zs = onvif_attribute(z, "x");
    gboolean ok = onvif_parse_float(zs, zoom);
    if (!ok)
        onvif_call_fail(call, "env:Sender", "ter:InvalidArgVal", invalid,
                        "Zoom x=\"%s\" is not a finite number", zs != NULL ? zs : "");
    g_free(zs);
    return ok;
}

/* A position, translation or velocity: its PanTilt, and a Zoom that must be 0 (which common
 * clients always send), since the node has no zoom; any other zoom is out of space. */
static gboolean read_vector(OnvifCall *call, xmlNodePtr vector, const char *const *spaces,
                            const char *invalid, PanTilt *out) {
    double zoom = 0;
    if (!read_pantilt(call, vector, spaces, invalid, out) || !read_zoom(call, vector, invalid, &zoom))
        return FALSE;
    if (zoom != 0.0) {
        onvif_call_fail(call, "env:Sender", "ter:InvalidArgVal", invalid,
                        "Zoom x=\"%g\": this head has no zoom", zoom);
        return FALSE;
    }
    return TRUE;
}

/* Both ends belong to the range. A NaN fails both comparisons and is out of range. */
static gboolean in_range(double v, double min, double max) {
    return v >= min && v <= max;
}

/* The optional Speed argument, 0..1 per axis; the configuration's default without it. */
static gboolean read_speed(OnvifCall *call, double speed[2]) {
    const OnvifConfig *c = call->gateway->config;
    speed[0] = speed[1] = c->default_speed;
    xmlNodePtr s = onvif_child(call->op, ONVIF_NS_TPTZ, "Speed");
    if (s == NULL)
        return TRUE;
    static const char *const spaces[] = {ONVIF_SPACE_SPEED_GENERIC, NULL};
    /* A zoom speed (common clients send one in every Speed, equal to the pan/tilt speed or
     * alone as x="1") moves nothing on a head without zoom: any value of the zoom speed space
     * 0..1 is taken and ignored. */
    PanTilt v;
    double zoom = 0;
    if (!read_pantilt(call, s, spaces, "ter:InvalidSpeed", &v) ||
        !read_zoom(call, s, "ter:InvalidSpeed", &zoom))
        return FALSE;
    if (!in_range(zoom, 0, 1)) {
        onvif_call_fail(call, "env:Sender", "ter:InvalidArgVal", "ter:InvalidSpeed",
                        "zoom speed %g is outside the generic zoom speed space 0..1", zoom);
        return FALSE;
    }
    if (!v.present)
        return TRUE;
    if (!in_range(v.x, 0, 1) || !in_range(v.y, 0, 1)) {
        onvif_call_fail(call, "env:Sender", "ter:InvalidArgVal", "ter:InvalidSpeed",
                        "speed (%g, %g) is outside the generic speed space 0..1", v.x, v.y);
        return FALSE;
    }
    speed[0] = v.x;
    speed[1] = v.y;
    return TRUE;
}

/* The head's state for a move or a read; FALSE with the fault sent when pantiltd is away. */
static gboolean read_head(OnvifCall *call, OnvifHeadStatus *st, const char *subsubcode) {
    /* Zeroes the status and fills it from the head. After TRUE the caller has to call
       onvif_head_status_clear; after FALSE the call has ended and the callers return without
       clearing. */
    memset(st, 0, sizeof *st);
    if (onvif_head_read(call->gateway->head, st))
        return TRUE;
    onvif_call_fail(call, "env:Receiver", "ter:Action", subsubcode,
                    "the head service pantiltd is not reachable");
    return FALSE;
}

/* ---- Moves ---- */

typedef struct {
    /* What has to survive from the handler to pantiltd's reply. run_move allocates it and
       move_done frees it. The two strings are only pointed to, so they have to be literals or live
       as long as the request. */
    OnvifCall *call;
    const char *invalid;    /* the subcode for a refused value */
    const char *response;   /* the empty response element */
    gboolean continuous[2]; /* axes a ContinuousMove sets running */
    gint64 timeout_us;
} Move;

/* The request that started the move was answered long ago, so there is nobody to send a fault to
   and the failure is only logged. */
static void stop_logged(GError *error, gpointer user_data) {
    (void)user_data;
    if (error != NULL)
        g_warning("stopping a continuous move at its timeout failed: %s", error->message);
}

static void continuous_unwatch(OnvifGateway *g, int axis) {
    GDBusProxy *proxy = onvif_head_axis_proxy(g->head, (OnvifAxis)axis);
    if (g->continuous_watch[axis] != 0 && proxy != NULL)
        g_signal_handler_disconnect(proxy, g->continuous_watch[axis]);
    g->continuous_watch[axis] = 0;
}

/* The timeout of a ContinuousMove: the axes it set running are stopped. HTTP has no
 * connection to watch, so this is what stops the head when its client has vanished. */
static gboolean continuous_timeout(gpointer user_data) {
    OnvifGateway *g = user_data;
    g->continuous_timer = 0;
    OnvifIntent stop[2] = {{.kind = ONVIF_INTENT_NONE}, {.kind = ONVIF_INTENT_NONE}};
    for (int i = 0; i < 2; i++) {
        if (g->continuous_axis[i])
            stop[i].kind = ONVIF_INTENT_STOP;
        g->continuous_axis[i] = FALSE;
        continuous_unwatch(g, i);
    }
    onvif_head_move(g->head, stop, stop_logged, NULL);
    return G_SOURCE_REMOVE;
}

void onvif_gateway_cancel_continuous(OnvifGateway *g) {
    if (g->continuous_timer != 0)
        g_source_remove(g->continuous_timer);
    g->continuous_timer = 0;
    for (int i = 0; i < 2; i++) {
        g->continuous_axis[i] = FALSE;
        continuous_unwatch(g, i);
    }
}

/* pantiltd's Moving of an axis the ContinuousMove set running. Once it reads false the run is
 * over (a limited axis runs only to its border; another client may have stopped it): the
 * timer lets go of the axis, so that it cannot stop the next move there, which may be anyone's
 * (the web page's held arrow, another client of pantiltd). The ContinuousMove's answer comes
 * after pantiltd has published the axis moving, so a false read after it is the run's end. */
static void continuous_axis_notify(GObject *proxy, GParamSpec *pspec, gpointer user_data) {
    (void)pspec;
    OnvifGateway *g = user_data;
    for (int i = 0; i < 2; i++)
        if ((GObject *)onvif_head_axis_proxy(g->head, (OnvifAxis)i) == proxy &&
            !pan_tilt_axis_get_moving(PAN_TILT_AXIS(proxy)))
            onvif_gateway_release_continuous(g, i);
}

void onvif_gateway_release_continuous(OnvifGateway *g, int axis) {
    if (axis < 0 || axis > 1 || !g->continuous_axis[axis]) return;
    g->continuous_axis[axis] = FALSE;
    continuous_unwatch(g, axis);
    if (!g->continuous_axis[0] && !g->continuous_axis[1])
        onvif_gateway_cancel_continuous(g);
}

static void move_done(GError *error, gpointer user_data) {
    Move *m = user_data;
    OnvifCall *call = m->call;
    OnvifGateway *g = call->gateway;
    onvif_events_move_answered(g->events, call->op, error == NULL);
    if (error == NULL) {
        if (m->continuous[0] || m->continuous[1]) {
            onvif_gateway_cancel_continuous(g);
            for (int i = 0; i < 2; i++) {
                GDBusProxy *proxy = onvif_head_axis_proxy(g->head, (OnvifAxis)i);
                g->continuous_axis[i] = m->continuous[i];
                if (m->continuous[i] && proxy != NULL)
                    g->continuous_watch[i] = g_signal_connect(
                        proxy, "notify::moving", G_CALLBACK(continuous_axis_notify), g);
            }
            guint ms = (guint)((m->timeout_us + 999) / 1000);
            g->continuous_timer = g_timeout_add_full(G_PRIORITY_HIGH, ms, continuous_timeout, g, NULL);
        }
        g_string_append_printf(call->body, "<%s/>", m->response);
        g_free(m);
        onvif_call_return(call);
        return;
    }
    char *remote = g_dbus_error_get_remote_error(error);
    GError *plain = g_error_copy(error);
    g_dbus_error_strip_remote_error(plain);
    if (remote != NULL && strcmp(remote, "org.halvern.PanTilt1.Error.InvalidArgument") == 0)
        onvif_call_fail(call, "env:Sender", "ter:InvalidArgVal", m->invalid,
                        "pantiltd refused the move: %s", plain->message);
    else
        onvif_call_fail(call, "env:Receiver", "ter:Action", NULL, "pantiltd refused the move: %s",
                        plain->message);
    g_error_free(plain);
    g_free(remote);
    g_free(m);
}

/* Both axes' intents as one Head.Move, which pantiltd accepts or refuses whole. */
static void run_move(OnvifCall *call, const OnvifIntent intents[2], const char *invalid,
                     const char *response, const gboolean continuous[2], gint64 timeout_us) {
    Move *m = g_new0(Move, 1);
    m->call = call;
    m->invalid = invalid;
    m->response = response;
    if (continuous != NULL) {
        m->continuous[0] = continuous[0];
        m->continuous[1] = continuous[1];
    }
    m->timeout_us = timeout_us;
    /* A new move takes over from a running ContinuousMove, and its timer must not stop it. */
    onvif_gateway_cancel_continuous(call->gateway);
    onvif_head_move(call->gateway->head, intents, move_done, m);
}

static OnvifIntent absolute_intent(gint32 position, const OnvifAxisConfig *axis, double speed) {
    /* The shorter way: on the tilt, whose travel spans no more than half a revolution, the
     * direct one. pantiltd chooses it on the count it reads as it takes the move. */
    return (OnvifIntent){.kind = ONVIF_INTENT_ABSOLUTE, .position = position, .direction = "s",
                         .speed = onvif_speed_steps(axis, speed)};
}

/* The host count of degrees on an axis; FALSE with the core frame's reason sent as the fault
 * when the axis does not take it. */
static gboolean position_of(OnvifCall *call, const OnvifAxisFrame *f, int axis, double degrees,
                            const char *invalid, gint32 *position) {
    char msg[160];
    if (onvif_frame_position(axis, f, degrees, position, msg, sizeof msg))
        return TRUE;
    onvif_call_fail(call, "env:Sender", "ter:InvalidArgVal", invalid, "%s", msg);
    return FALSE;
}

void onvif_ptz_absolute_move(OnvifCall *call) {
    const OnvifConfig *c = call->gateway->config;
    if (!check_profile(call))
        return;
    xmlNodePtr position = onvif_child(call->op, ONVIF_NS_TPTZ, "Position");
    if (position == NULL) {
        onvif_call_fail(call, "env:Sender", "ter:InvalidArgs", NULL, "Position is missing");
        return;
    }
    static const char *const spaces[] = {ONVIF_SPACE_POSITION_GENERIC, ONVIF_SPACE_POSITION_DEGREES, NULL};
    PanTilt v;
    double speed[2];
    if (!read_vector(call, position, spaces, "ter:InvalidPosition", &v) || !read_speed(call, speed))
        return;
    OnvifIntent intents[2] = {{.kind = ONVIF_INTENT_NONE}, {.kind = ONVIF_INTENT_NONE}};
    if (!v.present) {
        run_move(call, intents, "ter:InvalidPosition", "tptz:AbsoluteMoveResponse", NULL, 0);
        return;
    }
    gboolean degrees = v.space == 1;
    if (!degrees && (!in_range(v.x, -1, 1) || !in_range(v.y, -1, 1))) {
        onvif_call_fail(call, "env:Sender", "ter:InvalidArgVal", "ter:InvalidPosition",
                        "position (%g, %g) is outside the generic position space", v.x, v.y);
        return;
    }
    /* The degree range is the frame's, which pantiltd publishes. */
    OnvifHeadStatus st;
    if (!read_head(call, &st, NULL))
        return;
    const OnvifAxisFrame *pan = &st.axis[ONVIF_AXIS_PAN].frame, *tilt = &st.axis[ONVIF_AXIS_TILT].frame;
    gboolean ok = !degrees || (in_range(v.x, pan->min_degrees, pan->max_degrees) &&
                               in_range(v.y, tilt->min_degrees, tilt->max_degrees));
    gint32 target[2] = {0, 0};
    if (!ok)
        onvif_call_fail(call, "env:Sender", "ter:InvalidArgVal", "ter:InvalidPosition",
                        "position (%g, %g) is outside the %s space", v.x, v.y,
                        degrees ? "spherical degrees" : "generic position");
    else
        ok = position_of(call, pan, ONVIF_AXIS_PAN, degrees ? v.x : onvif_generic_to_degrees(pan, v.x),
                         "ter:InvalidPosition", &target[0]) &&
             position_of(call, tilt, ONVIF_AXIS_TILT, degrees ? v.y : onvif_generic_to_degrees(tilt, v.y),
                         "ter:InvalidPosition", &target[1]);
    if (ok) {
        intents[0] = absolute_intent(target[0], &c->pan, speed[0]);
        intents[1] = absolute_intent(target[1], &c->tilt, speed[1]);
        run_move(call, intents, "ter:InvalidPosition", "tptz:AbsoluteMoveResponse", NULL, 0);
    }
    onvif_head_status_clear(&st);
}

/* A translation as a relative intent: pantiltd takes it from the count it reads at the call,
 * and judges its end as for every client. A zero component stops its axis, as ONVIF asks. */
static gboolean relative_intent(OnvifCall *call, const OnvifAxisFrame *f, const OnvifAxisConfig *axis,
                                double degrees, double speed, OnvifIntent *out) {
    if (degrees == 0.0) {
        *out = (OnvifIntent){.kind = ONVIF_INTENT_STOP};
        return TRUE;
    }
    gint64 d = onvif_frame_steps(f, degrees);
    if (d < -G_MAXINT32 || d > G_MAXINT32) {
        onvif_call_fail(call, "env:Sender", "ter:InvalidArgVal", "ter:InvalidTranslation",
                        "a translation of %g° is too far", degrees);
        return FALSE;
    }
    *out = (OnvifIntent){.kind = ONVIF_INTENT_RELATIVE, .distance = (gint32)d,
                         .speed = onvif_speed_steps(axis, speed)};
    return TRUE;
}

void onvif_ptz_relative_move(OnvifCall *call) {
    const OnvifConfig *c = call->gateway->config;
    if (!check_profile(call))
        return;
    xmlNodePtr translation = onvif_child(call->op, ONVIF_NS_TPTZ, "Translation");
    if (translation == NULL) {
        onvif_call_fail(call, "env:Sender", "ter:InvalidArgs", NULL, "Translation is missing");
        return;
    }
    static const char *const spaces[] = {ONVIF_SPACE_TRANSLATION_GENERIC, ONVIF_SPACE_TRANSLATION_FOV, NULL};
    PanTilt v;
    double speed[2];
    if (!read_vector(call, translation, spaces, "ter:InvalidTranslation", &v))
        return;
    if (v.present && (!in_range(v.x, -1, 1) || !in_range(v.y, -1, 1))) {
        onvif_call_fail(call, "env:Sender", "ter:InvalidArgVal", "ter:InvalidTranslation",
                        "translation (%g, %g) is outside the %s translation space", v.x, v.y,
                        v.space == 1 ? "field-of-view" : "generic");
        return;
    }
    if (!read_speed(call, speed))
        return;
    OnvifIntent intents[2] = {{.kind = ONVIF_INTENT_NONE}, {.kind = ONVIF_INTENT_NONE}};
    if (!v.present) {
        run_move(call, intents, "ter:InvalidTranslation", "tptz:RelativeMoveResponse", NULL, 0);
        return;
    }
    OnvifHeadStatus st;
    if (!read_head(call, &st, NULL))
        return;
    const OnvifAxisFrame *pan = &st.axis[ONVIF_AXIS_PAN].frame, *tilt = &st.axis[ONVIF_AXIS_TILT].frame;
    /* Field of view: ±1 is from the image's centre to its edge, half the lens's field. */
    double pan_deg = v.space == 1 ? v.x * c->pan.fov_degrees / 2.0
                                  : onvif_generic_translation_degrees(pan, v.x);
    double tilt_deg = v.space == 1 ? v.y * c->tilt.fov_degrees / 2.0
                                   : onvif_generic_translation_degrees(tilt, v.y);
    if (relative_intent(call, pan, &c->pan, pan_deg, speed[0], &intents[0]) &&
        relative_intent(call, tilt, &c->tilt, tilt_deg, speed[1], &intents[1]))
        run_move(call, intents, "ter:InvalidTranslation", "tptz:RelativeMoveResponse", NULL, 0);
    onvif_head_status_clear(&st);
}

void onvif_ptz_continuous_move(OnvifCall *call) {
    const OnvifConfig *c = call->gateway->config;
    if (!check_profile(call))
        return;
    xmlNodePtr velocity = onvif_child(call->op, ONVIF_NS_TPTZ, "Velocity");
    if (velocity == NULL) {
        onvif_call_fail(call, "env:Sender", "ter:InvalidArgs", NULL, "Velocity is missing");
        return;
    }
    static const char *const spaces[] = {ONVIF_SPACE_VELOCITY_GENERIC, NULL};
    PanTilt v;
    if (!read_vector(call, velocity, spaces, "ter:InvalidVelocity", &v))
        return;
    if (v.present && (!in_range(v.x, -1, 1) || !in_range(v.y, -1, 1))) {
        onvif_call_fail(call, "env:Sender", "ter:InvalidArgVal", "ter:InvalidVelocity",
                        "velocity (%g, %g) is outside the generic velocity space", v.x, v.y);
        return;
    }
    gint64 timeout = c->default_timeout_us;
    char *text = onvif_child_text(call->op, ONVIF_NS_TPTZ, "Timeout");
    if (text != NULL) {
        gboolean ok = onvif_parse_duration(g_strstrip(text), &timeout) &&
                      timeout >= c->min_timeout_us && timeout <= c->max_timeout_us;
        if (!ok) {
            char *min = onvif_format_duration(c->min_timeout_us);
            char *max = onvif_format_duration(c->max_timeout_us);
            onvif_call_fail(call, "env:Sender", "ter:InvalidArgVal", "ter:TimeoutNotSupported",
                            "timeout \"%s\" is outside %s..%s", text, min, max);
            g_free(min);
            g_free(max);
            g_free(text);
            return;
        }
        g_free(text);
    }
    if (!v.present) {
        /* Pan/tilt left out: their motion is not affected. */
        g_string_append(call->body, "<tptz:ContinuousMoveResponse/>");
        onvif_call_return(call);
        return;
    }
    /* Each axis runs at its velocity, or stops at 0; a limited axis ends at the border of its
     * travel in its direction, by pantiltd's rule for every client. */
    gboolean running[2] = {v.x != 0.0, v.y != 0.0};
    const double value[2] = {v.x, v.y};
    const OnvifAxisConfig *axes[2] = {&c->pan, &c->tilt};
    OnvifIntent intents[2];
    for (int i = 0; i < 2; i++) {
        gint32 s = (gint32)onvif_speed_steps(axes[i], value[i]);
        intents[i] = running[i] ? (OnvifIntent){.kind = ONVIF_INTENT_CONTINUOUS,
                                                .velocity = value[i] < 0 ? -s : s}
                                : (OnvifIntent){.kind = ONVIF_INTENT_STOP};
    }
    run_move(call, intents, "ter:InvalidVelocity", "tptz:ContinuousMoveResponse", running, timeout);
}

void onvif_ptz_stop(OnvifCall *call) {
    if (!check_profile(call))
        return;
    char *pantilt = onvif_child_text(call->op, ONVIF_NS_TPTZ, "PanTilt");
    gboolean stop = TRUE;
    if (pantilt != NULL) {
        g_strstrip(pantilt);
        if (strcmp(pantilt, "false") == 0 || strcmp(pantilt, "0") == 0)
            stop = FALSE;
        else if (strcmp(pantilt, "true") != 0 && strcmp(pantilt, "1") != 0) {
            onvif_call_fail(call, "env:Sender", "ter:InvalidArgs", NULL,
                            "PanTilt \"%s\" is no boolean", pantilt);
            g_free(pantilt);
            return;
        }
        g_free(pantilt);
    }
    OnvifIntentKind kind = stop ? ONVIF_INTENT_STOP : ONVIF_INTENT_NONE;
    OnvifIntent intents[2] = {{.kind = kind}, {.kind = kind}};
    run_move(call, intents, "ter:InvalidArgVal", "tptz:StopResponse", NULL, 0);
}

/* ---- Reads ---- */

/* Host counts as a generic position, through pantiltd's frame. */
static void write_position(OnvifCall *call, const char *element, gint32 pan, gint32 tilt,
                           const OnvifHeadStatus *st) {
    const OnvifAxisFrame *fp = &st->axis[ONVIF_AXIS_PAN].frame, *ft = &st->axis[ONVIF_AXIS_TILT].frame;
    double x = onvif_degrees_to_generic(fp, onvif_frame_degrees(fp, pan));
    double y = onvif_degrees_to_generic(ft, onvif_frame_degrees(ft, tilt));
    g_string_append_printf(call->body, "<%s><tt:PanTilt x=\"", element);
    fmt(call->body, x);
    g_string_append(call->body, "\" y=\"");
    fmt(call->body, y);
    g_string_append_printf(call->body, "\" space=\"" ONVIF_SPACE_POSITION_GENERIC "\"/></%s>", element);
}

void onvif_ptz_get_status(OnvifCall *call) {
    if (!check_profile(call))
        return;
    OnvifHeadStatus st;
    if (!read_head(call, &st, "ter:NoStatus"))
        return;
    GString *b = call->body;
    g_string_append(b, "<tptz:GetStatusResponse><tptz:PTZStatus>");
    write_position(call, "tt:Position", st.axis[0].position, st.axis[1].position, &st);
    gboolean moving = st.axis[0].moving || st.axis[1].moving;
    g_string_append_printf(b, "<tt:MoveStatus><tt:PanTilt>%s</tt:PanTilt></tt:MoveStatus>",
                           moving ? "MOVING" : "IDLE");
    /* Error: the supervision's finding per axis, or why the head cannot move yet. */
    GString *error = g_string_new(NULL);
    static const char *const names[2] = {"pan", "tilt"};
    for (int i = 0; i < 2; i++) {
        if (!st.axis[i].error)
            continue;
        g_string_append_printf(error, "%s%s: %s", error->len > 0 ? "; " : "", names[i],
                               st.axis[i].error_reason[0] != '\0' ? st.axis[i].error_reason : "error");
    }
    if (error->len == 0 && strcmp(st.state, "failed") == 0)
        g_string_append(error, "head homing failed");
    else if (error->len == 0 && strcmp(st.state, "ready") != 0)
        g_string_append_printf(error, "head %s", st.state);
    if (error->len > 0) {
        g_string_append(b, "<tt:Error>");
        onvif_xml_escape(b, error->str);
        g_string_append(b, "</tt:Error>");
    }
    g_string_free(error, TRUE);
    GDateTime *now = g_date_time_new_now_utc();
    char *utc = g_date_time_format(now, "%Y-%m-%dT%H:%M:%S");
    g_string_append_printf(b, "<tt:UtcTime>%s.%03dZ</tt:UtcTime></tptz:PTZStatus></tptz:GetStatusResponse>",
                           utc, g_date_time_get_microsecond(now) / 1000);
    g_free(utc);
    g_date_time_unref(now);
    onvif_head_status_clear(&st);
    onvif_call_return(call);
}

void onvif_ptz_get_nodes(OnvifCall *call) {
    g_string_append(call->body, "<tptz:GetNodesResponse>");
    write_node(call, "tptz:PTZNode");
    g_string_append(call->body, "</tptz:GetNodesResponse>");
    onvif_call_return(call);
}

void onvif_ptz_get_node(OnvifCall *call) {
    if (!check_token(call, "NodeToken", ONVIF_TOKEN_PTZ_NODE, "ter:NoEntity"))
        return;
    g_string_append(call->body, "<tptz:GetNodeResponse>");
    write_node(call, "tptz:PTZNode");
    g_string_append(call->body, "</tptz:GetNodeResponse>");
    onvif_call_return(call);
}

void onvif_ptz_get_configurations(OnvifCall *call) {
    g_string_append(call->body, "<tptz:GetConfigurationsResponse>");
    onvif_write_ptz_configuration(call, "tptz:PTZConfiguration");
    g_string_append(call->body, "</tptz:GetConfigurationsResponse>");
    onvif_call_return(call);
}

void onvif_ptz_get_configuration(OnvifCall *call) {
    if (!check_token(call, "PTZConfigurationToken", ONVIF_TOKEN_PTZ_CONFIG, "ter:NoConfig"))
        return;
    g_string_append(call->body, "<tptz:GetConfigurationResponse>");
    onvif_write_ptz_configuration(call, "tptz:PTZConfiguration");
    g_string_append(call->body, "</tptz:GetConfigurationResponse>");
    onvif_call_return(call);
}

/* Gives the spaces and the range of timeouts. The limits are the ones onvif_ptz_continuous_move
   checks against, so a client that keeps to them is not refused there. */
void onvif_ptz_get_configuration_options(OnvifCall *call) {
    const OnvifConfig *c = call->gateway->config;
    if (!check_token(call, "ConfigurationToken", ONVIF_TOKEN_PTZ_CONFIG, "ter:NoConfig"))
        return;
    g_string_append(call->body, "<tptz:GetConfigurationOptionsResponse><tptz:PTZConfigurationOptions>"
                                "<tt:Spaces>");
    write_spaces(call);
    char *min = onvif_format_duration(c->min_timeout_us);
    char *max = onvif_format_duration(c->max_timeout_us);
    g_string_append_printf(call->body, "</tt:Spaces><tt:PTZTimeout><tt:Min>%s</tt:Min><tt:Max>%s</tt:Max>"
                                       "</tt:PTZTimeout></tptz:PTZConfigurationOptions>"
                                       "</tptz:GetConfigurationOptionsResponse>",
                           min, max);
    g_free(min);
    g_free(max);
    onvif_call_return(call);
}

/* ---- Presets and home ---- */

void onvif_ptz_get_presets(OnvifCall *call) {
    if (!check_profile(call))
        return;
    OnvifState *state = call->gateway->state;
    OnvifHeadStatus st;
    /* A head that cannot be read is no error here: the names and tokens are still of use, so the
       list is sent without positions. The status is used and cleared only if the read worked. */
    gboolean have_head = onvif_head_read(call->gateway->head, &st);
    g_string_append(call->body, "<tptz:GetPresetsResponse>");
    for (guint i = 0; i < state->presets->len; i++) {
        const OnvifPreset *p = g_ptr_array_index(state->presets, i);
        g_string_append(call->body, "<tptz:Preset token=\"");
        /* The name came from a client and is escaped on its way out, and so is the token. */
        onvif_xml_escape(call->body, p->token);
        g_string_append(call->body, "\"><tt:Name>");
        onvif_xml_escape(call->body, p->name);
        g_string_append(call->body, "</tt:Name>");
        /* Positions are given in the generic space, which needs the axes' revolutions. */
        if (have_head)
            write_position(call, "tt:PTZPosition", p->pan, p->tilt, &st);
        g_string_append(call->body, "</tptz:Preset>");
    }
    g_string_append(call->body, "</tptz:GetPresetsResponse>");
    if (have_head)
        onvif_head_status_clear(&st);
    onvif_call_return(call);
}

/* A refused change of the store as its fault: the rule's refusals are the client's, a file
 * that cannot be written is the device's. */
static void state_failed(OnvifCall *call, GError *error) {
    if (error->domain != ONVIF_STATE_ERROR) {
        g_warning("presets: %s", error->message);
        onvif_call_fail(call, "env:Receiver", "ter:Action", NULL, "the state file cannot be written: %s",
                        error->message);
    } else {
        static const char *const subcodes[] = {
            [ONVIF_STATE_ERROR_NAME] = "ter:InvalidPresetName",
            [ONVIF_STATE_ERROR_TOKEN] = "ter:NoToken",
            [ONVIF_STATE_ERROR_NAME_TAKEN] = "ter:PresetExist",
            [ONVIF_STATE_ERROR_TOKEN_TAKEN] = "ter:PresetExist",
            [ONVIF_STATE_ERROR_FULL] = "ter:TooManyPresets",
            [ONVIF_STATE_ERROR_NO_PRESET] = "ter:NoToken",
        };
        const char *sub = (guint)error->code < G_N_ELEMENTS(subcodes) ? subcodes[error->code] : NULL;
        if (error->code == ONVIF_STATE_ERROR_FULL)
            onvif_call_fail(call, "env:Receiver", "ter:Action", sub, "%s", error->message);
        else
            onvif_call_fail(call, "env:Sender", "ter:InvalidArgVal", sub, "%s", error->message);
    }
    g_error_free(error);
}

/* A SetPreset waiting for the positions pantiltd holds. */
typedef struct {
    OnvifCall *call;
    char *token; /* NULL: a new preset under a token the store makes */
    char *name;  /* NULL: the preset's name, or one the store makes */
} PresetSave;

static void preset_save_free(PresetSave *ps) {
    g_free(ps->token);
    g_free(ps->name);
    g_free(ps);
}

static void preset_positions(GError *error, const gint32 position[2], gpointer user_data) {
    PresetSave *ps = user_data;
    OnvifCall *call = ps->call;
    OnvifState *state = call->gateway->state;
    OnvifHeadStatus st;
    GError *e = NULL;
    if (error != NULL) {
        onvif_call_fail(call, "env:Receiver", "ter:Action", NULL,
                        "the head's position cannot be read: %s", error->message);
    } else if (!read_head(call, &st, NULL)) {
        /* answered */
    } else if (st.axis[0].moving || st.axis[1].moving) {
        onvif_head_status_clear(&st);
        onvif_call_fail(call, "env:Receiver", "ter:Action", "ter:MovingPTZ",
                        "a preset cannot be set while the head moves");
    } else {
        onvif_head_status_clear(&st);
        /* The store may have changed while the positions were read: look the token up again. */
        OnvifPreset *p = ps->token != NULL ? onvif_state_find(state, ps->token) : NULL;
        if (p != NULL ? !onvif_state_update_preset(state, p, ps->name, position[0], position[1], &e)
                      : (p = onvif_state_add_preset(state, ps->token, ps->name, position[0],
                                                    position[1], &e)) == NULL) {
            state_failed(call, e);
        } else {
            g_string_append(call->body, "<tptz:SetPresetResponse><tptz:PresetToken>");
            onvif_xml_escape(call->body, p->token);
            g_string_append(call->body, "</tptz:PresetToken></tptz:SetPresetResponse>");
            onvif_call_return(call);
        }
    }
    preset_save_free(ps);
}

/* SetPreset: an existing token is set again (renamed with a PresetName); a token not yet
 * stored creates the preset under it, when it keeps the store's rule and a slot is free; no
 * token creates one under a token the store makes. The position is pantiltd's at the call. */
void onvif_ptz_set_preset(OnvifCall *call) {
    OnvifState *state = call->gateway->state;
    if (!check_profile(call))
        return;
    PresetSave *ps = g_new0(PresetSave, 1);
    ps->call = call;
    ps->name = onvif_child_text(call->op, ONVIF_NS_TPTZ, "PresetName");
    ps->token = onvif_child_text(call->op, ONVIF_NS_TPTZ, "PresetToken");
    if (ps->name != NULL)
        g_strstrip(ps->name);
    if (ps->token != NULL)
        g_strstrip(ps->token);
    OnvifPreset *existing = onvif_state_find(state, ps->token);
    OnvifPreset *same_name = onvif_state_find_name(state, ps->name);
    GError *e = NULL;
    if (ps->token != NULL && existing == NULL && !onvif_preset_token_valid(ps->token, NULL)) {
        onvif_call_fail(call, "env:Sender", "ter:InvalidArgVal", "ter:NoToken",
                        "there is no preset \"%s\", and it is no token for a new one (an XML "
                        "name without a colon, or digits, up to %d characters)",
                        ps->token, ONVIF_PRESET_TOKEN_MAX);
    } else if (ps->name != NULL && !onvif_preset_name_valid(ps->name, &e)) {
        state_failed(call, e);
    } else if (same_name != NULL && same_name != existing) {
        onvif_call_fail(call, "env:Sender", "ter:InvalidArgVal", "ter:PresetExist",
                        "another preset is named \"%s\"", ps->name);
    } else if (existing == NULL && state->presets->len >= state->max_presets) {
        onvif_call_fail(call, "env:Receiver", "ter:Action", "ter:TooManyPresets",
                        "all %u presets are in use", state->max_presets);
    } else {
        onvif_head_read_positions(call->gateway->head, preset_positions, ps);
        return;
    }
    preset_save_free(ps);
}

/* Stored host counts as absolute intents of both axes. */
static void goto_stored(OnvifCall *call, gint32 pan, gint32 tilt, const char *response) {
    const OnvifConfig *c = call->gateway->config;
    double speed[2];
    if (!read_speed(call, speed))
        return;
    OnvifHeadStatus st;
    if (!read_head(call, &st, NULL))
        return;
    OnvifIntent intents[2] = {
        absolute_intent(onvif_frame_target(&st.axis[ONVIF_AXIS_PAN].frame, pan), &c->pan, speed[0]),
        absolute_intent(onvif_frame_target(&st.axis[ONVIF_AXIS_TILT].frame, tilt), &c->tilt, speed[1]),
    };
    run_move(call, intents, "ter:InvalidPosition", response, NULL, 0);
    onvif_head_status_clear(&st);
}

/* The position is passed by value, so the move does not depend on the preset still being there
   when pantiltd answers. */
void onvif_ptz_goto_preset(OnvifCall *call) {
    if (!check_profile(call))
        return;
    char *token = onvif_child_text(call->op, ONVIF_NS_TPTZ, "PresetToken");
    if (token == NULL) {
        onvif_call_fail(call, "env:Sender", "ter:InvalidArgs", NULL, "PresetToken is missing");
        return;
    }
    const OnvifPreset *p = onvif_state_find(call->gateway->state, g_strstrip(token));
    if (p == NULL)
        onvif_call_fail(call, "env:Sender", "ter:InvalidArgVal", "ter:NoToken",
                        "there is no preset \"%s\"", token);
    else
        goto_stored(call, p->pan, p->tilt, "tptz:GotoPresetResponse");
    g_free(token);
}

void onvif_ptz_remove_preset(OnvifCall *call) {
    if (!check_profile(call))
        return;
    char *token = onvif_child_text(call->op, ONVIF_NS_TPTZ, "PresetToken");
    if (token == NULL) {
        onvif_call_fail(call, "env:Sender", "ter:InvalidArgs", NULL, "PresetToken is missing");
        return;
    }
    GError *error = NULL;
    if (!onvif_state_remove_preset(call->gateway->state, g_strstrip(token), &error)) {
        state_failed(call, error);
    } else {
        g_string_append(call->body, "<tptz:RemovePresetResponse/>");
        onvif_call_return(call);
    }
    g_free(token);
}

void onvif_ptz_goto_home_position(OnvifCall *call) {
    if (!check_profile(call))
        return;
    const OnvifState *state = call->gateway->state;
    /* A flag of its own is needed, because pan 0 and tilt 0 are a valid home. */
    if (!state->has_home) {
        onvif_call_fail(call, "env:Sender", "ter:InvalidArgVal", "ter:NoHomePosition",
                        "no home position has been set");
        return;
    }
    goto_stored(call, state->home_pan, state->home_tilt, "tptz:GotoHomePositionResponse");
}

static void home_positions(GError *error, const gint32 position[2], gpointer user_data) {
    OnvifCall *call = user_data;
    GError *e = NULL;
    if (error != NULL)
        onvif_call_fail(call, "env:Receiver", "ter:Action", NULL,
                        "the head's position cannot be read: %s", error->message);
    else if (!onvif_state_set_home(call->gateway->state, position[0], position[1], &e))
        state_failed(call, e);
    else {
        g_string_append(call->body, "<tptz:SetHomePositionResponse/>");
        onvif_call_return(call);
    }
}

void onvif_ptz_set_home_position(OnvifCall *call) {
    if (!check_profile(call))
        return;
    onvif_head_read_positions(call->gateway->head, home_positions, call);
}

/* Answers when pantiltd has accepted or refused the request. The answer says "Started", since
   acceptance does not mean that the axes have reached their flags. As in move_done, the prefix is
   stripped on a copy and the error is left to its owner. */
static void reference_done(GError *error, gpointer user_data) {
    OnvifCall *call = user_data;
    if (error != NULL) {
        GError *plain = g_error_copy(error);
        g_dbus_error_strip_remote_error(plain);
        onvif_call_fail(call, "env:Receiver", "ter:Action", NULL,
                        "pantiltd refused re-referencing: %s", plain->message);
        g_error_free(plain);
        return;
    }
    g_string_append(call->body, "<tptz:SendAuxiliaryCommandResponse><tptz:AuxiliaryResponse>"
                                "Reference|Started</tptz:AuxiliaryResponse>"
                                "</tptz:SendAuxiliaryCommandResponse>");
    onvif_call_return(call);
}

/* Re-referencing: both axes home on their reference flags again (pantiltd's GotoHome), which
 * is not ONVIF's home position; it is the node's auxiliary command "Reference|Run". */
void onvif_ptz_send_auxiliary_command(OnvifCall *call) {
    if (!check_profile(call))
        return;
    char *data = onvif_child_text(call->op, ONVIF_NS_TPTZ, "AuxiliaryData");
    if (data == NULL) {
        onvif_call_fail(call, "env:Sender", "ter:InvalidArgs", NULL, "AuxiliaryData is missing");
        return;
    }
    if (strcmp(g_strstrip(data), ONVIF_AUX_REFERENCE) != 0) {
        onvif_call_fail(call, "env:Sender", "ter:InvalidArgVal", NULL,
                        "the node's only auxiliary command is " ONVIF_AUX_REFERENCE);
    } else {
        /* The timer of an earlier ContinuousMove would otherwise fire during the reference run and
           stop an axis on its way. It is cancelled only for the right command, so a mistyped one
           leaves a running move's timeout in place. */
        onvif_gateway_cancel_continuous(call->gateway);
        onvif_head_reference(call->gateway->head, reference_done, call);
    }
    g_free(data);
}
