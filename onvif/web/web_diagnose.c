/* pantiltd's diagnosis on the page. */
#include "web_internal.h"

static void diagnose_done(GObject *src, GAsyncResult *res, gpointer data) {
    struct web_pending *p = data;
    GError *error = NULL;
    GVariant *d = NULL;
    if (!pan_tilt_head_call_diagnose_finish(PAN_TILT_HEAD(src), &d, res, &error)) {
        web_pending_done(p, FALSE, error);
        return;
    }
    JsonNode *n = json_gvariant_serialize(d);
    g_variant_unref(d);
    web_reply_json_node(p->msg, SOUP_STATUS_OK, n);
    web_pending_answered(p);
}

void web_handle_diagnose(PantiltWeb *web, SoupServerMessage *msg) {
    if (web_require(web, msg, ONVIF_ACCESS_READ_SYSTEM, FALSE) == NULL) return;
    pan_tilt_head_call_diagnose(web->head, NULL, diagnose_done, web_pending_new(web, msg));
}
