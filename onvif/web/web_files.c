/* The page's own files, read from the assets folder at each request. */
#include <string.h>

#include "web_internal.h"

/* The page's script: app.js and the modules it imports. */
#define SCRIPT_TYPE "text/javascript; charset=utf-8"

static const struct {
    const char *path, *file, *type;
} assets[] = {
    {"/", "index.html", "text/html; charset=utf-8"},
    {"/index.html", "index.html", "text/html; charset=utf-8"},
    {"/app.js", "app.js", SCRIPT_TYPE},
    {"/api.js", "api.js", SCRIPT_TYPE},
    {"/chart.js", "chart.js", SCRIPT_TYPE},
    {"/diagnosis.js", "diagnosis.js", SCRIPT_TYPE},
    {"/dom.js", "dom.js", SCRIPT_TYPE},
    {"/findings.js", "findings.js", SCRIPT_TYPE},
    {"/instruments.js", "instruments.js", SCRIPT_TYPE},
    {"/live.js", "live.js", SCRIPT_TYPE},
    {"/login.js", "login.js", SCRIPT_TYPE},
    {"/pad.js", "pad.js", SCRIPT_TYPE},
    {"/picture.js", "picture.js", SCRIPT_TYPE},
    {"/presets.js", "presets.js", SCRIPT_TYPE},
    {"/stats.js", "stats.js", SCRIPT_TYPE},
    {"/stream.js", "stream.js", SCRIPT_TYPE},
    {"/style.css", "style.css", "text/css; charset=utf-8"},
};

gboolean web_handle_asset(PantiltWeb *web, SoupServerMessage *msg, const char *path) {
    for (size_t i = 0; i < G_N_ELEMENTS(assets); i++) {
        if (strcmp(path, assets[i].path) != 0) continue;
        char *file = g_build_filename(web->assets_dir, assets[i].file, NULL);
        char *data = NULL;
        gsize length = 0;
        if (g_file_get_contents(file, &data, &length, NULL))
            web_reply(msg, SOUP_STATUS_OK, assets[i].type, data, length);
        else
            web_reply_error(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, "the page's files are missing");
        g_free(data);
        g_free(file);
        return TRUE;
    }
    return FALSE;
}
