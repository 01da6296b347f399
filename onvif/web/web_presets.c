/* The gateway's preset store on the page: the same presets as its ONVIF clients see, with
 * the store's rule for names and positions. */
#include "web_internal.h"

static JsonNode *presets_json(const PantiltWeb *web) {
    JsonBuilder *b = json_builder_new();
    json_builder_begin_array(b);
    const OnvifState *st = web->config.presets;
    for (guint i = 0; st != NULL && i < st->presets->len; i++) {
        const OnvifPreset *p = g_ptr_array_index(st->presets, i);
        json_builder_begin_object(b);
        json_builder_set_member_name(b, "token");
        json_builder_add_string_value(b, p->token);
        json_builder_set_member_name(b, "name");
        json_builder_add_string_value(b, p->name);
        json_builder_set_member_name(b, "pan_deg");
        json_builder_add_double_value(b, web_degrees_of(web, 0, p->pan));
        json_builder_set_member_name(b, "tilt_deg");
        json_builder_add_double_value(b, web_degrees_of(web, 1, p->tilt));
        json_builder_end_object(b);
    }
    json_builder_end_array(b);
    JsonNode *n = json_builder_get_root(b);
    g_object_unref(b);
    return n;
}

static void presets_changed(PantiltWeb *web) {
    char *text = web_json_text(presets_json(web), NULL);
    web_broadcast(web, "presets", text);
    g_free(text);
}

static gboolean presets_available(PantiltWeb *web, SoupServerMessage *msg) {
    if (web->config.presets != NULL) return TRUE;
    web_reply_error(msg, SOUP_STATUS_NOT_FOUND, "this page has no preset store");
    return FALSE;
}

void web_handle_presets(PantiltWeb *web, SoupServerMessage *msg) {
    if (web_require(web, msg, ONVIF_ACCESS_READ_MEDIA, FALSE) == NULL) return;
    web_reply_json_node(msg, SOUP_STATUS_OK, presets_json(web));
}

/* Saving a preset: at the positions pantiltd holds when the request comes, under the name
 * given (an existing name is set again), by the store's rule. */
struct preset_save {
    struct web_pending *p;
    char *name;
};

static void preset_positions(GError *error, const gint32 position[2], gpointer data) {
    struct preset_save *ps = data;
    PantiltWeb *web = ps->p->web;
    OnvifState *st = web->config.presets;
    GError *e = NULL;
    gboolean ok = FALSE;
    if (error != NULL) {
        e = g_error_copy(error);
    } else {
        OnvifPreset *same = onvif_state_find_name(st, ps->name);
        ok = same != NULL ? onvif_state_update_preset(st, same, NULL, position[0], position[1], &e)
                          : onvif_state_add_preset(st, NULL, ps->name, position[0], position[1], &e) != NULL;
    }
    if (ok) {
        web_reply_ok(ps->p->msg, SOUP_STATUS_OK);
        web_pending_answered(ps->p);
        presets_changed(web);
    } else {
        web_reply_error(ps->p->msg, SOUP_STATUS_CONFLICT, e->message);
        g_error_free(e);
        web_pending_answered(ps->p);
    }
    g_free(ps->name);
    g_free(ps);
}

void web_handle_preset_save(PantiltWeb *web, SoupServerMessage *msg) {
    if (web_require(web, msg, ONVIF_ACCESS_WRITE_SYSTEM, TRUE) == NULL || !presets_available(web, msg))
        return;
    GHashTable *form = web_form_of(msg);
    const char *given = form != NULL ? g_hash_table_lookup(form, "name") : NULL;
    char *name = given != NULL ? g_strstrip(g_strdup(given)) : NULL;
    if (form != NULL) g_hash_table_destroy(form);
    GError *error = NULL;
    OnvifState *st = web->config.presets;
    if (!onvif_preset_name_valid(name, &error)) {
        web_reply_error(msg, SOUP_STATUS_BAD_REQUEST, error->message);
        g_error_free(error);
        g_free(name);
        return;
    }
    if (onvif_state_find_name(st, name) == NULL && st->presets->len >= st->max_presets) {
        char *text = g_strdup_printf("all %u presets are in use", st->max_presets);
        web_reply_error(msg, SOUP_STATUS_CONFLICT, text);
        g_free(text);
        g_free(name);
        return;
    }
    struct preset_save *ps = g_new0(struct preset_save, 1);
    ps->p = web_pending_new(web, msg);
    ps->name = name;
    onvif_read_positions(g_dbus_proxy_get_connection(G_DBUS_PROXY(web->head)), preset_positions, ps);
}

void web_handle_preset_remove(PantiltWeb *web, SoupServerMessage *msg) {
    if (web_require(web, msg, ONVIF_ACCESS_WRITE_SYSTEM, TRUE) == NULL || !presets_available(web, msg))
        return;
    GHashTable *form = web_form_of(msg);
    const char *token = form != NULL ? g_hash_table_lookup(form, "token") : NULL;
    GError *error = NULL;
    gboolean ok = token != NULL && onvif_state_find(web->config.presets, token) != NULL &&
                  onvif_state_remove_preset(web->config.presets, token, &error);
    if (form != NULL) g_hash_table_destroy(form);
    if (!ok) {
        web_reply_error(msg, error != NULL ? SOUP_STATUS_CONFLICT : SOUP_STATUS_NOT_FOUND,
                        error != NULL ? error->message : "no such preset");
        g_clear_error(&error);
        return;
    }
    web_reply_ok(msg, SOUP_STATUS_OK);
    presets_changed(web);
}

/* Going to a preset: both axes in one Head.Move, taken or refused whole. */
void web_handle_preset_go(PantiltWeb *web, SoupServerMessage *msg) {
    if (web_require(web, msg, ONVIF_ACCESS_ACTUATE, TRUE) == NULL || !presets_available(web, msg))
        return;
    GHashTable *form = web_form_of(msg);
    const char *token = form != NULL ? g_hash_table_lookup(form, "token") : NULL;
    const OnvifPreset *p = token != NULL ? onvif_state_find(web->config.presets, token) : NULL;
    if (p == NULL) {
        if (form != NULL) g_hash_table_destroy(form);
        web_reply_error(msg, SOUP_STATUS_NOT_FOUND, "no such preset");
        return;
    }
    guint speed = 0;
    gboolean good = web_speed_of_form(form, web->config.move_speed, msg, &speed);
    if (!good) {
        g_hash_table_destroy(form);
        return;
    }
    OnvifAxisFrame pan = web_frame_of(web, 0), tilt = web_frame_of(web, 1);
    OnvifIntent intents[2] = {
        {.kind = ONVIF_INTENT_ABSOLUTE, .position = onvif_frame_target(&pan, p->pan),
         .speed = speed, .direction = "s"},
        {.kind = ONVIF_INTENT_ABSOLUTE, .position = onvif_frame_target(&tilt, p->tilt),
         .speed = speed, .direction = "s"},
    };
    g_hash_table_destroy(form);
    web_head_move(web, intents, web_pending_new(web, msg));
}

/* Renaming a preset: the store's rule for names (a name another preset has is refused). */
void web_handle_preset_rename(PantiltWeb *web, SoupServerMessage *msg) {
    if (web_require(web, msg, ONVIF_ACCESS_WRITE_SYSTEM, TRUE) == NULL || !presets_available(web, msg))
        return;
    GHashTable *form = web_form_of(msg);
    const char *token = form != NULL ? g_hash_table_lookup(form, "token") : NULL;
    const char *given = form != NULL ? g_hash_table_lookup(form, "name") : NULL;
    OnvifPreset *p = token != NULL ? onvif_state_find(web->config.presets, token) : NULL;
    char *name = given != NULL ? g_strstrip(g_strdup(given)) : NULL;
    if (form != NULL) g_hash_table_destroy(form);
    GError *error = NULL;
    if (p == NULL) {
        web_reply_error(msg, SOUP_STATUS_NOT_FOUND, "no such preset");
    } else if (!onvif_preset_name_valid(name, &error)) {
        web_reply_error(msg, SOUP_STATUS_BAD_REQUEST, error->message);
    } else if (!onvif_state_update_preset(web->config.presets, p, name, p->pan, p->tilt, &error)) {
        gboolean bad_name = g_error_matches(error, ONVIF_STATE_ERROR, ONVIF_STATE_ERROR_NAME) ||
                            g_error_matches(error, ONVIF_STATE_ERROR, ONVIF_STATE_ERROR_NAME_TAKEN);
        web_reply_error(msg, bad_name ? SOUP_STATUS_BAD_REQUEST : SOUP_STATUS_CONFLICT, error->message);
    } else {
        web_reply_ok(msg, SOUP_STATUS_OK);
        presets_changed(web);
    }
    g_clear_error(&error);
    g_free(name);
}
