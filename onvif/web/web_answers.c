/* The web page's answers: the headers every answer carries, JSON and error replies, forms,
 * and the answer of a request that waited for pantiltd. */
#include <string.h>

#include "web_internal.h"

/* Every answer: nothing runs that the page did not bring itself, nothing is framed or cached. */
static const char content_security_policy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'";

const char *const web_axis_words[2] = {"pan", "tilt"};

void web_common_headers(SoupServerMessage *msg) {
    SoupMessageHeaders *h = soup_server_message_get_response_headers(msg);
    soup_message_headers_replace(h, "Content-Security-Policy", content_security_policy);
    soup_message_headers_replace(h, "X-Content-Type-Options", "nosniff");
    soup_message_headers_replace(h, "X-Frame-Options", "DENY");
    soup_message_headers_replace(h, "Referrer-Policy", "no-referrer");
    soup_message_headers_replace(h, "Cache-Control", "no-store");
}

void web_reply(SoupServerMessage *msg, guint status, const char *type, const char *body, gsize length) {
    web_common_headers(msg);
    soup_server_message_set_status(msg, status, NULL);
    soup_server_message_set_response(msg, type, SOUP_MEMORY_COPY, body, length);
}

char *web_json_text(JsonNode *node, gsize *length) {
    JsonGenerator *g = json_generator_new();
    json_generator_set_root(g, node);
    char *text = json_generator_to_data(g, length);
    g_object_unref(g);
    json_node_unref(node);
    return text;
}

void web_reply_json_node(SoupServerMessage *msg, guint status, JsonNode *node) {
    gsize length;
    char *text = web_json_text(node, &length);
    web_reply(msg, status, "application/json", text, length);
    g_free(text);
}

void web_reply_error(SoupServerMessage *msg, guint status, const char *text) {
    JsonBuilder *b = json_builder_new();
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "error");
    json_builder_add_string_value(b, text);
    json_builder_end_object(b);
    web_reply_json_node(msg, status, json_builder_get_root(b));
    g_object_unref(b);
}

void web_reply_ok(SoupServerMessage *msg, guint status) {
    web_reply(msg, status, "application/json", "{\"ok\":true}", 11);
}

GHashTable *web_form_of(SoupServerMessage *msg) {
    SoupMessageBody *body = soup_server_message_get_request_body(msg);
    if (body == NULL || body->length == 0 || body->length > WEB_BODY_MAX) return NULL;
    char *text = g_strndup(body->data, (gsize)body->length);
    GHashTable *form = soup_form_decode(text);
    g_free(text);
    return form;
}

int web_axis_of_form(GHashTable *form) {
    const char *w = form != NULL ? g_hash_table_lookup(form, "axis") : NULL;
    if (g_strcmp0(w, "pan") == 0) return 0;
    if (g_strcmp0(w, "tilt") == 0) return 1;
    return -1;
}

struct web_pending *web_pending_new(PantiltWeb *web, SoupServerMessage *msg) {
    struct web_pending *p = g_new(struct web_pending, 1);
    p->web = web;
    p->msg = g_object_ref(msg);
    soup_server_message_pause(msg);
    return p;
}

void web_pending_answered(struct web_pending *p) {
    soup_server_message_unpause(p->msg);
    g_object_unref(p->msg);
    g_free(p);
}

void web_pending_done(struct web_pending *p, gboolean ok, GError *error) {
    if (ok) {
        web_reply_ok(p->msg, SOUP_STATUS_OK);
    } else {
        char *remote = error != NULL ? g_dbus_error_get_remote_error(error) : NULL;
        if (error != NULL) g_dbus_error_strip_remote_error(error);
        guint status = remote != NULL && g_str_has_suffix(remote, ".InvalidArgument")
                           ? SOUP_STATUS_BAD_REQUEST
                           : SOUP_STATUS_CONFLICT;
        web_reply_error(p->msg, status, error != NULL ? error->message : "failed");
        g_free(remote);
    }
    if (error != NULL) g_error_free(error);
    web_pending_answered(p);
}

gboolean web_speed_of_form(GHashTable *form, guint base, SoupServerMessage *msg, guint *speed) {
    const char *text = form != NULL ? g_hash_table_lookup(form, "speed") : NULL;
    guint64 percent = WEB_SPEED_DEFAULT_PERCENT;
    if (text != NULL &&
        (!g_ascii_string_to_unsigned(text, 10, WEB_SPEED_MIN_PERCENT, WEB_SPEED_MAX_PERCENT, &percent, NULL) ||
         text[0] == '+')) {
        web_reply_error(msg, SOUP_STATUS_BAD_REQUEST, "speed: a whole percent 1 .. 100 is needed");
        return FALSE;
    }
    /* at least 1 microstep/s: a slow configured speed at 1 % is still a move */
    guint64 v = (guint64)base * percent / 100;
    *speed = v > 0 ? (guint)v : 1;
    return TRUE;
}
