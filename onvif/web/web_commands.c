/* The page's commands to pantiltd: a move of an axis to degrees, held arrows with their
 * dead-man, Stop, and homing on the flags. */
#include <math.h>

#include "web_internal.h"

static void move_done(GObject *src, GAsyncResult *res, gpointer data) {
    GError *error = NULL;
    gboolean ok = pan_tilt_head_call_move_finish(PAN_TILT_HEAD(src), res, &error);
    web_pending_done(data, ok, error);
}

void web_take_axis(PantiltWeb *web, int a) {
    web->jog[a].speed = 0;
    g_clear_handle_id(&web->jog[a].timer, g_source_remove);
    if (web->commanding != NULL) web->commanding(a, web->commanding_data);
}

void pantilt_web_on_commanding(PantiltWeb *web, PantiltWebCommanding commanding, gpointer user_data) {
    web->commanding = commanding;
    web->commanding_data = user_data;
}

/* Held moves of the axes it moves end first. */
void web_head_move(PantiltWeb *web, const OnvifIntent intents[2], struct web_pending *p) {
    for (int a = 0; a < 2; a++)
        if (intents[a].kind != ONVIF_INTENT_NONE) web_take_axis(web, a);
    pan_tilt_head_call_move(web->head, onvif_intent_variant(&intents[0]),
                            onvif_intent_variant(&intents[1]), NULL, move_done, p);
}

void web_handle_move(PantiltWeb *web, SoupServerMessage *msg) {
    if (web_require(web, msg, ONVIF_ACCESS_ACTUATE, TRUE) == NULL) return;
    GHashTable *form = web_form_of(msg);
    int a = web_axis_of_form(form);
    const char *deg_text = form != NULL ? g_hash_table_lookup(form, "deg") : NULL;
    char *end = NULL;
    double deg = deg_text != NULL ? g_ascii_strtod(deg_text, &end) : (double)NAN;
    gboolean good = a >= 0 && end != NULL && end != deg_text && *end == '\0' && isfinite(deg);
    if (!good) {
        if (form != NULL) g_hash_table_destroy(form);
        web_reply_error(msg, SOUP_STATUS_BAD_REQUEST, "axis (pan or tilt) and deg (a number) needed");
        return;
    }
    guint speed = 0;
    good = web_speed_of_form(form, web->config.move_speed, msg, &speed);
    g_hash_table_destroy(form);
    if (!good) return;
    OnvifAxisFrame f = web_frame_of(web, a);
    gint32 position = 0;
    char why[160];
    if (deg < f.min_degrees || deg > f.max_degrees) {
        char *text = g_strdup_printf("%s: %g° is outside %g° .. %g°", web_axis_words[a], deg,
                                     f.min_degrees, f.max_degrees);
        web_reply_error(msg, SOUP_STATUS_BAD_REQUEST, text);
        g_free(text);
        return;
    }
    if (!onvif_frame_position(a, &f, deg, &position, why, sizeof why)) {
        web_reply_error(msg, SOUP_STATUS_BAD_REQUEST, why);
        return;
    }
    OnvifIntent intents[2] = {{.kind = ONVIF_INTENT_NONE}, {.kind = ONVIF_INTENT_NONE}};
    intents[a] = (OnvifIntent){.kind = ONVIF_INTENT_ABSOLUTE, .position = position,
                               .speed = speed, .direction = "s"};
    web_head_move(web, intents, web_pending_new(web, msg));
}

static void stop_done(GObject *src, GAsyncResult *res, gpointer data) {
    GError *error = NULL;
    gboolean ok = PAN_TILT_IS_HEAD(src)
                      ? pan_tilt_head_call_stop_finish(PAN_TILT_HEAD(src), res, &error)
                      : pan_tilt_axis_call_stop_finish(PAN_TILT_AXIS(src), res, &error);
    if (data != NULL) {
        web_pending_done(data, ok, error);
    } else if (!ok) {
        g_warning("web: stop failed: %s", error->message);
        g_error_free(error);
    }
}

static void stop_axis(PantiltWeb *web, int a, struct web_pending *p) {
    web_take_axis(web, a);
    pan_tilt_axis_call_stop(web->axis[a], NULL, stop_done, p);
}

static gboolean jog_expired(gpointer data) {
    struct web_jog *jog = data;
    jog->timer = 0;
    g_message("web: %s: the held move was not renewed: stopping", web_axis_words[jog->axis]);
    stop_axis(jog->web, jog->axis, NULL);
    return G_SOURCE_REMOVE;
}

static void jog_done(GObject *src, GAsyncResult *res, gpointer data) {
    GError *error = NULL;
    gboolean ok = pan_tilt_axis_call_continuous_move_finish(PAN_TILT_AXIS(src), res, &error);
    struct web_pending *p = data;
    if (!ok) {
        int a = (gpointer)src == (gpointer)p->web->axis[0] ? 0 : 1;
        p->web->jog[a].speed = 0;
        g_clear_handle_id(&p->web->jog[a].timer, g_source_remove);
    }
    web_pending_done(p, ok, error);
}

/* A held arrow: the first request starts the move, each further one renews the dead-man. */
void web_handle_jog(PantiltWeb *web, SoupServerMessage *msg) {
    if (web_require(web, msg, ONVIF_ACCESS_ACTUATE, TRUE) == NULL) return;
    GHashTable *form = web_form_of(msg);
    int a = web_axis_of_form(form);
    const char *dir = form != NULL ? g_hash_table_lookup(form, "dir") : NULL;
    int sign = g_strcmp0(dir, "+") == 0 ? 1 : g_strcmp0(dir, "-") == 0 ? -1 : 0;
    if (a < 0 || sign == 0) {
        if (form != NULL) g_hash_table_destroy(form);
        web_reply_error(msg, SOUP_STATUS_BAD_REQUEST, "axis (pan or tilt) and dir (+ or -) needed");
        return;
    }
    guint magnitude = 0;
    gboolean good = web_speed_of_form(form, web->config.jog_speed, msg, &magnitude);
    g_hash_table_destroy(form);
    if (!good) return;
    /* a renewal at another speed is a new move at that speed */
    gint speed = sign * (gint)magnitude;
    gboolean renewal = web->jog[a].speed == speed;
    if (!renewal) web_take_axis(web, a);
    g_clear_handle_id(&web->jog[a].timer, g_source_remove);
    web->jog[a].timer = g_timeout_add(web->config.jog_timeout_ms, jog_expired, &web->jog[a]);
    if (renewal) {
        web_reply_ok(msg, SOUP_STATUS_OK);
        return;
    }
    web->jog[a].speed = speed;
    pan_tilt_axis_call_continuous_move(web->axis[a], speed, NULL, jog_done, web_pending_new(web, msg));
}

void web_handle_stop(PantiltWeb *web, SoupServerMessage *msg) {
    if (web_require(web, msg, ONVIF_ACCESS_ACTUATE, TRUE) == NULL) return;
    GHashTable *form = web_form_of(msg);
    int a = web_axis_of_form(form);
    if (form != NULL) g_hash_table_destroy(form);
    if (a >= 0) {
        stop_axis(web, a, web_pending_new(web, msg));
        return;
    }
    for (int i = 0; i < 2; i++)
        web_take_axis(web, i);
    pan_tilt_head_call_stop(web->head, NULL, stop_done, web_pending_new(web, msg));
}

static void home_started(GObject *src, GAsyncResult *res, gpointer data) {
    struct web_pending *p = data;
    GError *error = NULL;
    if (!pan_tilt_head_call_goto_home_finish(PAN_TILT_HEAD(src), res, &error)) {
        web_pending_done(p, FALSE, error);
        return;
    }
    web_reply_ok(p->msg, SOUP_STATUS_ACCEPTED);
    web_pending_answered(p);
}

/* Homing on the flags takes seconds: pantiltd answers once it has begun (202, or 409 while a
 * run is under way), and its end comes through HomingFinished as a notice. */
void web_handle_home(PantiltWeb *web, SoupServerMessage *msg) {
    /* re-referencing is kept to administrators, as on the gateway's ONVIF side */
    if (web_require(web, msg, ONVIF_ACCESS_WRITE_SYSTEM, TRUE) == NULL) return;
    for (int i = 0; i < 2; i++)
        web_take_axis(web, i);
    pan_tilt_head_call_goto_home(web->head, NULL, home_started, web_pending_new(web, msg));
}

void web_commands_stop(PantiltWeb *web) {
    for (int a = 0; a < 2; a++) {
        if (web->jog[a].speed != 0)
            pan_tilt_axis_call_stop_sync(web->axis[a], NULL, NULL);
        g_clear_handle_id(&web->jog[a].timer, g_source_remove);
    }
}
