/* The head's state as the page shows it: both axes in degrees of pantiltd's axis frame, read
 * from the proxies' properties. */
#include "web_internal.h"

guint32 web_rotation_of(PanTiltAxis *a) {
    guint32 r = pan_tilt_axis_get_rotation_steps(a);
    return r != 0 ? r : 1;
}

/* While pantiltd is not there, the core's defaults without a revolution (every count at 0
 * degrees). */
OnvifAxisFrame web_frame_of(const PantiltWeb *web, int axis) {
    OnvifAxisFrame f;
    if (!onvif_axis_frame_read(web->axis[axis], &f))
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
    json_builder_end_object(b);
}

char *web_state_json(const PantiltWeb *web, const WebTraceRow *finding, gboolean initial, gsize *length) {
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
        json_builder_set_member_name(b, "finding");
        json_builder_begin_object(b);
        json_builder_set_member_name(b, "axis");
        json_builder_add_string_value(b, web_axis_words[finding->axis]);
        json_builder_set_member_name(b, "t_us");
        json_builder_add_int_value(b, finding->utc_us);
        json_builder_set_member_name(b, "deg");
        json_builder_add_double_value(b, web_degrees_of(web, finding->axis, finding->pos));
        json_builder_set_member_name(b, "text");
        json_builder_add_string_value(b, finding->event);
        json_builder_end_object(b);
    }
    json_builder_end_object(b);
    char *text = web_json_text(json_builder_get_root(b), length);
    g_object_unref(b);
    return text;
}
