/* pantiltd's diagnosis on the page: the verdict and the failing checks in the core's words
 * first, then every reading as a row. */
#include "pantilt/diagnosis.h"
#include "web_internal.h"

/* The verdict: the worst level of the checks, in the core's words. */
static void add_verdict(JsonBuilder *b, const struct pt_diagnosis *d) {
    enum pt_diag_level worst = pt_diag_worst(d);
    char words[160];
    pt_diag_verdict_words(d, words, sizeof words);
    json_builder_set_member_name(b, "verdict");
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "level");
    json_builder_add_string_value(b, pt_diag_level_word(worst > PT_DIAG_OK ? worst : PT_DIAG_OK));
    json_builder_set_member_name(b, "sentence");
    json_builder_add_string_value(b, words);
    json_builder_end_object(b);
    json_builder_set_member_name(b, "failing");
    json_builder_begin_array(b);
    for (int a = 0; a < 2; a++)
        for (unsigned c = 0; c < PT_CHECK_COUNT; c++) {
            const struct pt_diag_result *r = &d->r[a][c];
            if (!(d->checks & PT_DIAG_BIT(c)) || r->level < PT_DIAG_WARNING) continue;
            char *sentence = g_strdup_printf("%s: %s", pt_diag_check_words(c), r->text);
            json_builder_begin_object(b);
            json_builder_set_member_name(b, "axis");
            json_builder_add_string_value(b, web_axis_words[a]);
            json_builder_set_member_name(b, "check");
            json_builder_add_string_value(b, pt_diag_check_name(c));
            json_builder_set_member_name(b, "level");
            json_builder_add_string_value(b, pt_diag_level_word(r->level));
            json_builder_set_member_name(b, "sentence");
            json_builder_add_string_value(b, sentence);
            json_builder_end_object(b);
            g_free(sentence);
        }
    json_builder_end_array(b);
}

static void add_row(JsonBuilder *b, const char *axis, const char *check, JsonNode *value) {
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "axis");
    json_builder_add_string_value(b, axis);
    json_builder_set_member_name(b, "check");
    json_builder_add_string_value(b, check);
    json_builder_set_member_name(b, "value");
    json_builder_add_value(b, value);
    json_builder_end_object(b);
}

/* Every reading as {axis, check, value}: an axis's checks as "result: detail", its other
 * readings and the head's as pantiltd gives them. */
static void add_rows(JsonBuilder *b, GVariant *diagnosis) {
    json_builder_set_member_name(b, "rows");
    json_builder_begin_array(b);
    GVariantIter it;
    const char *key;
    GVariant *value;
    g_variant_iter_init(&it, diagnosis);
    while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_VARDICT)) {
            GVariantIter inner;
            const char *k;
            GVariant *v;
            g_variant_iter_init(&inner, value);
            while (g_variant_iter_next(&inner, "{&sv}", &k, &v)) {
                if (g_strcmp0(k, "Checks") == 0 && g_variant_is_of_type(v, G_VARIANT_TYPE("a(sss)"))) {
                    GVariantIter checks;
                    const char *check, *result, *detail;
                    g_variant_iter_init(&checks, v);
                    while (g_variant_iter_next(&checks, "(&s&s&s)", &check, &result, &detail)) {
                        char *text = g_strdup_printf("%s%s%s", result, detail[0] != '\0' ? ": " : "", detail);
                        JsonNode *n = json_node_new(JSON_NODE_VALUE);
                        json_node_set_string(n, text);
                        add_row(b, key, check, n);
                        g_free(text);
                    }
                } else {
                    add_row(b, key, k, json_gvariant_serialize(v));
                }
                g_variant_unref(v);
            }
        } else {
            add_row(b, "head", key, json_gvariant_serialize(value));
        }
        g_variant_unref(value);
    }
    json_builder_end_array(b);
}

static void diagnose_done(GObject *src, GAsyncResult *res, gpointer data) {
    struct web_pending *p = data;
    GError *error = NULL;
    GVariant *d = NULL;
    if (!pan_tilt_head_call_diagnose_finish(PAN_TILT_HEAD(src), &d, res, &error)) {
        web_pending_done(p, FALSE, error);
        return;
    }
    struct pt_diagnosis diag;
    pt_diag_init(&diag, 0);
    for (int a = 0; a < 2; a++) {
        GVariant *axis = g_variant_lookup_value(d, web_axis_words[a], G_VARIANT_TYPE_VARDICT);
        GVariant *checks = axis != NULL ? g_variant_lookup_value(axis, "Checks", G_VARIANT_TYPE("a(sss)")) : NULL;
        if (checks == NULL || pt_diag_from_variant(&diag, a, checks) != 0) {
            diag.checks |= PT_DIAG_BIT(PT_CHECK_CONTROLLER);
            pt_diag_set(&diag, a, PT_CHECK_CONTROLLER, PT_DIAG_FAULT, "pantiltd's diagnosis has no checks of this axis");
        }
        if (checks != NULL) g_variant_unref(checks);
        if (axis != NULL) g_variant_unref(axis);
    }
    /* The answer leads with the verdict; pantiltd's own members stay beside the rows for a page
     * of before. */
    JsonNode *raw = json_gvariant_serialize(d);
    JsonObject *o = json_node_get_object(raw);
    JsonBuilder *b = json_builder_new();
    json_builder_begin_object(b);
    add_verdict(b, &diag);
    add_rows(b, d);
    json_builder_end_object(b);
    JsonNode *judged = json_builder_get_root(b);
    JsonObject *jo = json_node_get_object(judged);
    const char *names[3] = {"verdict", "failing", "rows"};
    for (int i = 0; i < 3; i++)
        json_object_set_member(o, names[i], json_node_copy(json_object_get_member(jo, names[i])));
    json_node_unref(judged);
    g_object_unref(b);
    g_variant_unref(d);
    web_reply_json_node(p->msg, SOUP_STATUS_OK, raw);
    web_pending_answered(p);
}

void web_handle_diagnose(PantiltWeb *web, SoupServerMessage *msg) {
    if (web_require(web, msg, ONVIF_ACCESS_READ_SYSTEM, FALSE) == NULL) return;
    pan_tilt_head_call_diagnose(web->head, NULL, diagnose_done, web_pending_new(web, msg));
}
