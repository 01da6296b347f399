/* The head's state as the page shows it: both axes in degrees of pantiltd's axis frame, read
 * from the proxies' properties. */
#include <math.h>

#include "pantilt/advice.h"
#include "web_internal.h"

guint32 web_rotation_of(PanTiltAxis *a) {
    guint32 r = pan_tilt_axis_get_rotation_steps(a);
    return r != 0 ? r : 1;
}

void web_state_follow(PantiltWeb *web) {
    if (!web->running) return;
    for (int a = 0; a < 2; a++) {
        PanTiltAxis *x = web->axis[a];
        OnvifAxisFrame f;
        if (onvif_axis_frame_read(x, &f)) {
            web->frame[a] = f;
            web->frame_known[a] = TRUE;
        }
        if (pan_tilt_axis_get_rotation_steps(x) != 0) {
            web->geometry[a] = (WebTraceAxis){pan_tilt_axis_get_rotation_steps(x), pan_tilt_axis_get_max_pos(x),
                                              pan_tilt_axis_get_ends_joined(x)};
            web->geometry_known[a] = TRUE;
        }
    }
}

/* Before pantiltd ever published one, the core's defaults without a revolution (every count
 * at 0 degrees). */
OnvifAxisFrame web_frame_of(const PantiltWeb *web, int axis) {
    if (web->frame_known[axis]) return web->frame[axis];
    OnvifAxisFrame f;
    pt_frame_defaults(axis, &f);
    return f;
}

/* Degrees of a count in pantiltd's frame: the same number as its PositionDegrees, the tool's
 * --deg and ONVIF's degree space. */
double web_degrees_of(const PantiltWeb *web, int axis, gint32 pos) {
    OnvifAxisFrame f = web_frame_of(web, axis);
    return onvif_frame_degrees(&f, pos);
}

static void add_axis(JsonBuilder *b, const PantiltWeb *web, int a) {
    PanTiltAxis *x = web->axis[a];
    gint32 pos = pan_tilt_axis_get_position(x);
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "name");
    json_builder_add_string_value(b, web_axis_words[a]);
    json_builder_set_member_name(b, "pos");
    json_builder_add_int_value(b, pos);
    json_builder_set_member_name(b, "deg");
    json_builder_add_double_value(b, web_degrees_of(web, a, pos));
    json_builder_set_member_name(b, "moving");
    json_builder_add_boolean_value(b, pan_tilt_axis_get_moving(x));
    json_builder_set_member_name(b, "homed");
    json_builder_add_boolean_value(b, pan_tilt_axis_get_homed(x));
    json_builder_set_member_name(b, "error");
    json_builder_add_boolean_value(b, pan_tilt_axis_get_error(x));
    json_builder_set_member_name(b, "reason");
    const char *reason = pan_tilt_axis_get_error_reason(x);
    json_builder_add_string_value(b, reason != NULL ? reason : "");
    json_builder_set_member_name(b, "rotation");
    json_builder_add_int_value(b, web_rotation_of(x));
    json_builder_set_member_name(b, "jogging");
    json_builder_add_boolean_value(b, web->jog[a].speed != 0);
    /* what its error means and what clears it, by the core's advice */
    json_builder_set_member_name(b, "advice");
    if (pan_tilt_axis_get_error(x)) {
        const struct pt_advice *advice = pt_finding_advice(pt_finding_kind_of_line(reason));
        json_builder_begin_object(b);
        json_builder_set_member_name(b, "kind");
        json_builder_add_string_value(b, advice->kind);
        json_builder_set_member_name(b, "sentence");
        json_builder_add_string_value(b, advice->sentence);
        json_builder_set_member_name(b, "action");
        json_builder_add_string_value(b, pt_advice_action_word(advice->action));
        json_builder_end_object(b);
    } else {
        json_builder_add_null_value(b);
    }
    json_builder_end_object(b);
}

void web_add_finding(JsonBuilder *b, const char *axis, gint64 t_us, const char *kind, const char *text,
                     double deg) {
    const struct pt_advice *advice = pt_finding_advice(kind);
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "axis");
    json_builder_add_string_value(b, axis);
    json_builder_set_member_name(b, "t_us");
    json_builder_add_int_value(b, t_us);
    json_builder_set_member_name(b, "kind");
    json_builder_add_string_value(b, advice->kind);
    json_builder_set_member_name(b, "text");
    json_builder_add_string_value(b, text);
    json_builder_set_member_name(b, "sentence");
    json_builder_add_string_value(b, advice->sentence);
    json_builder_set_member_name(b, "action");
    json_builder_add_string_value(b, pt_advice_action_word(advice->action));
    json_builder_set_member_name(b, "deg");
    if (isfinite(deg))
        json_builder_add_double_value(b, deg);
    else
        json_builder_add_null_value(b);
    json_builder_end_object(b);
}

char *web_state_json(const PantiltWeb *web, const WebTraceRow *finding, const char *finding_kind,
                     gboolean initial, gsize *length) {
    JsonBuilder *b = json_builder_new();
    json_builder_begin_object(b);
    if (initial) {
        json_builder_set_member_name(b, "initial");
        json_builder_add_boolean_value(b, TRUE);
    }
    json_builder_set_member_name(b, "state");
    const char *state = pan_tilt_head_get_state(web->head);
    json_builder_add_string_value(b, state != NULL ? state : "unknown");
    json_builder_set_member_name(b, "poll_us");
    json_builder_add_int_value(b, web->poll_us);
    json_builder_set_member_name(b, "sent_us");
    json_builder_add_int_value(b, g_get_real_time());
    json_builder_set_member_name(b, "axes");
    json_builder_begin_array(b);
    add_axis(b, web, 0);
    add_axis(b, web, 1);
    json_builder_end_array(b);
    if (finding != NULL) {
        /* the trace's row says "finding: " before pantiltd's text */
        const char *text = g_str_has_prefix(finding->event, "finding: ") ? finding->event + 9 : finding->event;
        json_builder_set_member_name(b, "finding");
        web_add_finding(b, web_axis_words[finding->axis], finding->utc_us, finding_kind, text,
                        web_degrees_of(web, finding->axis, finding->pos));
    }
    json_builder_end_object(b);
    char *text = web_json_text(json_builder_get_root(b), length);
    g_object_unref(b);
    return text;
}
