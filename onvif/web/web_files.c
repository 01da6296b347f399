/* The page's own files, read from the assets folder at each request. */
#include <string.h>

#include "web_internal.h"

static const struct {
    const char *path, *file, *type;
} assets[] = {
    {"/", "index.html", "text/html; charset=utf-8"},
    {"/index.html", "index.html", "text/html; charset=utf-8"},
    {"/app.js", "app.js", "text/javascript; charset=utf-8"},
    {"/chart.js", "chart.js", "text/javascript; charset=utf-8"},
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
